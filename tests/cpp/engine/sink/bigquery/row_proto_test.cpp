// Storage Write row encoding, byte for byte.
#include "engine/sink/bigquery/row_proto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/insert_all.hpp"
#include "platform/arrow/builder.hpp"

namespace brindlepot::sink::bigquery {
namespace {

using arrow::DataType;

// Renders bytes as upper-case two-digit hex joined by single spaces, for example "\x01\x02"
// becomes "01 02" and empty input becomes "". Expected encodings then read byte by byte in failure
// output.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out += fmt::format("{:02X}", c);
    }
    return out;
}

// Builds a one-row array holding v, or a null when v is empty.
template <class Builder, class T>
arrow::Array one(DataType type, std::optional<T> v) {
    // The immediately invoked lambda lets if constexpr pick the constructor while b stays one
    // variable: builders that take a DataType (timestamp, decimal) get it, and the rest are
    // default-constructed.
    auto b = [&] {
        if constexpr (std::is_constructible_v<Builder, DataType>) {
            return Builder(type);
        } else {
            return Builder();
        }
    }();
    if (v) {
        b.append(*v);
    } else {
        b.append_null();
    }
    return b.finish();
}

// The row 0 of a batch holding `columns`, encoded with fields named c1, c2, ...
std::string encode(std::vector<std::pair<DataType, arrow::Array>> columns) {
    // Field names c1, c2, … follow column order, and the encoded field numbers follow that same
    // order starting at 1. resolve_fields gets no table columns here, so each field takes the
    // proto type of its Arrow type alone.
    std::vector<arrow::Field> fields;
    std::vector<arrow::Array> arrays;
    for (size_t i = 0; i < columns.size(); ++i) {
        fields.emplace_back(fmt::format("c{}", i + 1), columns[i].first);
        arrays.push_back(columns[i].second);
    }
    auto batch = arrow::RecordBatch::make(arrow::make_schema(fields), arrays);
    std::string out;
    encode_row(batch, 0, resolve_fields(fields), out);
    return hex(out);
}

template <class Builder, class T>
std::string encode_one(DataType type, std::optional<T> v) {
    return encode({{type, one<Builder, T>(type, v)}});
}

// Key 08 is field 1 with varint wire type. -1 is sign-extended to 64 bits and takes ten varint
// bytes, so every signed width below, date32 included, is widened to int64 before encoding.
constexpr const char* kMinusOne = "08 FF FF FF FF FF FF FF FF FF 01";

