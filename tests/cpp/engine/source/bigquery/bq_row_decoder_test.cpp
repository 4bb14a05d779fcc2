// BigQuery row decoder (Storage Read batches into planned columns) and the row restriction text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/source/bigquery/client.hpp"
#include "engine/source/bigquery/row_decoder.hpp"
#include "engine/source/bigquery/setup.hpp"
#include "engine/source/bigquery/wire_decimal.hpp"

using namespace brindlepot;
namespace bq = brindlepot::source::bigquery;
using arrow::DataType;
using arrow::int128;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

using Dec256 = std::array<std::uint8_t, 32>;

// A fixed-width session column from optional values.
template <class T>
arrow::Array fixed(const DataType& type, const std::vector<std::optional<T>>& values) {
    // Builds the array by hand: a validity bitmap with bit i%8 of byte i/8 set for each present
    // value, and a value buffer in which NULL slots keep a value-initialized T. For example, {1,
    // nullopt, 3} gives bitmap byte 0b101, null_count 1 and values 1, 0, 3.
    auto d = std::make_shared<arrow::ArrayData>();
    d->type = type;
    d->length = static_cast<int64_t>(values.size());
    // One bit per value, rounded up to whole bytes: 9 values need (9 + 7) / 8 = 2 bytes.
    std::vector<std::uint8_t> bits((values.size() + 7) / 8);
    std::vector<T> raw(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) {
            raw[i] = *values[i];
            bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        } else {
            ++d->null_count;
        }
    }
    // With no NULLs the validity slot is an empty Buffer rather than a bitmap of set bits. Slot 0
    // is validity and slot 1 is the values, which is the layout the pass-through checks later read
    // through buffers()[1].
    d->buffers = {
        d->null_count ? arrow::Buffer::copy_of(bits.data(), int64_t(bits.size())) : arrow::Buffer(),
        arrow::Buffer::copy_of(raw.data(), int64_t(raw.size() * sizeof(T)))};
    return arrow::Array(d);
}

// Both builders are made but only the one picked by `binary` is filled and finished. Each ternary
// must pick the same builder, or nulls and values would land in different arrays.
arrow::Array texts(bool binary, const std::vector<std::optional<std::string>>& values) {
    arrow::StringBuilder s;
    arrow::BinaryBuilder b;
    for (const auto& v : values) {
        if (!v) {
            binary ? b.append_null() : s.append_null();
        } else {
            binary ? b.append(*v) : s.append(*v);
        }
    }
    return binary ? b.finish() : s.finish();
}

// Booleans go through a builder rather than fixed(), so their bit-packed layout is left to
// BooleanBuilder.
arrow::Array bools(const std::vector<std::optional<bool>>& values) {
    arrow::BooleanBuilder b;
    for (const auto& v : values) v ? b.append(*v) : b.append_null();
    return b.finish();
}

// A BIGNUMERIC mantissa from its decimal digits (scale 38).
Dec256 dec256(std::string_view digits) {
    // Reads base-10 digits into four 64-bit limbs, lowest limb first, by multiplying the whole
    // number by 10 and adding each digit. A leading '-' is stripped first and applied at the end
    // as two's complement. The caller supplies the scale-38 zeros, so "1" followed by 38 zeros is
    // 1.0.
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    std::array<std::uint64_t, 4> limbs{};
    for (char ch : digits) {
        // The digit enters as the first carry; each limb takes limb * 10 + carry in 128 bits,
        // keeps the low 64 bits and passes the high 64 bits to the next limb.
        unsigned __int128 carry = static_cast<unsigned>(ch - '0');
        for (auto& l : limbs) {
            const unsigned __int128 cur = static_cast<unsigned __int128>(l) * 10 + carry;
            l = static_cast<std::uint64_t>(cur);
            carry = cur >> 64;
        }
    }
    if (negative) {
        // Negation is invert-then-add-one across the limbs. The +1 carries on only while a limb
        // wraps to zero. Magnitude 1 becomes ~1 + 1, all ones in limb 0, which stops the carry,
        // and every higher limb becomes all ones, giving -1.
        unsigned carry = 1;
        for (auto& l : limbs) {
            l = ~l + carry;
            carry = carry && l == 0;
        }
    }
    // memcpy lays the limbs out in host byte order, lowest limb first, as the 32-byte Decimal256
    // value the session column holds.
    Dec256 out;
    std::memcpy(out.data(), limbs.data(), 32);
    return out;
}

// Turns one cell into the text the expectations use. NULL gives "null". Int64 and Timestamp give
// their raw integer count and Date32 its day count. Decimal128 uses its type's scale. Every other
// type, including strings, bytes and TIME planned as text, goes through string_value.
std::string render(const arrow::Array& a, int64_t i) {
    if (a.is_null(i)) return "null";
    switch (a.type().id()) {
        case arrow::Type::Boolean:
            return a.bool_value(i) ? "true" : "false";
        case arrow::Type::Int64:
        case arrow::Type::Timestamp:
            return std::to_string(a.value<int64_t>(i));
        case arrow::Type::Date32:
            return std::to_string(a.value<int32_t>(i));
        case arrow::Type::Float64: {
            char buf[40];
            // Plain to_chars gives the shortest text that round-trips, in fixed or scientific
            // notation, whichever is shorter. So 1.5 gives "1.5" and -1e-9 gives "-1e-09". A
            // 40-byte buffer holds any double written this way.
            auto r = std::to_chars(buf, buf + sizeof buf, a.value<double>(i));
            return std::string(buf, r.ptr);
        }
        case arrow::Type::Decimal128:
            return decimal::decimal128_to_string(a.value<int128>(i),
                                                 static_cast<int8_t>(a.type().scale()));
        default:
            return std::string(a.string_value(i));
    }
}

// Plans a column exactly as columns_from_schema would for a one-field REST schema with default
// settings. Passing `planned` replaces only the Arrow type, so a test can, for instance, plan
// NUMERIC into Decimal128(10, 2) while the session still serves Decimal128(38, 9).
ColumnType column(const std::string& name, const std::string& rest_type,
                  std::optional<DataType> planned = std::nullopt) {
    ColumnType c =
        bq::columns_from_schema({{name, rest_type, std::nullopt}}, TransferConfig{}).columns.at(0);
    if (planned) c.data_type = *planned;
    return c;
}

