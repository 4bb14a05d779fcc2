// MySQL row decoder on synthetic rows: the test fills the bound buffers as the client does after a
// fetch (truncating long values and re-fetching them), for every type code the protocol defines,
// including those MariaDB never sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>

#include <cstring>
#include <limits>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/source/mysql/row_decoder.hpp"
#include "engine/source/mysql/types.hpp"
#include "tests/cpp/engine/source/cells.hpp"

namespace bp = brindlepot;
namespace my = brindlepot::source::mysql;
using bp::arrow::DataType;
using bp::testing::cell;
using ::testing::HasSubstr;

namespace {

// Field::charset carries one of these; mapping and the Feeder treat a field as binary only when it
// equals kBinary, and any other value as text.
constexpr unsigned kUtf8mb4 = 45;
constexpr unsigned kBinary = 63;

// Selecting this alternative makes fill set the column's is_null flag; no buffer is written.
struct Null {};
// Time parts default to zero, so DateTime{2024, 5, 1, 12} is noon and DateTime{1900, 1, 1} is
// midnight.
struct DateTime {
    unsigned y, mo, d, h = 0, mi = 0, s = 0;
    unsigned long us = 0;
};
// d is whole days on top of h hours: Time{true, 1, 2, 0, 0} is minus 26 hours and reads back as
// "-26:00:00".
struct Time {
    bool neg;
    unsigned d, h, mi, s;
    unsigned long us = 0;
};
// A value as the client delivers it.
using Value =
    std::variant<Null, std::int64_t, std::uint64_t, float, double, std::string, DateTime, Time>;

// A result column definition as the server describes it.
struct Field {
    enum_field_types type;
    unsigned flags = 0;
    // The default display length 11 matters only for TINY, where a length of 1 selects the boolean
    // mapping in mapped.
    unsigned long length = 11;
    unsigned charset = kUtf8mb4;
};

// Copies just the four attributes the batcher is given by these tests; every other member stays
// zero-initialised.
MYSQL_FIELD to_mysql(const Field& f) {
    MYSQL_FIELD out{};
    out.type = f.type;
    out.flags = f.flags;
    out.length = f.length;
    out.charsetnr = f.charset;
    return out;
}

// The column the set-up resolves for a field.
bp::ColumnType mapped(const std::string& name, const Field& f, bool nullable = true) {
    // A TINY of display length 1 maps to a boolean: {TINY, 0, 1} turns 1 into "true", while {TINY,
    // 0, 4} keeps "-128" as an integer.
    const bool as_bool = f.type == MYSQL_TYPE_TINY && f.length == 1;
    auto m = my::map_mysql_type(static_cast<std::uint8_t>(f.type), (f.flags & UNSIGNED_FLAG) != 0,
                                as_bool, f.charset == kBinary);
    EXPECT_TRUE(m.has_value()) << f.type;
    // The source type code is stored so the batcher sees the same code that fill and bind use for
    // this column.
    return bp::ColumnType{name,         m->clickhouse_type,
                          m->data_type, static_cast<std::uint32_t>(f.type),
                          nullable,     false};
}

// Skips type mapping so a test can pair any source field with a chosen Arrow type, e.g. a LONGLONG
// into uint8; the name and type code are left empty and zero.
bp::ColumnType typed(const std::string& name, DataType t, bool nullable = true) {
    return bp::ColumnType{name, "", std::move(t), 0, nullable, false};
}

// A batcher bound to `fields`, fed rows the way a fetch fills the bindings.
class Feeder {
  public:
    // bind must run here, before any row, because fill writes through the batcher's columns and
    // bindings by index.
    Feeder(const std::vector<bp::ColumnType>& columns, const std::vector<Field>& fields,
           std::uint64_t batch_rows = 100000, std::uint64_t batch_bytes = 0,
           const bp::DateWindow& window = bp::kClickHouseDates)
        : batcher_(my::MySqlBatcher::with_batch_bytes(columns, batch_rows, batch_bytes, window)) {
        // Each Field becomes a MYSQL_FIELD in column order, so fields[i] describes columns[i].
        std::vector<MYSQL_FIELD> defs;
        for (const auto& f : fields) defs.push_back(to_mysql(f));
        batcher_.bind(defs);
    }

    // Fills the buffers, re-fetches what did not fit, appends the row.
    std::optional<bp::arrow::RecordBatch> row(const std::vector<Value>& values) {
        // full[i] keeps each complete string so the re-fetch callback can deliver what the first
        // buffer cut off; it stays empty for non-string values.
        std::vector<std::string> full(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) fill(i, values[i], full[i]);
        // The callback receives a column index and its binding; it requires the binding to hold
        // the whole value by now, then copies it and reports its full length.
        batcher_.regrow_truncated([&](unsigned i, MYSQL_BIND& b) {
            ASSERT_GE(b.buffer_length, full[i].size());
            std::memcpy(b.buffer, full[i].data(), full[i].size());
            *b.length = full[i].size();
        });
        // Returns a batch when this row closes one at the row or byte limit, and nothing
        // otherwise.
        return batcher_.append_row();
    }