TEST(RowProto, ScalarEncodings) {
    EXPECT_EQ((encode_one<arrow::Int8Builder, int8_t>(DataType::int8(), -1)), kMinusOne);
    EXPECT_EQ((encode_one<arrow::Int16Builder, int16_t>(DataType::int16(), -1)), kMinusOne);
    EXPECT_EQ((encode_one<arrow::Int32Builder, int32_t>(DataType::int32(), -1)), kMinusOne);
    EXPECT_EQ((encode_one<arrow::Int64Builder, int64_t>(DataType::int64(), -1)), kMinusOne);
    EXPECT_EQ((encode_one<arrow::Date32Builder, int32_t>(DataType::date32(), -1)), kMinusOne);
    // 255 is zero-extended, not sign-extended: two varint bytes, FF 01.
    EXPECT_EQ((encode_one<arrow::UInt8Builder, uint8_t>(DataType::uint8(), 255)), "08 FF 01");
    // A zero is still written, so a present value is never dropped as a default.
    EXPECT_EQ((encode_one<arrow::Int64Builder, int64_t>(DataType::int64(), 0)), "08 00");
    // The largest UInt64 that int64 holds goes as a nine-byte varint. One above it is refused by
    // the next test.
    EXPECT_EQ((encode_one<arrow::UInt64Builder, uint64_t>(DataType::uint64(),
                                                          std::numeric_limits<int64_t>::max())),
              "08 FF FF FF FF FF FF FF FF 7F");
    // Key 09 is field 1 with the 64-bit wire type, followed by the double in little-endian order:
    // 1.5 is 0x3FF8000000000000.
    EXPECT_EQ((encode_one<arrow::Float64Builder, double>(DataType::float64(), 1.5)),
              "09 00 00 00 00 00 00 F8 3F");
    // 0.1f widened exactly: 0x3FB99999A0000000, not the double nearest 0.1.
    EXPECT_EQ((encode_one<arrow::Float32Builder, float>(DataType::float32(), 0.1f)),
              "09 00 00 00 A0 99 99 B9 3F");
    // A zoned instant goes as a varint of microseconds: 1,000,000 is 0xF4240, split into 7-bit
    // groups as C0 84 3D.
    EXPECT_EQ(
        (encode_one<arrow::TimestampBuilder, int64_t>(DataType::timestamp_us("UTC"), 1'000'000)),
        "08 C0 84 3D");
    // 26 bytes of 1970-01-01T00:00:01.000000
    EXPECT_EQ((encode_one<arrow::TimestampBuilder, int64_t>(DataType::timestamp_us(), 1'000'000)),
              "0A 1A 31 39 37 30 2D 30 31 2D 30 31 54 30 30 3A 30 30 3A 30 31 2E 30 30 30 30 30 "
              "30");
    // An empty string is still a field, with length 00.
    EXPECT_EQ((encode_one<arrow::StringBuilder, std::string_view>(DataType::utf8(), "")), "0A 00");
    EXPECT_EQ((encode_one<arrow::StringBuilder, std::string_view>(DataType::utf8(), "abc")),
              "0A 03 61 62 63");
    EXPECT_EQ((encode_one<arrow::BinaryBuilder, std::string_view>(DataType::binary(), "\x01\x02")),
              "0A 02 01 02");
    // A decimal goes as text. The unscaled 12345 at scale 2 becomes "123.45", which is six bytes.
    EXPECT_EQ(
        (encode_one<arrow::Decimal128Builder, arrow::int128>(DataType::decimal128(10, 2), 12345)),
        "0A 06 31 32 33 2E 34 35");
    // -0.005, 0.00, and 1200 (scale -2)
    EXPECT_EQ(
        (encode_one<arrow::Decimal128Builder, arrow::int128>(DataType::decimal128(10, 3), -5)),
        "0A 06 2D 30 2E 30 30 35");
    EXPECT_EQ((encode_one<arrow::Decimal128Builder, arrow::int128>(DataType::decimal128(10, 2), 0)),
              "0A 04 30 2E 30 30");
    EXPECT_EQ(
        (encode_one<arrow::Decimal128Builder, arrow::int128>(DataType::decimal128(10, -2), 12)),
        "0A 04 31 32 30 30");
    // A text of 128 bytes takes a two-byte length.
    const std::string long_text =
        encode_one<arrow::Decimal128Builder, arrow::int128>(DataType::decimal128(38, -127), 1);
    // Scale -127 turns 1 into "1" followed by 127 zeros, 128 bytes in all, so the length varint is
    // 80 01. The size check counts key, two length bytes and 128 payload bytes at three characters
    // each, minus the last space.
    EXPECT_TRUE(long_text.starts_with("0A 80 01 31 30 30")) << long_text;
    EXPECT_EQ(long_text.size(), (3 + 128) * 3 - 1);
}

// Either writer refuses a UInt64 above 2^63-1 into a column that does not hold it whole, naming
// that column's type in the table and the types that hold it.
TEST(RowProto, Uint64AboveIntegerRangeNamesTheColumnTypeAndTheWayOut) {
    // 2^63 is the smallest UInt64 that int64 cannot hold.
    const std::vector<arrow::Field> fields{arrow::Field("c", DataType::uint64())};
    auto batch = arrow::RecordBatch::make(
        arrow::make_schema(fields),
        {one<arrow::UInt64Builder, uint64_t>(DataType::uint64(), uint64_t{1} << 63)});
    struct Case {
        std::vector<FieldColumn> table;  // none: a table the run creates
        const char* type;
    } cases[] = {{{}, "INTEGER"}, {{{"c", "INTEGER"}}, "INTEGER"}, {{{"c", "FLOAT"}}, "FLOAT"}};
    for (const auto& c : cases) {
        // The doubled braces are fmt escapes that print the literal braces of the type_overrides
        // example.
        const std::string tail = fmt::format(
            ": value 9223372036854775808 of UInt64 column 'c' does not fit its {} column whole; a "
            "NUMERIC, BIGNUMERIC or STRING column holds every value (type_overrides={{\"c\": "
            "\"NUMERIC\"}} for a table the run creates)",
            c.type);
        std::string out;
        try {
            encode_row(batch, 0, resolve_fields(fields, c.table), out);
            ADD_FAILURE() << "storage-write accepted it into " << c.type;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.message(), "bigquery storage-write" + tail);
        }
        try {
            // insertAll gets the same table and value, and must refuse with the same tail under
            // its own prefix.
            batch_row_to_json(batch, 0, c.table);
            ADD_FAILURE() << "insertAll accepted it into " << c.type;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.message(), "bigquery insertAll" + tail);
        }
    }
}

