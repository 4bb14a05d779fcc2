// Our IPC streams decoded by apache-arrow (Node), and apache-arrow's streams decoded by us.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/cpp/platform/arrow/canonical.hpp"

namespace {

using namespace brindlepot::arrow;
using bp_arrow_test::json;

// Used as float infinity for f32 (after a cast) and, negated, for f64; the expected JSON spells
// non-finite values as the strings "Infinity", "-Infinity" and "NaN".
constexpr double kInf = std::numeric_limits<double>::infinity();

// Computes 10 to the n by repeated multiplication in int128, giving 1 for n <= 0; pow10(38) - 1 is
// the 38-digit all-nines value, the widest a decimal128(38, 0) column holds, and 10^38 still fits
// in int128.
int128 pow10(int n) {
    int128 v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// One column of the all-types batch: how to build it and what an independent reader must see.
struct ColumnCase {
    // Name, type, nullability and metadata; expected_schema turns these into the schema JSON the
    // Node reader must report.
    Field field;
    // Returns a fresh five-row array on each call; the zero-row-batch test calls it twice per
    // column.
    std::function<Array()> build;
    const char* expected;  // JSON list of canonical values
};

// Appends each value in order, an empty optional as a null, then returns finish(); the builder is
// taken by value, so callers pass {} for a default builder or construct one with the parameterized
// type (timezone, precision and scale).
template <class B, class T>
Array build_values(B b, std::initializer_list<std::optional<T>> values) {
    for (const auto& v : values) {
        if (v)
            b.append(*v);
        else
            b.append_null();
    }
    return b.finish();
}

// Every case has exactly five values; i16 and dec38 are the only non-nullable fields and the only
// ones without a null, and only the boolean field carries field metadata.
std::vector<ColumnCase> all_type_cases() {
    using std::nullopt;
    return {
        {{"b", DataType::boolean(), true, {{"origin", "c++"}}},
         [] {
             return build_values<BooleanBuilder, bool>(BooleanBuilder(),
                                                       {true, false, nullopt, true, false});
         },
         R"([true,false,null,true,false])"},
        {{"i8", DataType::int8()},
         [] {
             return build_values<Int8Builder, int8_t>({}, {-128, 127, nullopt, 0, 1});
         },
         R"([-128,127,null,0,1])"},
        {{"i16", DataType::int16(), false},
         [] {
             return build_values<Int16Builder, int16_t>({}, {-32768, 32767, 0, 1, -1});
         },
         R"([-32768,32767,0,1,-1])"},
        {{"i32", DataType::int32()},
         [] {
             return build_values<Int32Builder, int32_t>({}, {INT32_MIN, INT32_MAX, nullopt, 0, 5});
         },
         R"([-2147483648,2147483647,null,0,5])"},
        {{"i64", DataType::int64()},
         [] {
             // From 64 bits up, including INT64_MIN and INT64_MAX, the expected values are quoted
             // decimal strings, while narrower integers stay plain JSON numbers.
             return build_values<Int64Builder, int64_t>({}, {INT64_MIN, INT64_MAX, nullopt, 0, -1});
         },
         R"(["-9223372036854775808","9223372036854775807",null,"0","-1"])"},
        {{"u8", DataType::uint8()},
         [] {
             return build_values<UInt8Builder, uint8_t>({}, {255, 0, nullopt, 1, 2});
         },
         R"([255,0,null,1,2])"},
        {{"u16", DataType::uint16()},
         [] {
             return build_values<UInt16Builder, uint16_t>({}, {65535, 0, 1, nullopt, 2});
         },
         R"([65535,0,1,null,2])"},
        {{"u32", DataType::uint32()},
         [] {
             return build_values<UInt32Builder, uint32_t>({}, {UINT32_MAX, 0, nullopt, 3, 4});
         },
         R"([4294967295,0,null,3,4])"},
        {{"u64", DataType::uint64()},
         [] {
             return build_values<UInt64Builder, uint64_t>({}, {UINT64_MAX, 0, nullopt, 5, 6});
         },
         R"(["18446744073709551615","0",null,"5","6"])"},
        {{"f32", DataType::float32()},
         [] {
             return build_values<Float32Builder, float>(
                 {}, {1.5f, -0.25f, nullopt, static_cast<float>(kInf), 0.5f});
         },
         R"([1.5,-0.25,null,"Infinity",0.5])"},
        {{"f64", DataType::float64()},
         [] {
             // NaN at index 2 must come back as the string "NaN" while index 3 comes back as null,
             // so a NaN is never read as a missing value.
             return build_values<Float64Builder, double>(
                 {}, {0.1, -1e300, std::nan(""), nullopt, -kInf});
         },
         R"([0.1,-1e300,"NaN",null,"-Infinity"])"},
        {{"s", DataType::utf8()},
         [] {
             return build_values<StringBuilder, std::string_view>(
                 StringBuilder(),
                 {"h\xC3\xA9llo", "", nullopt, "a\"b\\c\n", "\xE6\x97\xA5\xE6\x9C\xAC"});
         },
         R"(["héllo","",null,"a\"b\\c\n","日本"])"},
        {{"bin", DataType::binary()},
         [] {
             // Binary values go in as string_views with explicit lengths so zero bytes are kept; a
             // plain literal would end at its first zero byte, and the hex output must still show
             // them.
             return build_values<BinaryBuilder, std::string_view>(
                 BinaryBuilder(), {std::string_view("\x00\xff\x10", 3), "", nullopt, "\x01",
                                   std::string_view("\0", 1)});
         },
         R"(["00ff10","",null,"01","00"])"},
        {{"d", DataType::date32()},
         [] {
             return build_values<Date32Builder, int32_t>({}, {0, -25567, 120529, nullopt, 19000});
         },
         R"([0,-25567,120529,null,19000])"},
        {{"ts", DataType::timestamp_us()},
         [] {
             return build_values<TimestampBuilder, int64_t>(
                 {}, {-2208988800000000, 0, nullopt, 1700000000123456, -1});
         },
         R"(["-2208988800000000","0",null,"1700000000123456","-1"])"},
        {{"tsz", DataType::timestamp_us("UTC")},
         [] {
             return build_values<TimestampBuilder, int64_t>(
                 TimestampBuilder(DataType::timestamp_us("UTC")),
                 {1, nullopt, -1, 253402300799999999, 0});
         },
         R"(["1",null,"-1","253402300799999999","0"])"},
        {{"tsb", DataType::timestamp_us("Europe/Berlin")},
         [] {
             return build_values<TimestampBuilder, int64_t>(
                 TimestampBuilder(DataType::timestamp_us("Europe/Berlin")), {5, 6, 7, nullopt, 8});
         },
         R"(["5","6","7",null,"8"])"},
        {{"dec", DataType::decimal128(10, 2)},
         [] {
             // Decimals are appended as unscaled integers, so at scale 2 the value 12345 stands
             // for 123.45, and the expected JSON lists the unscaled integer as a string.
             return build_values<Decimal128Builder, int128>(
                 Decimal128Builder(DataType::decimal128(10, 2)), {12345, -12345, nullopt, -1, 0});
         },
         R"(["12345","-12345",null,"-1","0"])"},
        {{"dec38", DataType::decimal128(38, 0), false},
         [] {
             return build_values<Decimal128Builder, int128>(
                 Decimal128Builder(DataType::decimal128(38, 0)),
                 {pow10(38) - 1, -(pow10(38) - 1), 0, 1, -1});
         },
         R"(["99999999999999999999999999999999999999","-99999999999999999999999999999999999999","0","1","-1"])"},
    };
}

// Builds the {fields, metadata} object in case order, formatting each type and metadata map
// through type_text and metadata_json, so it can be compared as a whole with got["schema"].
json expected_schema(const std::vector<ColumnCase>& cases, const json& schema_metadata) {
    json fields = json::array();
    for (const auto& c : cases)
        fields.push_back({{"name", c.field.name},
                          {"type", bp_arrow_test::type_text(c.field.type)},
                          {"nullable", c.field.nullable},
                          {"metadata", bp_arrow_test::metadata_json(c.field.metadata)}});
    return {{"fields", fields}, {"metadata", schema_metadata}};
}

// Writes four batches, full, empty, full again, empty, so the Node reader must handle zero-row
// batches both between and after data.
TEST(IpcInterop, NodeReadsEveryTypeWithNullsAndZeroRowBatches) {
    const auto cases = all_type_cases();
    std::vector<Field> fields;
    std::vector<Array> full, empty, one;
    for (const auto& c : cases) {
        fields.push_back(c.field);
        full.push_back(c.build());
        // Zero rows, then a one-row batch taken from the builder used again after finish().
        auto b = make_builder(c.field.type);
        // A builder with nothing appended finishes into the zero-row column shared by both empty
        // batches.
        empty.push_back(finish(b));
        // Calling build() again yields a second five-row column, which is why the expected row
        // counts below are {5, 0, 5, 0}.
        one.push_back(c.build());
    }
    auto schema = make_schema(fields, {{"writer", "brindlepot"}, {"empty", ""}});
    std::vector<RecordBatch> batches = {
        RecordBatch::make(schema, full), RecordBatch::make(schema, empty),
        RecordBatch::make(schema, one), RecordBatch::make(schema, empty)};

    bp_arrow_test::TempFile file;
    bp_arrow_test::write_file(file.path, ipc::write_stream(schema, batches));
    json got = bp_arrow_test::run_node("read", file.path);
    // ASSERT rather than EXPECT, so a null result stops the test before got is indexed.
    ASSERT_FALSE(got.is_null());

    // The schema metadata must come back exactly as the pairs given to make_schema.
    EXPECT_EQ(got["schema"], expected_schema(cases, {{"writer", "brindlepot"}, {"empty", ""}}));
    ASSERT_EQ(got["batches"].size(), 4u);
    const int64_t rows[] = {5, 0, 5, 0};
    for (size_t b = 0; b < 4; ++b) {
        EXPECT_EQ(got["batches"][b]["rows"], rows[b]) << "batch " << b;
        for (size_t i = 0; i < cases.size(); ++i) {
            // Zero-row batches must list every column as an empty array; five-row batches must
            // match the case's expected values exactly, quoted numbers and nulls included.
            const json expected = rows[b] == 0 ? json::array() : json::parse(cases[i].expected);
            EXPECT_EQ(got["batches"][b]["columns"][i], expected)
                << "column " << cases[i].field.name << " of batch " << b;
        }
    }
}

TEST(IpcInterop, NodeReadsManyBatchesOfVaryingSizes) {
    // Sizes cross bitmap byte boundaries and builder growth; every 7th value is null.
    auto schema = make_schema(
        {{"n", DataType::int64()}, {"s", DataType::utf8(), false}, {"ok", DataType::boolean()}});
    std::vector<RecordBatch> batches;
    json expected = json::array();
    // One builder per column lives across all batches, so the test relies on finish() leaving each
    // builder empty for the next batch.
    Int64Builder nb;
    StringBuilder sb;
    BooleanBuilder bb;
    // Running index over all batches, so null positions and values continue across batch
    // boundaries instead of restarting at 0; the sizes add up to 3269 rows.
    int64_t next = 0;
    for (int64_t size : {1, 7, 8, 9, 0, 63, 64, 65, 1000, 3, 2049}) {
        json n = json::array(), s = json::array(), ok = json::array();
        for (int64_t i = 0; i < size; ++i, ++next) {
            // Nulls where next % 7 == 3, that is rows 3, 10, 17 and so on of the whole stream.
            if (next % 7 == 3) {
                nb.append_null();
                n.push_back(nullptr);
            } else {
                // Values leave the 32-bit range once next reaches 2148 (2148 * 1000003 =
                // 2148006444); the expected side holds them as strings, as the canonical int64
                // form requires.
                nb.append(next * 1000003);
                n.push_back(std::to_string(next * 1000003));
            }
            // The s column is non-nullable, so every fifth row gets an empty string rather than a
            // null.
            const std::string text = next % 5 == 0 ? "" : "v" + std::to_string(next);
            sb.append(text);
            s.push_back(text);
            // Nulls where next is a multiple of 11; otherwise true exactly for multiples of 3, so
            // next 0 is null, 3 is true and 4 is false.
            if (next % 11 == 0) {
                bb.append_null();
                ok.push_back(nullptr);
            } else {
                bb.append(next % 3 == 0);
                ok.push_back(next % 3 == 0);
            }
        }
        batches.push_back(RecordBatch::make(schema, {nb.finish(), sb.finish(), bb.finish()}));
        // One expected entry per batch with columns in schema order; the whole array is compared
        // at once against got["batches"].
        expected.push_back({{"rows", size}, {"columns", {n, s, ok}}});
    }
    bp_arrow_test::TempFile file;
    bp_arrow_test::write_file(file.path, ipc::write_stream(schema, batches));
    json got = bp_arrow_test::run_node("read", file.path);
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got["batches"], expected);
}