    // Renders each row of one column through cell, with a NULL shown as "null".
    std::vector<std::string> cells(const bp::arrow::RecordBatch& batch, std::size_t column) {
        std::vector<std::string> out;
        for (int64_t r = 0; r < batch.num_rows(); ++r) out.push_back(cell(batch.column(column), r));
        return out;
    }

    my::MySqlBatcher& batcher() { return batcher_; }

  private:
    // Mimics what a fetch leaves behind: the null flag, a cleared truncation flag, and exactly one
    // union member or buffer written for the alternative held.
    void fill(std::size_t i, const Value& v, std::string& full) {
        auto& c = batcher_.column(i);
        MYSQL_BIND& b = batcher_.bindings()[i];
        // Set on every call, so a NULL row after a valued one does not keep the old flag.
        c.is_null = std::holds_alternative<Null>(v);
        c.error = 0;
        if (const auto* x = std::get_if<std::int64_t>(&v)) c.fixed.i64 = *x;
        if (const auto* x = std::get_if<std::uint64_t>(&v)) c.fixed.u64 = *x;
        if (const auto* x = std::get_if<float>(&v)) c.fixed.f32 = *x;
        if (const auto* x = std::get_if<double>(&v)) c.fixed.f64 = *x;
        if (const auto* x = std::get_if<DateTime>(&v)) {
            // MYSQL_TIME's aggregate order is year, month, day, hour, minute, second, second part,
            // sign, kind; a DateTime is never negative.
            c.fixed.time = MYSQL_TIME{
                x->y, x->mo, x->d, x->h, x->mi, x->s, x->us, 0, MYSQL_TIMESTAMP_DATETIME};
        }
        if (const auto* x = std::get_if<Time>(&v)) {
            // Year and month stay zero for a time value; the day count goes in the day slot and
            // the sign in the negative flag.
            c.fixed.time =
                MYSQL_TIME{0, 0, x->d, x->h, x->mi, x->s, x->us, x->neg, MYSQL_TIMESTAMP_TIME};
        }
        if (const auto* x = std::get_if<std::string>(&v)) {
            // As the client: copy what fits, report the full length and the truncation.
            full = *x;
            // Copies no more than the buffer holds, but records the full length and flags
            // truncation when the text is longer; the 3000-character long_text takes this path on
            // the first row.
            std::memcpy(b.buffer, x->data(), std::min<std::size_t>(x->size(), b.buffer_length));
            c.length = static_cast<unsigned long>(x->size());
            c.error = x->size() > b.buffer_length;
        }
    }

    my::MySqlBatcher batcher_;
};

// Returns the display text of an EtlError, or "no error" if f returns normally; other exception
// types propagate.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const bp::EtlError& e) {
        return e.display();
    }
    return "no error";
}

}  // namespace