// A NUMERIC or BIGNUMERIC read as its text, held to `form`.
ColumnType text_column(const std::string& name, const std::string& rest_type,
                       decimal::TextForm form) {
    // Planned as utf8, with decimal_text telling the decoder how many digits the text may keep.
    ColumnType c = column(name, rest_type, DataType::utf8());
    c.decimal_text = form;
    return c;
}

// Rendered output rows of one decoded column, plus the two coercion counters read after the flush.
struct Decoded {
    std::vector<std::string> values;
    std::uint64_t coerced_dates = 0;
    std::uint64_t coerced_decimals = 0;
};

// One column through the decoder.
Decoded decode_one(const ColumnType& col, const arrow::Array& served,
                   const DateWindow& window = kClickHouseDates) {
    // The session schema and batch are built from the served array's own type, so the plan and the
    // served type can differ. A byte limit of 0 sets no byte limit.
    auto session = arrow::make_schema({arrow::Field{col.name, served.type()}});
    auto batch = arrow::RecordBatch::make(session, {served});
    // bind must come before append: it finds each planned column in the session schema by name.
    auto d = bq::BigQueryBatcher::with_batch_bytes({col}, 1000, 0, window);
    d.bind(*session, {col.name});
    std::vector<arrow::RecordBatch> out;
    d.append(batch, out);
    // Every served array here has far fewer than 1000 rows, so append only fills the open batch.
    // flush_batch then returns it, and the counters include every row.
    EXPECT_TRUE(out.empty());
    auto done = d.flush_batch();
    Decoded r;
    for (int64_t i = 0; i < done.num_rows(); ++i) r.values.push_back(render(done.column(0), i));
    r.coerced_dates = d.coerced_dates();
    r.coerced_decimals = d.coerced_decimals();
    return r;
}

// The kept window is half-open: kMinMicros itself is kept and kEndMicros is the first dropped
// microsecond, so kEndMicros - 1 is the last kept instant.
constexpr int64_t kMinMicros = -2208988800000000LL;              // 1900-01-01
constexpr int64_t kEndMicros = 10413792000000000LL;              // 2300-01-01
// 13 h 5 min 9 s is 47109 s, which is 47109000000 microseconds since midnight.
constexpr int64_t kTime = (13 * 3600 + 5 * 60 + 9) * 1000000LL;  // 13:05:09

// One column's case: the plan, what the session serves, the rendered values and how many values
// each counter should have turned into NULL.
struct Case {
    const char* what;
    ColumnType col;
    arrow::Array served;
    std::vector<std::string> expected;
    std::uint64_t coerced_dates = 0;
    std::uint64_t coerced_decimals = 0;
};

