/*
 * Encodes Arrow record-batch rows as protobuf wire-format messages for BigQuery Storage Write,
 * along with the writer schema as a serialized DescriptorProto, and supplies the text forms (ISO
 * dates and time stamps, float text, UInt64 range check, BigQuery date-window checks) that the
 * header says both writers share. resolve_fields gives each Arrow field its number (position + 1)
 * and proto type, switching to TYPE_STRING where the destination column takes text, and
 * build_proto_descriptor serializes that list. RowEncoder reads the same FieldEnc list: its
 * constructor picks one static writer per column and checks the batch's arrays against it, then
 * encode walks the columns in field order for one row and skips NULLs.
 */
#include "engine/sink/bigquery/row_proto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "engine/bigquery/types.hpp"
#include "engine/core/civil.hpp"
#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"

namespace brindlepot::sink::bigquery {

namespace {

using arrow::Type;

// Protobuf wire types; a field's key is its number shifted left by 3, ORed with one of these.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2 };

// The writer name that range errors raised by this encoder start with.
constexpr std::string_view kStorageWrite = "bigquery storage-write";

// Base-128 varint, low 7 bits first, with the high bit set on every byte but the last; a uint64
// needs at most 10 bytes. Example: 300 is 0b1'0010'1100, written as 0xAC (0x2C | 0x80) then 0x02.
inline void put_varint(std::string& out, uint64_t v) {
    char buf[10];
    size_t n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out.append(buf, n);
}

// Example: field 3 as a varint gives key (3 << 3) | 0 = 24, one byte 0x18; field numbers of 16 and
// up need a two-byte key.
inline void put_key(std::string& out, int32_t field, WireType wire) {
    put_varint(out, (static_cast<uint64_t>(field) << 3) | wire);
}

// The calendar's range: years -32767 to 32767, as std::chrono::year.
constexpr int64_t kMaxYear = 32767;

// `width` decimal digits of v, zero-padded, at p.
inline void put_digits(char* p, int width, unsigned v) {
    // Fills from the right, so v = 7 at width 2 gives "07"; only the low `width` digits are
    // written, so callers pass values that fit.
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// Returns false and appends nothing when the day lies outside a coarse bound (checked before
// civil_from_days) or the resulting year is beyond ±kMaxYear. Years 0–9999 take the fixed ten-byte
// fast path.
bool write_date(std::string& out, int64_t days) {
    if (days > 12'000'000 || days < -12'700'000) return false;
    const CivilDate c = civil_from_days(days);
    if (c.year > kMaxYear || c.year < -kMaxYear) return false;
    if (c.year >= 0 && c.year <= 9999) {
        char buf[10] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0'};
        put_digits(buf, 4, static_cast<unsigned>(c.year));
        put_digits(buf + 5, 2, c.month);
        put_digits(buf + 8, 2, c.day);
        out.append(buf, sizeof buf);
    } else {
        // Negative years and years above 9999 go through fmt, whose widths are minimums, so year
        // 12345 prints as "12345-01-01".
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", c.year, c.month, c.day);
    }
    return true;
}

// Rounds toward negative infinity where C++ division truncates toward zero. Example: floor_div(-1,
// 1'000'000) gives q = 0, a remainder of -1, and signs that differ, so it returns -1.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A length-delimited field whose bytes `append` writes straight into `out`, behind a one-byte
// length that is widened in the rare case of 128 bytes or more.
template <class Append>
void put_text(std::string& out, int32_t field, Append&& append) {
    // Reserves one length byte, lets `append` write the payload, then patches the length in. At
    // 128 bytes or more the placeholder is swapped for a multi-byte varint, which shifts the
    // payload: a length of 200 becomes 0xC8 0x01.
    put_key(out, field, kLen);
    const size_t at = out.size();
    out.push_back('\0');
    append();
    const size_t len = out.size() - at - 1;
    if (len < 0x80) {
        out[at] = static_cast<char>(len);
    } else {
        std::string prefix;
        put_varint(prefix, len);
        out.replace(at, 1, prefix);
    }
}

[[noreturn]] void downcast_failed() {
    throw EtlError::internal("Arrow array downcast failed (schema/builder type mismatch)");
}

[[noreturn]] void no_encoding(const arrow::DataType& type) {
    throw EtlError::internal(fmt::format(
        "no BigQuery Storage Write proto encoding for Arrow type {}", type.to_string()));
}

}  // namespace

// Negative values arrive as their int64 two's complement, so they take the full 10 bytes, the
// plain int64 and int32 encoding rather than zigzag.
void write_int(std::string& out, int32_t field, uint64_t value) {
    put_key(out, field, kVarint);
    put_varint(out, value);
}

// Writes the IEEE bits as 8 little-endian bytes, shifting them out one at a time so the result
// does not depend on the host's byte order.
void write_double(std::string& out, int32_t field, double value) {
    put_key(out, field, kFixed64);
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    char buf[8];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(bits >> (8 * i));
    out.append(buf, 8);
}

void write_len(std::string& out, int32_t field, std::string_view bytes) {
    put_key(out, field, kLen);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// Floor splits keep the fraction and the second of the day non-negative. Example: -1 µs gives secs
// = -1, frac = 999999, days = -1 and sod = 86399, so the output is 1969-12-31T23:59:59.999999. The
// date is written first; when it is out of range nothing is appended and the call throws.
void append_timestamp_micros_iso(std::string& out, int64_t micros, bool zone_marker) {
    const int64_t secs = floor_div(micros, 1'000'000);
    const int64_t frac = micros - secs * 1'000'000;
    const int64_t days = floor_div(secs, 86'400);
    const int64_t sod = secs - days * 86'400;
    if (!write_date(out, days)) {
        throw EtlError::internal(
            fmt::format("timestamp {} (µs) out of representable range", micros));
    }
    // A template of 17 bytes with the 'Z' last; leaving out the zone marker appends only the first
    // 16.
    char buf[17] = {'T', '0', '0', ':', '0', '0', ':', '0', '0',
                    '.', '0', '0', '0', '0', '0', '0', 'Z'};
    put_digits(buf + 1, 2, static_cast<unsigned>(sod / 3600));
    put_digits(buf + 4, 2, static_cast<unsigned>((sod / 60) % 60));
    put_digits(buf + 7, 2, static_cast<unsigned>(sod % 60));
    put_digits(buf + 10, 6, static_cast<unsigned>(frac));
    out.append(buf, zone_marker ? 17 : 16);
}

// Anything above 9223372036854775807 (INT64_MAX) throws; every smaller value keeps its numeric
// value through the cast.
int64_t integer_from_uint64(uint64_t value, std::string_view column, std::string_view writer,
                            std::string_view table_type) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw EtlError::other(fmt::format(
            "{}: value {} of UInt64 column '{}' does not fit its {} column whole; a NUMERIC, "
            "BIGNUMERIC or STRING column holds every value (type_overrides={{\"{}\": "
            "\"NUMERIC\"}} for a table the run creates)",
            writer, value, column, table_type, column));
    }
    return static_cast<int64_t>(value);
}

// The first name match wins, so the order in which callers list entries decides which table type a
// field takes. An unlisted field counts as an INTEGER column.
std::string_view table_type_of(std::span<const FieldColumn> columns, std::string_view name) {
    // BigQuery matches column names ignoring case.
    for (const FieldColumn& c : columns)
        if (strings::ascii_iequals(c.name, name)) return c.table_type;
    return "INTEGER";
}

// Decided on the type that field_type_from_rest parses, so an alias such as DECIMAL or BIGDECIMAL
// counts the same as NUMERIC or BIGNUMERIC.
bool holds_uint64_text(std::string_view bigquery_type) {
    using types::bigquery::FieldType;
    const auto type = types::bigquery::field_type_from_rest(bigquery_type);
    return type == FieldType::Numeric || type == FieldType::Decimal ||
           type == FieldType::Bignumeric || type == FieldType::Bigdecimal ||
           type == FieldType::String;
}

// Boolean, Binary, Utf8 and Decimal128 fall through to false; Utf8 and Decimal128 already map to
// TYPE_STRING in proto_type_for.
bool sent_as_text(arrow::Type id, std::string_view table_type) {
    if (id == Type::UInt64) return holds_uint64_text(table_type);
    const bool texted = is_integer_type(id) || id == Type::Float32 || id == Type::Float64 ||
                        id == Type::Date32 || id == Type::Timestamp;
    return texted && strings::ascii_iequals(table_type, "STRING");
}

std::optional<std::string_view> non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return std::nullopt;
}

template <class T>
void append_float_text(std::string& out, T value) {
    // The widening to double is used only for the NaN and infinity test; the finite path formats
    // `value` in its own type, so 0.1f prints as "0.1".
    if (auto word = non_finite_text(static_cast<double>(value))) {
        out.append(*word);
        return;
    }
    // fmt writes the shortest digits that read back as `value` in its own type.
    fmt::format_to(std::back_inserter(out), "{}", value);
}
// Explicit instantiations, so callers in other translation units can link against the template
// defined only here.
template void append_float_text<float>(std::string&, float);
template void append_float_text<double>(std::string&, double);

namespace {

[[noreturn]] void outside_window(std::string_view column, std::string_view writer,
                                 const std::string& value) {
    throw EtlError::internal(fmt::format(
        "{}: column '{}' holds {}, outside {}'s date range {:04}-01-01 to {:04}-12-31", writer,
        column, value, kBigQueryDates.holder, kBigQueryDates.first_year, kBigQueryDates.last_year));
}

}  // namespace

// In-window days come back unchanged. Otherwise the error names the date as text when write_date
// can render it, and as the raw day number when it cannot.
int32_t bigquery_day(int32_t days, std::string_view column, std::string_view writer) {
    if (kBigQueryDates.holds_day(days)) [[likely]] {
        return days;
    }
    std::string text;
    outside_window(column, writer,
                   write_date(text, days) ? "the date " + text : fmt::format("day {}", days));
}

// timestamp_micros_to_iso can itself throw for an instant beyond the calendar's range, so that
// failure falls back to naming the raw microseconds.
int64_t bigquery_micros(int64_t micros, std::string_view column, std::string_view writer) {
    if (kBigQueryDates.holds_micros(micros)) [[likely]] {
        return micros;
    }
    std::string text;
    try {
        text = "the instant " + timestamp_micros_to_iso(micros, false);
    } catch (const EtlError&) {
        text = fmt::format("the instant {} (µs)", micros);
    }
    outside_window(column, writer, text);
}

std::string timestamp_micros_to_iso(int64_t micros, bool zone_marker) {
    std::string out;
    // 27 bytes cover a four-digit-year date (10) plus the time part with 'Z' (17).
    out.reserve(28);
    append_timestamp_micros_iso(out, micros, zone_marker);
    return out;
}

void append_date_iso(std::string& out, int64_t days) {
    if (!write_date(out, days)) {
        throw EtlError::internal(fmt::format("date {} (days) out of representable range", days));
    }
}

std::string date_days_to_iso(int64_t days) {
    std::string out;
    append_date_iso(out, days);
    return out;
}

// Every integer width, UInt64 included, goes as Int64. Only microsecond time stamps have a
// mapping: a zoned one is sent as Int64 microseconds and a naive one as its text. Any other unit
// breaks out of the switch to the throw.
ProtoType proto_type_for(const arrow::DataType& type) {
    switch (type.id()) {
        case Type::Boolean:
            return ProtoType::Bool;
        case Type::Int8:
        case Type::Int16:
        case Type::Int32:
        case Type::Int64:
        case Type::UInt8:
        case Type::UInt16:
        case Type::UInt32:
        case Type::UInt64:
            return ProtoType::Int64;
        case Type::Float32:
        case Type::Float64:
            return ProtoType::Double;
        case Type::Timestamp:
            if (type.unit() != arrow::TimeUnit::Microsecond) break;
            return type.timezone() ? ProtoType::Int64 : ProtoType::String;
        case Type::Date32:
            return ProtoType::Int32;
        case Type::Binary:
            return ProtoType::Bytes;
        case Type::Utf8:
        case Type::Decimal128:
            return ProtoType::String;
        default:
            break;
    }
    throw EtlError::internal(
        fmt::format("no BigQuery Storage Write proto mapping for Arrow type {}", type.to_string()));
}

// A field's number is its index + 1, which RowEncoder reverses to find its batch column, so
// `fields` must follow the batch's column order. Each FieldEnc keeps the table type so later
// writers can name it in errors.
std::vector<FieldEnc> resolve_fields(const std::vector<arrow::Field>& fields,
                                     std::span<const FieldColumn> field_columns) {
    std::vector<FieldEnc> out;
    out.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const arrow::Field& f = fields[i];
        ProtoType type = proto_type_for(f.type);
        std::string table_type(table_type_of(field_columns, f.name));
        if (sent_as_text(f.type.id(), table_type)) type = ProtoType::String;
        out.push_back({f.name, f.type, static_cast<int32_t>(i + 1), type, std::move(table_type)});
    }
    return out;
}