TEST(MySqlBatcher, EveryTypeCode) {
    const std::string long_text(3000, 'x');  // beyond the first buffer: truncated and re-fetched
    // Each case becomes one column. The wants are microseconds or days from 1970-01-01: 2024-05-01
    // is 19844 days, and 19844 * 86400 + 12 * 3600 gives 1714564800 seconds, hence
    // "1714564800000000"; 1969-12-31 23:59:59 is one second before, hence "-1000000".
    const struct {
        Field field;
        Value value;
        std::string want;
    } cases[] = {
        {{MYSQL_TYPE_DECIMAL}, std::string("12.50"), "12.5"},
        {{MYSQL_TYPE_NEWDECIMAL}, std::string("-0.001"), "-0.001"},
        {{MYSQL_TYPE_TINY, 0, 4}, std::int64_t{-128}, "-128"},
        {{MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3}, std::uint64_t{255}, "255"},
        {{MYSQL_TYPE_TINY, 0, 1}, std::int64_t{1}, "true"},
        {{MYSQL_TYPE_SHORT}, std::int64_t{-32768}, "-32768"},
        {{MYSQL_TYPE_SHORT, UNSIGNED_FLAG}, std::uint64_t{65535}, "65535"},
        {{MYSQL_TYPE_YEAR, UNSIGNED_FLAG, 4}, std::uint64_t{2024}, "2024"},
        {{MYSQL_TYPE_YEAR, 0, 4}, std::int64_t{1999}, "1999"},
        {{MYSQL_TYPE_LONG}, std::int64_t{std::numeric_limits<std::int32_t>::min()}, "-2147483648"},
        {{MYSQL_TYPE_LONG, UNSIGNED_FLAG}, std::uint64_t{4294967295u}, "4294967295"},
        {{MYSQL_TYPE_INT24}, std::int64_t{-8388608}, "-8388608"},
        {{MYSQL_TYPE_INT24, UNSIGNED_FLAG}, std::uint64_t{16777215}, "16777215"},
        {{MYSQL_TYPE_LONGLONG}, std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {{MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG},
         std::numeric_limits<std::uint64_t>::max(),
         "18446744073709551615"},
        {{MYSQL_TYPE_FLOAT}, 1.5f, "1.5"},
        {{MYSQL_TYPE_DOUBLE}, -2.25, "-2.25"},
        {{MYSQL_TYPE_TIMESTAMP}, DateTime{2024, 5, 1, 12}, "1714564800000000"},
        {{MYSQL_TYPE_DATETIME}, DateTime{2299, 12, 31, 23, 59, 59, 999999}, "10413791999999999"},
        {{MYSQL_TYPE_TIMESTAMP2}, DateTime{1970, 1, 1, 0, 0, 1, 500000}, "1500000"},
        {{MYSQL_TYPE_DATETIME2}, DateTime{1969, 12, 31, 23, 59, 59}, "-1000000"},
        {{MYSQL_TYPE_DATE}, DateTime{1900, 1, 1}, "-25567"},
        {{MYSQL_TYPE_NEWDATE}, DateTime{2024, 2, 29}, "19782"},
        {{MYSQL_TYPE_TIME}, Time{true, 1, 2, 0, 0}, "-26:00:00"},
        {{MYSQL_TYPE_TIME2}, Time{false, 0, 0, 0, 1, 500000}, "00:00:01.500000"},
        {{MYSQL_TYPE_TIME}, Time{true, 0, 838, 59, 59}, "-838:59:59"},
        {{MYSQL_TYPE_BIT, UNSIGNED_FLAG, 8, kBinary}, std::string("\xA5"), "0xa5"},
        {{MYSQL_TYPE_TINY_BLOB, 0, 255, kBinary}, std::string("\x00\xFF", 2), "0x00ff"},
        {{MYSQL_TYPE_MEDIUM_BLOB, 0, 16777215, kUtf8mb4}, std::string("héllo"), "héllo"},
        {{MYSQL_TYPE_LONG_BLOB, 0, 4294967295u, kBinary}, std::string("\x01"), "0x01"},
        {{MYSQL_TYPE_BLOB, 0, 65535, kUtf8mb4}, long_text, long_text},
        {{MYSQL_TYPE_VARCHAR, 0, 40}, std::string("v"), "v"},
        {{MYSQL_TYPE_VAR_STRING, 0, 40}, std::string("bad \xFF utf8"), "bad \xEF\xBF\xBD utf8"},
        {{MYSQL_TYPE_STRING, 0, 4}, std::string("abcd"), "abcd"},
        {{MYSQL_TYPE_JSON, 0, 4294967295u}, std::string(R"({"a": [1, 2]})"), R"({"a": [1, 2]})"},
        {{MYSQL_TYPE_ENUM, ENUM_FLAG, 12}, std::string("red"), "red"},
        {{MYSQL_TYPE_SET, SET_FLAG, 12}, std::string("a,b"), "a,b"},
    };
    std::vector<bp::ColumnType> columns;
    std::vector<Field> fields;
    std::vector<Value> values, nulls;
    for (const auto& c : cases) {
        // Columns are named c0, c1 and so on, in case order.
        columns.push_back(mapped("c" + std::to_string(columns.size()), c.field));
        fields.push_back(c.field);
        values.push_back(c.value);
        // The second row is all NULLs, to check that each builder takes a NULL between two valued
        // rows.
        nulls.push_back(Null{});
    }
    Feeder feed(columns, fields);
    // With 100000 rows and a byte limit of 0, three rows never close a batch, so each row returns
    // nothing.
    ASSERT_FALSE(feed.row(values));
    ASSERT_FALSE(feed.row(nulls));
    ASSERT_FALSE(feed.row(values));  // the grown buffers now hold the long value at once
    // flush_batch hands over the rows appended so far even though no limit was reached.
    const auto batch = feed.batcher().flush_batch();
    ASSERT_EQ(batch.num_rows(), 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(feed.cells(batch, i),
                  (std::vector<std::string>{cases[i].want, "null", cases[i].want}))
            << "type code " << cases[i].field.type;
    }
    EXPECT_EQ(feed.batcher().rows_total(), 3u);
    const auto coerced = feed.batcher().coercions();
    // None of these values is out of range or flattened, so no coercion is counted.
    EXPECT_EQ(coerced.dates + coerced.decimals + coerced.bools, 0u);
}

// Invalid or out-of-window dates become NULL rather than failing, and each voided cell adds one to
// coercions().dates.
TEST(MySqlBatcher, UnrepresentableDatesBecomeNullAndCount) {
    const Field date{MYSQL_TYPE_DATE}, datetime{MYSQL_TYPE_DATETIME};
    // No window is passed, so the Feeder's default ClickHouse window of 1900 to 2299 applies.
    Feeder feed({mapped("d", date), mapped("t", datetime)}, {date, datetime});
    const struct {
        DateTime value;
        std::string date, timestamp;
    } cases[] = {
        {{0, 0, 0}, "null", "null"},  // MySQL's zero date
        {{2023, 2, 30}, "null", "null"},
        {{2023, 0, 10}, "null", "null"},
        {{2023, 13, 1}, "null", "null"},
        {{1899, 12, 31, 23, 59, 59}, "null", "null"},
        {{2300, 1, 1}, "null", "null"},
        {{1900, 1, 1}, "-25567", "-2208988800000000"},
        {{2299, 12, 31, 23, 59, 59, 999999}, "120529", "10413791999999999"},
        // The time fields do not matter to a date; out-of-range ones void a timestamp.
        {{2024, 2, 29, 24, 0, 0}, "19782", "null"},
        {{2024, 2, 29, 0, 60, 0}, "19782", "null"},
        {{2024, 2, 29, 0, 0, 60}, "19782", "null"},
        {{2024, 2, 29, 0, 0, 0, 1000000}, "19782", "null"},
    };
    // One count per "null" cell: the zero date adds 2, while 2024-02-29 with hour 24 adds 1
    // because only the timestamp is voided.
    std::size_t coerced = 0;
    for (const auto& c : cases) {
        // The returned batch is ignored: the row limit is far above the twelve rows.
        feed.row({c.value, c.value});
        coerced += (c.date == "null") + (c.timestamp == "null");
    }
    const auto batch = feed.batcher().flush_batch();
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        EXPECT_EQ(cell(batch.column(0), r), cases[r].date) << r;
        EXPECT_EQ(cell(batch.column(1), r), cases[r].timestamp) << r;
    }
    EXPECT_EQ(feed.batcher().coercions().dates, coerced);
}