TEST(BigQueryBatcher, EveryValueKind) {
    const DataType ts_utc = DataType::timestamp_us("UTC");
    // The session serves NUMERIC as Decimal128(38, 9) and BIGNUMERIC as Decimal256(76, 38),
    // whatever the plan asks for.
    const DataType n128 = DataType::decimal128(38, 9);
    const DataType n256 = DataType::decimal256(76, 38);
    // At scale 38 this mantissa is 1.0000000005. Its tenth decimal is exactly half a unit of the
    // ninth, so rescaling to scale 9 with rounding half away from zero gives 1.000000001, and
    // -1.000000001 for the negative.
    const std::string one_and_a_half_ulp = "10000000005" + std::string(28, '0');  // 1.0000000005
    // 180000000000000000000000000.1234567885: 65 digits as served, 36 once rounded to scale 9.
    const std::string wide_but_fits_rounded =
        "1800000000000000000000000001234567885" + std::string(28, '0');
    // Days -25567 and 120529 are the first and last kept days; -25568 and 120530 each become NULL
    // and count as coerced dates, while the source NULL does not count. In the rescale case,
    // 12345678905000000 at scale 9 is 12345678.905, which rounds to 12345678.91. The value
    // 123456789.000000000 has nine integer digits, one more than Decimal(10, 2) holds, so it
    // becomes NULL and is the one coerced decimal.
    std::vector<Case> cases = {
        {"int64",
         column("i", "INT64"),
         fixed<int64_t>(DataType::int64(), {1, std::nullopt, INT64_MIN}),
         {"1", "null", "-9223372036854775808"}},
        {"float64",
         column("f", "FLOAT64"),
         fixed<double>(DataType::float64(), {1.5, std::nullopt}),
         {"1.5", "null"}},
        {"bool",
         column("b", "BOOL"),
         bools({true, false, std::nullopt}),
         {"true", "false", "null"}},
        {"string",
         column("s", "STRING"),
         texts(false, {"h\xc3\xa9llo", std::nullopt, ""}),
         {"h\xc3\xa9llo", "null", ""}},
        {"json", column("j", "JSON"), texts(false, {"{\"a\":1}"}), {"{\"a\":1}"}},
        {"bytes",
         column("y", "BYTES"),
         texts(true, {std::string("\0\xff", 2), std::nullopt}),
         {std::string("\0\xff", 2), "null"}},
        {"date at the year limits",
         column("d", "DATE"),
         fixed<int32_t>(DataType::date32(), {-25567, 120529, -25568, 120530, std::nullopt}),
         {"-25567", "120529", "null", "null", "null"},
         2},
        {"timestamp at the year limits",
         column("t", "TIMESTAMP"),
         fixed<int64_t>(ts_utc, {-1, kMinMicros, kMinMicros - 1, kEndMicros - 1, kEndMicros}),
         {"-1", std::to_string(kMinMicros), "null", std::to_string(kEndMicros - 1), "null"},
         2},
        {"datetime",
         column("dt", "DATETIME"),
         fixed<int64_t>(DataType::timestamp_us(), {0, 5}),
         {"0", "5"}},
        {"time as text",
         column("tm", "TIME"),
         fixed<int64_t>(DataType::time64(arrow::TimeUnit::Microsecond),
                        {kTime, kTime + 1, kTime + 500000, 0, std::nullopt}),
         {"13:05:09", "13:05:09.000001", "13:05:09.500000", "00:00:00", "null"}},
        {"time in nanoseconds",
         column("tn", "TIME"),
         fixed<int64_t>(DataType::time64(arrow::TimeUnit::Nanosecond),
                        {kTime * 1000 + 999, kTime * 1000 + 1999}),
         {"13:05:09", "13:05:09.000001"}},
        {"numeric as float",
         column("n", "NUMERIC"),
         fixed<int128>(n128, {int128{1500000000}, int128{-1}, std::nullopt,
                              int128{1234567890123456789} * 10000000000 + 123456789}),
         {"1.5", "-1e-09", "null", "12345678901234567168"}},
        {"bignumeric as float",
         column("bn", "BIGNUMERIC"),
         fixed<Dec256>(n256,
                       {dec256("1" + std::string(38, '0')), dec256("-25" + std::string(37, '0'))}),
         {"1", "-2.5"}},
        {"numeric rescaled down, rounding half away from zero",
         column("nd", "NUMERIC", DataType::decimal128(10, 2)),
         fixed<int128>(n128, {int128{12345678905000000}, int128{-12345678905000000},
                              int128{123456789} * 1000000000, std::nullopt}),
         {"12345678.91", "-12345678.91", "null", "null"},
         0,
         1},
        {"bignumeric into Decimal128(38, 9)",
         column("bd", "BIGNUMERIC", n128),
         fixed<Dec256>(n256, {dec256(one_and_a_half_ulp), dec256("-" + one_and_a_half_ulp),
                              dec256("2" + std::string(38, '0')), dec256(wide_but_fits_rounded),
                              dec256(std::string(30, '7') + std::string(38, '0')),
                              dec256("1" + std::string(75, '0'))}),
         {"1.000000001", "-1.000000001", "2.000000000", "180000000000000000000000000.123456789",
          "null", "null"},
         0,
         2},
        // As its text: BigQuery's own (no trailing zeros) for a STRING, every digit.
        {"numeric as text",
         text_column("ns", "NUMERIC", decimal::kEveryDigit),
         fixed<int128>(
             n128, {int128{1500000000}, int128{-1}, int128{0}, int128{7000000000}, std::nullopt}),
         {"1.5", "-0.000000001", "0", "7", "null"}},
        {"bignumeric as text",
         text_column("bs", "BIGNUMERIC", decimal::kBignumericText),
         fixed<Dec256>(n256, {dec256(one_and_a_half_ulp), dec256(wide_but_fits_rounded),
                              dec256("-" + std::string(38, '9') + std::string(38, '0'))}),
         {"1.0000000005", "180000000000000000000000000.1234567885", "-" + std::string(38, '9')}},
        // Held to a narrower form: BIGNUMERIC(40, 2)'s 2 decimals and 38 integer digits.
        {"bignumeric as a narrower text",
         text_column("bn2", "BIGNUMERIC", decimal::TextForm{2, 38, false}),
         fixed<Dec256>(
             n256, {dec256("125" + std::string(36, '0')), dec256("1" + std::string(38 + 38, '0'))}),
         {"1.25", "null"},
         0,
         1},
    };
    // Further cases: thirty 7s and 10^37 (a 1 then 75 zeros at scale 38) both exceed the 29
    // integer digits of Decimal(38, 9), giving two coerced decimals. Nanosecond TIME is cut down
    // to microseconds, so 999 ns vanishes and 1999 ns shows as .000001. Decimal text drops
    // trailing zeros, so 7000000000 at scale 9 reads "7".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode_one(c.col, c.served);
        EXPECT_EQ(d.values, c.expected);
        EXPECT_EQ(d.coerced_dates, c.coerced_dates);
        EXPECT_EQ(d.coerced_decimals, c.coerced_decimals);
    }
}

// decimal_text writes a little-endian signed mantissa of the given byte width and scale into buf
// and returns the end pointer. The 32-byte case keeps all 38 zeros of the fraction. The 16-byte
// case pads with leading zeros, so 5 at scale 9 reads "0.000000005". The 96-byte buffer leaves
// room for a 77-digit mantissa, a sign, a point and a leading zero.
TEST(BigQueryBatcher, DecimalTextOfWideMantissas) {
    char buf[96];
    const Dec256 v = dec256("-12" + std::string(38, '0'));
    EXPECT_EQ(std::string(buf, bq::decimal_text(v.data(), 32, 38, buf)),
              "-12." + std::string(38, '0'));
    // The int128's bytes are passed as they lie in memory, the same host order dec256 gives its
    // limbs.
    const int128 small = 5;
    EXPECT_EQ(std::string(
                  buf, bq::decimal_text(reinterpret_cast<const std::uint8_t*>(&small), 16, 9, buf)),
              "0.000000005");
}

// Returns the EtlError's display text, or "no error" if f returns normally. Any other exception
// type is not caught here and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EtlError& e) {
        return e.display();
    }
    return "no error";
}

TEST(BigQueryBatcher, MismatchesFailLoudly) {
    // The session serves "s" as Int64, matching the plan's Int64, so bind finds nothing wrong.
    const auto session = arrow::make_schema({arrow::Field{"s", DataType::int64()}});
    std::vector<arrow::RecordBatch> out;
    // A STRING column planned as Int64: the builder does not take its value kind. Nothing is
    // wrong until a row comes: an empty read passes, the first row fails.
    auto d = bq::BigQueryBatcher::with_batch_bytes({column("s", "STRING", DataType::int64())}, 10,
                                                   0, kClickHouseDates);
    d.bind(*session, {"s"});
    // A zero-row batch reaches no per-value code, so the mismatch stays hidden.
    d.append(arrow::RecordBatch::make(session, {fixed<int64_t>(DataType::int64(), {})}), out);
    // The first real row fails. The message names both the column and its index.
    EXPECT_THAT(error_of([&] {
                    d.append(arrow::RecordBatch::make(
                                 session, {fixed<int64_t>(DataType::int64(), {1, 2, 3, 4, 5})}),
                             out);
                }),
                AllOf(HasSubstr("column 's': internal error"),
                      HasSubstr("unexpected BigQuery type_id 1 for column index 0")));
    // The failed append emitted nothing, and neither did the empty one.
    EXPECT_TRUE(out.empty());
    // An INT64 column that the session serves as text.
    auto e = bq::BigQueryBatcher::with_batch_bytes({column("s", "INT64")}, 10, 0, kClickHouseDates);
    const auto text_session = arrow::make_schema({arrow::Field{"s", DataType::utf8()}});
    e.bind(*text_session, {"s"});
    EXPECT_THAT(error_of([&] {
                    e.append(arrow::RecordBatch::make(text_session, {texts(false, {"1"})}), out);
                }),
                AllOf(HasSubstr("column 's': internal error"),
                      HasSubstr("bigquery row decode error: the session serves Utf8 for a Int64 "
                                "column")));
    // The session serves other columns than the selected ones.
    EXPECT_THAT(error_of([&] { e.bind(*session, {"other"}); }),
                HasSubstr("bigquery read session schema does not match the selected columns: "
                          "selected [other], the session serves [s]"));
    // A millisecond timestamp plan fails while the batcher is being built, before any bind.
    EXPECT_THAT(
        error_of([] {
            bq::BigQueryBatcher::with_batch_bytes(
                {column("t", "TIMESTAMP", DataType::timestamp(arrow::TimeUnit::Millisecond))}, 10,
                0, kClickHouseDates);
        }),
        HasSubstr("no column builder for Arrow type"));
}

