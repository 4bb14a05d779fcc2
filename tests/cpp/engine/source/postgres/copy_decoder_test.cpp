// Binary COPY decoder on streams captured from PostgreSQL 15 (tests/fixtures/pg_capture.py) and
// on small hand-built malformed streams.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "engine/core/civil.hpp"
#include "engine/core/error.hpp"
#include "engine/source/postgres/copy_decoder.hpp"
#include "engine/source/postgres/types.hpp"
#include "tests/cpp/engine/source/cells.hpp"

namespace bp = brindlepot;
namespace pg = brindlepot::source::postgres;
using bp::arrow::DataType;
using bp::testing::cell;
using bp::testing::fmt_double;

namespace {

// Reads a captured stream from tests/fixtures/pg_copy under the BP_SOURCE_DIR environment
// variable, falling back to the compile-time BP_SOURCE_DIR. Binary mode keeps the stream's bytes
// unchanged. A missing file is a non-fatal failure and yields an empty string.
std::string fixture(const std::string& name) {
    const char* root = std::getenv("BP_SOURCE_DIR");
    const std::string path =
        std::string(root ? root : BP_SOURCE_DIR) + "/tests/fixtures/pg_copy/" + name;
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Column with the ClickHouse text and Arrow type that map_oid gives for the OID, which must be one
// it knows. The last flag is set only for OID 1700, the numeric.
bp::ColumnType pg_col(const std::string& name, uint32_t oid, bool nullable = true) {
    auto m = pg::map_oid(oid);
    EXPECT_TRUE(m.has_value()) << oid;
    return bp::ColumnType{name, m->clickhouse_type, m->data_type, oid, nullable, oid == 1700};
}

// Like pg_col, but with an Arrow type of the test's choosing and no ClickHouse text. The decoder
// must then read the OID's wire form into that type.
bp::ColumnType typed_col(const std::string& name, uint32_t oid, DataType t, bool nullable = true) {
    return bp::ColumnType{name, "", std::move(t), oid, nullable, oid == 1700};
}

// The columns of types.bin in the order of its fields. Tests index the decoded columns by this
// order, as c[8] for t and c[18] for tz. The vector is built once, on first call.
const std::vector<bp::ColumnType>& types_columns() {
    static const std::vector<bp::ColumnType> cols = {
        pg_col("b", 16),    pg_col("i2", 21),   pg_col("i4", 23),   pg_col("i8", 20),
        pg_col("o", 26),    pg_col("f4", 700),  pg_col("f8", 701),  pg_col("n", 1700),
        pg_col("t", 25),    pg_col("vc", 1043), pg_col("bp", 1042), pg_col("nm", 19),
        pg_col("j", 114),   pg_col("jb", 3802), pg_col("ba", 17),   pg_col("d", 1082),
        pg_col("tm", 1083), pg_col("ts", 1114), pg_col("tz", 1184), pg_col("u", 2950)};
    return cols;
}

// All rows of all batches, one vector of cells per column.
std::vector<std::vector<std::string>> columns_of(const std::vector<bp::arrow::RecordBatch>& batches,
                                                 size_t ncols) {
    // Column c of the result is every row of column c across all batches in order, each rendered
    // by cell, so batch boundaries vanish from the comparison.
    std::vector<std::vector<std::string>> out(ncols);
    for (const auto& b : batches) {
        for (size_t c = 0; c < ncols; ++c) {
            for (int64_t r = 0; r < b.num_rows(); ++r) out[c].push_back(cell(b.column(c), r));
        }
    }
    return out;
}

// What decode saw: the batches and their row counts in the order they were emitted, whether the
// trailer arrived, and the decoder's row total and coercion counters.
struct Decoded {
    std::vector<bp::arrow::RecordBatch> batches;
    std::vector<size_t> batch_sizes;
    bool trailer = false;
    uint64_t rows = 0, dates = 0, decimals = 0, scalars = 0, texts = 0, wall_gaps = 0;
    // Outside a ClickHouse Date's, DateTime's, DateTime64(9)'s range.
    uint64_t narrow_dates[3] = {};
};

// Feeds the stream in the given piece sizes (the rest in one piece), then finishes.
Decoded decode(const std::vector<bp::ColumnType>& cols, std::string_view data,
               std::vector<size_t> pieces = {}, uint64_t batch_rows = 100000,
               uint64_t batch_bytes = 0, const bp::DateWindow& window = bp::kClickHouseDates) {
    // A batch closes at batch_rows rows or batch_bytes bytes, and a byte limit of zero sets none.
    // window is the destination's date range.
    auto d = pg::CopyDecoder::with_batch_bytes(cols, batch_rows, batch_bytes, window);
    Decoded out;
    size_t pos = 0;
    // Keeps each emitted batch and records its row count, so tests can check how the rows were
    // split.
    auto take = [&](std::vector<bp::arrow::RecordBatch> bs) {
        for (auto& b : bs) {
            out.batch_sizes.push_back(static_cast<size_t>(b.num_rows()));
            out.batches.push_back(std::move(b));
        }
    };
    // Each piece is clipped to what remains. A size past the end feeds the remaining bytes, and
    // later pieces feed empty views.
    for (size_t n : pieces) {
        n = std::min(n, data.size() - pos);
        take(d.feed(data.substr(pos, n)));
        pos += n;
    }
    // Whatever the pieces did not cover goes in one last feed.
    if (pos < data.size()) take(d.feed(data.substr(pos)));
    // Read before finish, so it reflects only what the fed bytes contained.
    out.trailer = d.trailer_seen();
    // finish hands over the partly filled batch, if there is one. The totals below are read after
    // it, so they include those rows.
    if (auto last = d.finish()) take({std::move(*last)});
    out.rows = d.rows_total();
    out.dates = d.coercions().dates;
    out.narrow_dates[0] = d.coercions().narrow_dates[0];
    out.narrow_dates[1] = d.coercions().narrow_dates[1];
    out.narrow_dates[2] = d.coercions().narrow_dates[2];
    out.texts = d.coercions().texts;
    out.wall_gaps = d.coercions().wall_gaps;
    out.decimals = d.coercions().decimals;
    out.scalars = d.coercions().scalars;
    return out;
}

// Hand-built streams.
struct StreamBuilder {
    // The 11-byte PGCOPY signature, then the 32-bit flags and the 32-bit header extension length,
    // both zero. The extension length starts at offset 15. Every number the builder appends is
    // big-endian, as the binary COPY format has it.
    std::string s = std::string("PGCOPY\n\xff\r\n\0", 11) + std::string(8, '\0');
    // Used for a tuple's field count and, as 0xFFFF, for the trailer.
    StreamBuilder& u16(uint16_t v) {
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v));
        return *this;
    }
    StreamBuilder& u32(uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>(v >> sh));
        return *this;
    }
    // A field is its 32-bit byte length followed by its bytes. Nothing checks that a tuple's
    // fields match its count, which lets the malformed cases be built.
    StreamBuilder& field(const std::string& bytes) {
        u32(static_cast<uint32_t>(bytes.size()));
        s += bytes;
        return *this;
    }
    // The length 0xFFFFFFFF, −1 when read as signed, marks a NULL field.
    StreamBuilder& null() { return u32(0xFFFFFFFFu); }
    StreamBuilder& trailer() { return u16(0xFFFF); }
};