// Dates and date-times are held to the destination's window: ClickHouse's 1900 to 2299,
// BigQuery's 0001 to 9999, with every calendar date checked outside the common years too.
TEST(MySqlBatcher, DatesAreHeldToTheDestinationsWindow) {
    const Field date{MYSQL_TYPE_DATE}, datetime{MYSQL_TYPE_DATETIME};
    struct Case {
        DateTime value;
        bool clickhouse, bigquery;  // kept in that window
    };
    const std::vector<Case> cases = {
        {{0, 1, 1}, false, false},
        {{1, 1, 1}, false, true},
        {{1600, 2, 29}, false, true},
        {{1800, 2, 29}, false, false},  // no such day
        {{1899, 12, 31, 23, 59, 59, 999999}, false, true},
        {{1900, 1, 1}, true, true},
        {{2299, 12, 31, 23, 59, 59, 999999}, true, true},
        {{2300, 1, 1}, false, true},
        {{2400, 2, 29}, false, true},
        {{2500, 2, 29}, false, false},  // no such day
        {{9999, 12, 31, 23, 59, 59, 999999}, false, true},
    };
    // The same values run once per window, each through a fresh Feeder, so counts start from zero.
    for (const bp::DateWindow* window : {&bp::kClickHouseDates, &bp::kBigQueryDates}) {
        SCOPED_TRACE(window->holder);
        Feeder feed({mapped("d", date), mapped("t", datetime)}, {date, datetime}, 100000, 0,
                    *window);
        std::uint64_t coerced = 0;
        for (const Case& c : cases) feed.row({c.value, c.value});
        const auto batch = feed.batcher().flush_batch();
        for (std::size_t r = 0; r < cases.size(); ++r) {
            const DateTime& v = cases[r].value;
            const bool kept =
                window == &bp::kClickHouseDates ? cases[r].clickhouse : cases[r].bigquery;
            // Expected cells are derived rather than written out: days from days_from_civil, then
            // micros = (days * 86400 + h * 3600 + mi * 60 + s) * 1000000 + us; 1900-01-01 is
            // -25567 days and -2208988800000000 micros.
            const std::int64_t days = bp::days_from_civil(v.y, v.mo, v.d);
            const std::int64_t micros = (days * 86400 + v.h * 3600 + v.mi * 60 + v.s) * 1000000 +
                                        static_cast<std::int64_t>(v.us);
            EXPECT_EQ(cell(batch.column(0), r), kept ? std::to_string(days) : "null") << v.y;
            EXPECT_EQ(cell(batch.column(1), r), kept ? std::to_string(micros) : "null") << v.y;
            // A rejected value voids both the date and the date-time column, so it adds two.
            coerced += kept ? 0 : 2;
        }
        EXPECT_EQ(feed.batcher().coercions().dates, coerced);
    }
}