// Each field is built as a nested FieldDescriptorProto in the reused `field` buffer, then written
// as field 2 of the message. Its type is the numeric value of ProtoType, which matches the
// descriptor's type enum.
std::string build_proto_descriptor(const std::vector<FieldEnc>& fields) {
    // DescriptorProto: name = 1, field = 2; FieldDescriptorProto: name = 1, number = 3,
    // label = 4 (LABEL_OPTIONAL = 1), type = 5.
    std::string msg;
    write_len(msg, 1, "BrindlepotRow");
    std::string field;
    for (const FieldEnc& f : fields) {
        field.clear();
        write_len(field, 1, f.name);
        write_int(field, 3, static_cast<uint64_t>(f.number));
        write_int(field, 4, 1);
        write_int(field, 5, static_cast<uint64_t>(f.type));
        write_len(msg, 2, field);
    }
    return msg;
}

// Keeps raw pointers to the batch's arrays and to the FieldEnc entries, so both must outlive the
// encoder. A batch may have more columns than fields; the extra ones are never read.
RowEncoder::RowEncoder(const arrow::RecordBatch& batch, const std::vector<FieldEnc>& fields) {
    if (batch.num_columns() < fields.size()) {
        throw EtlError::internal(fmt::format("record batch has {} columns where {} were expected",
                                             batch.num_columns(), fields.size()));
    }
    columns_.reserve(fields.size());
    for (const FieldEnc& f : fields) {
        const arrow::Array& array = batch.column(static_cast<size_t>(f.number - 1));
        const Type want = f.data_type.id();
        const Type got = array.type().id();
        Column c{&array, f.number, nullptr, &f};
        // An integer, a float, a date or a time stamp bound for a text field goes as its text.
        const bool text = f.type == ProtoType::String;
        // The writer is chosen from the field's declared Arrow type. An unmapped type throws
        // no_encoding here, before the array check below.
        switch (want) {
            case Type::Boolean:
                c.write = &RowEncoder::put_bool;
                break;
            case Type::Int8:
                c.write =
                    text ? &RowEncoder::put_integer_text<int8_t> : &RowEncoder::put_signed<int8_t>;
                break;
            case Type::Int16:
                c.write = text ? &RowEncoder::put_integer_text<int16_t>
                               : &RowEncoder::put_signed<int16_t>;
                break;
            case Type::Int32:
                c.write = text ? &RowEncoder::put_integer_text<int32_t>
                               : &RowEncoder::put_signed<int32_t>;
                break;
            case Type::Date32:
                c.write = text ? &RowEncoder::put_date_text : &RowEncoder::put_date;
                break;
            case Type::Int64:
                c.write = text ? &RowEncoder::put_integer_text<int64_t>
                               : &RowEncoder::put_signed<int64_t>;
                break;
            case Type::UInt8:
                c.write = text ? &RowEncoder::put_integer_text<uint8_t>
                               : &RowEncoder::put_unsigned<uint8_t>;
                break;
            case Type::UInt16:
                c.write = text ? &RowEncoder::put_integer_text<uint16_t>
                               : &RowEncoder::put_unsigned<uint16_t>;
                break;
            case Type::UInt32:
                c.write = text ? &RowEncoder::put_integer_text<uint32_t>
                               : &RowEncoder::put_unsigned<uint32_t>;
                break;
            case Type::UInt64:
                c.write = text ? &RowEncoder::put_integer_text<uint64_t> : &RowEncoder::put_uint64;
                break;
            case Type::Float32:
                c.write = text ? &RowEncoder::put_float_text<float> : &RowEncoder::put_float32;
                break;
            case Type::Float64:
                c.write = text ? &RowEncoder::put_float_text<double> : &RowEncoder::put_float64;
                break;
            case Type::Timestamp:
                // A zoned instant bound for a non-text field goes as int64 microseconds. Naive
                // time stamps and text-bound instants both go as ISO text.
                if (f.data_type.unit() != arrow::TimeUnit::Microsecond) no_encoding(f.data_type);
                c.write = f.data_type.timezone() && !text ? &RowEncoder::put_instant
                                                          : &RowEncoder::put_timestamp_text;
                break;
            case Type::Binary:
            case Type::Utf8:
                // Binary and Utf8 share one writer, because protobuf's bytes and string both use
                // the length-delimited wire type.
                c.write = &RowEncoder::put_bytes;
                break;
            case Type::Decimal128:
                c.write = &RowEncoder::put_decimal;
                break;
            default:
                no_encoding(f.data_type);
        }
        // Same kind: equal type ids (widths and offset sizes follow from the id).
        if (got != want || array.length() < batch.num_rows()) downcast_failed();
        columns_.push_back(c);
    }
}