TEST(BigQueryBatcher, ColumnsFoundByNameAndBatchLimits) {
    // The session serves the table's order; the plan selected b first.
    const auto session = arrow::make_schema(
        {arrow::Field{"a", DataType::int64()}, arrow::Field{"b", DataType::utf8()}});
    // Seven rows: a runs 1..7 and b is x, NULL, yyyy, NULL, z, z, z.
    const auto batch = arrow::RecordBatch::make(
        session, {fixed<int64_t>(DataType::int64(), {1, 2, 3, 4, 5, 6, 7}),
                  texts(false, {"x", std::nullopt, "yyyy", std::nullopt, "z", "z", "z"})});
    // A limit of 3 rows and no byte limit: 7 rows give two full batches and leave one row open.
    auto rows_only = bq::BigQueryBatcher::with_batch_bytes(
        {column("b", "STRING"), column("a", "INT64")}, 3, 0, kClickHouseDates);
    rows_only.bind(*session, {"b", "a"});
    std::vector<arrow::RecordBatch> out;
    rows_only.append(batch, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].num_rows(), 3);
    EXPECT_EQ(out[0].schema()->field(0).name, "b");
    // Output columns follow the plan's order, not the session's, so column 0 of every output batch
    // is b.
    EXPECT_EQ(render(out[0].column(0), 2), "yyyy");
    // Row 0 of the second batch is session row 3, whose a is 4.
    EXPECT_EQ(render(out[1].column(1), 0), "4");
    // rows_total counts every appended row, including the one still open.
    EXPECT_EQ(rows_only.rows_in_batch(), 1u);
    EXPECT_EQ(rows_only.rows_total(), 7u);

    // Bytes: 8 per row for the integer, the text's length (nothing for NULL) for the text:
    // 9, 8, 12 -> 29 >= 25 closes the first batch; then 8, 9, 9 -> 26.
    auto by_bytes = bq::BigQueryBatcher::with_batch_bytes(
        {column("a", "INT64"), column("b", "STRING")}, 100, 25, kClickHouseDates);
    by_bytes.bind(*session, {"a", "b"});
    out.clear();
    by_bytes.append(batch, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].num_rows(), 3);
    EXPECT_EQ(out[1].num_rows(), 3);
    // The seventh row, 8 + 1 = 9 bytes, never reaches 25, so only flush_batch returns it.
    EXPECT_EQ(by_bytes.flush_batch().num_rows(), 1);
}

// The bytes one value counts towards `batch_bytes`: the largest limit that its row alone reaches.
std::uint64_t counted_bytes(const ColumnType& col, const arrow::Array& one_value) {
    auto session = arrow::make_schema({arrow::Field{col.name, one_value.type()}});
    auto batch = arrow::RecordBatch::make(session, {one_value});
    std::uint64_t bytes = 0;
    // Limits rise from 1, with a row limit of 1000 so only bytes can close a batch. The first
    // limit the row no longer reaches leaves out empty and ends the search, so bytes holds the
    // limit before it. It stays 0 when even a limit of 1 emits nothing, as for a NULL. Sizes above
    // 100 cannot be measured.
    for (std::uint64_t limit = 1; limit <= 100; ++limit) {
        auto d = bq::BigQueryBatcher::with_batch_bytes({col}, 1000, limit, kClickHouseDates);
        d.bind(*session, {col.name});
        std::vector<arrow::RecordBatch> out;
        d.append(batch, out);
        if (out.empty()) break;
        bytes = limit;
    }
    return bytes;
}