TEST(MySqlBatcher, DecimalsAreRescaledAndOutOfRangeValuesCount) {
    const Field dec{MYSQL_TYPE_NEWDECIMAL};
    // Decimal(10, 2) stores the value times 100 as an integer, so the largest is 9999999999 and
    // "12.345" becomes 1235 after rounding to 12.35.
    Feeder feed({typed("d", DataType::decimal128(10, 2))}, {dec});
    const struct {
        std::string text, want;
    } cases[] = {
        {"12.345", "1235"},  // 12.35, half away from zero
        {"-12.345", "-1235"},
        {"0.005", "1"},
        {"-0.004", "0"},
        {"99999999.99", "9999999999"},                         // the largest of Decimal(10, 2)
        {"100000000.00", "null"},                              // one digit too many
        {"1234567890123456789012345678901234567890", "null"},  // beyond 128 bits
        {"7", "700"},
        // DECIMAL(65, 30) texts: more digits than 128 bits hold, yet they fit once rounded.
        {"12345678.904999999999999999999999999999999999", "1234567890"},
        {"-12345678.905000000000000000000000000000000000", "-1234567891"},
        {"0.004999999999999999999999999999999999999999", "0"},
        {"99999999.994999999999999999999999999999999999", "9999999999"},
        {"99999999.995000000000000000000000000000000000", "null"},  // rounds to 100000000.00
    };
    // The three "null" wants (the eleven-digit text, the 40-digit text and the one that rounds up
    // to 100000000.00) make the count of 3 checked below.
    for (const auto& c : cases) feed.row({c.text});
    const auto batch = feed.batcher().flush_batch();
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        EXPECT_EQ(cell(batch.column(0), r), cases[r].want) << cases[r].text;
    }
    EXPECT_EQ(feed.batcher().coercions().decimals, 3u);
}

// A DECIMAL read as its text: as MySQL writes it (to the column's scale) for a STRING, held to 38
// decimals and BIGNUMERIC's range for a BIGNUMERIC; a text column beside it takes a DECIMAL's
// bytes only where it is no decimal column.
TEST(MySqlBatcher, DecimalsAsTheirText) {
    const Field dec{MYSQL_TYPE_NEWDECIMAL}, text{MYSQL_TYPE_VAR_STRING};
    // Builds a text column marked as fed by a source DECIMAL, with the text form that decides
    // which texts it keeps.
    const auto text_of = [](bp::decimal::TextForm form) {
        bp::ColumnType c = typed("d", DataType::utf8());
        c.source_is_decimal = true;
        c.decimal_text = form;
        return c;
    };
    Feeder feed({text_of(bp::decimal::kEveryDigit), text_of(bp::decimal::kBignumericText),
                 typed("t", DataType::utf8())},
                {dec, dec, text});
    // 35 integer digits and 30 decimals, kept by both forms.
    const std::string wide = "-12345678901234567890123456789012345.123456789012345678901234567891";
    // 10 to the 39th with 30 zero decimals: the every-digit form keeps it, the BIGNUMERIC form
    // turns it into NULL and counts it.
    const std::string big = "1" + std::string(39, '0') + "." + std::string(30, '0');
    for (const std::string& v :
         {std::string("123456789.500000000000000000000000000000"), wide, big})
        feed.row({v, v, v});
    const auto batch = feed.batcher().flush_batch();
    using V = std::vector<std::string>;
    V every, bignumeric, plain;
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
        every.push_back(cell(batch.column(0), r));
        bignumeric.push_back(cell(batch.column(1), r));
        plain.push_back(cell(batch.column(2), r));
    }
    EXPECT_EQ(every, (V{"123456789.500000000000000000000000000000", wide, big}));
    EXPECT_EQ(bignumeric, (V{"123456789.500000000000000000000000000000", wide, "null"}));
    // The unmarked text column gets the same bytes as the every-digit form.
    EXPECT_EQ(plain, every);
    EXPECT_EQ(feed.batcher().coercions().decimals, 1u);
    // Only the BIGNUMERIC column voided a value, so it is the only holder named.
    EXPECT_EQ(feed.batcher().coercions().decimal_holders,
              std::vector<std::string>{"the destination's BIGNUMERIC"});
}