void RowEncoder::put_bool(const Column& c, int64_t row, std::string& out) {
    put_key(out, c.number, kVarint);
    // A single byte 0 or 1 is already a valid one-byte varint.
    out.push_back(c.array->bool_value(row) ? 1 : 0);
}

template <class T>
void RowEncoder::put_signed(const Column& c, int64_t row, std::string& out) {
    // Sign-extends to int64 first, so an int8 -1 becomes 0xFFFF'FFFF'FFFF'FFFF and reads back as
    // -1 from an int64 field.
    write_int(out, c.number, static_cast<uint64_t>(static_cast<int64_t>(c.array->value<T>(row))));
}

template <class T>
void RowEncoder::put_unsigned(const Column& c, int64_t row, std::string& out) {
    // Unsigned widths up to 32 bits always fit int64, so no range check is needed.
    write_int(out, c.number, static_cast<uint64_t>(c.array->value<T>(row)));
}

void RowEncoder::put_uint64(const Column& c, int64_t row, std::string& out) {
    const int64_t v = integer_from_uint64(c.array->value<uint64_t>(row), c.field->name,
                                          "bigquery storage-write", c.field->table_type);
    write_int(out, c.number, static_cast<uint64_t>(v));
}

template <class T>
void RowEncoder::put_integer_text(const Column& c, int64_t row, std::string& out) {
    // format_int renders the digits, with a minus sign for negative values, in its own buffer, so
    // the length is known before write_len.
    const fmt::format_int digits(c.array->value<T>(row));
    write_len(out, c.number, std::string_view(digits.data(), digits.size()));
}

