// The Parquet writer, read back with two independent readers (hyparquet and DuckDB) for every
// codec.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/arrow/builder.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/parquet/writer.hpp"
#include "tests/cpp/platform/parquet/read_back.hpp"

using namespace brindlepot;
using nlohmann::json;

namespace {

// Collects every byte the FileWriter emits into one in-memory string, appending in call order, so
// a test can hand the finished file straight to the readers without touching disk itself.
struct StringOutput : parquet::OutputStream {
    std::string bytes;
    void write(const uint8_t* d, size_t n) override {
        bytes.append(reinterpret_cast<const char*>(d), n);
    }
};

// Columns are nullable unless a test passes false; the trailing empty braces leave the field's
// last member value-initialized.
arrow::Field field(std::string name, arrow::DataType type, bool nullable = true) {
    return arrow::Field{std::move(name), std::move(type), nullable, {}};
}

// Default writer options with only the codec changed, so codec tests differ from the defaults in
// nothing else.
parquet::WriterOptions with_codec(parquet::Codec codec) {
    parquet::WriterOptions o;
    o.codec = codec;
    return o;
}

// Computes 10^n by repeated multiplication in int128; pow10(38) - 1 is thirty-eight nines, the
// largest value a precision-38 decimal can hold, and 10^38 still fits below the int128 maximum of
// about 1.7e38.
arrow::int128 pow10(int n) {
    arrow::int128 v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// Every type the engine's readers produce, with extremes, nulls and awkward values.
arrow::RecordBatch all_types_batch() {
    using arrow::DataType;
    // Field order here fixes column order everywhere below: the builders push columns in this
    // order, and the expected rows and arrow_schema indices count by it. i64 is the only
    // non-nullable field.
    auto schema = arrow::make_schema({
        field("b", DataType::boolean()),
        field("i8", DataType::int8()),
        field("i16", DataType::int16()),
        field("i32", DataType::int32()),
        field("i64", DataType::int64(), false),
        field("u8", DataType::uint8()),
        field("u16", DataType::uint16()),
        field("u32", DataType::uint32()),
        field("u64", DataType::uint64()),
        field("f32", DataType::float32()),
        field("f64", DataType::float64()),
        field("s", DataType::utf8()),
        field("bin", DataType::binary()),
        field("d", DataType::date32()),
        field("ts", DataType::timestamp_us()),
        field("tsz", DataType::timestamp_us("UTC")),
        field("dec", DataType::decimal128(38, 10)),
        field("dec5", DataType::decimal128(5, 2)),
    });
    // Each block builds one three-row column; a column whose field is nullable gets a null in some
    // row where the test wants null handling, and non-nullable i64 gets 0 instead.
    std::vector<arrow::Array> cols;
    {
        arrow::BooleanBuilder b;
        // The comma operator chains the appends left to right, so row order is the order written.
        b.append(true), b.append(false), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::Int8Builder b;
        b.append(-128), b.append(127), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::Int16Builder b;
        b.append(-32768), b.append(32767), b.append(0);
        cols.push_back(b.finish());
    }
    {
        arrow::Int32Builder b;
        b.append(std::numeric_limits<int32_t>::min()),
            b.append(std::numeric_limits<int32_t>::max());
        b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::Int64Builder b;
        b.append(std::numeric_limits<int64_t>::min()),
            b.append(std::numeric_limits<int64_t>::max());
        b.append(0);
        cols.push_back(b.finish());
    }
    {
        arrow::UInt8Builder b;
        b.append(0), b.append(255), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::UInt16Builder b;
        b.append(65535), b.append(1), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::UInt32Builder b;
        b.append(4294967295u), b.append(0), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::UInt64Builder b;
        b.append(std::numeric_limits<uint64_t>::max()), b.append(0), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::Float32Builder b;
        // Negative zero and infinity check that sign and special values survive: hyparquet reports
        // them as "-0" and "Infinity", DuckDB as "-0.0" and "inf".
        b.append(-0.0f), b.append(1.5f), b.append(std::numeric_limits<float>::infinity());
        cols.push_back(b.finish());
    }
    {
        arrow::Float64Builder b;
        // NaN here is also what the statistics test relies on: the expected f64 bounds are min
        // "-0" and max 1e308, so NaN is left out of the bounds.
        b.append(std::nan("")), b.append(-0.0), b.append(1e308);
        cols.push_back(b.finish());
    }
    {
        arrow::StringBuilder b;
        // An empty string, multibyte UTF-8 text and a null cover the zero-length, non-ASCII and
        // missing cases for utf8.
        b.append(std::string_view("")), b.append(std::string_view("h\xc3\xa9llo \xe2\x9c\x93"));
        b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::BinaryBuilder b;
        // The explicit length 3 keeps the embedded zero byte; a string_view built from the literal
        // alone would stop at it. The checker prints binary as "hex:0001ff" and the empty value as
        // "hex:".
        b.append(std::string_view("\0\x01\xff", 3)), b.append(std::string_view("")),
            b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::Date32Builder b;
        // A day count far before the epoch, the epoch itself, and a null; the checker reports the
        // raw day count unchanged.
        b.append(-719162), b.append(0), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::TimestampBuilder b;
        b.append(-62135596800000000), b.append(1719705600123456), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::TimestampBuilder b(arrow::DataType::timestamp_us("UTC"));
        // -1 microsecond is the first instant before the epoch, which DuckDB renders in the last
        // second of the previous day.
        b.append(1719705600123456), b.append(-1), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::Decimal128Builder b(arrow::DataType::decimal128(38, 10));
        // Plus and minus (10^38 - 1) are the extremes for precision 38; with scale 10 they read
        // back as twenty-eight nines, a point, then ten nines.
        b.append(pow10(38) - 1), b.append(-(pow10(38) - 1)), b.append_null();
        cols.push_back(b.finish());
    }
    {
        arrow::Decimal128Builder b(arrow::DataType::decimal128(5, 2));
        // Unscaled values with scale 2: -12345 reads as "-123.45", 1 as "0.01", 0 as "0.00".
        // Precision 5 needs only 3 bytes, since 99999 is below 2^23, which SchemaAnnotations
        // checks as type_length 3.
        b.append(-12345), b.append(1), b.append(0);
        cols.push_back(b.finish());
    }
    return arrow::RecordBatch::make(schema, std::move(cols));
}

// The hyparquet checker's report for all_types_batch, one array per row in schema order. 64-bit
// integers and timestamps come back as strings because they can exceed what a JSON double holds
// exactly, special floats as strings, and binary as "hex:" text.
const json kAllTypesRows = json::parse(R"([
  [true, -128, -32768, -2147483648, "-9223372036854775808", 0, 65535, 4294967295,
   "18446744073709551615", "-0", "NaN", "", "hex:0001ff", -719162, "-62135596800000000",
   "1719705600123456", "9999999999999999999999999999.9999999999", "-123.45"],
  [false, 127, 32767, 2147483647, "9223372036854775807", 255, 1, 0, "0", 1.5, "-0",
   "héllo ✓", "hex:", 0, "1719705600123456", "-1", "-9999999999999999999999999999.9999999999",
   "0.01"],
  [null, null, 0, null, "0", null, null, null, null, "Infinity", 1e308, null, null, null, null,
   null, null, "0.00"]
])");

// Writes the batches in order and returns the bytes. An empty batch list still yields a file,
// which ZeroRowFileIsValid relies on.
std::string write_file(const std::vector<arrow::RecordBatch>& batches, arrow::SchemaPtr schema,
                       parquet::WriterOptions options = {}) {
    StringOutput out;
    parquet::FileWriter w(out, std::move(schema), options);
    for (const auto& b : batches) w.write(b);
    // Parquet keeps its footer metadata at the end of the file, so the bytes are only a readable
    // file after close.
    w.close();
    return out.bytes;
}

}  // namespace