TEST(MySqlBatcher, TinyintOneAsBoolCountsFlattenedValues) {
    const Field tiny1{MYSQL_TYPE_TINY, 0, 1}, utiny1{MYSQL_TYPE_TINY, UNSIGNED_FLAG, 1},
        bytes{MYSQL_TYPE_STRING, 0, 1};
    Feeder feed({mapped("b", tiny1), mapped("u", utiny1), typed("s", DataType::boolean())},
                {tiny1, utiny1, bytes});
    // An empty string and a single zero byte both read as false in the boolean column; 1, a zero
    // byte and 0 are not counted.
    feed.row({std::int64_t{0}, std::uint64_t{0}, std::string()});
    feed.row({std::int64_t{1}, std::uint64_t{1}, std::string("\x00", 1)});
    feed.row({std::int64_t{5}, std::uint64_t{200}, std::string("\x01")});
    // The NULL in the unsigned column stays NULL and is not counted as a flattened value.
    feed.row({std::int64_t{-1}, Null{}, std::string("\x02")});
    const auto batch = feed.batcher().flush_batch();
    EXPECT_EQ(feed.cells(batch, 0), (std::vector<std::string>{"false", "true", "true", "true"}));
    EXPECT_EQ(feed.cells(batch, 1), (std::vector<std::string>{"false", "true", "true", "null"}));
    EXPECT_EQ(feed.cells(batch, 2), (std::vector<std::string>{"false", "false", "true", "true"}));
    // 5 and -1; 200; the byte 2.
    EXPECT_EQ(feed.batcher().coercions().bools, 4u);
}

// Narrowing keeps the low bits: 4294967295 into int32 reads -1, and -1 into uint8 reads 255 and
// into uint64 reads 18446744073709551615.
TEST(MySqlBatcher, IntegersKeepTheirLowBits) {
    const Field ulong{MYSQL_TYPE_LONG, UNSIGNED_FLAG}, slong{MYSQL_TYPE_LONGLONG};
    Feeder feed({typed("u32", DataType::uint32()), typed("i32", DataType::int32()),
                 typed("u8", DataType::uint8()), typed("u64", DataType::uint64())},
                {ulong, ulong, slong, slong});
    feed.row({std::uint64_t{4294967295u}, std::uint64_t{4294967295u}, std::int64_t{-1},
              std::int64_t{-1}});
    const auto batch = feed.batcher().flush_batch();
    EXPECT_EQ(cell(batch.column(0), 0), "4294967295");
    EXPECT_EQ(cell(batch.column(1), 0), "-1");
    EXPECT_EQ(cell(batch.column(2), 0), "255");
    EXPECT_EQ(cell(batch.column(3), 0), "18446744073709551615");
}

// A FLOAT into Float64 reads as the widened 0.1f, not as 0.1, and a DOUBLE into Float32 reads as
// 0.1f.
TEST(MySqlBatcher, FloatsWidenAndNarrow) {
    const Field f{MYSQL_TYPE_FLOAT}, d{MYSQL_TYPE_DOUBLE};
    Feeder feed({typed("f64", DataType::float64()), typed("f32", DataType::float32())}, {f, d});
    feed.row({0.1f, 0.1});
    const auto batch = feed.batcher().flush_batch();
    EXPECT_EQ(cell(batch.column(0), 0), bp::testing::fmt_double(static_cast<double>(0.1f)));
    EXPECT_EQ(cell(batch.column(1), 0), bp::testing::fmt_double(0.1f));
}

// Decimal texts into a Float64 column give exactly the double the standard parser gives, on the
// short-text path and past it alike.
TEST(MySqlBatcher, DecimalTextsToDoubleRoundLikeTheParser) {
    const Field dec{MYSQL_TYPE_NEWDECIMAL};
    Feeder feed({typed("d", DataType::float64())}, {dec});
    const std::string texts[] = {"12.50",
                                 "-0.00",
                                 "0",
                                 "0.1",
                                 "-0.3",
                                 "99999999.99",
                                 "123456789012345",
                                 "0.000000000000001",
                                 "1234567890123456",
                                 "9007199254740993",
                                 "0.30000000000000004",
                                 "1.",
                                 ".5",
                                 "1e3",
                                 "-7",
                                 "00012.3400"};
    for (const auto& t : texts) feed.row({t});
    const auto batch = feed.batcher().flush_batch();
    for (std::size_t r = 0; r < std::size(texts); ++r) {
        double want = 0;
        const auto& t = texts[r];
        // The expected double comes from std::from_chars on the same text, so the column must
        // match it exactly, including the forms "1.", ".5" and "1e3".
        std::from_chars(t.data(), t.data() + t.size(), want);
        EXPECT_EQ(cell(batch.column(0), r), bp::testing::fmt_double(want)) << t;
    }
}

