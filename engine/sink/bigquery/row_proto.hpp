// Storage Write rows: the writer schema (a DescriptorProto named BrindlepotRow, one optional field
// per column numbered by position) and each row as one protobuf message in the binary wire format,
// written straight into a byte buffer by a small encoder of our own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::sink::bigquery {

// google.protobuf.FieldDescriptorProto.Type values used by the row message.
enum class ProtoType : int32_t {
    Double = 1,
    Int64 = 3,
    Int32 = 5,
    Bool = 8,
    String = 9,
    Bytes = 12,
};

struct FieldEnc {
    std::string name;
    arrow::DataType data_type;
    int32_t number = 0;  // position + 1
    ProtoType type = ProtoType::String;
    std::string table_type;  // the type of its column in the table, where it decides the form
};

// A field and the type of its column in the destination table, as the table's schema names it: a
// UInt64's, or a STRING column.
struct FieldColumn {
    std::string name;
    std::string table_type;
    friend bool operator==(const FieldColumn&, const FieldColumn&) = default;
};

// The table type of field `name`: its entry's in `columns`, else "INTEGER", the column a new table
// gives an integer.
std::string_view table_type_of(std::span<const FieldColumn> columns, std::string_view name);

// Throws EtlError::Internal "no BigQuery Storage Write proto mapping for Arrow type {:?}".
ProtoType proto_type_for(const arrow::DataType& type);
// Int8 to UInt64: the types whose table column may take them as the text of their digits.
constexpr bool is_integer_type(arrow::Type id) {
    return id >= arrow::Type::Int8 && id <= arrow::Type::UInt64;
}
// A field whose table column (`field_columns`) takes its values as their text (sent_as_text) is
// sent as that text (TYPE_STRING); every other field takes proto_type_for of its type.
std::vector<FieldEnc> resolve_fields(const std::vector<arrow::Field>& fields,
                                     std::span<const FieldColumn> field_columns = {});
// The serialized DescriptorProto of the row message.
std::string build_proto_descriptor(const std::vector<FieldEnc>& fields);

// Column writers resolved once per batch: the kind of each column is checked here, so encoding a
// row is one indirect call per non-NULL value.
class RowEncoder {
  public:
    // Throws EtlError::Internal when a column is not of the kind its field implies, or a field
    // type has no encoding.
    RowEncoder(const arrow::RecordBatch& batch, const std::vector<FieldEnc>& fields);
    // Appends the row's message to `out`.
    void encode(int64_t row, std::string& out) const;

  private:
    struct Column;
    using Writer = void (*)(const Column&, int64_t, std::string&);
    struct Column {
        const arrow::Array* array;
        int32_t number;
        Writer write;
        const FieldEnc* field;
    };
    static void put_bool(const Column& c, int64_t row, std::string& out);
    template <class T>
    static void put_signed(const Column& c, int64_t row, std::string& out);
    template <class T>
    static void put_unsigned(const Column& c, int64_t row, std::string& out);
    static void put_uint64(const Column& c, int64_t row, std::string& out);
    template <class T>
    static void put_integer_text(const Column& c, int64_t row, std::string& out);
    template <class T>
    static void put_float_text(const Column& c, int64_t row, std::string& out);
    static void put_date_text(const Column& c, int64_t row, std::string& out);
    static void put_timestamp_text(const Column& c, int64_t row, std::string& out);
    static void put_float32(const Column& c, int64_t row, std::string& out);
    static void put_float64(const Column& c, int64_t row, std::string& out);
    static void put_date(const Column& c, int64_t row, std::string& out);
    static void put_instant(const Column& c, int64_t row, std::string& out);
    static void put_bytes(const Column& c, int64_t row, std::string& out);
    static void put_decimal(const Column& c, int64_t row, std::string& out);

    std::vector<Column> columns_;
};

// Appends the row's message to `out`. NULLs are omitted; every other value is written, defaults
// included. A UInt64 above the INTEGER range fails unless its field goes as text (see
// integer_from_uint64), and so does a date or instant outside BigQuery's window (bigquery_day,
// bigquery_micros).
void encode_row(const arrow::RecordBatch& batch, int64_t row, const std::vector<FieldEnc>& fields,
                std::string& out);

void write_int(std::string& out, int32_t field, uint64_t value);
void write_double(std::string& out, int32_t field, double value);
void write_len(std::string& out, int32_t field, std::string_view bytes);

// A UInt64 value as an INTEGER, BigQuery's signed 64 bits, for either writer, into a column of
// `table_type`. Above that range throws EtlError::Other naming the value, the column, its table
// type and the column types that hold it: sent on, its bit pattern would be stored as a negative
// number.
int64_t integer_from_uint64(uint64_t value, std::string_view column, std::string_view writer,
                            std::string_view table_type);

// Whether a column of this BigQuery type (as a table schema names it) holds every UInt64 whole:
// NUMERIC, BIGNUMERIC and STRING, and their aliases. Both writers send a UInt64 into such a
// column as the text of its digits, the form each sends those types in; into any other column as
// an INTEGER.
bool holds_uint64_text(std::string_view bigquery_type);
// Whether a value of Arrow type `id` goes into a column of `table_type` as its text: a UInt64 into
// a column that holds it whole (holds_uint64_text), another integer, a float, a date or a time
// stamp into a STRING column. Both writers send the same text: an integer's digits; a float's
// (append_float_text); a date as YYYY-MM-DD; a time stamp as YYYY-MM-DDTHH:MM:SS.ffffff, every
// microsecond kept, with "Z" for an instant (shown in UTC) and without for a naive one (its wall
// clock). A date or instant outside BigQuery's window fails as bigquery_day and bigquery_micros
// do.
bool sent_as_text(arrow::Type id, std::string_view table_type);

// A float's shortest text that reads back as the same float ("0.1", "1e+300"; a float as a float,
// so 0.1f is "0.1"), and NaN and the infinities as "NaN", "Infinity" and "-Infinity", as insertAll
// sends a FLOAT's.
template <class T>
void append_float_text(std::string& out, T value);
// The texts insertAll sends a FLOAT's NaN and infinities as; none for a finite value.
std::optional<std::string_view> non_finite_text(double value);

// A Date32 day or a microsecond instant of `column` once checked against BigQuery's window
// (kBigQueryDates), for either writer. The readers store a value outside it as NULL, so one that
// reaches a writer is our fault: EtlError::Internal "{writer}: column '{}' holds {}, outside
// BigQuery's date range 0001-01-01 to 9999-12-31".
int32_t bigquery_day(int32_t days, std::string_view column, std::string_view writer);
int64_t bigquery_micros(int64_t micros, std::string_view column, std::string_view writer);

// "%Y-%m-%dT%H:%M:%S.ffffff" (+ "Z" with `zone_marker`) of microseconds since the epoch, floor
// split (-1 is 1969-12-31T23:59:59.999999). Throws EtlError::Internal "timestamp {} (µs) out of
// representable range".
std::string timestamp_micros_to_iso(int64_t micros, bool zone_marker);
void append_timestamp_micros_iso(std::string& out, int64_t micros, bool zone_marker);
// "%Y-%m-%d" of 1970-01-01 plus `days`; throws EtlError::Internal "date {} (days) out of
// representable range".
std::string date_days_to_iso(int64_t days);
void append_date_iso(std::string& out, int64_t days);

}  // namespace brindlepot::sink::bigquery