// Each parameter pairs a codec with the name the checker reports for columns written with it.
class EveryCodec : public ::testing::TestWithParam<std::pair<parquet::Codec, const char*>> {};

TEST_P(EveryCodec, EveryTypeRoundTripsExactly) {
    auto batch = all_types_batch();
    parquet::WriterOptions opt;
    opt.codec = GetParam().first;
    json r = bp_test::read_back(write_file({batch}, batch.schema(), opt));

    EXPECT_EQ(r["num_rows"], 3);
    EXPECT_EQ(r["rows"], kAllTypesRows) << r["rows"].dump();
    // Every column must list exactly one codec, the chosen one, across all its pages.
    for (const auto& c : r["columns"]) {
        EXPECT_EQ(c["codecs"], json::array({GetParam().second})) << c["name"];
    }
    EXPECT_EQ(r["created_by"], "brindlepot version 0.14.1");
    // The only key-value metadata entry is the embedded Arrow schema, checked in detail in
    // SchemaAnnotations.
    EXPECT_EQ(r["kv_keys"], json::array({"ARROW:schema"}));
}

TEST_P(EveryCodec, DuckDbReadsEveryType) {
    auto batch = all_types_batch();
    json r = bp_test::read_back_duckdb(
        write_file({batch}, batch.schema(), with_codec(GetParam().first)));
    std::vector<std::string> types;
    // Types are compared by position, so this list follows the schema order.
    for (const auto& c : r["columns"]) types.push_back(c["type"]);
    EXPECT_EQ(types,
              (std::vector<std::string>{
                  "BOOLEAN", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT",
                  "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE", "VARCHAR", "BLOB", "DATE", "TIMESTAMP",
                  "TIMESTAMP WITH TIME ZONE", "DECIMAL(38,10)", "DECIMAL(5,2)"}));
    // DuckDB's text forms differ from the checker's: floats as "-0.0", "nan" and "inf", blobs as
    // escaped bytes, dates and timestamps as calendar text, and the UTC column with a "+00"
    // suffix.
    EXPECT_EQ(r["rows"], json::parse(R"([
      ["true", "-128", "-32768", "-2147483648", "-9223372036854775808", "0", "65535", "4294967295",
       "18446744073709551615", "-0.0", "nan", "", "\\x00\\x01\\xFF", "0001-01-01",
       "0001-01-01 00:00:00", "2024-06-30 00:00:00.123456+00",
       "9999999999999999999999999999.9999999999", "-123.45"],
      ["false", "127", "32767", "2147483647", "9223372036854775807", "255", "1", "0", "0", "1.5",
       "-0.0", "héllo ✓", "", "1970-01-01", "2024-06-30 00:00:00.123456",
       "1969-12-31 23:59:59.999999+00", "-9999999999999999999999999999.9999999999", "0.01"],
      [null, null, "0", null, "0", null, null, null, null, "inf", "1e+308", null, null, null, null,
       null, null, "0.00"]])"))
        << r["rows"].dump();
}