TEST(MySqlBatcher, BatchesCloseAtTheRowOrByteLimit) {
    const Field i{MYSQL_TYPE_LONGLONG};
    const std::vector<bp::ColumnType> cols = {mapped("a", i), mapped("b", i), mapped("c", i)};
    const std::vector<Value> row = {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}};
    {
        // A row limit of 1000 and no byte limit: 2500 rows close batches at rows 1000 and 2000 and
        // leave 500 pending.
        Feeder feed(cols, {i, i, i}, 1000, 0);
        std::vector<int> closed_after;
        for (int r = 1; r <= 2500; ++r) {
            if (auto b = feed.row(row)) {
                EXPECT_EQ(b->num_rows(), 1000);
                closed_after.push_back(r);
            }
        }
        EXPECT_EQ(closed_after, (std::vector<int>{1000, 2000}));
        EXPECT_EQ(feed.batcher().rows_in_batch(), 500u);
    }
    {
        // Three 8-byte integers a row: 120 estimated bytes reach 100 at the fifth row.
        Feeder feed(cols, {i, i, i}, 1000, 100);
        // Four rows estimate 96 bytes, below 100, so none closes a batch.
        for (int r = 1; r <= 4; ++r) EXPECT_FALSE(feed.row(row)) << r;
        const auto b = feed.row(row);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->num_rows(), 5);
        // NULLs count nothing.
        Feeder nulls(cols, {i, i, i}, 1000, 100);
        // Fifty all-NULL rows still estimate no bytes, so the byte limit is never reached.
        for (int r = 1; r <= 50; ++r) EXPECT_FALSE(nulls.row({Null{}, Null{}, Null{}})) << r;
    }
}

TEST(MySqlBatcher, Errors) {
    const Field i{MYSQL_TYPE_LONG}, date{MYSQL_TYPE_DATE}, dec{MYSQL_TYPE_NEWDECIMAL};
    const auto four = std::vector<bp::ColumnType>(4, mapped("x", i));
    // Three fields against four resolved columns fail while the Feeder binds, before any row.
    EXPECT_THAT(error_of([&] {
                    Feeder(four, {i, i, i});
                }),
                HasSubstr("row has 3 column(s) but the resolved schema has 4 column(s)"));

    // A NULL row goes through a utf8 builder unharmed; the following date value is what fails.
    EXPECT_THAT(error_of([&] {
                    Feeder feed({typed("s", DataType::utf8())}, {date});
                    feed.row({Null{}});  // a NULL is fine whatever the builder
                    feed.row({DateTime{2024, 1, 2}});
                }),
                HasSubstr("column 's': internal error"));
    EXPECT_THAT(error_of([&] {
                    Feeder feed({typed("s", DataType::utf8())}, {date});
                    feed.row({DateTime{2024, 1, 2}});
                }),
                HasSubstr("unexpected MySQL value Date(2024, 1, 2, 0, 0, 0, 0) for this "
                          "column's builder"));

    // A mapped DECIMAL column rejects non-numeric text with the float parser's message.
    EXPECT_EQ(error_of([&] {
                  Feeder feed({mapped("d", dec)}, {dec});
                  feed.row({std::string("abc")});
              }),
              "column 'd': decode error: invalid decimal 'abc': invalid float literal");
    EXPECT_EQ(error_of([&] {
                  // Exponent forms are accepted when parsing a double but refused by the
                  // Decimal(10, 2) path.
                  Feeder feed({typed("d", DataType::decimal128(10, 2))}, {dec});
                  feed.row({std::string("1e5")});
              }),
              "column 'd': decode error: invalid decimal text '1e5'");
    EXPECT_EQ(error_of([&] {
                  Feeder feed({typed("d", DataType::decimal128(10, 2))}, {dec});
                  feed.row({std::string("1\xFF")});
              }),
              "column 'd': decode error: invalid decimal bytes: invalid utf-8 sequence of 1 "
              "bytes from index 1");
    // The NOT NULL check may report during the row or the flush; both run inside error_of.
    EXPECT_EQ(error_of([&] {
                  Feeder feed({mapped("n", i, false)}, {i});
                  feed.row({Null{}});
                  feed.batcher().flush_batch();
              }),
              "decode error: column 'n' is NOT NULL in the destination (as in the source) but a "
              "value became NULL: the source value is NULL");
    // Constructing a batcher with no builder for the Arrow type fails at once.
    EXPECT_THAT(error_of([] {
                    my::MySqlBatcher::with_batch_bytes({typed("t", DataType::date64())}, 10, 0,
                                                       bp::kClickHouseDates);
                }),
                HasSubstr("no column builder for Arrow type"));
}