// A NUMERIC, BIGNUMERIC or TIME value counts the length of its text however it is planned. "1.5"
// counts 3 even when stored as a float. A BIGNUMERIC planned into Decimal128 counts its served
// text "1.0000000005" (12), not the rounded value. Nanosecond TIME counts "13:05:09", 8, because
// sub-microsecond digits are dropped.
TEST(BigQueryBatcher, NumericAndTimeCountTheirTextLength) {
    const DataType n128 = DataType::decimal128(38, 9);
    const DataType n256 = DataType::decimal256(76, 38);
    const DataType us = DataType::time64(arrow::TimeUnit::Microsecond);
    const DataType ns = DataType::time64(arrow::TimeUnit::Nanosecond);
    const auto numeric = [&](std::optional<int128> v) { return fixed<int128>(n128, {v}); };
    const auto bignumeric = [&](const std::string& digits) {
        return fixed<Dec256>(n256, {dec256(digits)});
    };
    struct CountCase {
        const char* text;  // the value as text; "" for NULL
        ColumnType col;
        arrow::Array served;
    };
    // Ten times plus nine, 38 times over, gives 10^38 - 1. At scale 9 its text has 29 + 1 + 9 = 39
    // characters.
    int128 nines = 0;  // the largest NUMERIC
    for (int k = 0; k < 38; ++k) nines = nines * 10 + 9;
    const ColumnType as_float = column("n", "NUMERIC");
    const ColumnType as_decimal = column("n", "NUMERIC", DataType::decimal128(38, 9));
    const ColumnType big = column("b", "BIGNUMERIC");
    const ColumnType big_decimal = column("b", "BIGNUMERIC", n128);
    const ColumnType time = column("t", "TIME");
    const std::vector<CountCase> cases = {
        {"1.5", as_float, numeric(int128{1500000000})},
        {"-0.000000001", as_float, numeric(int128{-1})},
        {"2", as_float, numeric(int128{2000000000})},
        {"0", as_float, numeric(int128{0})},
        {"", as_float, numeric(std::nullopt)},
        {"12345678.905", as_decimal, numeric(int128{12345678905000000})},
        {"99999999999999999999999999999.999999999", as_decimal, numeric(nines)},
        {"", as_decimal, numeric(std::nullopt)},
        {"1", big, bignumeric("1" + std::string(38, '0'))},
        {"-2.5", big, bignumeric("-25" + std::string(37, '0'))},
        {"0.1", big, bignumeric("1" + std::string(37, '0'))},
        {"1.0000000005", big_decimal, bignumeric("10000000005" + std::string(28, '0'))},
        {"499999999999999999999999999999999999999", big,
         bignumeric("4" + std::string(38, '9') + std::string(38, '0'))},
        {"", big, fixed<Dec256>(n256, {std::nullopt})},
        {"13:05:09", time, fixed<int64_t>(us, {kTime})},
        {"13:05:09.000001", time, fixed<int64_t>(us, {kTime + 1})},
        {"13:05:09", time, fixed<int64_t>(ns, {kTime * 1000 + 999})},
        {"", time, fixed<int64_t>(us, {std::nullopt})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.col.name) + " " + c.text);
        EXPECT_EQ(counted_bytes(c.col, c.served), std::string_view(c.text).size());
    }
}

// Every value of a batch, row by row, as "v|v|v".
std::vector<std::string> rows_of(const arrow::RecordBatch& b) {
    // Joins each row's rendered cells with '|'. An empty string renders as nothing, so
    // "3|-1||false" holds an empty text in its third column.
    std::vector<std::string> out;
    for (int64_t i = 0; i < b.num_rows(); ++i) {
        std::string row;
        for (std::size_t c = 0; c < b.num_columns(); ++c) {
            row += (c ? "|" : "") + render(b.column(c), i);
        }
        out.push_back(row);
    }
    return out;
}