TEST(RowProto, Uint64IntoAColumnThatHoldsItGoesAsItsDigits) {
    // Only these exact upper-case names hold the digits, so lower-case "numeric" and "" are
    // refused even though declared names parse in any case.
    for (std::string_view type : {"NUMERIC", "DECIMAL", "BIGNUMERIC", "BIGDECIMAL", "STRING"})
        EXPECT_TRUE(holds_uint64_text(type)) << type;
    for (std::string_view type : {"INTEGER", "INT64", "FLOAT", "BOOLEAN", "JSON", "numeric", ""})
        EXPECT_FALSE(holds_uint64_text(type)) << type;

    const std::vector<arrow::Field> fields{arrow::Field("u", DataType::uint64()),
                                           arrow::Field("i", DataType::uint64())};
    const std::vector<FieldColumn> table{{"u", "NUMERIC"}, {"i", "INTEGER"}};
    // The table's column type, not the Arrow type, picks the proto type: u into NUMERIC becomes a
    // string field, while i into INTEGER stays int64.
    const auto enc = resolve_fields(fields, table);
    // u {number 1, type 9 (string)}; i {number 2, type 3 (int64)}.
    EXPECT_EQ(hex(build_proto_descriptor(enc)),
              "0A 0D 42 72 69 6E 64 6C 65 70 6F 74 52 6F 77 12 09 0A 01 75 18 01 20 01 28 09 "
              "12 09 0A 01 69 18 02 20 01 28 03");
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    auto batch = arrow::RecordBatch::make(
        arrow::make_schema(fields), {one<arrow::UInt64Builder, uint64_t>(DataType::uint64(), max),
                                     one<arrow::UInt64Builder, uint64_t>(DataType::uint64(), 7)});
    std::string out;
    // 2^64 - 1 goes through whole as 20 digit bytes (length 14 hex) under key 0A, because its
    // column holds text. The 7 is below int64's limit and goes as a plain varint into its INTEGER
    // column.
    encode_row(batch, 0, enc, out);
    // The 20 digits of 2^64 - 1, then field 2 as a varint.
    EXPECT_EQ(hex(out), "0A 14 31 38 34 34 36 37 34 34 30 37 33 37 30 39 35 35 31 36 31 35 10 07");
}