INSTANTIATE_TEST_SUITE_P(Codecs, EveryCodec,
                         ::testing::Values(std::pair{parquet::Codec::Uncompressed, "UNCOMPRESSED"},
                                           std::pair{parquet::Codec::Snappy, "SNAPPY"},
                                           std::pair{parquet::Codec::Zstd, "ZSTD"}));

// Written with default options; only metadata is inspected here, not codec behaviour.
TEST(ParquetWriter, SchemaAnnotations) {
    auto batch = all_types_batch();
    json r = bp_test::read_back(write_file({batch}, batch.schema()));
    // Columns are keyed by name so lookups below do not depend on report order.
    std::map<std::string, json> cols;
    for (const auto& c : r["columns"]) cols[c["name"]] = c;

    // Builds the expected INTEGER logical type for a given width and signedness.
    auto integer = [](int bits, bool is_signed) {
        return json{{"type", "INTEGER"}, {"bitWidth", bits}, {"isSigned", is_signed}};
    };
    // Narrow integers are stored as physical INT32, and the logical type records the real 8-bit
    // signed width.
    EXPECT_EQ(cols["i8"]["type"], "INT32");
    EXPECT_EQ(cols["i8"]["logical_type"], integer(8, true));
    EXPECT_EQ(cols["u16"]["logical_type"], integer(16, false));
    EXPECT_EQ(cols["u32"]["converted_type"], "UINT_32");
    EXPECT_EQ(cols["u64"]["type"], "INT64");
    EXPECT_EQ(cols["u64"]["logical_type"], integer(64, false));
    EXPECT_EQ(cols["i64"]["repetition"], "REQUIRED");
    EXPECT_EQ(cols["i32"]["repetition"], "OPTIONAL");
    EXPECT_EQ(cols["s"]["logical_type"], json({{"type", "STRING"}}));
    EXPECT_EQ(cols["s"]["converted_type"], "UTF8");
    EXPECT_EQ(cols["bin"]["logical_type"], nullptr);
    EXPECT_EQ(cols["bin"]["type"], "BYTE_ARRAY");
    EXPECT_EQ(cols["d"]["logical_type"], json({{"type", "DATE"}}));
    EXPECT_EQ(cols["ts"]["logical_type"],
              json({{"type", "TIMESTAMP"}, {"isAdjustedToUTC", false}, {"unit", "MICROS"}}));
    // The plain timestamp has no legacy converted type, while the UTC one below carries
    // TIMESTAMP_MICROS, since that converted type only describes UTC-adjusted values.
    EXPECT_EQ(cols["ts"]["converted_type"], nullptr);
    EXPECT_EQ(cols["tsz"]["logical_type"],
              json({{"type", "TIMESTAMP"}, {"isAdjustedToUTC", true}, {"unit", "MICROS"}}));
    EXPECT_EQ(cols["tsz"]["converted_type"], "TIMESTAMP_MICROS");
    EXPECT_EQ(cols["dec"]["type"], "FIXED_LEN_BYTE_ARRAY");
    // Precision 38 needs the full 16 bytes of fixed-length storage.
    EXPECT_EQ(cols["dec"]["type_length"], 16);
    EXPECT_EQ(cols["dec"]["logical_type"],
              json({{"type", "DECIMAL"}, {"scale", 10}, {"precision", 38}}));
    EXPECT_EQ(cols["dec5"]["type_length"], 3);

    // Statistics: null counts always, bounds for numbers (NaN never a bound, zero signed).
    EXPECT_EQ(cols["i32"]["null_count"], 1);
    // stats[0] holds the bounds from the first, here the only, row group.
    EXPECT_EQ(cols["i32"]["stats"][0], json({{"min", -2147483648}, {"max", 2147483647}}));
    // The u64 bounds compare as unsigned: max is 2^64 - 1, not -1.
    EXPECT_EQ(cols["u64"]["stats"][0], json({{"min", "0"}, {"max", "18446744073709551615"}}));
    EXPECT_EQ(cols["f64"]["stats"][0], json({{"min", "-0"}, {"max", 1e308}}));

    // The embedded Arrow schema keeps what Parquet cannot say (the zone's name, uint widths).
    const json& a = r["arrow_schema"];
    // Indices follow schema order: 4 is i64, 7 is u32, 15 is tsz.
    ASSERT_EQ(a.size(), 18u);
    EXPECT_EQ(a[15]["name"], "tsz");
    EXPECT_NE(a[15]["type"].get<std::string>().find("UTC"), std::string::npos) << a[15];
    EXPECT_EQ(a[4]["nullable"], false);
    EXPECT_EQ(a[7]["type"], "Uint32");
}