TEST(BigQueryBatcher, WholeSessionBatchesPassWithoutCopy) {
    const DataType ts_utc = DataType::timestamp_us("UTC");
    ColumnType id = column("id", "INT64");
    // A non-null key column, so the final check can show that a session NULL is refused even on
    // the pass-through path.
    id.nullable = false;
    const std::vector<ColumnType> columns = {id,
                                             column("f", "FLOAT64"),
                                             column("s", "STRING"),
                                             column("b", "BOOL"),
                                             column("d", "DATE"),
                                             column("t", "TIMESTAMP")};
    const auto session = arrow::make_schema(
        {arrow::Field{"id", DataType::int64()}, arrow::Field{"f", DataType::float64()},
         arrow::Field{"s", DataType::utf8()}, arrow::Field{"b", DataType::boolean()},
         arrow::Field{"d", DataType::date32()}, arrow::Field{"t", ts_utc}});
    // Four rows with one value of every kind. first_id can be NULL to break the NOT NULL column,
    // and last_ts can be moved outside the kept window.
    const auto make = [&](std::optional<int64_t> first_id, int64_t last_ts) {
        return arrow::RecordBatch::make(
            session,
            {fixed<int64_t>(DataType::int64(), {first_id, 2, 3, 4}),
             fixed<double>(DataType::float64(), {0.5, std::nullopt, -1, 2}),
             texts(false, {"a", std::nullopt, "", "dd"}), bools({true, std::nullopt, false, true}),
             fixed<int32_t>(DataType::date32(), {-25567, 0, std::nullopt, 120529}),
             fixed<int64_t>(ts_utc, {kMinMicros, 0, std::nullopt, last_ts})});
    };
    // Every value of `plain` lies inside the ClickHouse window, with the first and last rows on
    // its edges.
    const auto plain = make(1, kEndMicros - 1);
    const std::vector<std::string> plain_rows = {
        "1|0.5|a|true|-25567|" + std::to_string(kMinMicros), "2|null|null|null|0|0",
        "3|-1||false|null|null", "4|2|dd|true|120529|" + std::to_string(kEndMicros - 1)};
    struct PassCase {
        const char* what;
        arrow::RecordBatch batch;
        std::uint64_t batch_rows, batch_bytes;
        std::int64_t open_rows;  // rows of `batch` appended (alone) before it
        bool shared;             // the batch's arrays are the session's
        std::size_t batches_out;
        std::uint64_t coerced_dates;
    };
    // The same four rows pass whole, sharing the session's buffers, against a limit of 4 or 8 rows
    // or 200 bytes. They are held open against 9 rows. They are cut against 3 rows or 100 bytes.
    // They are copied when rows are already open, or when an instant must become NULL.
    const std::vector<PassCase> cases = {
        {"fills a batch", plain, 4, 0, 0, true, 1, 0},
        {"half a batch by rows", plain, 8, 0, 0, true, 1, 0},
        {"half a batch by bytes (119)", plain, 100, 200, 0, true, 1, 0},
        {"too few rows: merged with the next", plain, 9, 0, 0, false, 0, 0},
        {"more rows than a batch: cut", plain, 3, 0, 0, false, 1, 0},
        {"more bytes than a batch: cut", plain, 100, 100, 0, false, 1, 0},
        {"a batch is open: appended to it", plain, 9, 0, 4, false, 0, 0},
        {"an instant out of range: stored as NULL", make(1, kEndMicros), 4, 0, 0, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = bq::BigQueryBatcher::with_batch_bytes(columns, c.batch_rows, c.batch_bytes,
                                                       kClickHouseDates);
        d.bind(*session, {"id", "f", "s", "b", "d", "t"});
        std::vector<arrow::RecordBatch> out;
        // For the open-batch case the batch is appended once first; its 4 rows stay open against a
        // limit of 9. Clearing out keeps only the second append's output, and 8 rows still emit
        // nothing.
        if (c.open_rows) d.append(c.batch, out);
        out.clear();
        d.append(c.batch, out);
        ASSERT_EQ(out.size(), c.batches_out);
        EXPECT_EQ(d.coerced_dates(), c.coerced_dates);
        // rows_total counts both appends when the batch went in twice.
        EXPECT_EQ(d.rows_total(), static_cast<std::uint64_t>(4 + c.open_rows));
        std::vector<std::string> got;
        for (const auto& b : out) {
            EXPECT_EQ(b.schema(), d.schema());
            for (auto& r : rows_of(b)) got.push_back(r);
        }
        // Rows left open are flushed so that got covers every row of the case.
        if (d.rows_in_batch() > 0) {
            for (auto& r : rows_of(d.flush_batch())) got.push_back(r);
        }
        // Values are compared only for the plain batch, appended once, with no value changed.
        if (c.open_rows == 0 && c.coerced_dates == 0 && c.batch.column(0).null_count() == 0) {
            EXPECT_EQ(got, plain_rows);
        }
        // Pointer equality of column 0's value buffer (slot 1) shows whether the output array is
        // the session's own array or a copy.
        const bool shared = !out.empty() && out[0].column(0).buffers()[1].data() ==
                                                c.batch.column(0).buffers()[1].data();
        EXPECT_EQ(shared, c.shared);
        if (c.shared) {
            // In a shared batch every column keeps the session's value buffer, and its type equals
            // the batcher's schema, so the passed batch matches batches built by copying.
            for (std::size_t i = 0; i < 6; ++i) {
                EXPECT_EQ(out[0].column(i).buffers().back().data(),
                          c.batch.column(i).buffers().back().data());
                EXPECT_EQ(out[0].column(i).type(), d.schema()->field(i).type);
            }
        }
    }
    // A NULL in a non-null column is refused as when rows are copied.
    auto d = bq::BigQueryBatcher::with_batch_bytes(columns, 4, 0, kClickHouseDates);
    d.bind(*session, {"id", "f", "s", "b", "d", "t"});
    std::vector<arrow::RecordBatch> out;
    EXPECT_EQ(error_of([&] { d.append(make(std::nullopt, 0), out); }),
              "decode error: column 'id' is NOT NULL in the destination (as in the source) but a "
              "value became NULL: the source value is NULL");
}

// Dates and instants are held to the destination's window: ClickHouse's 1900 to 2299, BigQuery's
// 0001 to 9999 (a BigQuery table copied into BigQuery keeps every value), also when a whole
// session batch passes without a copy.
TEST(BigQueryBatcher, DatesAreHeldToTheDestinationsWindow) {
    // Microseconds per day; each day number times kDay gives that day's first instant.
    constexpr int64_t kDay = 86'400'000'000;
    struct Edge {
        int32_t day;
        bool clickhouse, bigquery;  // kept in that window
    };
    const std::vector<Edge> edges = {
        {-719163, false, false},  // 0000-12-31
        {-719162, false, true},   // 0001-01-01
        {-25568, false, true},    // 1899-12-31
        {-25567, true, true},     // 1900-01-01
        {120529, true, true},     // 2299-12-31
        {120530, false, true},    // 2300-01-01
        {2932896, false, true},   // 9999-12-31
        {2932897, false, false},  // 10000-01-01
    };
    std::vector<std::optional<int32_t>> days;
    std::vector<std::optional<int64_t>> instants;  // the day's first and last microsecond
    for (const Edge& e : edges) {
        days.push_back(e.day);
        // e.day is int32 but kDay is int64, so the product is computed in 64 bits. 2932897 * kDay
        // is about 2.5e17, well inside the int64 range.
        instants.push_back(e.day * kDay);
        instants.push_back(e.day * kDay + kDay - 1);
    }
    // Under each window a dropped edge counts once in the DATE column and twice in each instant
    // column, because every day contributes its first and last microsecond.
    for (const DateWindow* window : {&kClickHouseDates, &kBigQueryDates}) {
        SCOPED_TRACE(window->holder);
        std::vector<std::string> want_days, want_instants;
        std::uint64_t dropped = 0;
        for (const Edge& e : edges) {
            const bool kept = window == &kClickHouseDates ? e.clickhouse : e.bigquery;
            want_days.push_back(kept ? std::to_string(e.day) : "null");
            want_instants.push_back(kept ? std::to_string(e.day * kDay) : "null");
            want_instants.push_back(kept ? std::to_string(e.day * kDay + kDay - 1) : "null");
            dropped += kept ? 0 : 1;
        }
        const Decoded d =
            decode_one(column("d", "DATE"), fixed<int32_t>(DataType::date32(), days), *window);
        EXPECT_EQ(d.values, want_days);
        EXPECT_EQ(d.coerced_dates, dropped);
        for (const char* type : {"TIMESTAMP", "DATETIME"}) {
            // The served array takes the planned column's own data_type, so TIMESTAMP (zoned UTC)
            // and DATETIME (no zone) are each served as their plan expects.
            const Decoded t = decode_one(
                column("t", type), fixed<int64_t>(column("t", type).data_type, instants), *window);
            EXPECT_EQ(t.values, want_instants) << type;
            EXPECT_EQ(t.coerced_dates, 2 * dropped) << type;
        }
    }
    // A whole session batch of BigQuery's own edges passes as it is into BigQuery, not into
    // ClickHouse.
    const std::vector<ColumnType> columns = {column("d", "DATE"), column("t", "TIMESTAMP")};
    const auto session = arrow::make_schema(
        {arrow::Field{"d", DataType::date32()}, arrow::Field{"t", DataType::timestamp_us("UTC")}});
    // 0001-01-01 and the last microsecond of 9999-12-31, 2932897 * kDay - 1, are BigQuery's own
    // extremes.
    const auto batch = arrow::RecordBatch::make(
        session,
        {fixed<int32_t>(DataType::date32(), {-719162, 2932896}),
         fixed<int64_t>(DataType::timestamp_us("UTC"), {-719162 * kDay, 2932897 * kDay - 1})});
    for (const DateWindow* window : {&kClickHouseDates, &kBigQueryDates}) {
        // A limit of 2 rows equals the batch's size, so the batch can pass whole if no value
        // changes. Under ClickHouse's window all four values are outside, so the batch is copied
        // with four coerced dates.
        auto d = bq::BigQueryBatcher::with_batch_bytes(columns, 2, 0, *window);
        d.bind(*session, {"d", "t"});
        std::vector<arrow::RecordBatch> out;
        d.append(batch, out);
        ASSERT_EQ(out.size(), 1u);
        const bool shared =
            out[0].column(0).buffers()[1].data() == batch.column(0).buffers()[1].data();
        EXPECT_EQ(shared, window == &kBigQueryDates) << window->holder;
        EXPECT_EQ(d.coerced_dates(), window == &kBigQueryDates ? 0u : 4u) << window->holder;
    }
}

TEST(BigQueryBatcher, NullInNotNullColumnSaysWhy) {
    // Takes the column by value and returns a NOT NULL copy that carries the cause the error
    // message must name.
    const auto required = [](ColumnType c, NotNullCause cause) {
        c.nullable = false;
        c.not_null_cause = cause;
        return c;
    };
    const DataType n128 = DataType::decimal128(38, 9);
    const DataType n256 = DataType::decimal256(76, 38);
    const std::string range = "is outside the destination's date range 1900-01-01 to 2299-12-31";
    struct NotNullCase {
        const char* what;
        ColumnType col;
        arrow::Array served;
        std::string why, cause;
    };
    // Day 0 is kept and -25568 (1899-12-31) fails. kEndMicros + 1500000 is 2300-01-01 00:00:01.5.
    // -1234500000000 at scale 9 is -1234.5, with four integer digits against Decimal(5, 2)'s
    // three. 1 followed by 68 zeros at scale 38 is 10^30, 31 integer digits against 29. The last
    // case stops at its leading source NULL, before the out-of-range day.
    const std::vector<NotNullCase> cases = {
        {"date before the kept years", required(column("c", "DATE"), NotNullCause::Key),
         fixed<int32_t>(DataType::date32(), {0, -25568}), "a `key` column",
         "the source value '1899-12-31' " + range},
        {"instant past the kept years", required(column("c", "TIMESTAMP"), NotNullCause::SortKey),
         fixed<int64_t>(DataType::timestamp_us("UTC"), {kEndMicros + 1500000}),
         "a sort key column (`order_by`)", "the source value '2300-01-01 00:00:01.5' " + range},
        {"numeric wider than the column",
         required(column("c", "NUMERIC", DataType::decimal128(5, 2)), NotNullCause::Listed),
         fixed<int128>(n128, {int128{-1234500000000}}), "listed in `not_null`",
         "the source value '-1234.500000000' does not fit the destination's Decimal(5, 2)"},
        {"bignumeric wider than the column",
         required(column("c", "BIGNUMERIC", n128), NotNullCause::PrimaryKey),
         fixed<Dec256>(n256, {dec256("1" + std::string(68, '0'))}),
         "a primary key column (`primary_key`)",
         "the source value '1000000000000000000000000000000." + std::string(38, '0') +
             "' does not fit the destination's Decimal(38, 9)"},
        {"source NULL before a coerced value",
         required(column("c", "DATE"), NotNullCause::Watermark),
         fixed<int32_t>(DataType::date32(), {std::nullopt, -25568}),
         "the watermark of a ReplacingMergeTree table", "the source value is NULL"},
    };
    // decode_one throws out of the batcher, and error_of returns the message for an exact
    // comparison.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { decode_one(c.col, c.served); }),
                  "decode error: column 'c' is NOT NULL in the destination (" + c.why +
                      ") but a value became NULL: " + c.cause)
            << c.what;
    }
}