// The error names why the column is NOT NULL and the first reason a value became NULL, whether a
// source NULL or a coercion.
TEST(MySqlBatcher, NullInNotNullColumnSaysWhy) {
    using Cause = bp::NotNullCause;
    const Field date{MYSQL_TYPE_DATE}, datetime{MYSQL_TYPE_DATETIME}, dec{MYSQL_TYPE_NEWDECIMAL};
    const auto required = [](bp::ColumnType c, Cause cause) {
        c.nullable = false;
        c.not_null_cause = cause;
        return c;
    };
    // The range in messages is the ClickHouse window, since the Feeder uses that by default.
    const std::string range = "is outside the destination's date range 1900-01-01 to 2299-12-31";
    struct Case {
        const char* name;
        bp::ColumnType column;
        Field field;
        std::vector<Value> values;  // one row each
        std::string why, cause;
    };
    // In the last two cases only the first voiding value in the column is reported, whatever
    // follows it.
    const std::vector<Case> cases = {
        {"zero date",
         required(mapped("c", date), Cause::Key),
         date,
         {DateTime{0, 0, 0}},
         "a `key` column",
         "the source value '0000-00-00' is not a calendar date"},
        {"zero date-time",
         required(mapped("c", datetime), Cause::Watermark),
         datetime,
         {DateTime{0, 0, 0}},
         "the watermark of a ReplacingMergeTree table",
         "the source value '0000-00-00 00:00:00' is not a calendar date"},
        {"day past the month's end",
         required(mapped("c", date), Cause::SortKey),
         date,
         {DateTime{2023, 2, 29}},
         "a sort key column (`order_by`)",
         "the source value '2023-02-29' is not a calendar date"},
        {"date-time past the kept years",
         required(mapped("c", datetime), Cause::Listed),
         datetime,
         {DateTime{9999, 12, 31, 23, 59, 59, 500000}},
         "listed in `not_null`",
         "the source value '9999-12-31 23:59:59.500000' " + range},
        {"decimal wider than the column",
         required(typed("c", DataType::decimal128(5, 2)), Cause::PrimaryKey),
         dec,
         {std::string("-1234.5")},
         "a primary key column (`primary_key`)",
         "the source value '-1234.5' does not fit the destination's Decimal(5, 2)"},
        {"source NULL before a coerced value",
         required(mapped("c", date), Cause::Key),
         date,
         {Null{}, DateTime{0, 0, 0}},
         "a `key` column",
         "the source value is NULL"},
        {"coerced value before a source NULL",
         required(mapped("c", date), Cause::Key),
         date,
         {DateTime{2024, 1, 2}, DateTime{1899, 12, 31}, Null{}},
         "a `key` column",
         "the source value '1899-12-31' " + range},
    };
    // Each case builds a fresh Feeder with one column and feeds its values one per row before
    // flushing.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] {
                      Feeder feed({c.column}, {c.field});
                      for (const Value& v : c.values) feed.row({v});
                      feed.batcher().flush_batch();
                  }),
                  "decode error: column 'c' is NOT NULL in the destination (" + c.why +
                      ") but a value became NULL: " + c.cause)
            << c.name;
    }
}

// What the destination column holds: UUID texts, FixedString(N) bytes (others NULL and counted),
// date-times floored to its precision; a TINYINT read as a Bool flattens its other values, counted.
TEST(MySqlBatcher, ValuesTakeTheFormTheirColumnHolds) {
    const Field text{MYSQL_TYPE_VAR_STRING, 0, 200}, bin{MYSQL_TYPE_BLOB, 0, 200, kBinary},
        when{MYSQL_TYPE_DATETIME}, tiny{MYSQL_TYPE_TINY, 0, 4};
    // Fits, not Arrow types, shape these columns: UUID texts, at most 2 bytes, and date-times
    // floored to 1000 microseconds.
    bp::ColumnType uuid = typed("u", DataType::utf8()), fixed = typed("f", DataType::binary()),
                   millis = typed("t", DataType::timestamp_us("UTC")),
                   flag = typed("b", DataType::boolean());
    uuid.fit.uuid = true;
    fixed.fit.max_bytes = 2;
    millis.fit.micros_step = 1000;
    Feeder feed({uuid, fixed, millis, flag}, {text, bin, when, tiny});
    // 23:59:59.999999 on 1969-12-31 is -1 microsecond, which flooring to a step of 1000 moves to
    // -1000.
    feed.row({std::string("0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b"), std::string("ab"),
              DateTime{1969, 12, 31, 23, 59, 59, 999999}, std::int64_t{1}});
    // "0190a4b2" is no full UUID and "abc" exceeds 2 bytes, so both become NULL and count as
    // texts; the date-time floors from 678901 to 678000 microseconds.
    feed.row({std::string("0190a4b2"), std::string("abc"), DateTime{2024, 1, 2, 3, 4, 5, 678901},
              std::int64_t{2}});
    // NULLs count nothing, while -1 in the boolean column is flattened to true and counted, as 2
    // was.
    feed.row({Null{}, Null{}, Null{}, std::int64_t{-1}});
    const auto batch = feed.batcher().flush_batch();
    EXPECT_EQ(feed.cells(batch, 0),
              (std::vector<std::string>{"0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "null", "null"}));
    EXPECT_EQ(feed.cells(batch, 1), (std::vector<std::string>{"0x6162", "null", "null"}));
    EXPECT_EQ(feed.cells(batch, 2),
              (std::vector<std::string>{"-1000", "1704164645678000", "null"}));
    EXPECT_EQ(feed.cells(batch, 3), (std::vector<std::string>{"true", "true", "true"}));
    const bp::Coercions counted = feed.batcher().coercions();
    EXPECT_EQ(counted.texts, 2u);
    EXPECT_EQ(counted.bools, 2u);
}