// No batches at all: the file must still carry all 18 columns and the embedded schema, with zero
// rows and no row groups.
TEST(ParquetWriter, ZeroRowFileIsValid) {
    auto schema = all_types_batch().schema();
    std::string file = write_file({}, schema, with_codec(parquet::Codec::Zstd));
    json d = bp_test::read_back_duckdb(file);
    EXPECT_EQ(d["columns"].size(), 18u);
    EXPECT_EQ(d["rows"], json::array());
    json r = bp_test::read_back(file);
    EXPECT_EQ(r["num_rows"], 0);
    EXPECT_EQ(r["rows"], json::array());
    EXPECT_EQ(r["row_groups"], json::array());
    EXPECT_EQ(r["columns"].size(), 18u);
    EXPECT_EQ(r["arrow_schema"].size(), 18u);
}

TEST(ParquetWriter, RowGroupsAndPagesSplitAcrossBatches) {
    // 2,500 rows in batches of 700 with row groups of 1,000 and tiny pages: every boundary
    // falls inside a batch, and nulls sit across page edges.
    auto schema = arrow::make_schema({field("n", arrow::DataType::int64()),
                                      field("s", arrow::DataType::utf8()),
                                      field("b", arrow::DataType::boolean())});
    std::vector<arrow::RecordBatch> batches;
    json expected = json::array();
    // Starts 0, 700, 1400 and 2100 give batches of 700, 700, 700 and 400 rows; the row-group
    // limits at 1000 and 2000 fall inside the second and third batches.
    for (int start = 0; start < 2500; start += 700) {
        arrow::Int64Builder n;
        arrow::StringBuilder s;
        arrow::BooleanBuilder b;
        for (int i = start; i < std::min(start + 700, 2500); ++i) {
            // Coprime moduli (7, 11, 13) give the columns null patterns that rarely line up, so
            // every column sees nulls at different offsets.
            bool null = i % 7 == 3;
            // The multiplier pushes values past int32: for i = 2499 the value is 2,499,007,497,
            // above 2,147,483,647. The expected text goes through std::to_string because the
            // checker reports int64 as strings.
            null ? n.append_null() : n.append(i * 1000003LL);
            // Lengths cycle from 0 to 49 (empty when i % 50 == 0) and the letter cycles through
            // the alphabet, so page byte sizes vary from row to row.
            std::string text(static_cast<size_t>(i % 50), static_cast<char>('a' + i % 26));
            i % 11 == 5 ? s.append_null() : s.append(std::string_view(text));
            i % 13 == 2 ? b.append_null() : b.append(i % 3 == 0);
            expected.push_back({null ? json(nullptr) : json(std::to_string(i * 1000003LL)),
                                i % 11 == 5 ? json(nullptr) : json(text),
                                i % 13 == 2 ? json(nullptr) : json(i % 3 == 0)});
        }
        batches.push_back(arrow::RecordBatch::make(schema, {n.finish(), s.finish(), b.finish()}));
    }
    parquet::WriterOptions opt;
    opt.codec = parquet::Codec::Snappy;
    opt.max_row_group_rows = 1000;
    // Pages end after 97 values or about 600 bytes, whichever comes first, forcing many pages per
    // row group.
    opt.page.max_page_values = 97;
    opt.page.max_page_bytes = 600;
    std::string file = write_file(batches, schema, opt);
    json r = bp_test::read_back(file);
    EXPECT_EQ(r["row_groups"], json::array({1000, 1000, 500}));
    EXPECT_EQ(r["rows"], expected);

    // DuckDB agrees on every value (its text forms: booleans as "true"/"false").
    for (auto& row : expected) {
        // Integers are already strings in expected, so only booleans need converting to DuckDB's
        // text.
        if (row[2].is_boolean()) row[2] = row[2].get<bool>() ? "true" : "false";
    }
    EXPECT_EQ(bp_test::read_back_duckdb(file)["rows"], expected);
}