// build_watermark_filter_bigquery takes the column name, optional lower and upper bounds, a
// lookback in seconds and the planned columns. It returns nullopt when neither bound is given.
TEST(BigQueryRestriction, Texts) {
    const std::vector<ColumnType> cols = {column("d", "DATE"),       column("n", "INT64"),
                                          column("ts", "TIMESTAMP"), column("dt", "DATETIME"),
                                          column("num", "NUMERIC"),  column("s", "STRING"),
                                          column("a`b", "INT64"),    column("big", "BIGNUMERIC")};
    struct R {
        std::string column;
        std::optional<std::string> lower, upper;
        std::uint64_t lookback;
        std::optional<std::string> expected;
    };
    // The lower bound uses > and the upper bound <=, each cast to the column's BigQuery type. A
    // DATE lookback becomes whole days rounded up: 86400 gives 1, 86401 gives 2, 1 gives 1.
    // TIMESTAMP and DATETIME subtract whole seconds, and a zero lookback leaves a plain CAST.
    // Backticks in names and quotes, backslashes, newlines and carriage returns in literals are
    // backslash-escaped. A column not among cols gets a bare quoted literal.
    const std::vector<R> table = {
        {"d", "2024-05-01", "2024-05-09", 172800,
         "`d` > DATE_SUB(DATE '2024-05-01', INTERVAL 2 DAY) AND `d` <= CAST('2024-05-09' AS DATE)"},
        {"d", "2024-05-01", std::nullopt, 86400,
         "`d` > DATE_SUB(DATE '2024-05-01', INTERVAL 1 DAY)"},
        {"d", "2024-05-01", std::nullopt, 86401,
         "`d` > DATE_SUB(DATE '2024-05-01', INTERVAL 2 DAY)"},
        {"d", "2024-05-01", std::nullopt, 1, "`d` > DATE_SUB(DATE '2024-05-01', INTERVAL 1 DAY)"},
        {"n", std::nullopt, "42", 0, "`n` <= CAST('42' AS INT64)"},
        {"ts", "2024-05-01 10:00:00+00", "2024-05-02 00:00:00+00", 3600,
         "`ts` > TIMESTAMP_SUB(TIMESTAMP '2024-05-01 10:00:00+00', INTERVAL 3600 SECOND) AND "
         "`ts` <= CAST('2024-05-02 00:00:00+00' AS TIMESTAMP)"},
        {"dt", "2024-05-01 10:00:00", std::nullopt, 90,
         "`dt` > DATETIME_SUB(DATETIME '2024-05-01 10:00:00', INTERVAL 90 SECOND)"},
        {"dt", "2024-05-01 10:00:00", std::nullopt, 0,
         "`dt` > CAST('2024-05-01 10:00:00' AS DATETIME)"},
        {"num", "12345678901234567.89", "12345678901234567.95", 0,
         "`num` > CAST('12345678901234567.89' AS NUMERIC) AND "
         "`num` <= CAST('12345678901234567.95' AS NUMERIC)"},
        {"big", "1.00000000000000000001", std::nullopt, 0,
         "`big` > CAST('1.00000000000000000001' AS BIGNUMERIC)"},
        {"big", std::nullopt, "1.00000000000000000002", 0,
         "`big` <= CAST('1.00000000000000000002' AS BIGNUMERIC)"},
        {"s", "it's\\a\nb\r", std::nullopt, 0, "`s` > CAST('it\\'s\\\\a\\nb\\r' AS STRING)"},
        {"a`b", "7", "7", 0, "`a\\`b` > CAST('7' AS INT64) AND `a\\`b` <= CAST('7' AS INT64)"},
        {"missing", "x", std::nullopt, 0, "`missing` > 'x'"},
        {"n", std::nullopt, std::nullopt, 0, std::nullopt},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.column);
        EXPECT_EQ(bq::build_watermark_filter_bigquery(r.column, r.lower, r.upper, r.lookback, cols),
                  r.expected);
    }
}

}  // namespace

