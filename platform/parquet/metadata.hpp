/*
 * Plain structs that mirror the Parquet Thrift metadata; column.cpp fills the column parts and
 * metadata.cpp writes them. Enum values are the Thrift numbers and are cast to int32 when
 * serialized, so they must not be renumbered.
 */
#pragma once
// The subset of the Parquet file metadata this writer produces, and its Thrift serialization.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindlepot::parquet {

// The numbering skips physical types the writer never produces.
enum class PhysicalType : int32_t {
    Boolean = 0,
    Int32 = 1,
    Int64 = 2,
    Float = 4,
    Double = 5,
    ByteArray = 6,
    FixedLenByteArray = 7,
};

enum class Repetition : int32_t { Required = 0, Optional = 1 };

enum class ConvertedType : int32_t {
    Utf8 = 0,
    Decimal = 5,
    Date = 6,
    TimeMillis = 7,
    TimeMicros = 8,
    TimestampMillis = 9,
    TimestampMicros = 10,
    Uint8 = 11,
    Uint16 = 12,
    Uint32 = 13,
    Uint64 = 14,
    Int8 = 15,
    Int16 = 16,
    Int32 = 17,
    Int64 = 18,
};

// PLAIN for values and RLE for levels; no dictionary encoding is produced.
enum class Encoding : int32_t { Plain = 0, Rle = 3 };

// The numbers follow the Parquet CompressionCodec list, which is why Zstd is 6.
enum class Codec : int32_t { Uncompressed = 0, Snappy = 1, Zstd = 6 };

enum class TimeUnit { Millis, Micros, Nanos };

struct LogicalType {
    enum class Kind { String, Decimal, Date, Time, Timestamp, Integer } kind;
    // Each field is read only for the kinds named beside it; write_logical_type ignores the rest.
    int32_t scale = 0;                 // Decimal
    int32_t precision = 0;             // Decimal
    bool adjusted_to_utc = false;      // Timestamp
    TimeUnit unit = TimeUnit::Micros;  // Time, Timestamp
    int8_t bit_width = 0;              // Integer
    bool is_signed = true;             // Integer
};

struct SchemaElement {
    std::string name;
    std::optional<PhysicalType> type;  // absent for the root group
    std::optional<int32_t> type_length;
    std::optional<Repetition> repetition;
    std::optional<int32_t> num_children;
    std::optional<ConvertedType> converted_type;
    std::optional<int32_t> scale;
    std::optional<int32_t> precision;
    std::optional<LogicalType> logical_type;
};

struct Statistics {
    // Each member is written only when set; min and max hold the encoded bounds as bytes.
    std::optional<int64_t> null_count;
    std::optional<std::string> min_value;
    std::optional<std::string> max_value;
};

struct DataPageHeader {
    int32_t num_values = 0;
    Encoding encoding = Encoding::Plain;
};

struct PageHeader {
    int32_t uncompressed_page_size = 0;
    int32_t compressed_page_size = 0;
    DataPageHeader data_page;
};

struct ColumnMetaData {
    PhysicalType type;
    std::vector<Encoding> encodings;
    std::vector<std::string> path_in_schema;
    Codec codec = Codec::Uncompressed;
    int64_t num_values = 0;
    int64_t total_uncompressed_size = 0;
    int64_t total_compressed_size = 0;
    // File position of the chunk's first data page, written as field 9.
    int64_t data_page_offset = 0;
    std::optional<Statistics> statistics;
};

struct RowGroup {
    std::vector<ColumnMetaData> columns;
    int64_t total_byte_size = 0;  // uncompressed
    int64_t num_rows = 0;
    int64_t file_offset = 0;
    int64_t total_compressed_size = 0;
    int16_t ordinal = 0;
};

struct KeyValue {
    std::string key;
    std::string value;
};

struct FileMetaData {
    // Written as field 1 of the footer.
    int32_t version = 2;
    std::vector<SchemaElement> schema;
    int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
    std::vector<KeyValue> key_value_metadata;
    std::string created_by;
};

// Appends the compact-protocol encoding to `out`.
void serialize(const PageHeader& header, std::string& out);
void serialize(const FileMetaData& meta, std::string& out);

}  // namespace brindlepot::parquet