// With default limits the expected split is 1,048,576 rows and then 51,424 rows. The picked rows
// sit at both ends of each row group and on either side of index 20000.
TEST(ParquetWriter, DefaultLimitsOnALargeBatch) {
    // 1,100,000 rows: one full row group of 1,048,576 rows, the rest in a second one.
    auto schema = arrow::make_schema({field("n", arrow::DataType::int32(), false)});
    arrow::Int32Builder n;
    for (int i = 0; i < 1100000; ++i) n.append(i);
    auto batch = arrow::RecordBatch::make(schema, {n.finish()});
    json r = bp_test::read_back(write_file({batch}, schema, with_codec(parquet::Codec::Zstd)),
                                "0,19999,20000,1048575,1048576,1099999");
    EXPECT_EQ(r["row_groups"], json::array({1048576, 51424}));
    EXPECT_EQ(r["row_count"], 1100000);
    EXPECT_EQ(r["rows"], json::parse("[[0],[19999],[20000],[1048575],[1048576],[1099999]]"));
}

// Same column name with a different type: write must throw ParquetError naming both types.
TEST(ParquetWriter, RefusesBatchesThatDoNotMatchTheSchema) {
    auto schema = arrow::make_schema({field("a", arrow::DataType::int64())});
    auto other = arrow::make_schema({field("a", arrow::DataType::int32())});
    arrow::Int32Builder b;
    b.append(1);
    auto batch = arrow::RecordBatch::make(other, {b.finish()});
    StringOutput out;
    parquet::FileWriter w(out, schema);
    try {
        w.write(batch);
        FAIL() << "expected an error";
    } catch (const parquet::ParquetError& e) {
        EXPECT_STREQ(e.what(), "column 'a' has type Int32, the file schema Int64");
    }
    // The mismatch is caught before anything is written to the output.
    EXPECT_TRUE(out.bytes.empty());
}