TEST(IpcInterop, WeReadWhatNodeWrote) {
    bp_arrow_test::TempFile file;
    // Here the Node helper writes the stream itself and returns the JSON it expects us to decode
    // from it.
    json expected = bp_arrow_test::run_node("write", file.path);
    ASSERT_FALSE(expected.is_null());
    const auto bytes = bp_arrow_test::read_file(file.path);
    const auto contents = ipc::read_stream(bytes);
    EXPECT_EQ(bp_arrow_test::stream_json(contents.schema, contents.batches), expected);
    // The node stream carries at least one zero-row batch and a non-nullable column.
    ASSERT_EQ(contents.batches.size(), 3u);
    EXPECT_EQ(contents.batches[1].num_rows(), 0);
    EXPECT_FALSE(contents.schema->field(2).nullable);
}

TEST(IpcInterop, WeReadTheForeignOnlyTypesNodeWrote) {
    // Types a BigQuery Storage Read session sends besides ours: TIME, BIGNUMERIC, ...
    bp_arrow_test::TempFile file;
    json expected = bp_arrow_test::run_node("write-wide", file.path);
    ASSERT_FALSE(expected.is_null());
    const auto contents = ipc::read_stream(bp_arrow_test::read_file(file.path));
    EXPECT_EQ(bp_arrow_test::stream_json(contents.schema, contents.batches), expected);
    // Field 0 must decode as time64 in microseconds and field 3 as decimal256 with precision 76
    // and scale 38.
    EXPECT_EQ(contents.schema->field(0).type, DataType::time64(TimeUnit::Microsecond));
    EXPECT_EQ(contents.schema->field(3).type, DataType::decimal256(76, 38));

    // And written back by us, apache-arrow reads the same values.
    bp_arrow_test::TempFile again;
    // Writing the decoded contents back with our writer must give Node the identical JSON, so
    // these foreign types survive a round trip through us.
    bp_arrow_test::write_file(again.path, ipc::write_stream(contents.schema, contents.batches));
    EXPECT_EQ(bp_arrow_test::run_node("read", again.path), expected);
}

// Round trip entirely in C++: the schema, its {"k", "v"} metadata included, must compare equal,
// and the single batch must render to the same canonical JSON as the batch written.
TEST(IpcInterop, RoundTripThroughOurReaderKeepsTypesAndValues) {
    const auto cases = all_type_cases();
    std::vector<Field> fields;
    std::vector<Array> cols;
    for (const auto& c : cases) {
        fields.push_back(c.field);
        cols.push_back(c.build());
    }
    auto schema = make_schema(fields, {{"k", "v"}});
    auto batch = RecordBatch::make(schema, cols);
    const auto bytes = ipc::write_stream(schema, std::vector<RecordBatch>{batch});
    const auto contents = ipc::read_stream(bytes);
    EXPECT_EQ(*contents.schema, *schema);
    ASSERT_EQ(contents.batches.size(), 1u);
    EXPECT_EQ(bp_arrow_test::batch_json(contents.batches[0]), bp_arrow_test::batch_json(batch));
}

}  // namespace