template <class T>
void RowEncoder::put_float_text(const Column& c, int64_t row, std::string& out) {
    // The float text's length is not known ahead of time, so put_text patches the length
    // afterwards.
    put_text(out, c.number, [&] { append_float_text(out, c.array->value<T>(row)); });
}

void RowEncoder::put_float32(const Column& c, int64_t row, std::string& out) {
    // Float32 is widened exactly to double because the descriptor declares every float field as
    // Double.
    write_double(out, c.number, static_cast<double>(c.array->value<float>(row)));
}

void RowEncoder::put_float64(const Column& c, int64_t row, std::string& out) {
    write_double(out, c.number, c.array->value<double>(row));
}

void RowEncoder::put_date(const Column& c, int64_t row, std::string& out) {
    const int32_t days = bigquery_day(c.array->value<int32_t>(row), c.field->name, kStorageWrite);
    // Negative days are sign-extended to int64, giving the 10-byte varint that the int32 wire
    // encoding expects.
    write_int(out, c.number, static_cast<uint64_t>(int64_t{days}));
}

void RowEncoder::put_date_text(const Column& c, int64_t row, std::string& out) {
    const int32_t days = bigquery_day(c.array->value<int32_t>(row), c.field->name, kStorageWrite);
    put_text(out, c.number, [&] { append_date_iso(out, days); });
}