namespace {

// Arrays of the types only foreign IPC streams produce (no builders): raw buffers.
arrow::Array raw_array(arrow::DataType type, int64_t length, std::vector<arrow::Buffer> buffers,
                       int64_t null_count = 0) {
    // Builds the array straight from buffers in layout order: validity first, then offsets or
    // values, then data. null_count is trusted as given and must match the bitmap.
    auto data = std::make_shared<arrow::ArrayData>();
    data->type = std::move(type);
    data->length = length;
    data->null_count = null_count;
    data->buffers = std::move(buffers);
    return arrow::Array(std::move(data));
}

// Copies the vector's raw bytes, element count times sizeof(T), into a Buffer.
template <class T>
arrow::Buffer buf(std::vector<T> v) {
    return arrow::Buffer::copy_of(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

}  // namespace

TEST(ParquetWriter, ForeignStreamTypes) {
    using arrow::DataType;
    using arrow::TimeUnit;
    // An empty validity buffer means every row is valid.
    auto none = arrow::Buffer();
    // Only bit 0 is set, so row 0 is valid and row 1 is null; arrays using it pass null_count 1 to
    // match.
    auto valid_first_only = buf<uint8_t>({0x01});
    std::vector<uint8_t> d256(64, 0);
    // Two 32-byte little-endian values: the first is 12345 and the second is all 0xff bytes, which
    // is -1. At scale 5 they read as "0.12345" and "-0.00001".
    d256[0] = 0x39;  // 12345 = 0x3039, little-endian
    d256[1] = 0x30;
    std::fill(d256.begin() + 32, d256.end(), 0xff);  // -1
    auto schema = arrow::make_schema({
        field("t32", DataType::time32(TimeUnit::Second)),
        field("t64", DataType::time64(TimeUnit::Nanosecond)),
        field("d64", DataType::date64()),
        field("ts_s", DataType::timestamp(TimeUnit::Second)),
        field("ts_ns", DataType::timestamp(TimeUnit::Nanosecond, "UTC")),
        field("lu", DataType::large_utf8()),
        field("lb", DataType::large_binary()),
        field("fsb", DataType::fixed_size_binary(3)),
        field("d256", DataType::decimal256(40, 5)),
    });
    // Expected conversions, traced from the rows below: time32 seconds become milliseconds (86399
    // becomes 86399000); date64 milliseconds become days (-86400000 becomes -1, 1719705600000 /
    // 86400000 = 19904); second timestamps become milliseconds (-1 becomes -1000). Large offsets
    // {0, 2, 5} split "hiabc" into "hi" and "abc".
    auto batch = arrow::RecordBatch::make(
        schema,
        {raw_array(DataType::time32(TimeUnit::Second), 2, {none, buf<int32_t>({86399, 0})}),
         raw_array(DataType::time64(TimeUnit::Nanosecond), 2,
                   {none, buf<int64_t>({86399999999999, 1})}),
         raw_array(DataType::date64(), 2, {none, buf<int64_t>({-86400000, 1719705600000})}),
         raw_array(DataType::timestamp(TimeUnit::Second), 2,
                   {none, buf<int64_t>({-1, 1719705600})}),
         raw_array(DataType::timestamp(TimeUnit::Nanosecond, "UTC"), 2,
                   {valid_first_only, buf<int64_t>({1719705600123456789, 0})}, 1),
         raw_array(DataType::large_utf8(), 2,
                   {none, buf<int64_t>({0, 2, 5}), buf<char>({'h', 'i', 'a', 'b', 'c'})}),
         raw_array(DataType::large_binary(), 2,
                   {valid_first_only, buf<int64_t>({0, 1, 1}), buf<uint8_t>({0xff})}, 1),
         raw_array(DataType::fixed_size_binary(3), 2, {none, buf<uint8_t>({1, 2, 3, 0, 0, 0})}),
         raw_array(DataType::decimal256(40, 5), 2, {none, buf<uint8_t>(d256)})});
    json r = bp_test::read_back(write_file({batch}, schema));
    EXPECT_EQ(r["rows"], json::parse(R"([
        [86399000, "86399999999999", -1, "-1000", "1719705600123456789", "hi", "hex:ff",
         "hex:010203", "0.12345"],
        [0, "1", 19904, "1719705600000", null, "abc", null, "hex:000000", "-0.00001"]])"));
    std::map<std::string, json> cols;
    for (const auto& c : r["columns"]) cols[c["name"]] = c;
    // time32 in seconds is stored with MILLIS units, since TIME has no seconds unit; the same
    // widening applies to ts_s below.
    EXPECT_EQ(cols["t32"]["logical_type"],
              json({{"type", "TIME"}, {"isAdjustedToUTC", true}, {"unit", "MILLIS"}}));
    EXPECT_EQ(cols["t64"]["logical_type"]["unit"], "NANOS");
    EXPECT_EQ(cols["ts_s"]["logical_type"]["unit"], "MILLIS");
    EXPECT_EQ(cols["ts_ns"]["logical_type"],
              json({{"type", "TIMESTAMP"}, {"isAdjustedToUTC", true}, {"unit", "NANOS"}}));
    // Precision 40 needs 17 bytes: 10^40 exceeds the signed 16-byte range of about 1.7e38 but fits
    // below 2^135.
    EXPECT_EQ(cols["d256"]["type_length"], 17);
    // Index 5 is lu; the embedded Arrow schema keeps the large string type, which the Parquet
    // schema does not record.
    EXPECT_EQ(r["arrow_schema"][5]["type"], "LargeUtf8");
}