namespace {

// Sets how an instant is floored (micros_step), the zone for wall-clock DATETIME values, and which
// date range the column keeps.
ColumnType fitted(ColumnType c, std::int64_t step, std::string zone = "",
                  DateRange dates = DateRange::Destination) {
    c.fit.micros_step = step;
    c.fit.zone = std::move(zone);
    c.dates = dates;
    return c;
}

// Sets the byte cap for FixedString-style columns and whether text must parse as a UUID.
ColumnType held(ColumnType c, std::uint32_t max_bytes, bool uuid) {
    c.fit.max_bytes = max_bytes;
    c.fit.uuid = uuid;
    return c;
}

}  // namespace

// What a ClickHouse column holds: instants floored to its precision (also in a batch that could
// otherwise pass as served), a DATETIME's wall clock placed in its zone (NULL where the zone skips
// it), UUID texts, FixedString(N) bytes; each NULL counted by why.
TEST(BigQueryBatcher, ValuesTakeTheFormTheirColumnHolds) {
    // In Europe/Berlin the clocks jump from 02:00 to 03:00 on that day, so this wall-clock time
    // has no instant. In July Berlin is UTC+2, so the DATETIME noon becomes kNoon - 7200000000
    // microseconds.
    constexpr std::int64_t kBerlinGap = 1711852200000000;  // 2024-03-31 02:30:00 wall clock
    constexpr std::int64_t kNoon = 1719835200000000;       // 2024-07-01 12:00:00
    struct Fitted {
        const char* what;
        ColumnType col;
        arrow::Array served;
        std::vector<std::string> expected;
        std::uint64_t texts = 0, wall_gaps = 0, dates = 0;
    };
    // Instants floor to the step, so -1 becomes -1000, not 0, and 1999 becomes 1000. Against
    // DateTime, -1 lies before 1970, is refused and counts under narrow_dates[1]. "x" is not a
    // UUID, "abc" is longer than 2 bytes, and "13:05:09.000001" is longer than 8 bytes, so each
    // becomes NULL and counts as a text.
    const std::vector<Fitted> cases = {
        {"TIMESTAMP into DateTime64(3)",
         fitted(column("t", "TIMESTAMP"), 1000),
         fixed<int64_t>(DataType::timestamp_us("UTC"), {-1, 1999, 0}),
         {"-1000", "1000", "0"}},
        {"TIMESTAMP into DateTime",
         fitted(column("t", "TIMESTAMP"), 1000000, "", DateRange::ClickHouseDateTime),
         fixed<int64_t>(DataType::timestamp_us("UTC"), {-1, 1999999}),
         {"null", "1000000"},
         0,
         0,
         1},
        {"DATETIME into Europe/Berlin",
         fitted(column("dt", "DATETIME"), 1, "Europe/Berlin"),
         fixed<int64_t>(DataType::timestamp_us(), {kNoon, kBerlinGap, std::nullopt}),
         {std::to_string(kNoon - 7200000000), "null", "null"},
         0,
         1},
        {"TIMESTAMP into Europe/Berlin is the instant it is",
         fitted(column("t", "TIMESTAMP"), 1, "Europe/Berlin"),
         fixed<int64_t>(DataType::timestamp_us("UTC"), {kBerlinGap}),
         {std::to_string(kBerlinGap)}},
        {"STRING into UUID",
         held(column("s", "STRING"), 0, true),
         texts(false, {"0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "x", std::nullopt}),
         {"0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "null", "null"},
         1},
        {"BYTES into FixedString(2)",
         held(column("y", "BYTES"), 2, false),
         texts(true, {std::string("ab"), std::string("abc")}),
         {"ab", "null"},
         1},
        {"TIME into FixedString(8)",
         held(column("tm", "TIME"), 8, false),
         fixed<int64_t>(DataType::time64(arrow::TimeUnit::Microsecond), {kTime, kTime + 1}),
         {"13:05:09", "null"},
         1},
    };
    for (const Fitted& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = arrow::make_schema({arrow::Field{c.col.name, c.served.type()}});
        auto batch = arrow::RecordBatch::make(session, {c.served});
        // A batch of exactly one batch's rows: served as it is, unless a value needs work.
        auto d =
            bq::BigQueryBatcher::with_batch_bytes({c.col}, c.served.length(), 0, kClickHouseDates);
        d.bind(*session, {c.col.name});
        std::vector<arrow::RecordBatch> out;
        d.append(batch, out);
        // Every case emits exactly one batch, whether it passed whole or was copied.
        ASSERT_EQ(out.size(), 1u);
        std::vector<std::string> got;
        for (int64_t i = 0; i < out[0].num_rows(); ++i) got.push_back(render(out[0].column(0), i));
        EXPECT_EQ(got, c.expected);
        // coercions() splits the NULLs by cause: bad or oversized texts, wall-clock gaps, and
        // dates outside the range.
        const Coercions counted = d.coercions();
        EXPECT_EQ(counted.texts, c.texts);
        EXPECT_EQ(counted.wall_gaps, c.wall_gaps);
        EXPECT_EQ(counted.narrow_dates[1], c.dates);
    }
}