// A float, a date or a time stamp bound for a STRING column goes as a text field, and insertAll
// sends the same text as a JSON string; into a column of another type each keeps its own form.
TEST(BigQueryWriters, ValuesBoundForAStringColumnGoAsTheirText) {
    struct Case {
        arrow::Field field;
        arrow::Array array;
        std::string text;
    };
    const DataType f32 = DataType::float32(), f64 = DataType::float64();
    const DataType utc = DataType::timestamp_us("UTC"), naive = DataType::timestamp_us();
    // Floats go as the shortest text that reads back: 0.1f gives "0.1", not its widened double's
    // digits, and NaN and -Infinity are spelled out. Date 19,889 is 166 days after 2024-01-01
    // (19,723), which is 2024-06-15. The zoned instant ends in Z. Naive -1 falls on the previous
    // day.
    const std::vector<Case> cases = {
        {arrow::Field("c1", f64), one<arrow::Float64Builder, double>(f64, 0.1), "0.1"},
        {arrow::Field("c1", f64), one<arrow::Float64Builder, double>(f64, -2.5e-300), "-2.5e-300"},
        {arrow::Field("c1", f64), one<arrow::Float64Builder, double>(f64, std::nan("")), "NaN"},
        {arrow::Field("c1", f64),
         one<arrow::Float64Builder, double>(f64, -std::numeric_limits<double>::infinity()),
         "-Infinity"},
        {arrow::Field("c1", f32), one<arrow::Float32Builder, float>(f32, 0.1f), "0.1"},
        {arrow::Field("c1", DataType::date32()),
         one<arrow::Date32Builder, int32_t>(DataType::date32(), 19'889), "2024-06-15"},
        {arrow::Field("c1", utc), one<arrow::TimestampBuilder, int64_t>(utc, 1'000'001),
         "1970-01-01T00:00:01.000001Z"},
        {arrow::Field("c1", naive), one<arrow::TimestampBuilder, int64_t>(naive, -1),
         "1969-12-31T23:59:59.999999"},
    };
    // Matched as BigQuery matches names: in any letter case.
    const std::vector<FieldColumn> table{{"C1", "STRING"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto batch = arrow::RecordBatch::make(arrow::make_schema({c.field}), {c.array});
        const auto fields = resolve_fields({c.field}, table);
        EXPECT_EQ(fields[0].type, ProtoType::String);
        std::string out, want;
        encode_row(batch, 0, fields, out);
        // The expected bytes are field 1, length-delimited, carrying the same text insertAll sends
        // as JSON.
        write_len(want, 1, c.text);
        EXPECT_EQ(hex(out), hex(want));
        // The JSON key keeps the batch's "c1" although the table says "C1".
        EXPECT_EQ(batch_row_to_json(batch, 0, table), (nlohmann::json{{"c1", c.text}}));
        // Into a FLOAT, DATE or TIMESTAMP column: the value's own form.
        const std::vector<FieldColumn> own{{"c1", "FLOAT"}};
        // Into any column type other than STRING, the proto type is proto_type_for of the Arrow
        // type alone.
        EXPECT_EQ(resolve_fields({c.field}, own)[0].type, proto_type_for(c.field.type));
    }
}

TEST(RowProto, FalseNullsAndFieldNumbers) {
    auto f = one<arrow::BooleanBuilder, bool>(DataType::boolean(), false);
    auto n = one<arrow::Int64Builder, int64_t>(DataType::int64(), std::nullopt);
    // The null int64 in field 1 is left out entirely, while false in field 2 is written as 10 00.
    EXPECT_EQ(encode({{DataType::int64(), n}, {DataType::boolean(), f}}), "10 00");
    // A row whose only value is null encodes to no bytes.
    EXPECT_EQ(encode({{DataType::int64(), n}}), "");
    // The sixteenth column has a two-byte key.
    std::vector<std::pair<DataType, arrow::Array>> cols(15, {DataType::int64(), n});
    cols.emplace_back(DataType::boolean(),
                      one<arrow::BooleanBuilder, bool>(DataType::boolean(), true));
    // Field 16's key is (16 << 3) | 0 = 128, which takes the two varint bytes 80 01. The 01 after
    // it is true.
    EXPECT_EQ(encode(cols), "80 01 01");
}

// Negative microseconds floor to the previous day. Day 2,932,897 prints a five-digit year.
// 86,399,999,999 is the last microsecond of day 0. int64 max and int32 min are beyond what
// converts, so they throw.
TEST(RowProto, TextForms) {
    EXPECT_EQ(timestamp_micros_to_iso(-1, false), "1969-12-31T23:59:59.999999");
    EXPECT_EQ(timestamp_micros_to_iso(-1, true), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(timestamp_micros_to_iso(0, true), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(date_days_to_iso(19'723), "2024-01-01");
    EXPECT_EQ(date_days_to_iso(2'932'897), "10000-01-01");
    EXPECT_EQ(timestamp_micros_to_iso(86'399'999'999, false), "1970-01-01T23:59:59.999999");
    EXPECT_THROW(timestamp_micros_to_iso(std::numeric_limits<int64_t>::max(), false), EtlError);
    EXPECT_THROW(date_days_to_iso(std::numeric_limits<int32_t>::min()), EtlError);
}

TEST(RowProto, RefusedTypesAndDescriptor) {
    // Large strings, millisecond timestamps, 256-bit decimals and date64 have no proto type. The
    // message names the type by its to_string.
    for (const DataType& t :
         {DataType::large_utf8(), DataType::timestamp(arrow::TimeUnit::Millisecond),
          DataType::decimal256(40, 2), DataType::date64()}) {
        try {
            resolve_fields({arrow::Field("x", t)});
            ADD_FAILURE() << t.to_string();
        } catch (const EtlError& e) {
            EXPECT_EQ(e.message(),
                      "no BigQuery Storage Write proto mapping for Arrow type " + t.to_string());
        }
    }
    // The naive timestamp gets type 9, a string, which matches its text encoding in
    // ScalarEncodings.
    const auto fields = resolve_fields(
        {arrow::Field("id", DataType::int64()), arrow::Field("ts", DataType::timestamp_us())});
    // name "BrindlepotRow"; field {name id, number 1, label 1, type 3}; field {ts, 2, 1, 9}.
    EXPECT_EQ(hex(build_proto_descriptor(fields)),
              "0A 0D 42 72 69 6E 64 6C 65 70 6F 74 52 6F 77 12 0A 0A 02 69 64 18 01 20 01 28 03 "
              "12 0A 0A 02 74 73 18 02 20 01 28 09");
}

// Both writers send every date and instant of BigQuery's window, 0001-01-01 to 9999-12-31
// 23:59:59.999999, and refuse one beyond it naming the column: the readers store such a value as
// NULL, so one that reaches a writer is our fault.
TEST(BigQueryWriters, DatesAtTheEdgesOfBigQuerysWindow) {
    constexpr int64_t kDay = 86'400'000'000;
    // Day numbers of 0001-01-01 and 9999-12-31 counted from 1970-01-01. kDay is microseconds per
    // day, so (kLastDay + 1) * kDay - 1 is the last microsecond of 9999-12-31.
    constexpr int64_t kFirstDay = -719'162, kLastDay = 2'932'896;
    struct Case {
        DataType type;
        int64_t value;     // days or microseconds
        std::string text;  // insertAll's; the Storage Write text of a naive instant
    };
    const DataType zoned = DataType::timestamp_us("UTC"), naive = DataType::timestamp_us();
    const std::vector<Case> held = {
        {DataType::date32(), kFirstDay, "0001-01-01"},
        {DataType::date32(), kLastDay, "9999-12-31"},
        {zoned, kFirstDay * kDay, "0001-01-01T00:00:00.000000Z"},
        {zoned, (kLastDay + 1) * kDay - 1, "9999-12-31T23:59:59.999999Z"},
        {naive, kFirstDay * kDay, "0001-01-01T00:00:00.000000"},
        {naive, (kLastDay + 1) * kDay - 1, "9999-12-31T23:59:59.999999"},
    };
    // A date32 value is narrowed to int32. Every other type is built as a microsecond timestamp.
    const auto batch_of = [](const DataType& type, int64_t value) {
        arrow::Array a = type.id() == arrow::Type::Date32
                             ? one<arrow::Date32Builder, int32_t>(type, static_cast<int32_t>(value))
                             : one<arrow::TimestampBuilder, int64_t>(type, value);
        return arrow::RecordBatch::make(arrow::make_schema({arrow::Field("c1", type)}), {a});
    };
    for (const Case& c : held) {
        SCOPED_TRACE(c.text);
        const auto batch = batch_of(c.type, c.value);
        EXPECT_EQ(batch_row_to_json(batch, 0).dump(), "{\"c1\":\"" + c.text + "\"}");
        std::string want;
        // Only a naive instant goes as text. Dates and zoned instants go as a varint of the value
        // cast to uint64, so kFirstDay's negatives become ten-byte two's-complement varints.
        if (c.type == naive) {
            write_len(want, 1, c.text);
        } else {
            write_int(want, 1, static_cast<uint64_t>(c.value));
        }
        EXPECT_EQ(encode({{c.type, batch.column(0)}}), hex(want));
    }
    struct Beyond {
        DataType type;
        int64_t value;
        std::string held;  // what the message says the column holds
    };
    // Each value is one day or one microsecond past an edge. int64 max has no calendar text, so
    // the message gives the raw microseconds with "(µs)". Zoned instants appear without a Z.
    const std::vector<Beyond> beyond = {
        {DataType::date32(), kFirstDay - 1, "the date 0000-12-31"},
        {DataType::date32(), kLastDay + 1, "the date 10000-01-01"},
        {zoned, kFirstDay * kDay - 1, "the instant 0000-12-31T23:59:59.999999"},
        {naive, (kLastDay + 1) * kDay, "the instant 10000-01-01T00:00:00.000000"},
        {zoned, std::numeric_limits<int64_t>::max(), "the instant 9223372036854775807 (µs)"},
    };
    for (const Beyond& c : beyond) {
        SCOPED_TRACE(c.held);
        const auto batch = batch_of(c.type, c.value);
        const std::string rest = ": column 'c1' holds " + c.held +
                                 ", outside BigQuery's date range 0001-01-01 to 9999-12-31";
        // Both writers run on the same batch through std::function. Each must throw an Internal
        // EtlError whose message starts with that writer's name.
        for (const auto& [writer, write] :
             std::vector<std::pair<std::string, std::function<void()>>>{
                 {"bigquery insertAll", [&] { batch_row_to_json(batch, 0); }},
                 {"bigquery storage-write", [&] {
                      encode({{c.type, batch.column(0)}});
                  }}}) {
            try {
                write();
                ADD_FAILURE() << writer;
            } catch (const EtlError& e) {
                EXPECT_EQ(e.kind(), EtlError::Kind::Internal);
                EXPECT_EQ(e.message(), writer + rest);
            }
        }
    }
}

}  // namespace
}  // namespace brindlepot::sink::bigquery
