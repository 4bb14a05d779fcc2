// Decoder of the PostgreSQL binary COPY format into Arrow record batches.
//
// The stream arrives in pieces split at any byte (inside the header, a length word or a value);
// an incomplete tuple is kept until the bytes that complete it arrive. Each feed returns the
// batches that became full. Every read is bounds-checked against the bytes received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::postgres {

class CopyDecoder {
  public:
    // Throws EtlError::Internal for a column type without a builder, EtlError::Arrow for a
    // refused decimal precision/scale.
    static CopyDecoder with_batch_bytes(const std::vector<ColumnType>& columns,
                                        std::uint64_t batch_rows, std::uint64_t batch_bytes);

    // Decodes the next piece; returns the batches completed by it. Throws EtlError.
    std::vector<arrow::RecordBatch> feed(std::string_view chunk);
    std::vector<arrow::RecordBatch> feed(std::span<const std::uint8_t> chunk) {
        return feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    }

    // The open batch when it holds a row.
    std::optional<arrow::RecordBatch> finish();

    const arrow::SchemaPtr& schema() const { return schema_; }
    bool header_done() const { return header_done_; }
    bool trailer_seen() const { return trailer_seen_; }
    std::uint64_t rows_total() const { return rows_total_; }
    std::uint64_t coerced_dates() const { return coerced_dates_; }
    std::uint64_t coerced_decimals() const { return coerced_decimals_; }

    enum class Kind : std::uint8_t {
        Boolean,
        Int16,
        Int32,
        Int64,
        UInt32,
        Float32,
        Float64,
        Numeric,  // numeric wire value into Float64
        Utf8,
        Jsonb,  // version byte, then UTF-8
        Time,   // microseconds since midnight, as text
        Uuid,   // 16 bytes, as text
        Binary,
        Date32,
        Timestamp,
        Decimal,
    };

  private:
    struct Column {
        Kind kind;
        arrow::AnyBuilder builder;
        std::int32_t precision = 0;
        std::int32_t scale = 0;
    };

    CopyDecoder() = default;
    // Decodes tuples from data[0..]; returns bytes consumed.
    std::size_t decode(std::string_view data, std::vector<arrow::RecordBatch>& out);
    void decode_field(Column& col, const unsigned char* p, std::int32_t len);
    arrow::RecordBatch flush_batch();

    std::vector<Column> columns_;
    arrow::SchemaPtr schema_;
    std::string pending_;
    std::vector<std::int32_t> field_offsets_;  // scratch: per field, offset of its length word
    std::uint64_t rows_in_batch_ = 0;
    std::uint64_t bytes_in_batch_ = 0;
    std::uint64_t batch_rows_ = 0;
    std::uint64_t batch_bytes_ = 0;
    std::uint64_t rows_total_ = 0;
    std::uint64_t coerced_dates_ = 0;
    std::uint64_t coerced_decimals_ = 0;
    bool header_done_ = false;
    bool trailer_seen_ = false;
};

// Text of a time-of-day value: HH:MM:SS with ".ffffff" when the fraction is not 0; hours are not
// reduced modulo 24, a negative count reads as 0.
std::string time_of_day_text(std::int64_t micros);

// The canonical lower-case text of a 16-byte UUID (36 characters written to `out`).
void uuid_chars(const unsigned char* bytes, char* out);
std::string uuid_text(const unsigned char* bytes);

}  // namespace brindlepot::source::postgres