void RowEncoder::put_instant(const Column& c, int64_t row, std::string& out) {
    const int64_t micros =
        bigquery_micros(c.array->value<int64_t>(row), c.field->name, kStorageWrite);
    write_int(out, c.number, static_cast<uint64_t>(micros));
}

// A naive time stamp's wall clock, and an instant bound for a text field, in UTC with "Z".
void RowEncoder::put_timestamp_text(const Column& c, int64_t row, std::string& out) {
    const int64_t micros =
        bigquery_micros(c.array->value<int64_t>(row), c.field->name, kStorageWrite);
    // The field's timezone, not the value, decides whether the 'Z' is written.
    const bool zoned = c.field->data_type.timezone().has_value();
    put_text(out, c.number, [&] { append_timestamp_micros_iso(out, micros, zoned); });
}

void RowEncoder::put_bytes(const Column& c, int64_t row, std::string& out) {
    write_len(out, c.number, c.array->string_value(row));
}

void RowEncoder::put_decimal(const Column& c, int64_t row, std::string& out) {
    put_text(out, c.number, [&] {
        // The scale comes from the Arrow decimal type, so the same int128 prints differently for
        // different scales.
        decimal::append_decimal128(out, c.array->value<arrow::int128>(row),
                                   static_cast<int8_t>(c.field->data_type.scale()));
    });
}

// Appends the bare message with no length prefix or framing. Omitting a NULL leaves that optional
// field absent, and fields come out in ascending number order.
void RowEncoder::encode(int64_t row, std::string& out) const {
    for (const Column& c : columns_) {
        if (c.array->is_null(row)) continue;
        c.write(c, row, out);
    }
}

// Resolves every writer again on each call; RowEncoder built once and reused amortizes that cost
// across the rows of a batch.
void encode_row(const arrow::RecordBatch& batch, int64_t row, const std::vector<FieldEnc>& fields,
                std::string& out) {
    RowEncoder(batch, fields).encode(row, out);
}

}  // namespace brindlepot::sink::bigquery