// The low `bytes` bytes of v, most significant first; higher bits are dropped. So be(-40000, 4)
// gives the four-byte two's complement of −40000, and be(1, 8) gives an eight-byte 1.
std::string be(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// Returns the what() text of the EtlError f throws. If nothing is thrown it returns "(no error)",
// which no expected message matches. Other exceptions leave the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const bp::EtlError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// Decodes the captured types.bin with the default limits, so all 8 rows fit the first batch. Dates
// come out as days since 1970 and timestamps as microseconds since 1970, whatever PostgreSQL's own
// epoch. Bytea shows in hex, and the padded character column keeps its trailing spaces.
TEST(CopyDecoder, EveryMappedTypeWithEdgeValues) {
    const auto data = fixture("types.bin");
    const auto& cols = types_columns();
    const auto r = decode(cols, data);
    ASSERT_TRUE(r.trailer);
    EXPECT_EQ(r.rows, 8u);
    // Out-of-range dates/timestamps and the infinities: 1899-12-31, 2300-01-01, then three per
    // infinity row.
    EXPECT_EQ(r.dates, 8u);
    EXPECT_EQ(r.decimals, 0u);
    const auto c = columns_of(r.batches, cols.size());
    using V = std::vector<std::string>;
    EXPECT_EQ(c[0], (V{"true", "null", "false", "true", "false", "null", "null", "true"}));
    EXPECT_EQ(c[1], (V{"12", "null", "-32768", "32767", "0", "1", "2", "-1"}));
    EXPECT_EQ(c[2], (V{"345", "null", "-2147483648", "2147483647", "0", "1", "2", "-1"}));
    EXPECT_EQ(c[3], (V{"6789012345", "null", "-9223372036854775808", "9223372036854775807", "0",
                       "1", "2", "-1"}));
    EXPECT_EQ(c[4], (V{"42", "null", "0", "4294967295", "1", "1", "2", "7"}));
    EXPECT_EQ(c[5], (V{"1.5", "null", fmt_double(-3.4e38f), "inf", "0", "1", "2", "-1.25"}));
    EXPECT_EQ(c[6],
              (V{"2.25", "null", "-1.7976931348623157e+308", "NaN", "0", "1", "2", "-1e-300"}));
    EXPECT_EQ(c[7],
              (V{"123.456", "null", "NaN", "inf", "-inf", "-1e-06", "1e+20", "-1234567.0001"}));
    EXPECT_EQ(c[8],
              (V{"hello", "null", "", "ünïcødé ✓ 𝄞", "tab\tand\nnewline", "inf", "neg", "old"}));
    EXPECT_EQ(c[10], (V{"ab ", "null", "   ", "xyz", "z  ", "i  ", "n  ", "o  "}));
    EXPECT_EQ(c[12][0], R"({"k": [1, 2]})");
    EXPECT_EQ(c[13],
              (V{R"({"a": 1})", "null", "{}", R"([1, "two", null])", "null", "1", "2", "3"}));
    EXPECT_EQ(c[14], (V{"0x00ff10", "null", "0x", "0xdeadbeef", "0x", "null", "null", "null"}));
    EXPECT_EQ(c[15], (V{"19782", "null", "-25567", "120529", "null", "null", "null", "-1"}));
    EXPECT_EQ(c[16], (V{"13:05:09", "null", "00:00:00.500000", "24:00:00", "23:59:59.999999",
                        "00:00:01", "12:00:00", "01:02:03"}));
    EXPECT_EQ(c[17], (V{"1709211909000250", "null", "-2208988800000000", "10413791999999999",
                        "null", "null", "null", "-616865400000000"}));
    EXPECT_EQ(c[18], (V{"1709204709000000", "null", "-2208988800000000", "10413791999999999",
                        "-14164940000000", "null", "null", "-616865400000000"}));
    EXPECT_EQ(c[19],
              (V{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "null",
                 "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                 "123e4567-e89b-12d3-a456-426614174000", "null", "null", "null"}));
    // The schema carries the time zone of timestamptz and the nullability of each column.
    const auto& schema = *r.batches.at(0).schema();
    EXPECT_EQ(schema.field(18).type, DataType::timestamp_us("UTC"));
    EXPECT_EQ(schema.field(17).type, DataType::timestamp_us());
    EXPECT_TRUE(schema.field(0).nullable);
}

// A row limit of 3 splits the 8 rows over several batches. A split at byte k can then fall inside
// a field, between tuples or at a batch boundary. The first k bytes go in one feed and the rest in
// another, and k = 0 feeds an empty view first. Values, batch sizes, the date count and the
// trailer must not change, so the decoder has to carry a partial tuple across feeds.
TEST(CopyDecoder, PiecesSplitAtEveryByteGiveTheSameResult) {
    const auto data = fixture("types.bin");
    const auto& cols = types_columns();
    const auto whole = decode(cols, data, {}, 3);
    const auto expected = columns_of(whole.batches, cols.size());
    for (size_t k = 0; k <= data.size(); ++k) {
        const auto split = decode(cols, data, {k}, 3);
        ASSERT_EQ(columns_of(split.batches, cols.size()), expected) << "split at " << k;
        ASSERT_EQ(split.batch_sizes, whole.batch_sizes) << "split at " << k;
        ASSERT_EQ(split.dates, whole.dates);
        ASSERT_TRUE(split.trailer);
    }
    // Finally, one byte per feed.
    const auto bytewise = decode(cols, data, std::vector<size_t>(data.size(), 1), 3);
    EXPECT_EQ(columns_of(bytewise.batches, cols.size()), expected);
    EXPECT_EQ(bytewise.batch_sizes, whole.batch_sizes);
    EXPECT_EQ(bytewise.rows, 8u);
    EXPECT_EQ(bytewise.dates, 8u);
}

// Into map_oid's Float64 a numeric is its nearest double, NaN and the infinities kept, and nothing
// is counted. Into Decimal(10, 2) the cells are unscaled mantissas rounded half away from zero. So
// 1.005 gives 101, −1.005 gives −101, 123.456 gives 12346, and 0.0001 gives 0.
TEST(CopyDecoder, NumericToFloat64AndDecimal) {
    const auto data = fixture("nums.bin");
    using V = std::vector<std::string>;
    const auto f = decode({pg_col("n", 1700)}, data);
    EXPECT_EQ(columns_of(f.batches, 1)[0],
              (V{"1.005", "-1.005", "123.456", "10000", "0", "1e-04", "-0.5",
                 fmt_double(12345678901234567890.123456789), "NaN", "inf", "1e+40", "null",
                 "99999999.995", "1e-20"}));
    EXPECT_EQ(f.decimals, 0u);

    const auto d = decode({typed_col("n", 1700, DataType::decimal128(10, 2))}, data);
    EXPECT_EQ(columns_of(d.batches, 1)[0],
              (V{"101", "-101", "12346", "1000000", "0", "0", "-50", "null", "null", "null", "null",
                 "null", "null", "0"}));
    // Too many digits, NaN, Infinity, 1e40, and 99999999.995, which rounds to 100000000.00 (11
    // digits); the SQL NULL is not counted.
    EXPECT_EQ(d.decimals, 5u);

    // 123.456 needs five digits at scale 2.
    const auto narrow = decode({typed_col("n", 1700, DataType::decimal128(4, 2))}, data);
    EXPECT_EQ(columns_of(narrow.batches, 1)[0][2], "null");
    // 10000 is one base-10000 digit with weight 1: its mantissa scale is -4.
    const auto whole = decode({typed_col("n", 1700, DataType::decimal128(10, 0))}, data);
    EXPECT_EQ(columns_of(whole.batches, 1)[0][3], "10000");
    const auto wide = decode({typed_col("n", 1700, DataType::decimal128(38, 9))}, data);
    // At scale 9 all 29 digits of 12345678901234567890.123456789 survive, more than a double can
    // hold.
    EXPECT_EQ(columns_of(wide.batches, 1)[0][7], "12345678901234567890123456789");
}

// Digits past the column's scale are rounded off before they can overflow the mantissa: a value
// is NULL only when, rounded to the scale, it has more digits than the precision.
TEST(CopyDecoder, WideNumericsRoundToTheScaleBeforeTheyOverflow) {
    const auto data = fixture("wide.bin");
    using V = std::vector<std::string>;
    // e27 is 18 followed by 25 zeros, and e29 is 1 followed by 29 zeros.
    const std::string e27 = "180000000000000000000000000", e29 = "1" + std::string(29, '0');
    const struct {
        int scale;
        V values;
        uint64_t coerced;
    } cases[] = {
        {9,
         {e27 + "123456789", "-" + e27 + "123456789", std::string(38, '9'), "null", "1", "0",
          "2000000000", "1" + std::string(37, '0'), "null", "0", "null", "12345678900000",
          "-7000000002"},
         3},
        {2,
         {e27 + "12", "-" + e27 + "12", e29 + "00", e29 + "00", "0", "0", "200",
          "1" + std::string(30, '0'), e29 + "00", "0", "12345678901234567890123456789050",
          "1234568", "-700"},
         0},
        {0,
         {e27, "-" + e27, e29, e29, "0", "0", "2", "1" + std::string(28, '0'), e29, "0",
          "123456789012345678901234567891", "12346", "-7"},
         0},
    };
    // The same stream at scales 9, 2 and 0. Only at scale 9 do three of the rounded values need
    // more than 38 digits, and those three are the NULLs counted.
    for (const auto& c : cases) {
        const auto d = decode({typed_col("n", 1700, DataType::decimal128(38, c.scale))}, data);
        EXPECT_EQ(columns_of(d.batches, 1)[0], c.values) << "scale " << c.scale;
        EXPECT_EQ(d.decimals, c.coerced) << "scale " << c.scale;
    }
}

// A numeric read as its text: every digit PostgreSQL shows (to the value's display scale) for a
// column that keeps them (STRING), with NaN and the infinities as their words; held to 38
// decimals and BIGNUMERIC's range for a BIGNUMERIC, where NaN, the infinities and a value past the
// range are NULL and counted.
TEST(CopyDecoder, NumericAsItsText) {
    // A utf8 column whose decimal_text picks the text form a numeric is written in.
    const auto text_col = [](bp::decimal::TextForm form) {
        bp::ColumnType c = typed_col("n", 1700, DataType::utf8());
        c.decimal_text = form;
        return c;
    };
    using V = std::vector<std::string>;
    // Every digit to the display scale: 1e-04 shows as 0.0001 and 1e40 as 1 followed by 40 zeros.
    // Nothing is counted.
    const auto every = decode({text_col(bp::decimal::kEveryDigit)}, fixture("nums.bin"));
    EXPECT_EQ(columns_of(every.batches, 1)[0],
              (V{"1.005", "-1.005", "123.456", "10000", "0", "0.0001", "-0.5",
                 "12345678901234567890.123456789", "NaN", "Infinity", "1" + std::string(40, '0'),
                 "null", "99999999.995", "0.00000000000000000001"}));
    EXPECT_EQ(every.decimals, 0u);
    const auto big = decode({text_col(bp::decimal::kBignumericText)}, fixture("wide.bin"));
    EXPECT_EQ(
        columns_of(big.batches, 1)[0],
        (V{"180000000000000000000000000.123456789", "-180000000000000000000000000.123456789",
           "99999999999999999999999999999.9999999994", "99999999999999999999999999999.9999999995",
           "0.0000000005", "-0.00000000049", "2.00000000000000000000000000000000000000",
           "1" + std::string(28, '0'), "1" + std::string(29, '0'), "0." + std::string(38, '0'),
           "123456789012345678901234567890.5", "12345.6789", "-7.0000000015"}));
    EXPECT_EQ(big.decimals, 0u);
    // nums.bin has Infinity at index 9, counted with NaN and 1e40, though only indexes 8 and 10
    // are checked here.
    const auto refused = decode({text_col(bp::decimal::kBignumericText)}, fixture("nums.bin"));
    EXPECT_EQ(columns_of(refused.batches, 1)[0][8], "null");   // NaN
    EXPECT_EQ(columns_of(refused.batches, 1)[0][10], "null");  // 1e40
    EXPECT_EQ(refused.decimals, 3u);                           // NaN, Infinity, 1e40
}

// PostgreSQL never sends a base-10000 digit above 9999; one that arrives is refused, wherever it
// stands, rather than read as a different value.
TEST(CopyDecoder, NumericDigitOutsideBase10000IsNull) {
    // A numeric field from a weight and raw base-10000 digits, with sign and display scale 0; the
    // digit count is the number of groups.
    const auto numeric = [](std::int16_t weight, std::vector<std::uint16_t> groups) {
        std::string f =
            be(groups.size(), 2) + be(static_cast<std::uint16_t>(weight), 2) + be(0, 2) + be(0, 2);
        for (auto g : groups) f += be(g, 2);
        return f;
    };
    const auto stream = StreamBuilder{}
                            .u16(1)
                            .field(numeric(0, {10000}))
                            .u16(1)
                            .field(numeric(0, {1, 0x8000}))
                            .u16(1)
                            .field(numeric(0, {1, 0, 0, 12000}))
                            .u16(1)
                            .field(numeric(0, {1, 2500}))
                            .trailer()
                            .s;
    // Only the last value is well formed: digits 1 and 2500 at weight 0 are 1.2500, which at scale
    // 2 is mantissa 125. Each refused value is NULL and counted, whether its bad digit stands
    // first, second or fourth.
    const auto d = decode({typed_col("n", 1700, DataType::decimal128(10, 2))}, stream);
    EXPECT_EQ(columns_of(d.batches, 1)[0],
              (std::vector<std::string>{"null", "null", "null", "125"}));
    EXPECT_EQ(d.decimals, 3u);
}

namespace {

// A numeric field from its decimal text ([-]digits[.digits]) as PostgreSQL sends it: base-10000
// digits aligned on the point, without leading or trailing zero digits.
std::string numeric_field(const std::string& text) {
    const bool negative = text[0] == '-';
    const std::string t = negative ? text.substr(1) : text;
    const auto dot = t.find('.');
    std::string whole = t.substr(0, dot),
                fraction = dot == std::string::npos ? "" : t.substr(dot + 1);
    const auto dscale = fraction.size();
    // The whole part is padded on the left and the fraction on the right to a multiple of four
    // digits. (4 - n % 4) % 4 is 0 when n already is one. An empty whole part, as in ".5", stays
    // empty, which makes the weight −1.
    whole.insert(0, (4 - whole.size() % 4) % 4, '0');
    fraction.append((4 - fraction.size() % 4) % 4, '0');
    const std::string all = whole + fraction;
    std::vector<std::uint16_t> groups;
    for (std::size_t i = 0; i < all.size(); i += 4)
        groups.push_back(static_cast<std::uint16_t>(std::stoi(all.substr(i, 4))));
    // The first group's power of 10000 is one less than the number of whole groups.
    int weight = static_cast<int>(whole.size() / 4) - 1;
    std::size_t first = 0, last = groups.size();
    // Each leading zero group skipped lowers the weight by one. "0.0001" has groups 0 and 1, and
    // ends with weight −1 and one digit.
    for (; first < last && groups[first] == 0; ++first) --weight;
    while (last > first && groups[last - 1] == 0) --last;
    // An all-zero value has no digits and weight 0.
    if (first == last) weight = 0;
    // The header: digit count, weight, sign, display scale, then the kept groups.
    std::string f = be(last - first, 2) + be(static_cast<std::uint16_t>(weight), 2) +
                    be(negative ? 0x4000 : 0, 2) + be(dscale, 2);
    for (std::size_t i = first; i < last; ++i) f += be(groups[i], 2);
    return f;
}

}  // namespace

// Into Float64 a numeric is the double nearest to its value, as strtod gives it for the numeric's
// text, however many digits it has.
TEST(CopyDecoder, NumericToFloat64IsTheNearestDouble) {
    // Fixed edge cases first, then 3000 random texts.
    std::vector<std::string> texts = {
        "1.9484683756711", "3.51885784111966", "99999999999999999999999999999.999999999", "-0.1",
        "1234.5", "0.000000000000000000000000001234567890123456789",
        "123456789012345678901234567890.5",
        // 2^53 + 1 is a tie and goes to even; a nonzero digit a thousand places on lifts it.
        "9007199254740993", "9007199254740993." + std::string(1000, '0') + "1",
        // Below the smallest double: zero.
        "-0." + std::string(400, '0') + "1"};
    // A fixed seed draws the same texts on every run.
    std::mt19937_64 random(20240131);
    for (int i = 0; i < 3000; ++i) {
        std::string t = random() % 2 ? "-" : "";
        const auto whole = random() % 24, fraction = random() % 24;
        // When both counts are zero one whole digit is still written, so no text is empty or a
        // bare sign. With no whole digits and a fraction, the text starts at the point.
        for (std::uint64_t k = 0; k < whole + (whole + fraction == 0); ++k)
            t.push_back(static_cast<char>('0' + random() % 10));
        if (fraction > 0) t.push_back('.');
        for (std::uint64_t k = 0; k < fraction; ++k)
            t.push_back(static_cast<char>('0' + random() % 10));
        texts.push_back(t);
    }
    StreamBuilder stream;
    std::vector<std::string> expected;
    for (const auto& t : texts) {
        stream.u16(1).field(numeric_field(t));
        // The expected cell is strtod of the same text, rendered by the same fmt_double as the
        // decoded cell.
        expected.push_back(fmt_double(std::strtod(t.c_str(), nullptr)));
    }
    const auto d = decode({pg_col("n", 1700)}, stream.trailer().s);
    const auto got = columns_of(d.batches, 1)[0];
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i], expected[i]) << texts[i];
    // Underflow to zero, as in the 400-zero case, is not counted as a coercion.
    EXPECT_EQ(d.scalars, 0u);
}

// A finite numeric past the double range has no double: NULL, counted; the numeric infinities
// stay infinite.
TEST(CopyDecoder, NumericBeyondTheDoubleRangeIsNullAndCounted) {
    // 10^400 and its negative lie past the largest double.
    const std::string huge = "1" + std::string(400, '0');
    StreamBuilder stream;
    stream.u16(1).field(numeric_field(huge)).u16(1).field(numeric_field("-" + huge));
    stream.u16(1).field(be(0, 2) + be(0, 2) + be(0xD000, 2) + be(0, 2));  // Infinity
    stream.u16(1).field(numeric_field("1.5"));
    const auto d = decode({pg_col("n", 1700)}, stream.trailer().s);
    EXPECT_EQ(columns_of(d.batches, 1)[0],
              (std::vector<std::string>{
                  "null", "null", fmt_double(std::numeric_limits<double>::infinity()), "1.5"}));
    // Only the two finite overflows are counted; Infinity and 1.5 pass as they are.
    EXPECT_EQ(d.scalars, 2u);
}

// ints.bin holds 50 rows, so 20 rows per batch leaves 10 for the last batch.
TEST(CopyDecoder, BatchLimits) {
    const auto data = fixture("ints.bin");
    const std::vector<bp::ColumnType> cols = {pg_col("id", 20, false), pg_col("m", 23),
                                              pg_col("label", 25)};
    const auto by_rows = decode(cols, data, {}, 20);
    EXPECT_EQ(by_rows.batch_sizes, (std::vector<size_t>{20, 20, 10}));
    EXPECT_EQ(by_rows.rows, 50u);
    // Every tuple of this stream is 2 + 12 + 8 + 4 + len("row N") bytes; a tiny byte limit closes
    // a batch after every row, never an empty one.
    const auto by_bytes = decode(cols, data, {}, 1000, 1);
    EXPECT_EQ(by_bytes.batch_sizes, std::vector<size_t>(50, 1));
    // A byte limit of 0 leaves only the row limit of 1000, so all 50 rows share one batch.
    const auto no_byte_limit = decode(cols, data, {}, 1000, 0);
    EXPECT_EQ(no_byte_limit.batch_sizes, (std::vector<size_t>{50}));
    // Rows 1-9 are 31 bytes each: a 350-byte limit closes the first batch after its 12th row.
    const auto some_bytes = decode(cols, data, {}, 1000, 350);
    EXPECT_EQ(some_bytes.batch_sizes.front(), 12u);
}

// empty.bin has a header and a trailer but no tuples.
TEST(CopyDecoder, HeaderAndTrailerHandling) {
    const std::vector<bp::ColumnType> one = {pg_col("x", 23)};
    const auto empty = fixture("empty.bin");
    {
        auto d = pg::CopyDecoder::with_batch_bytes(types_columns(), 10, 0, bp::kClickHouseDates);
        // 18 bytes are one short of the 19-byte header, so the header stays unfinished and nothing
        // is emitted.
        EXPECT_TRUE(d.feed(empty.substr(0, 18)).empty());
        EXPECT_FALSE(d.header_done());
        EXPECT_TRUE(d.feed(empty.substr(18)).empty());
        EXPECT_TRUE(d.trailer_seen());
        // With no rows, finish gives no batch at all rather than an empty one.
        EXPECT_FALSE(d.finish().has_value());
    }
    // A header extension of N bytes is skipped; bytes after the trailer are ignored.
    StreamBuilder s;
    // Sets the extension length to 3; the 3 bytes appended next are skipped as the extension.
    s.s.replace(15, 4, be(3, 4));
    s.s += "ext";
    s.u16(1).field(be(7, 4)).trailer();
    s.s += "garbage after the trailer";
    const auto r = decode(one, s.s);
    EXPECT_TRUE(r.trailer);
    EXPECT_EQ(columns_of(r.batches, 1)[0], (std::vector<std::string>{"7"}));

    // No trailer: the rows so far still come out of finish.
    StreamBuilder t;
    // Two one-field rows and no trailer.
    t.u16(1).field(be(1, 4)).u16(1).field(be(2, 4));
    const auto cut = decode(one, t.s);
    EXPECT_FALSE(cut.trailer);
    EXPECT_EQ(cut.rows, 2u);
}

// Some faults carry the internal-error prefix and the rest are decode errors. A fault found inside
// a field is prefixed with that column's name. A timestamp column reads its field as an int8,
// which is why its length error names int8.
TEST(CopyDecoder, MalformedStreams) {
    const std::vector<bp::ColumnType> four = {pg_col("a", 23), pg_col("b", 23), pg_col("c", 23),
                                              pg_col("d", 23)};
    const std::vector<bp::ColumnType> c_int2 = {pg_col("c", 21)};
    struct Case {
        std::string name;
        std::vector<bp::ColumnType> cols;
        std::string stream;
        std::string error;
    };
    auto bad_sig = StreamBuilder{};
    // Spoils the first signature byte.
    bad_sig.s[0] = 'X';
    auto neg_ext = StreamBuilder{};
    // An extension length of 0xFFFFFFF0, read as signed, is −16.
    neg_ext.s.replace(15, 4, be(0xFFFFFFF0u, 4));
    const std::string internal =
        "internal error (this indicates a brindlepot bug, not a problem with your data or config "
        "— please file an issue at https://github.com/brindlepot/brindlepot/issues including this "
        "message): ";
    const std::vector<Case> cases = {
        {"bad signature", c_int2, bad_sig.s + "\0\0",
         internal + "COPY stream did not start with the expected PGCOPY binary signature"},
        // The field count is checked before the rest of the tuple arrives.
        {"field count", four, StreamBuilder{}.u16(3).s,
         internal + "row has 3 field(s) but the resolved schema has 4 column(s)"},
        {"short int2", c_int2, StreamBuilder{}.u16(1).field("x").trailer().s,
         "column 'c': decode error: expected a 2-byte int2 field, got 1 byte(s)"},
        {"long int4",
         {pg_col("c", 23)},
         StreamBuilder{}.u16(1).field(be(1, 8)).trailer().s,
         "column 'c': decode error: expected a 4-byte int4 field, got 8 byte(s)"},
        {"long int8 as timestamp",
         {pg_col("ts", 1114)},
         StreamBuilder{}.u16(1).field(be(1, 4)).trailer().s,
         "column 'ts': decode error: expected an 8-byte int8 field, got 4 byte(s)"},
        {"field length below -1", c_int2, StreamBuilder{}.u16(1).u32(0xFFFFFFFEu).s,
         "column 'c': decode error: invalid field length -2"},
        {"negative extension", c_int2, neg_ext.s,
         "decode error: invalid COPY header extension length -16"},
        {"bad utf8",
         {pg_col("t", 25)},
         StreamBuilder{}.u16(1).field("ok\xff").trailer().s,
         "column 't': decode error: invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
        {"truncated numeric",
         {pg_col("n", 1700)},
         StreamBuilder{}.u16(1).field("abc").trailer().s,
         "column 'n': " + internal + "truncated numeric header: expected at least 8 bytes, got 3"},
        {"numeric digits",
         {pg_col("n", 1700)},
         StreamBuilder{}.u16(1).field(be(2, 2) + be(0, 6) + "x").trailer().s,
         "column 'n': " + internal + "truncated numeric digits: expected 12 more byte(s), got 9"},
        {"negative digit count",
         {pg_col("n", 1700)},
         StreamBuilder{}.u16(1).field(be(0xFFFF, 2) + be(0, 6)).trailer().s,
         "column 'n': decode error: invalid numeric digit count -1"},
        {"numeric digit above 9999",
         {pg_col("n", 1700)},
         StreamBuilder{}.u16(1).field(be(2, 2) + be(0, 6) + be(1, 2) + be(10000, 2)).trailer().s,
         "column 'n': decode error: invalid numeric digit 10000"},
    };
    for (const auto& c : cases) {
        // A stream that decodes gives "(no error)", so each case must throw exactly its message.
        EXPECT_EQ(error_of([&] { decode(c.cols, c.stream); }), c.error) << c.name;
    }
}

// Each case builds rows for a NOT NULL column and expects decoding to fail. The message names the
// column, why it is NOT NULL, and why the value became NULL.
TEST(CopyDecoder, NullInNotNullColumnFailsTheBatchSayingWhy) {
    using Cause = bp::NotNullCause;
    using Row = std::vector<std::optional<std::string>>;
    const auto required = [](bp::ColumnType c, Cause cause) {
        c.nullable = false;
        c.not_null_cause = cause;
        return c;
    };
    // A date field from a civil date: its day number from 1970, less the 10957 days from
    // 1970-01-01 to PostgreSQL's 2000-01-01 epoch.
    const auto day = [](std::int64_t y, unsigned m, unsigned d) {
        return be(static_cast<uint64_t>(bp::days_from_civil(y, m, d) - 10957), 4);
    };
    // A numeric field from raw header values and base-10000 digits.
    const auto numeric = [](uint16_t ndigits, int16_t weight, uint16_t sign, uint16_t dscale,
                            std::vector<uint16_t> digits) {
        std::string out =
            be(ndigits, 2) + be(static_cast<uint16_t>(weight), 2) + be(sign, 2) + be(dscale, 2);
        for (uint16_t d : digits) out += be(d, 2);
        return out;
    };
    const auto date = pg_col("d", 1082);
    const auto ts = pg_col("ts", 1114);
    const auto dec = typed_col("n", 1700, DataType::decimal128(5, 2));
    const std::string range = "is outside the destination's date range 1900-01-01 to 2299-12-31";
    struct Case {
        const char* name;
        std::vector<bp::ColumnType> cols;
        std::vector<Row> rows;
        std::string column, why, cause;
    };
    // Worked values: year −43 shows as "0044-03-15 BC", since year 0 is 1 BC. Digits 12, 3456 and
    // 7890 at weight 1 are 123456.7890; the sign 0x4000 and display scale 3 make "-123456.789",
    // too wide for Decimal(5, 2). 0xC000 and 0xF000 are the NaN and −Infinity signs, and 1 << 63
    // is the timestamp −infinity.
    const std::vector<Case> cases = {
        {"date before the kept years",
         {required(date, Cause::Key)},
         {{be(-40000, 4)}},
         "d",
         "a `key` column",
         "the source value '1890-06-26' " + range},
        {"date infinity",
         {required(date, Cause::SortKey)},
         {{be(0x7FFFFFFF, 4)}},
         "d",
         "a sort key column (`order_by`)",
         "the source value 'infinity' " + range},
        {"date before year 1",
         {required(date, Cause::PrimaryKey)},
         {{day(-43, 3, 15)}},
         "d",
         "a primary key column (`primary_key`)",
         "the source value '0044-03-15 BC' " + range},
        {"timestamp past the kept years",
         {required(ts, Cause::Listed)},
         {{be(static_cast<uint64_t>((bp::days_from_civil(2400, 1, 1) - 10957) * 86400000000LL +
                                    36000500000LL),
              8)}},
         "ts",
         "listed in `not_null`",
         "the source value '2400-01-01 10:00:00.5' " + range},
        {"timestamp -infinity",
         {required(ts, Cause::Watermark)},
         {{be(1ULL << 63, 8)}},
         "ts",
         "the watermark of a ReplacingMergeTree table",
         "the source value '-infinity' " + range},
        {"numeric NaN",
         {required(dec, Cause::Source)},
         {{numeric(0, 0, 0xC000, 0, {})}},
         "n",
         "as in the source",
         "the source value 'NaN' is not a number"},
        {"numeric -Infinity",
         {required(dec, Cause::Key)},
         {{numeric(0, 0, 0xF000, 0, {})}},
         "n",
         "a `key` column",
         "the source value '-Infinity' is infinite"},
        {"numeric wider than the column",
         {required(dec, Cause::Key)},
         {{numeric(3, 1, 0x4000, 3, {12, 3456, 7890})}},
         "n",
         "a `key` column",
         "the source value '-123456.789' does not fit the destination's Decimal(5, 2)"},
        {"source NULL",
         {required(pg_col("i", 23), Cause::Key)},
         {{std::nullopt}},
         "i",
         "a `key` column",
         "the source value is NULL"},
        {"source NULL before a coerced value",
         {required(date, Cause::Key)},
         {{std::nullopt}, {be(-40000, 4)}},
         "d",
         "a `key` column",
         "the source value is NULL"},
        {"coerced value before a source NULL, beside a nullable column",
         {pg_col("i", 23), required(date, Cause::Key)},
         {{std::nullopt, day(1999, 1, 1)},
          {std::nullopt, day(2300, 1, 1)},
          {be(1, 4), std::nullopt}},
         "d",
         "a `key` column",
         "the source value '2300-01-01' " + range},
    };
    for (const auto& c : cases) {
        StreamBuilder stream;
        for (const Row& row : c.rows) {
            stream.u16(static_cast<uint16_t>(row.size()));
            // A nullopt field is written as NULL, any other as its bytes.
            for (const auto& field : row) field ? stream.field(*field) : stream.null();
        }
        stream.trailer();
        // With two rows the earliest failing value is reported. The NULL in the first row wins
        // over the coerced date after it, and the 2300 date in the second row wins over the NULL
        // in the third.
        EXPECT_EQ(error_of([&] { decode(c.cols, stream.s); }),
                  "decode error: column '" + c.column + "' is NOT NULL in the destination (" +
                      c.why + ") but a value became NULL: " + c.cause)
            << c.name;
    }
    // NULLs in a nullable column, and the NOT NULL column's values, pass.
    const auto ok = decode({pg_col("i", 23), required(date, Cause::Key)},
                           StreamBuilder{}.u16(2).null().field(day(2000, 1, 1)).trailer().s);
    EXPECT_EQ(ok.rows, 1u);
}

// Dates and instants are held to the destination's window: ClickHouse's 1900 to 2299, BigQuery's
// 0001 to 9999. The rest become NULL and are counted; in a NOT NULL column the error names the
// window that applied.
TEST(CopyDecoder, DatesAreHeldToTheDestinationsWindow) {
    // The last microsecond of a day: 86400 seconds less one microsecond.
    constexpr std::int64_t kLastMicro = 86'399'999'999;
    struct Case {
        std::int64_t y;
        unsigned m, d;
        std::int64_t micro_of_day;
        bool clickhouse, bigquery;  // kept in that window
    };
    const std::vector<Case> cases = {
        {0, 12, 31, kLastMicro, false, false},  // 1 BC
        {1, 1, 1, 0, false, true},
        {1899, 12, 31, kLastMicro, false, true},
        {1900, 1, 1, 0, true, true},
        {2299, 12, 31, kLastMicro, true, true},
        {2300, 1, 1, 0, false, true},
        {9999, 12, 31, kLastMicro, false, true},
        {10000, 1, 1, 0, false, false},
    };
    const std::vector<bp::ColumnType> cols = {pg_col("d", 1082), pg_col("ts", 1114),
                                              pg_col("tz", 1184)};
    StreamBuilder stream;
    for (const Case& c : cases) {
        const std::int64_t days = bp::days_from_civil(c.y, c.m, c.d);
        // Microseconds since 2000-01-01 for both timestamp fields; the date field is rebased the
        // same way.
        const std::int64_t micros = (days - 10957) * 86'400'000'000 + c.micro_of_day;
        stream.u16(3)
            .field(be(static_cast<uint64_t>(days - 10957), 4))
            .field(be(static_cast<uint64_t>(micros), 8))
            .field(be(static_cast<uint64_t>(micros), 8));
    }
    stream.trailer();
    // The same stream under each window. A date out of the window is NULL in all three columns, so
    // each such row adds 3 to the count.
    for (const bp::DateWindow* window : {&bp::kClickHouseDates, &bp::kBigQueryDates}) {
        // Names the window in any failure inside the loop.
        SCOPED_TRACE(window->holder);
        const auto r = decode(cols, stream.s, {}, 100000, 0, *window);
        const auto got = columns_of(r.batches, cols.size());
        uint64_t dropped = 0;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const bool kept = window == &bp::kClickHouseDates ? c.clickhouse : c.bigquery;
            const std::int64_t days = bp::days_from_civil(c.y, c.m, c.d);
            // Kept values come back counted from 1970, not from 2000.
            const std::string micros = std::to_string(days * 86'400'000'000 + c.micro_of_day);
            EXPECT_EQ(got[0][i], kept ? std::to_string(days) : "null") << c.y;
            EXPECT_EQ(got[1][i], kept ? micros : "null") << c.y;
            EXPECT_EQ(got[2][i], kept ? micros : "null") << c.y;
            dropped += kept ? 0 : 3;
        }
        EXPECT_EQ(r.dates, dropped);
    }
    bp::ColumnType key = pg_col("d", 1082, false);
    key.not_null_cause = bp::NotNullCause::Key;
    const std::string beyond =
        StreamBuilder{}
            .u16(1)
            .field(be(static_cast<uint64_t>(bp::days_from_civil(10000, 1, 1) - 10957), 4))
            .trailer()
            .s;
    // Under BigQuery's window 10000-01-01 is out, and the error names that window's bounds.
    EXPECT_EQ(error_of([&] { decode({key}, beyond, {}, 100000, 0, bp::kBigQueryDates); }),
              "decode error: column 'd' is NOT NULL in the destination (a `key` column) but a "
              "value became NULL: the source value '10000-01-01' is outside the destination's "
              "date range 0001-01-01 to 9999-12-31");
}

// A ClickHouse Date or DateTime column keeps to its own range inside the destination's window,
// counted apart from the window's dates; a NOT NULL one's error names that range.
TEST(CopyDecoder, NarrowClickHouseDatesKeepToTheirColumnsRange) {
    struct Case {
        std::int64_t y;
        unsigned m, d;
        std::int64_t micro_of_day;
        bool date, datetime;  // kept in such a column
    };
    const std::vector<Case> cases = {
        {1950, 6, 1, 0, false, false},
        {1969, 12, 31, 86'399'999'999, false, false},
        {1970, 1, 1, 0, true, true},
        {2106, 2, 7, 23'295'999'999, true, true},  // 06:28:15.999999
        {2106, 2, 7, 23'296'000'000, true, false},
        {2149, 6, 6, 86'399'999'999, true, false},
        {2149, 6, 7, 0, false, false},
        {2200, 1, 1, 0, false, false},
    };
    // Four columns: a date and a timestamp held to the Date range, then a date and a timestamp
    // held to the DateTime range. got[0] to got[3] follow this order.
    std::vector<bp::ColumnType> cols;
    for (bp::DateRange range : {bp::DateRange::ClickHouseDate, bp::DateRange::ClickHouseDateTime}) {
        for (uint32_t oid : {1082u, 1114u}) {
            cols.push_back(pg_col("c", oid));
            cols.back().dates = range;
        }
    }
    StreamBuilder stream;
    for (const Case& c : cases) {
        const std::int64_t days = bp::days_from_civil(c.y, c.m, c.d);
        // Rebased to 2000-01-01 as in the window test.
        const std::int64_t micros = (days - 10957) * 86'400'000'000 + c.micro_of_day;
        stream.u16(4);
        for (int i = 0; i < 2; ++i) {
            stream.field(be(static_cast<uint64_t>(days - 10957), 4))
                .field(be(static_cast<uint64_t>(micros), 8));
        }
    }
    stream.trailer();
    const auto r = decode(cols, stream.s);
    const auto got = columns_of(r.batches, cols.size());
    uint64_t dropped[2] = {};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::int64_t days = bp::days_from_civil(c.y, c.m, c.d);
        const std::string day = std::to_string(days);
        const std::string micros = std::to_string(days * 86'400'000'000 + c.micro_of_day);
        // A date's day and a DateTime's instant; a Date column's instants keep to its days.
        const bool date_day = c.date, datetime_day = c.datetime || (c.y == 2106 && c.m == 2);
        EXPECT_EQ(got[0][i], date_day ? day : "null") << c.y;
        EXPECT_EQ(got[1][i], c.date ? micros : "null") << c.y;
        EXPECT_EQ(got[2][i], datetime_day ? day : "null") << c.y;
        EXPECT_EQ(got[3][i], c.datetime ? micros : "null") << c.y;
        // Each bool adds 0 or 1, so every NULL counts once under its column's range.
        dropped[0] += !date_day + !c.date;
        dropped[1] += !datetime_day + !c.datetime;
    }
    // Every case lies inside the 1900 to 2299 window, so only the narrow counters move.
    EXPECT_EQ(r.dates, 0u);
    EXPECT_EQ(r.narrow_dates[0], dropped[0]);
    EXPECT_EQ(r.narrow_dates[1], dropped[1]);

    bp::ColumnType listed = pg_col("d", 1114, false);
    listed.not_null_cause = bp::NotNullCause::Listed;
    listed.dates = bp::DateRange::ClickHouseDateTime;
    // 49710 days after 1970 is 2106-02-07, and 23,296,000,000 µs is 06:28:16, one second past
    // DateTime's last.
    const std::string past =
        StreamBuilder{}
            .u16(1)
            .field(be(static_cast<uint64_t>((49710 - 10957) * 86'400'000'000 + 23'296'000'000), 8))
            .trailer()
            .s;
    EXPECT_EQ(error_of([&] { decode({listed}, past); }),
              "decode error: column 'd' is NOT NULL in the destination (listed in `not_null`) but "
              "a value became NULL: the source value '2106-02-07 06:28:16' is outside "
              "ClickHouse's DateTime range 1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC");
}

// OID 21 read into Int8 has no column builder, so the constructor itself throws. The check looks
// for the phrase anywhere in the message.
TEST(CopyDecoder, ConstructionErrors) {
    const std::vector<bp::ColumnType> cols = {typed_col("x", 21, DataType::int8())};
    const std::string msg =
        error_of([&] { pg::CopyDecoder::with_batch_bytes(cols, 1, 0, bp::kClickHouseDates); });
    EXPECT_NE(msg.find("no column builder for Arrow type Int8"), std::string::npos) << msg;
}

// Whole seconds print without a fraction, and any fraction prints as six digits. 86400000000
// prints 24:00:00 rather than wrapping, and a negative count prints as midnight.
TEST(CopyDecoder, TextHelpers) {
    EXPECT_EQ(pg::time_of_day_text(0), "00:00:00");
    EXPECT_EQ(pg::time_of_day_text(500000), "00:00:00.500000");
    EXPECT_EQ(pg::time_of_day_text(1000000), "00:00:01");
    EXPECT_EQ(pg::time_of_day_text(86400000000LL), "24:00:00");
    EXPECT_EQ(pg::time_of_day_text(-5), "00:00:00");
    EXPECT_EQ(pg::time_of_day_text(47109000250LL), "13:05:09.000250");
}

// A transformed column is read by the type its expression gives: its reader must take that
// type's binary form, or the value would be misread (four bytes of text as an int4).
// A declared type wider than the expression's takes every value whole, its extremes included.
TEST(CopyDecoder, WidensIntoADeclaredWiderType) {
    const struct {
        std::uint32_t oid;
        DataType decoded;
        std::vector<std::string> wire;
        std::vector<std::string> want;
    } cases[] = {
        {23,
         DataType::int64(),
         {be(0x80000000u, 4), be(0x7fffffffu, 4)},
         {"-2147483648", "2147483647"}},
        {21, DataType::int32(), {be(0x8000u, 2), be(0xffffu, 2)}, {"-32768", "-1"}},
        {26, DataType::int64(), {be(0xffffffffu, 4)}, {"4294967295"}},
        {23, DataType::float64(), {be(0x80000000u, 4)}, {fmt_double(-2147483648.0)}},
        {700, DataType::float64(), {be(0x3dcccccdu, 4)}, {fmt_double(double(0.1f))}},
    };
    for (const auto& c : cases) {
        // Names the pair in any failure.
        SCOPED_TRACE(c.decoded.to_string() + " from " + std::to_string(c.oid));
        StreamBuilder stream;
        for (const std::string& v : c.wire) stream.u16(1).field(v);
        stream.trailer();
        const auto r = decode({typed_col("c", c.oid, c.decoded)}, stream.s);
        EXPECT_EQ(columns_of(r.batches, 1)[0], c.want);
    }
}

// reads_type says whether a column's Arrow type can take the given OID's binary form. Integers and
// floats qualify only when wide enough to hold every value exactly. Text-like and byte types go to
// utf8 or binary, and numeric to Float64, a decimal, or utf8 for a decimal column. An OID the
// engine does not map is accepted and left to the reader.
TEST(CopyDecoder, ReadsTypeOfATransformedValue) {
    struct Case {
        DataType decoded;
        std::uint32_t given;  // OID of the expression's type
        bool reads;
    } cases[] = {
        {DataType::int32(), 23, true},
        {DataType::int32(), 25, false},     // text
        {DataType::int32(), 20, false},     // int8
        {DataType::int64(), 23, true},      // int4, widened
        {DataType::int64(), 21, true},      // int2
        {DataType::int64(), 26, true},      // oid
        {DataType::int32(), 21, true},      // int2
        {DataType::float64(), 700, true},   // float4, widened
        {DataType::float64(), 23, true},    // int4: a double holds it
        {DataType::float32(), 23, false},   // int4: a float rounds it
        {DataType::float64(), 20, false},   // int8: a double rounds it
        {DataType::utf8(), 2950, true},     // uuid, as its text
        {DataType::binary(), 2950, true},   // uuid, as its 16 bytes
        {DataType::int32(), 1082, false},   // date: four bytes too
        {DataType::float64(), 1700, true},  // numeric, converted
        {DataType::float64(), 701, true},
        {DataType::float32(), 701, false},
        {DataType::decimal128(18, 3), 1700, true},
        {DataType::decimal128(18, 3), 701, false},
        {DataType::utf8(), 25, true},
        {DataType::utf8(), 1043, true},
        {DataType::utf8(), 3802, true},  // jsonb: its reader drops the version byte
        {DataType::utf8(), 1700, true},  // a decimal column read as its text
        {DataType::utf8(), 23, false},
        {DataType::binary(), 23, false},  // an int4's wire bytes are not its value
        {DataType::binary(), 25, true},   // a text's bytes
        {DataType::binary(), 17, true},   // bytea
        {DataType::int16(), 20, false},   // int8 into Int16
        {DataType::timestamp_us("UTC"), 1114, true},
        {DataType::date32(), 1114, false},
        {DataType::boolean(), 16, true},
        {DataType::int32(), 3500, true},  // a type the engine does not map: the reader's to try
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pg::reads_type(typed_col("x", c.given, c.decoded), c.given), c.reads)
            << c.decoded.to_string() << " from " << c.given;
    }
    // A text column is not given a numeric's text: only a decimal column named STRING is.
    EXPECT_FALSE(
        pg::reads_type(bp::ColumnType{"x", "", DataType::utf8(), 1700, true, false}, 1700));
    // The plan's own columns, a transformed one still carrying its source column's type code,
    // give the batches' schema whatever the pair.
    const auto d = pg::CopyDecoder::with_batch_bytes({typed_col("x", 23, DataType::utf8())}, 1, 0,
                                                     bp::kClickHouseDates);
    EXPECT_EQ(d.schema()->field(0).type, DataType::utf8());
}

namespace {

constexpr std::int64_t kSecond = 1'000'000;

// Microseconds since 1970-01-01 of a wall clock or a UTC instant.
std::int64_t micros_at(std::int64_t y, unsigned mo, unsigned d, int h, int mi, int s,
                       std::int64_t us = 0) {
    // Days from 1970 times the microseconds in a day, plus the time of day. No zone is applied, so
    // the same number serves as a wall clock or as a UTC instant.
    return bp::days_from_civil(y, mo, d) * bp::kMicrosPerDay + (h * 3600 + mi * 60 + s) * kSecond +
           us;
}

// A timestamp's binary form: microseconds since 2000-01-01.
std::string pg_timestamp(std::int64_t micros) {
    // 946684800000000 is the microseconds from 1970-01-01 to 2000-01-01.
    return be(static_cast<uint64_t>(micros - 946684800000000LL), 8);
}

bp::ColumnType fitted(bp::ColumnType c, bp::ValueFit fit,
                      bp::DateRange dates = bp::DateRange::Destination) {
    // The copy's fit and date range are replaced; its other fields stay as given.
    c.fit = std::move(fit);
    c.dates = dates;
    return c;
}

// A fit that floors instants to step microseconds, in the given zone. The cases use 1000 for
// DateTime64(3) and kSecond for DateTime.
bp::ValueFit instants(std::int64_t step, std::string zone = "") {
    bp::ValueFit f;
    f.micros_step = step;
    f.zone = std::move(zone);
    return f;
}

// A fit that bounds texts to max_bytes, or requires a UUID when uuid is set; the UUID cases pass 0
// bytes.
bp::ValueFit texts(std::uint32_t max_bytes, bool uuid) {
    bp::ValueFit f;
    f.max_bytes = max_bytes;
    f.uuid = uuid;
    return f;
}

}  // namespace

// Instants into a ClickHouse column of coarser precision are floored to it (toward the past, as
// a clock shows them), a naive timestamp's wall clock is the instant at which the column's zone
// shows it (NULL where the zone skips it), and DateTime64(9) keeps to its own range.
TEST(CopyDecoder, TimeStampsTakeTheFormTheirColumnHolds) {
    struct Case {
        const char* what;
        bp::ColumnType column;
        std::vector<std::int64_t> values;
        std::vector<std::string> want;
    };
    // The last microsecond of ClickHouse's DateTime64(9) range, whose nanosecond bound
    // 23:47:16.854775807 truncates to .854775.
    const auto cap = micros_at(2262, 4, 11, 23, 47, 16, 854775);
    // Worked values: 1969-12-31 23:59:59.999999 floors to .999000, toward the past rather than
    // toward zero. At one-second steps 00:00:00.5 gives 0, and −1 µs, before 1970, is NULL.
    // Kolkata at UTC+5:30 shows 10:00 at 04:30 UTC, while a timestamptz is already an instant and
    // stays. In Berlin 02:30 on 2024-03-31 is skipped, and 03:00:00.999999 at UTC+2 floors to
    // 01:00:00 UTC.
    const std::vector<Case> cases = {
        {"DateTime64(3)",
         fitted(pg_col("t", 1184), instants(1000)),
         {micros_at(1969, 12, 31, 23, 59, 59, 999999), micros_at(2024, 5, 6, 7, 8, 9, 123456)},
         {std::to_string(micros_at(1969, 12, 31, 23, 59, 59, 999000)),
          std::to_string(micros_at(2024, 5, 6, 7, 8, 9, 123000))}},
        {"DateTime",
         fitted(pg_col("t", 1184), instants(kSecond), bp::DateRange::ClickHouseDateTime),
         {micros_at(1970, 1, 1, 0, 0, 0, 500000), -1, micros_at(2106, 2, 7, 6, 28, 15, 999999)},
         {"0", "null", std::to_string(micros_at(2106, 2, 7, 6, 28, 15))}},
        {"DateTime64(9)",
         fitted(pg_col("t", 1114), instants(1), bp::DateRange::ClickHouseDateTime64Nanos),
         {cap, cap + 1, micros_at(1900, 1, 1, 0, 0, 0)},
         {std::to_string(cap), "null", std::to_string(micros_at(1900, 1, 1, 0, 0, 0))}},
        {"DateTime64(6, 'Asia/Kolkata') of a timestamp",
         fitted(pg_col("t", 1114), instants(1, "Asia/Kolkata")),
         {micros_at(2024, 1, 1, 10, 0, 0)},
         {std::to_string(micros_at(2024, 1, 1, 4, 30, 0))}},
        {"DateTime64(6, 'Asia/Kolkata') of a timestamptz",
         fitted(pg_col("t", 1184), instants(1, "Asia/Kolkata")),
         {micros_at(2024, 1, 1, 10, 0, 0)},
         {std::to_string(micros_at(2024, 1, 1, 10, 0, 0))}},
        {"DateTime('Europe/Berlin') of a timestamp",
         fitted(pg_col("t", 1114), instants(kSecond, "Europe/Berlin"),
                bp::DateRange::ClickHouseDateTime),
         {micros_at(2024, 3, 31, 2, 30, 0), micros_at(2024, 3, 31, 3, 0, 0, 999999),
          micros_at(1970, 1, 1, 0, 30, 0)},
         {"null", std::to_string(micros_at(2024, 3, 31, 1, 0, 0)), "null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamBuilder stream;
        for (std::int64_t v : c.values) stream.u16(1).field(pg_timestamp(v));
        stream.trailer();
        const auto r = decode({c.column}, stream.s);
        EXPECT_EQ(columns_of(r.batches, 1)[0], c.want);
    }
    // Each NULL counted by why: outside DateTime's range, DateTime64(9)'s, a skipped wall clock
    // (and 1970-01-01 00:30 in Berlin, which is 1969-12-31 23:30 UTC: outside DateTime's range).
    StreamBuilder three;
    three.u16(3)
        .field(pg_timestamp(-1))
        .field(pg_timestamp(cap + 1))
        .field(pg_timestamp(micros_at(2024, 3, 31, 2, 30, 0)));
    three.trailer();
    // One row across the columns of cases 1, 2 and 5, each value failing its own way and counted
    // apart.
    const auto r = decode({cases[1].column, cases[2].column, cases[5].column}, three.s);
    EXPECT_EQ(r.narrow_dates[1], 1u);
    EXPECT_EQ(r.narrow_dates[2], 1u);
    EXPECT_EQ(r.wall_gaps, 1u);

    bp::ColumnType listed = fitted(pg_col("t", 1114, false), instants(1, "Europe/Berlin"));
    listed.not_null_cause = bp::NotNullCause::Listed;
    const std::string gap =
        StreamBuilder{}.u16(1).field(pg_timestamp(micros_at(2024, 3, 31, 2, 30, 0))).trailer().s;
    EXPECT_EQ(error_of([&] { decode({listed}, gap); }),
              "decode error: column 't' is NOT NULL in the destination (listed in `not_null`) but "
              "a value became NULL: the source value '2024-03-31 02:30:00' never shows on the "
              "clocks of the destination column's time zone 'Europe/Berlin' (skipped when they go "
              "forward)");
    // A fresh pg_col drops the Listed cause, so this error says "as in the source".
    listed =
        fitted(pg_col("t", 1184, false), instants(1), bp::DateRange::ClickHouseDateTime64Nanos);
    const std::string late = StreamBuilder{}.u16(1).field(pg_timestamp(cap + 1)).trailer().s;
    EXPECT_EQ(error_of([&] { decode({listed}, late); }),
              "decode error: column 't' is NOT NULL in the destination (as in the source) but a "
              "value became NULL: the source value '2262-04-11 23:47:16.854776' is outside "
              "ClickHouse's DateTime64(9) range 1900-01-01 00:00:00 to 2262-04-11 "
              "23:47:16.854775807 UTC");
}

// Texts into a UUID column are UUIDs, texts and bytes into a FixedString(N) at most N bytes: any
// other is NULL, counted (or fails a NOT NULL column, naming it); a uuid is its 16 bytes.
TEST(CopyDecoder, TextsTakeTheFormTheirColumnHolds) {
    struct Case {
        const char* what;
        bp::ColumnType column;
        std::vector<std::string> values;  // wire forms
        std::vector<std::string> want;
        uint64_t not_held;
    };
    // Sixteen 0xab bytes, a uuid's binary form.
    const std::string u(16, '\xab');
    // Dashed and undashed hex texts are kept as given, uppercase included; braces, an empty text
    // and other words are NULL. A jsonb's version byte is dropped, so a quoted JSON string is not
    // a UUID but bare hex is. FixedString counts bytes, so "éé" in four bytes exceeds 3. 01:00:00
    // fits 8 bytes but 01:00:00.000001 does not. A uuid into binary keeps its 16 bytes and is not
    // counted.
    const std::vector<Case> cases = {
        {"UUID of a text",
         fitted(pg_col("c", 25), texts(0, true)),
         {"0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "0190A4B27C3E7D4F8A1B2C3D4E5F6A7B", "not a uuid",
          "", "{0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b}"},
         {"0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "0190A4B27C3E7D4F8A1B2C3D4E5F6A7B", "null",
          "null", "null"},
         3},
        {"UUID of a jsonb",
         fitted(pg_col("c", 3802), texts(0, true)),
         {"\x01\"0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b\"",
          std::string("\x01") + "0190a4b27c3e7d4f8a1b2c3d4e5f6a7b"},
         {"null", "0190a4b27c3e7d4f8a1b2c3d4e5f6a7b"},
         1},
        {"FixedString(3) of a text",
         fitted(pg_col("c", 1043), texts(3, false)),
         {"abc", "ab", "abcd", "\xc3\xa9\xc3\xa9"},
         {"abc", "ab", "null", "null"},
         2},
        {"FixedString(8) of a time",
         fitted(pg_col("c", 1083), texts(8, false)),
         {be(3600000000, 8), be(3600000001, 8)},
         {"01:00:00", "null"},
         1},
        {"FixedString(2) of a bytea",
         fitted(typed_col("c", 17, DataType::binary()), texts(2, false)),
         {"\x01\x02", "\x01\x02\x03"},
         {"0x0102", "null"},
         1},
        {"FixedString(16) of a uuid",
         typed_col("c", 2950, DataType::binary()),
         {u},
         {"0xabababababababababababababababab"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamBuilder stream;
        for (const std::string& v : c.values) stream.u16(1).field(v);
        stream.trailer();
        const auto r = decode({c.column}, stream.s);
        EXPECT_EQ(columns_of(r.batches, 1)[0], c.want);
        // texts counts only the values the fit turned into NULL.
        EXPECT_EQ(r.texts, c.not_held);
    }
    bp::ColumnType listed = fitted(pg_col("c", 25, false), texts(0, true));
    listed.not_null_cause = bp::NotNullCause::Key;
    EXPECT_EQ(error_of([&] { decode({listed}, StreamBuilder{}.u16(1).field("nope").trailer().s); }),
              "decode error: column 'c' is NOT NULL in the destination (a `key` column) but a "
              "value became NULL: the source value 'nope' is not a UUID");
    // Reassigning from a fresh pg_col drops the Key cause, so this message says "as in the
    // source".
    listed = fitted(pg_col("c", 25, false), texts(3, false));
    EXPECT_EQ(error_of([&] { decode({listed}, StreamBuilder{}.u16(1).field("abcd").trailer().s); }),
              "decode error: column 'c' is NOT NULL in the destination (as in the source) but a "
              "value became NULL: the source value 'abcd' is longer than the destination's "
              "FixedString(3) holds");
}
