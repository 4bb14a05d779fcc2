// HTTP-API columns, date window and record decoder (JSON pages and CSV bodies).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/core/plan.hpp"
#include "engine/source/api/calendar.hpp"
#include "engine/source/api/columns.hpp"
#include "engine/source/api/csv.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/cpp/engine/core/log_capture.hpp"

namespace bp = brindlepot;
namespace api = brindlepot::source::api;
using bp::source::ApiWindow;

namespace {

// Runs f and returns the display() text of the first bp::EtlError it throws, or "no error" when it
// returns normally; exceptions of any other type are not caught here and fail the enclosing test.
// Tests compare whole messages against this text, so a prefix such as "configuration error: " or
// "decode error: " is part of what they pin.
std::string config_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const bp::EtlError& e) {
        return e.display();
    }
    return "no error";
}

// ------------------------------------------------------------------------------------------
// Window

struct WindowCase {
    // Label printed with every failed expectation, so a failing row of the table can be found.
    const char* name;
    bp::SyncMode mode;
    // Each optional is absent when the option is not set; stored stands for the watermark the
    // state table holds for the transfer before this run.
    std::optional<std::string> from_date, to_date, stored;
    // Days the window start moves back from the stored day; the cases show it applied to a stored
    // day and never to a seed.
    std::uint32_t lookback = 0;
    bp::SeedWatermark seed;
    // Braced as start, end, then a day equal to the end in incremental and append runs and absent
    // in full mode; a fourth member set to true appears only in the cases whose end falls before
    // the stored day.
    ApiWindow expected;  // from empty: expect `error`
    // Substring the refusal must contain; when set, expected is not compared.
    const char* error = nullptr;
    bool clevertap = false;  // else AppsFlyer, whose dates are the generic source's
};

// The window is computed on days: every date is read first, in the forms its source reads, and
// refused naming the option and the text when it is not a date.
TEST(ApiWindow, Table) {
    using M = bp::SyncMode;
    using Seed = bp::SeedWatermark;
    // Fixed "today" handed to derive_api_window, so the end of a window without to_date, and the
    // "after today" refusal, do not depend on the clock.
    const std::string today = "2024-06-15";
    // Full text expected when the stored watermark is a timestamp under the ISO forms and no seed
    // stands in; the CleverTap variant further down lists its three forms instead.
    const std::string stored_not_a_date =
        "the watermark '2024-03-10T00:00:00' stored in '_brindlepot_state' for this transfer is "
        "not a calendar date written YYYY-MM-DD; pass seed_watermark=\"YYYY-MM-DD\" to start from "
        "that day instead";
    // Worked starts: stored 2024-03-10 with lookback 3 steps back to 2024-03-07, kept because
    // from_date 2024-03-01 is earlier; with from_date 2024-03-09 the start rises to 03-09; with
    // stored 2024-01-08, lookback 1 and from_date 2024-01-20 the start stays on 01-08, since
    // rising to from_date would skip the stored day. A seed replaces the stored day and takes no
    // lookback, skip_to_max starts on the end itself, and 2024-01-02 minus 3 crosses into
    // 2023-12-30.
    const std::vector<WindowCase> cases = {
        {"full to today",
         M::Full,
         "2024-01-01",
         {},
         "2024-05-01",
         0,
         {},
         {"2024-01-01", today, std::nullopt}},
        {"full keeps a start after the end",
         M::Full,
         "2024-09-01",
         "2024-08-01",
         {},
         0,
         {},
         {"2024-09-01", "2024-08-01", std::nullopt}},
        {"full needs from_date",
         M::Full,
         {},
         {},
         {},
         0,
         {},
         {},
         "API full-refresh needs a from_date"},
        {"lookback from stored",
         M::Incremental,
         "2024-03-01",
         {},
         "2024-03-10",
         3,
         {},
         {"2024-03-07", today, today}},
        {"lookback clamped to from_date",
         M::Incremental,
         "2024-03-09",
         {},
         "2024-03-10",
         3,
         {},
         {"2024-03-09", today, today}},
        // from_date after the stored day: lifting the start to it would skip the days between.
        {"lookback never starts after the stored day",
         M::Append,
         "2024-01-20",
         "2024-01-22",
         "2024-01-08",
         1,
         {},
         {"2024-01-08", "2024-01-22", "2024-01-22"}},
        {"from_date after the stored day, no lookback",
         M::Incremental,
         "2024-01-20",
         "2024-01-22",
         "2024-01-08",
         0,
         {},
         {"2024-01-08", "2024-01-22", "2024-01-22"}},
        {"stored day read again",
         M::Incremental,
         {},
         {},
         "2024-03-10",
         0,
         {},
         {"2024-03-10", today, today}},
        {"append skip-to-max",
         M::Append,
         {},
         "2024-05-31",
         {},
         0,
         Seed::skip_to_max(),
         {"2024-05-31", "2024-05-31", "2024-05-31"}},
        // Either mode would read days again and move the watermark back: nothing is read.
        {"incremental: to_date before the stored day",
         M::Incremental,
         {},
         "2024-04-30",
         "2024-05-10",
         0,
         {},
         {"2024-05-10", "2024-04-30", std::nullopt, true}},
        {"append: to_date before the stored day",
         M::Append,
         {},
         "2024-01-03",
         "2024-01-05",
         0,
         {},
         {"2024-01-05", "2024-01-03", std::nullopt, true}},
        {"append: to_date before the stored day, with lookback",
         M::Append,
         "2024-01-01",
         "2024-01-03",
         "2024-01-05",
         3,
         {},
         {"2024-01-05", "2024-01-03", std::nullopt, true}},
        {"append: to_date on the stored day",
         M::Append,
         {},
         "2024-01-05",
         "2024-01-05",
         0,
         {},
         {"2024-01-05", "2024-01-05", "2024-01-05"}},
        {"no lookback on a seed",
         M::Incremental,
         "2023-01-01",
         {},
         {},
         7,
         Seed::of("2023-12-31"),
         {"2023-12-31", today, today}},
        {"from_date on a first run",
         M::Append,
         "2024-01-05",
         {},
         {},
         2,
         {},
         {"2024-01-05", today, today}},
        {"no start", M::Incremental, {}, {}, {}, 0, {}, {}, "first incremental/append API run"},
        {"stored timestamp, with lookback",
         M::Incremental,
         {},
         {},
         "2024-03-10T00:00:00",
         1,
         {},
         {},
         stored_not_a_date.c_str()},
        {"stored timestamp, without lookback",
         M::Incremental,
         {},
         {},
         "2024-03-10T00:00:00",
         0,
         {},
         {},
         stored_not_a_date.c_str()},
        {"a stored value that is no date gives way to a seed",
         M::Append,
         {},
         {},
         "2024/01/08",
         0,
         Seed::of("2024-01-03"),
         {"2024-01-03", today, today}},
        {"... and to skip_to_max",
         M::Incremental,
         {},
         "2024-01-09",
         "20240108",
         0,
         Seed::skip_to_max(),
         {"2024-01-09", "2024-01-09", "2024-01-09"}},
        {"lookback beyond the calendar",
         M::Incremental,
         {},
         {},
         "2024-03-10",
         4000000000u,
         {},
         {},
         "lookback of 4000000000 days underflows from '2024-03-10'"},
        {"lookback before the first 4-digit year",
         M::Incremental,
         {},
         {},
         "0000-01-02",
         2,
         {},
         {},
         "lookback of 2 days underflows from '0000-01-02'"},
        {"lookback across a year",
         M::Incremental,
         {},
         {},
         "2024-01-02",
         3,
         {},
         {"2023-12-30", today, today}},
        // Texts that are no date, or not in a form the source reads.
        {"seed written with slashes",
         M::Append,
         "2024-01-01",
         "2024-01-08",
         {},
         0,
         Seed::of("2024/01/03"),
         {},
         "configuration error: seed_watermark '2024/01/03' is not a calendar date written "
         "YYYY-MM-DD"},
        {"seed without separators",
         M::Incremental,
         "2024-01-01",
         "2024-01-08",
         {},
         0,
         Seed::of("20240103"),
         {},
         "seed_watermark '20240103' is not a calendar date"},
        {"month and day of one digit",
         M::Append,
         "2024-1-3",
         {},
         {},
         0,
         {},
         {},
         "configuration error: from_date '2024-1-3' is not a calendar date written YYYY-MM-DD"},
        {"to_date with slashes, full mode too",
         M::Full,
         "2024-01-01",
         "2024/01/08",
         {},
         0,
         {},
         {},
         "configuration error: to_date '2024/01/08' is not a calendar date written YYYY-MM-DD"},
        {"a day the month lacks",
         M::Full,
         "2024-02-30",
         {},
         {},
         0,
         {},
         {},
         "from_date '2024-02-30' is not a calendar date"},
        // A start after the end asked only for the end.
        {"from_date after to_date, append",
         M::Append,
         "2024-01-09",
         "2024-01-08",
         {},
         0,
         {},
         {},
         "configuration error: from_date '2024-01-09' is after to_date '2024-01-08': the window "
         "of an incremental or append run cannot end before it starts"},
        {"from_date after to_date with a stored day",
         M::Incremental,
         "2024-01-09",
         "2024-01-08",
         "2024-01-05",
         0,
         {},
         {},
         "from_date '2024-01-09' is after to_date '2024-01-08'"},
        {"from_date after today",
         M::Incremental,
         "2024-07-01",
         {},
         {},
         0,
         {},
         {},
         "configuration error: from_date '2024-07-01' is after today (2024-06-15, UTC), the "
         "window's end when to_date is not set: the window of an incremental or append run "
         "cannot end before it starts"},
        // CleverTap reads the forms its export's numbers are written in too.
        {"CleverTap slashes",
         M::Append,
         "2024/01/01",
         "2024-01-05",
         {},
         0,
         {},
         {"2024-01-01", "2024-01-05", "2024-01-05"},
         nullptr,
         true},
        {"CleverTap digits",
         M::Full,
         "20240101",
         "2024/01/05",
         {},
         0,
         {},
         {"2024-01-01", "2024-01-05", std::nullopt},
         nullptr,
         true},
        {"CleverTap stored with slashes",
         M::Incremental,
         {},
         "2024-01-09",
         "2024/01/08",
         1,
         {},
         {"2024-01-07", "2024-01-09", "2024-01-09"},
         nullptr,
         true},
        {"CleverTap: 8 digits that are no date",
         M::Full,
         "2024-13-45",
         {},
         {},
         0,
         {},
         {},
         "configuration error: from_date '2024-13-45' is not a calendar date written YYYY-MM-DD, "
         "YYYY/MM/DD or YYYYMMDD",
         true},
        {"CleverTap: one-digit month",
         M::Append,
         "2024/1/01",
         {},
         {},
         0,
         {},
         {},
         "from_date '2024/1/01' is not a calendar date",
         true},
        {"CleverTap stored timestamp",
         M::Append,
         {},
         {},
         "2024-03-10T00:00:00",
         0,
         {},
         {},
         "'2024-03-10T00:00:00' stored in '_brindlepot_state' for this transfer is not a calendar "
         "date written YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD; pass seed_watermark",
         true},
    };
    // Each case gets a fresh TransferConfig carrying only its mode and seed, so no option leaks
    // from one case into the next.
    for (const auto& c : cases) {
        bp::TransferConfig config;
        config.mode = c.mode;
        config.seed_watermark = c.seed;
        // Generic over the source config type: fills from_date, to_date and lookback_days on a
        // default config of that type and wraps it in bp::SourceConfig, so both source kinds are
        // derived from the same case fields.
        const auto window = [&](auto src) {
            src.from_date = c.from_date;
            src.to_date = c.to_date;
            src.lookback_days = c.lookback;
            return bp::source::derive_api_window(config, bp::SourceConfig(src), c.stored, today);
        };
        // Called anew for every check, so the refusal path and the success path each run their own
        // derivation.
        const auto derive = [&] {
            return c.clevertap ? window(bp::CleverTapSourceConfig{})
                               : window(bp::AppsFlyerSourceConfig{});
        };
        // Refusals are checked by substring plus the shared "configuration error: " prefix;
        // continue skips the log checks, which only apply to a window that was derived.
        if (c.error) {
            const std::string err = config_error([&] { derive(); });
            EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
            EXPECT_TRUE(err.starts_with("configuration error: ")) << c.name;
            continue;
        }
        // Captures warnings from this case's derivation only, so one case's warning cannot satisfy
        // another's expectation.
        bp::testing::LogCapture logs("warn");
        EXPECT_EQ(derive(), c.expected) << c.name;
        // A stored value that is no date is set aside out loud.
        if (c.stored && !api::read_window_date(*c.stored, c.clevertap ? api::DateForms::CleverTap
                                                                      : api::DateForms::Iso)) {
            EXPECT_THAT(logs.messages("WARN"),
                        testing::ElementsAre(fmt::format(
                            "the watermark '{}' stored in '_brindlepot_state' for this transfer "
                            "is not a calendar date written YYYY-MM-DD; this run starts on {} "
                            "instead, as {} asks",
                            *c.stored, c.expected.from,
                            c.seed.is_value() ? "seed_watermark" : "skip_to_max")))
                << c.name;
        } else {
            // Every other successful case, including those with a readable stored day, logs no
            // warning at all.
            EXPECT_THAT(logs.messages("WARN"), testing::IsEmpty()) << c.name;
        }
    }
}

// The forms of a window date: "YYYY-MM-DD" for every HTTP source, and for CleverTap also the
// forms its export's numbers are written in; always a day the calendar has.
TEST(ApiWindow, DateForms) {
    // One text and the day each set of forms reads from it.
    struct Case {
        std::string text;
        std::optional<std::string> iso, clevertap;  // the day read, as "YYYY-MM-DD"
    };
    // Empty optionals mean refused. Only YYYY-MM-DD reads under Iso; the slash and eight-digit
    // forms read only under the CleverTap forms. Leap days follow the Gregorian rules (2000-02-29
    // reads, 1900-02-29 and 2023-02-29 do not), 0000-01-01 and 9999-12-31 are accepted, and a
    // sign, a fifth year digit, one-digit fields, mixed separators, blanks on either side, a time
    // part and the empty text are refused under both.
    const std::vector<Case> cases = {
        {"2024-01-03", "2024-01-03", "2024-01-03"},
        {"2024/01/03", {}, "2024-01-03"},
        {"20240103", {}, "2024-01-03"},
        {"2024-02-29", "2024-02-29", "2024-02-29"},
        {"2000/02/29", {}, "2000-02-29"},
        {"0000-01-01", "0000-01-01", "0000-01-01"},
        {"99991231", {}, "9999-12-31"},
        {"2023-02-29", {}, {}},
        {"1900/02/29", {}, {}},
        {"2024-13-01", {}, {}},
        {"2024-00-10", {}, {}},
        {"2024-01-00", {}, {}},
        {"2024-01-32", {}, {}},
        {"2024-1-3", {}, {}},
        {"2024/1/3", {}, {}},
        {"2024-01/03", {}, {}},
        {"2024.01.03", {}, {}},
        {"202401031", {}, {}},
        {"2024010", {}, {}},
        {"+2024-01-03", {}, {}},
        {"12024-01-03", {}, {}},
        {" 2024-01-03", {}, {}},
        {"2024-01-03 ", {}, {}},
        {"2024-01-03T00:00:00", {}, {}},
        {"2024-01-0x", {}, {}},
        {"", {}, {}},
    };
    // Formats the day number back with format_ymd, so each case states its day as text and the
    // round trip also checks format_ymd.
    const auto read = [](const std::string& text, api::DateForms forms) {
        const std::optional<std::int64_t> day = api::read_window_date(text, forms);
        return day ? std::optional(api::format_ymd(*day)) : std::nullopt;
    };
    // Every text is tried under both sets of forms, so a form accepted by one and refused by the
    // other is pinned both ways.
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.text, api::DateForms::Iso), c.iso) << c.text;
        EXPECT_EQ(read(c.text, api::DateForms::CleverTap), c.clevertap) << c.text;
    }
}

TEST(ApiColumns, ResolveAndSeed) {
    using bp::ApiColumn;
    // Types carry blanks and mixed case, which resolution normalises (the lower-case "record" is
    // reported as RECORD below). "id" and "ID" both resolve, so the duplicate check compares names
    // exactly; the third member, "x.y", is the record path of ID.
    const std::vector<ApiColumn> declared = {{"id", " int64 ", {}},
                                             {"ID", "Bool", "x.y"},
                                             {"amount", "NUMERIC", {}},
                                             {"ts", "timestamp", {}}};
    // One resolved column per declared one, in declared order, which the index checks rely on.
    const auto cols = bp::source::resolve_api_columns(declared);
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(cols[0].data_type, bp::arrow::DataType::int64());
    EXPECT_EQ(cols[1].data_type, bp::arrow::DataType::boolean());
    // Read as NUMERIC holds it whatever it lands in: a BigQuery NUMERIC names it (BQ NUMERIC
    // below), a ClickHouse Float64 takes its nearest double.
    EXPECT_EQ(cols[2].data_type, bp::arrow::DataType::float64());
    EXPECT_EQ(cols[2].clickhouse_type, "Float64");
    EXPECT_TRUE(cols[2].source_is_decimal);
    // Microsecond precision, in UTC.
    EXPECT_EQ(cols[3].clickhouse_type, "DateTime64(6, 'UTC')");

    // An empty declaration list is refused, with the whole message pinned.
    EXPECT_EQ(config_error([] { bp::source::resolve_api_columns({}); }),
              "configuration error: an API source needs at least one declared column (name + "
              "BigQuery type)");
    // The same name twice is refused whatever the types.
    EXPECT_EQ(config_error([] {
                  bp::source::resolve_api_columns({{"id", "STRING", {}}, {"id", "INT64", {}}});
              }),
              "configuration error: duplicate declared column name 'id'");
    // Only a substring is checked: the message names the column and the type as normalised.
    EXPECT_NE(config_error([] {
                  bp::source::resolve_api_columns({{"r", "record", {}}});
              }).find("column 'r': unsupported declared BigQuery type 'RECORD'"),
              std::string::npos);

    // A user entry already present for a declared name is kept, and the other columns are seeded
    // with BigQuery's names for their declared types (int64 becomes INTEGER, Bool becomes
    // BOOLEAN).
    bp::TransferConfig config;
    config.type_overrides["amount"] = "BIGNUMERIC";
    bp::source::seed_api_type_overrides(config, declared);
    EXPECT_EQ(config.type_overrides["amount"], "BIGNUMERIC");
    EXPECT_EQ(config.type_overrides["id"], "INTEGER");
    EXPECT_EQ(config.type_overrides["ID"], "BOOLEAN");
    // A renamed column's entry by its destination name is the user's: nothing is seeded beside it.
    bp::TransferConfig renamed;
    // rename maps a source name to its destination name.
    renamed.rename = {{"amount", "amt"}, {"ts", "at"}};
    renamed.type_overrides["amt"] = "STRING";
    bp::source::seed_api_type_overrides(renamed, declared);
    // Seeded entries are keyed by the declared name (ts is seeded under "ts" though renamed to
    // "at"), while amount, renamed to amt which already has an entry, gets an entry under neither
    // name.
    EXPECT_EQ(renamed.type_overrides,
              (bp::StringMap{
                  {"amt", "STRING"}, {"id", "INTEGER"}, {"ID", "BOOLEAN"}, {"ts", "TIMESTAMP"}}));

    // A declared column with a path (ID reads x.y) yields that path, one declared without a path
    // yields its name, and a name not declared at all yields itself; the result follows the order
    // of the names asked for.
    EXPECT_EQ(bp::source::api_record_paths({"ID", "id", "other"}, declared),
              (std::vector<std::string>{"x.y", "id", "other"}));
}

// ------------------------------------------------------------------------------------------
// Decoder

std::string i128_text(__int128 v, int scale) { return bp::decimal::decimal128_to_string(v, scale); }

// One cell as text: NULL, or the value in a fixed form per type.
std::string cell(const bp::arrow::RecordBatch& b, std::size_t col, std::int64_t row) {
    // Every column of the batch is read at row; callers pass batches built from declared()
    // columns.
    const auto& a = b.column(col);
    // NULL is tested before the type, so a null cell prints "NULL" whatever its type.
    if (a.is_null(row)) return "NULL";
    switch (a.type().id()) {
        case bp::arrow::Type::Boolean:
            return a.bool_value(row) ? "true" : "false";
        case bp::arrow::Type::Int64:
            return std::to_string(a.values<std::int64_t>()[row]);
        // std::to_chars without a precision gives the shortest text that reads back to the same
        // double, so 1500.0 prints "1500", 2.5 stays "2.5" and negative infinity prints "-inf".
        case bp::arrow::Type::Float64: {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, a.values<double>()[row]);
            return std::string(buf, r.ptr);
        }
        // Days since 1970-01-01, prefixed so a date cell cannot be mistaken for an integer cell.
        case bp::arrow::Type::Date32:
            return "d" + std::to_string(a.values<std::int32_t>()[row]);
        // Microseconds since 1970-01-01 UTC, prefixed the same way.
        case bp::arrow::Type::Timestamp:
            return "us" + std::to_string(a.values<std::int64_t>()[row]);
        // Printed with the column type's own scale, so a Decimal(38, 9) value always shows nine
        // decimals.
        case bp::arrow::Type::Decimal128:
            return i128_text(a.values<__int128>()[row], a.type().scale());
        // Every other type is printed as its stored text, which in these tests is the compact JSON
        // of a JSON column or the decoded bytes of a BYTES one.
        default:
            return std::string(a.string_value(row));
    }
}

// The column of a declared type as a destination reads it: "T" as declared (into ClickHouse), "BQ
// T" into BigQuery through the plan and the override the driver seeds for it (a NUMERIC as
// Decimal(38, 9), a BIGNUMERIC as its text), "T>O" into BigQuery with type_overrides O.
bp::ColumnType declared(const std::string& name, const std::string& spec) {
    // The spec is the declared type unless one of the two prefixes below says otherwise.
    std::string type = spec;
    std::optional<std::string> named;
    // "BQ T": no user override (the empty string), only what seeding adds, then planned for
    // BigQuery.
    if (spec.starts_with("BQ ")) {
        type = spec.substr(3);
        named = "";
    } else if (const auto gt = spec.find('>'); gt != std::string::npos) {
        type = spec.substr(0, gt);
        named = spec.substr(gt + 1);
    }
    const std::vector<bp::ApiColumn> columns = {{name, type, {}}};
    const std::vector<bp::ColumnType> resolved = bp::source::resolve_api_columns(columns);
    // No prefix: the resolved column unchanged, the form ClickHouse receives (a NUMERIC as
    // Float64, as ResolveAndSeed shows).
    if (!named) return resolved.at(0);
    bp::TransferConfig config;
    // An empty override is never stored, so the "BQ" form sees only the entry
    // seed_api_type_overrides adds.
    if (!named->empty()) config.type_overrides[name] = *named;
    bp::source::seed_api_type_overrides(config, columns);
    // The planned destination column for the one declared column; the BigQuery forms of NUMERIC
    // and BIGNUMERIC come from this plan, as the "BQ" cases of ConversionTable show.
    return bp::transform::plan(resolved, config, true).dest_columns.at(0);
}

// What decode_json saw for one value: its cell text, the batcher's three NULL counters and its
// byte count.
struct Decoded {
    std::string value;
    // scalars counts values that could not be read as the type, dates those outside the date
    // window, decimals those NaN, infinite or too large for the decimal, as the conversion cases
    // split them.
    std::uint64_t scalars = 0, dates = 0, decimals = 0;
    std::uint64_t bytes = 0;
};

// Decodes {"v": <json>} into one column of the declared type, its dates held to `window` (none
// into ClickHouse).
Decoded decode_json(const std::string& type, const std::string& json,
                    const bp::DateWindow& window = bp::kEveryDate) {
    // 100 rows per batch, so the single record stays in the open batch until flush_batch.
    api::ApiBatcher b({declared("v", type)}, {"v"}, 100, 0, window);
    // The default layout has no records path, so the page object is itself the one record.
    api::JsonPageReader reader(api::PageLayout{}, b);
    // The value is spliced in as given, so json must be one complete JSON value.
    std::string page = "{\"v\": " + json + "}";
    std::vector<bp::arrow::RecordBatch> out;
    reader.read(page, b, out);
    Decoded d;
    // Taken before flush_batch, while the value is still in the open batch.
    d.bytes = b.bytes_in_batch();
    auto batch = b.flush_batch();
    // Every page here holds exactly one record, so a missing row means the record was dropped.
    EXPECT_EQ(batch.num_rows(), 1);
    d.value = cell(batch, 0, 0);
    // Read after flush_batch yet still holding this value's counts, so the flush does not reset
    // them.
    d.scalars = b.coerced_scalars();
    d.dates = b.coerced_dates();
    d.decimals = b.coerced_decimals();
    return d;
}

// 2024-01-01 is day 19723; 30 more days give 19753.
constexpr std::int64_t kDay20240131 = 19753;
// 19753 days × 86400 seconds plus 8 hours, in microseconds.
constexpr std::int64_t kUs20240131T08 = 1706688000000000;  // 2024-01-31 08:00:00 UTC

// One JSON value, the type spec for declared(), the expected cell and the counters it must raise.
struct ConversionCase {
    const char* type;
    const char* json;
    std::string expected;
    // Zero by default, so a case lists counters only where a NULL is expected.
    int scalars = 0, dates = 0, decimals = 0;
};

TEST(ApiDecoder, ConversionTable) {
    // Cell text of 2024-01-31 as a Date32.
    const std::string day = "d" + std::to_string(kDay20240131);
    // Readings pinned here: integers trim blanks and take one leading plus but refuse fractions,
    // exponents and 9223372036854775808 (one past the int64 maximum); an empty text is NULL
    // without being counted; a DATE reads epoch seconds (1706659200 is 19753 × 86400); a TIMESTAMP
    // takes a space-separated time without offset but not a T-separated one, and counts a
    // microsecond count given as a number as unreadable; BQ NUMERIC rounds half away from zero at
    // nine decimals (12.3456789015 becomes 12.345678902, -12.3456789015 becomes -12.345678902) and
    // keeps 29 integer digits, refusing a thirtieth.
    const std::vector<ConversionCase> cases = {
        {"INTEGER", R"(" 42 ")", "42"},
        {"INTEGER", "4.2", "NULL", 1},
        {"INTEGER", "1e3", "NULL", 1},
        {"INTEGER", R"("+7")", "7"},
        {"INTEGER", R"("+")", "NULL", 1},
        {"INTEGER", R"("-")", "NULL", 1},
        {"INTEGER", R"("+-5")", "NULL", 1},
        {"INTEGER", "9223372036854775808", "NULL", 1},
        {"INTEGER", R"("")", "NULL"},
        {"INTEGER", "null", "NULL"},
        {"BOOLEAN", R"("YES")", "true"},
        {"BOOLEAN", R"("t")", "true"},
        {"BOOLEAN", R"("0")", "false"},
        {"BOOLEAN", "true", "true"},
        {"BOOLEAN", "2", "NULL", 1},
        {"FLOAT", "1.5e3", "1500"},
        {"FLOAT", R"("+2.5")", "2.5"},
        {"FLOAT", R"("-Infinity")", "-inf"},
        {"FLOAT", "\"nan(1)\"", "NULL", 1},
        // Beyond the double range, as a number or a text: no double holds it. Below it: 0.
        {"FLOAT", "1e309", "NULL", 1},
        {"FLOAT", R"("1e309")", "NULL", 1},
        {"FLOAT", R"("-1e309")", "NULL", 1},
        {"FLOAT", "-1E+400", "NULL", 1},
        {"FLOAT", R"("1e-400")", "0"},
        {"BIGNUMERIC", "1e400", "NULL", 1},
        {"INTEGER", "1e400", "NULL", 1},
        {"STRING", "1e400", "1e400"},
        {"JSON", R"({"a": [-1E+400]})", R"({"a":[-1E+400]})"},
        {"BIGNUMERIC", R"("abc")", "NULL", 1},
        {"STRING", "0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
        {"STRING", "1.50", "1.50"},
        {"STRING", R"("")", ""},
        {"STRING", R"("a plain text longer than a word")", "a plain text longer than a word"},
        {"STRING", R"("eight b\"ytes, then \\ and \u00e9")", "eight b\"ytes, then \\ and \xc3\xa9"},
        {"JSON", R"({"a": [1, 2.0, "x\"y"], "b": null})", R"({"a":[1,2.0,"x\"y"],"b":null})"},
        {"STRING", "false", "false"},
        {"BYTES", R"("aGVsbG8=")", "hello"},
        {"BYTES", R"("aGVsbG8")", "NULL", 1},
        {"BYTES", R"("")", ""},
        {"DATE", R"("2024-01-31")", day},
        {"DATE", R"("20240131")", day},
        {"DATE", R"("20240131235959")", day},
        {"DATE", "1706659200", day},
        {"DATE", R"("-1")", "d-1"},
        // A text that does not read as a date or time is a value that could not be read.
        {"DATE", R"("2024-01-31T10:00:00Z")", "NULL", 1},
        {"DATE", R"("2024-02-30")", "NULL", 1},
        {"TIMESTAMP", R"("2024-01-31T10:00:00+02:00")", "us" + std::to_string(kUs20240131T08)},
        {"TIMESTAMP", R"("2024-01-31T08:00:00.1234567Z")",
         "us" + std::to_string(kUs20240131T08 + 123456)},
        {"TIMESTAMP", R"("2024-01-31 08:00:00")", "us" + std::to_string(kUs20240131T08)},
        {"TIMESTAMP", R"("20240131080000")", "us" + std::to_string(kUs20240131T08)},
        {"TIMESTAMP", "1706688000", "us" + std::to_string(kUs20240131T08)},
        {"TIMESTAMP", R"("2024-01-31 10:00:00.5")", "NULL", 1},
        {"TIMESTAMP", R"("2024-01-31T10:00:00")", "NULL", 1},
        {"TIMESTAMP", "1706688000000000", "NULL", 1},
        {"DATETIME", R"("2024-01-31 08:00:00")", "us" + std::to_string(kUs20240131T08)},
        {"BQ NUMERIC", "12.3456789015", "12.345678902"},
        {"BQ NUMERIC", "-12.3456789015", "-12.345678902"},
        {"BQ NUMERIC", R"("123456789012345678.5")", "123456789012345678.500000000"},
        {"BQ NUMERIC", R"("-1.25")", "-1.250000000"},
        {"BQ NUMERIC", "1.5e3", "1500.000000000"},
        {"BQ NUMERIC", "123456789012345678901234567890", "NULL", 0, 0, 1},
        {"BQ NUMERIC", "12345678901234567890123456789", "12345678901234567890123456789.000000000"},
        // A text that is no number is a value that could not be read; NaN and the infinities
        // are counted with the decimals.
        {"BQ NUMERIC", R"("abc")", "NULL", 1},
        {"BQ NUMERIC", R"("12x")", "NULL", 1},
        {"BQ NUMERIC", R"("NaN")", "NULL", 0, 0, 1},
        {"BQ NUMERIC", R"("-Infinity")", "NULL", 0, 0, 1},
        // Digits past the scale round off before they can overflow: only a value that does not
        // fit once rounded is NULL.
        {"BQ NUMERIC", "180000000000000000000000000.12345678850000000000001",
         "180000000000000000000000000.123456789"},
        {"BQ NUMERIC", R"("-99999999999999999999999999999.99999999949999")",
         "-99999999999999999999999999999.999999999"},
        {"BQ NUMERIC", R"("0.1234567890123456789012345678901234567890123")", "0.123456789"},
        {"BQ NUMERIC", "1e-50", "0.000000000"},
        // An exponent reads the same in a number and in a text, however far it moves the point.
        {"BQ NUMERIC", "1e5", "100000.000000000"},
        {"BQ NUMERIC", R"("1e5")", "100000.000000000"},
        {"BQ NUMERIC", R"(" -1.5E+2 ")", "-150.000000000"},
        {"BQ NUMERIC", R"("0.0000000005e0")", "0.000000001"},
        {"BQ NUMERIC", "1e-101", "0.000000000"},
        {"BQ NUMERIC", R"("1e-101")", "0.000000000"},
        {"BQ NUMERIC", "-1e-99999999999999999999", "0.000000000"},
        {"BQ NUMERIC", "0e400", "0.000000000"},
        {"BQ NUMERIC", R"("1e38")", "NULL", 0, 0, 1},
        {"BQ NUMERIC", "1e400", "NULL", 0, 0, 1},
        {"BQ NUMERIC", R"("1.2.3e5")", "NULL", 1},
        {"BQ NUMERIC", R"("1e5.0")", "NULL", 1},
        {"BQ NUMERIC", R"("e5")", "NULL", 1},
        {"BQ NUMERIC", R"("99999999999999999999999999999.9999999995")", "NULL", 0, 0, 1},
        // Into ClickHouse's Float64: the nearest double of the value NUMERIC holds, never of
        // digits past its ninth decimal (1.0000000005 is 1.000000001, not 1).
        {"NUMERIC", "12345678.123456789", "12345678.12345679"},
        {"NUMERIC", R"("98765432.987654321")", "98765432.98765433"},
        {"NUMERIC", "1.0000000005", "1.000000001"},
        {"NUMERIC", R"("-1.00000000049")", "-1"},
        {"NUMERIC", "1e-101", "0"},
        {"NUMERIC", R"("12345678901234567890123456789.9999999994")", "1.2345678901234568e+28"},
        {"NUMERIC", "123456789012345678901234567890", "NULL", 0, 0, 1},
        {"NUMERIC", R"("NaN")", "NULL", 0, 0, 1},
        {"NUMERIC", R"("abc")", "NULL", 1},
        // Into a BigQuery BIGNUMERIC, every digit it holds as its text: 38 decimals, its range.
        {"BQ BIGNUMERIC", "0.1", "0.1"},
        {"BQ BIGNUMERIC", R"("1e38")", "100000000000000000000000000000000000000"},
        {"BQ BIGNUMERIC", "-1.5e-38", "-0.00000000000000000000000000000000000002"},
        {"BQ BIGNUMERIC", "1e-40", "0.00000000000000000000000000000000000000"},
        {"BQ BIGNUMERIC", "1e39", "NULL", 0, 0, 1},
        {"BQ BIGNUMERIC", R"("-Infinity")", "NULL", 0, 0, 1},
        {"BQ BIGNUMERIC", R"("abc")", "NULL", 1},
        // STRING on a declared NUMERIC: the text of the value NUMERIC holds.
        {"NUMERIC>STRING", R"("1.0000000005")", "1.000000001"},
        {"NUMERIC>STRING", "1.50", "1.50"},
        {"NUMERIC>STRING", "1e30", "NULL", 0, 0, 1},
        {"BIGNUMERIC>STRING", R"("123456789012345678901234567890.5")",
         "123456789012345678901234567890.5"},
    };
    // Each case checks all three counters, so an expected NULL also pins which counter saw it.
    for (const auto& c : cases) {
        const Decoded d = decode_json(c.type, c.json);
        EXPECT_EQ(d.value, c.expected) << c.type << " " << c.json;
        EXPECT_EQ(d.scalars, static_cast<std::uint64_t>(c.scalars)) << c.type << " " << c.json;
        EXPECT_EQ(d.dates, static_cast<std::uint64_t>(c.dates)) << c.type << " " << c.json;
        EXPECT_EQ(d.decimals, static_cast<std::uint64_t>(c.decimals)) << c.type << " " << c.json;
    }
}

// Dates and times are held to the destination's window, whatever form they are read from: into
// ClickHouse 1900 to 2299, into BigQuery 0001 to 9999, and NULL counted with the dates beyond it.
TEST(ApiDecoder, DatesAreHeldToTheDestinationsWindow) {
    // Microseconds in one day.
    constexpr std::int64_t kDay = 86'400'000'000;
    // Days since 1970-01-01 of a civil date; years 0 and 10000 build the values just outside
    // BigQuery's range.
    const auto day = [](std::int64_t y, unsigned m, unsigned d) {
        return bp::days_from_civil(y, m, d);
    };
    struct Case {
        const char* type;
        const char* json;
        std::int64_t value;  // days or microseconds since 1970-01-01
        bool clickhouse;     // kept in ClickHouse's window
        bool bigquery;       // kept in BigQuery's window
    };
    // Each range edge is tried one step on each side, in several text and number forms: 1899-12-31
    // against 1900-01-01 and 2299-12-31 against 2300-01-01 for ClickHouse, 0000-12-31 against
    // 0001-01-01 and 9999-12-31 against 10000-01-01 for BigQuery. The last case is a millisecond
    // count read as seconds, outside both windows yet kept when no window applies.
    const std::vector<Case> cases = {
        {"DATE", R"("0000-12-31")", day(0, 12, 31), false, false},
        {"DATE", R"("0001-01-01")", day(1, 1, 1), false, true},
        {"DATE", R"("1899-12-31")", day(1899, 12, 31), false, true},
        {"DATE", R"("18991231")", day(1899, 12, 31), false, true},
        {"DATE", R"("1900-01-01")", day(1900, 1, 1), true, true},
        {"DATE", R"("22991231235959")", day(2299, 12, 31), true, true},
        {"DATE", R"("2300-01-01")", day(2300, 1, 1), false, true},
        {"DATE", "10413792000", day(2300, 1, 1), false, true},  // epoch seconds
        {"DATE", R"("9999-12-31")", day(9999, 12, 31), false, true},
        {"DATE", R"("10000-01-01")", day(10000, 1, 1), false, false},
        {"DATE", "253402300800", day(10000, 1, 1), false, false},
        {"TIMESTAMP", R"("0000-12-31T23:59:59.999999Z")", day(1, 1, 1) * kDay - 1, false, false},
        {"TIMESTAMP", R"("0001-01-01T00:00:00Z")", day(1, 1, 1) * kDay, false, true},
        {"TIMESTAMP", R"("1899-12-31 23:59:59")", day(1900, 1, 1) * kDay - 1'000'000, false, true},
        {"DATETIME", R"("19000101000000")", day(1900, 1, 1) * kDay, true, true},
        {"TIMESTAMP", "-2208988801", day(1900, 1, 1) * kDay - 1'000'000, false, true},
        {"TIMESTAMP", R"("2299-12-31T23:59:59.999999Z")", day(2300, 1, 1) * kDay - 1, true, true},
        {"TIMESTAMP", R"("2300-01-01T00:00:00Z")", day(2300, 1, 1) * kDay, false, true},
        {"DATETIME", R"("9999-12-31T23:59:59.999999Z")", day(10000, 1, 1) * kDay - 1, false, true},
        {"TIMESTAMP", "253402300799", day(10000, 1, 1) * kDay - 1'000'000, false, true},
        {"TIMESTAMP", "253402300800", day(10000, 1, 1) * kDay, false, false},
        {"DATETIME", "1706695200000", 1706695200000 * 1'000'000, false, false},  // ms as seconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.json);
        // Expected cell text when the value is kept.
        const std::string shown =
            (std::string(c.type) == "DATE" ? "d" : "us") + std::to_string(c.value);
        // kEveryDate holds no range, so every case reads its value and counts no date.
        const Decoded anywhere = decode_json(c.type, c.json);
        EXPECT_EQ(anywhere.value, shown);
        EXPECT_EQ(anywhere.dates, 0u);
        // The same JSON under each destination's window: a kept value is unchanged, a dropped one
        // becomes NULL and raises only the dates counter, never scalars.
        for (const auto& [window, kept] : {std::pair{bp::kClickHouseDates, c.clickhouse},
                                           std::pair{bp::kBigQueryDates, c.bigquery}}) {
            const Decoded held = decode_json(c.type, c.json, window);
            EXPECT_EQ(held.value, kept ? shown : "NULL") << window.holder;
            EXPECT_EQ(held.dates, kept ? 0u : 1u) << window.holder;
            EXPECT_EQ(held.scalars, 0u) << window.holder;
        }
    }
    // In a NOT NULL column the error names the window.
    bp::ColumnType key = declared("v", "TIMESTAMP");
    key.nullable = false;
    key.not_null_cause = bp::NotNullCause::Key;
    EXPECT_EQ(config_error([&] {
                  // BigQuery's window: the padded number reads as epoch seconds for 10000-01-01
                  // 00:00:00, just past 9999-12-31, and the message quotes it without its blanks.
                  api::ApiBatcher b({key}, {"v"}, 100, 0, bp::kBigQueryDates);
                  api::JsonPageReader reader(api::PageLayout{}, b);
                  std::string page = R"([{"v": " 253402300800 "}])";
                  std::vector<bp::arrow::RecordBatch> out;
                  reader.read(page, b, out);
                  b.flush_batch();
              }),
              "decode error: column 'v' is NOT NULL in the destination (a `key` column) but a "
              "value became NULL: the source value '253402300800' is outside the destination's "
              "date range 0001-01-01 to 9999-12-31");
}

TEST(ApiDecoder, PathsBytesAndBatches) {
    // "same" reads the same path as "ab", so one path can feed two columns; "j" reads the whole
    // object at "a" as JSON.
    std::vector<bp::ColumnType> cols = {declared("ab", "INTEGER"), declared("s", "STRING"),
                                        declared("j", "JSON"), declared("same", "INTEGER")};
    // Two rows per batch, so read() closes a batch into out after every second record.
    api::ApiBatcher b(cols, {"a.b", "s", "a", "a.b"}, 2, 0, bp::kEveryDate);
    api::JsonPageReader reader(api::PageLayout{}, b);
    std::vector<bp::arrow::RecordBatch> out;
    // Five records: a.b present; a an array; a without b; "a" twice; and an empty object.
    std::string page = R"([{"a": {"b": 5}, "s": "xy"}, {"a": [1], "s": ""}, {"a": {"c": 1}},
                           {"a": {"b": 1}, "a": {"b": 2}}, {}])";
    reader.read(page, b, out);
    ASSERT_EQ(out.size(), 2u);  // batch_rows 2: every second record closes a batch
    EXPECT_EQ(cell(out[0], 0, 0), "5");
    // JSON cells are written compact, without the blanks of the page.
    EXPECT_EQ(cell(out[0], 2, 0), R"({"b":5})");
    EXPECT_EQ(cell(out[0], 3, 0), "5");
    EXPECT_EQ(cell(out[0], 0, 1), "NULL");  // a is an array: nothing at a.b
    EXPECT_EQ(cell(out[0], 2, 1), "[1]");
    // The third record's a holds only c, so a.b is NULL.
    EXPECT_EQ(cell(out[1], 0, 0), "NULL");
    EXPECT_EQ(cell(out[1], 0, 1), "2");  // the later member wins
    // Absent paths and arrays in the way give NULL without counting as unreadable values.
    EXPECT_EQ(b.coerced_scalars(), 0u);
    EXPECT_EQ(b.rows_in_batch(), 1u);  // {} is a record with nothing in it
    auto last = b.flush_batch();
    // s, absent from the empty record, reads NULL, unlike the empty text of record 2, which a
    // STRING keeps as "".
    EXPECT_EQ(cell(last, 1, 0), "NULL");
    // Counts every record fed, the ones flushed into out included.
    EXPECT_EQ(b.rows_total(), 5u);

    // Bytes: fixed widths for converted values, text lengths otherwise, nothing for NULL/empty.
    api::ApiBatcher c({declared("i", "INTEGER"), declared("s", "STRING"), declared("d", "DATE")},
                      {"i", "s", "d"}, 100, 0, bp::kEveryDate);
    api::JsonPageReader r2(api::PageLayout{}, c);
    std::string p2 = R"([{"i": 1, "s": "abc", "d": "2024-01-01"}, {"i": "x1", "s": "", "d": ""}])";
    r2.read(p2, c, out);
    // 8 for the int64 1, 3 for "abc", 4 for the Date32, and 2 for "x1", which did not read as an
    // integer and counts its text; the two empty texts add nothing.
    EXPECT_EQ(c.bytes_in_batch(), 8u + 3 + 4 + 2);
}

// Three columns over two records: a holds microsecond counts, which neither record reads, b one
// unreadable text and one epoch second, c only an empty text and a null.
TEST(ApiDecoder, FullyCoercedTemporalColumns) {
    api::ApiBatcher b(
        {declared("a", "TIMESTAMP"), declared("b", "TIMESTAMP"), declared("c", "DATE")},
        {"a", "b", "c"}, 100, 0, bp::kEveryDate);
    api::JsonPageReader reader(api::PageLayout{}, b);
    std::vector<bp::arrow::RecordBatch> out;
    std::string page = R"([{"a": 1706688000000000, "b": "31/01/2024 10:00", "c": ""},
                           {"a": 1706688000123000, "b": 1706688000, "c": null}])";
    reader.read(page, b, out);
    // Only a column whose every non-empty value became NULL is reported: a, with its two values
    // and the first one as sample; b read one value, and c had nothing to read.
    const auto reported = b.fully_coerced_temporal_columns();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].column, "a");
    EXPECT_EQ(reported[0].count, 2u);
    EXPECT_EQ(reported[0].sample, "1706688000000000");
}

TEST(ApiDecoder, PagesRecordsCapturesAndFaults) {
    // One batcher serves every case, so records fed are measured as differences of rows_total.
    api::ApiBatcher b({declared("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    struct Case {
        // Absent: the page itself holds the records.
        std::optional<std::string> records_path;
        std::string page;
        std::uint64_t records;
        std::string cursor;  // text of capture "next", "-" for missing
        // What the look-ahead hands over before any record is read; "" when it is not called
        // (captures inside the records, or no records path).
        std::string ahead;
    };
    // A records path may end on a single object (one record) and yields nothing when it runs
    // through an array; a capture keeps a number's text as written (1.50, 1e2, -1e400), gives an
    // empty text for null and for an object, and is Missing when the page lacks it; escaped names
    // match once unescaped, and a name that merely contains "next" is not it.
    const std::vector<Case> cases = {
        {"data.items", R"({"data": {"items": {"id": 1}}, "next": "c2"})", 1, "c2", "c2"},
        {"data.items", R"({"data": [{"items": [1]}], "next": 42})", 0, "42", "42"},
        {std::nullopt, R"([{"id": 1}, {"id": 2}])", 2, "-", ""},
        {std::nullopt, R"({"id": 1, "next": 1.50})", 1, "1.50", ""},
        {"data", R"({"data": null})", 0, "-", "-"},
        {"data", R"({"next": "x", "data": [{"id": 3}]})", 1, "x", "x"},
        {"data", R"({"data": [{"id": 3}, {"id": 4}], "next": "y"})", 2, "y", "y"},
        {"data", R"({"d\u0061ta": [{"\u0069d": 5}], "ne\u0078t": "z"})", 1, "z", "z"},
        // The cursor inside a record is not the page's; of two, the later one counts.
        {"data", R"({"data": [{"id": 1, "next": "in"}], "next" : "out" } )", 1, "out", "out"},
        {"data", R"({"next": "a", "data": [{"id": 2}], "next": "b"})", 1, "b", "b"},
        {"data", R"({"data": [], "next": -12})", 0, "-12", "-12"},
        {"data", R"({"data": [{"id": 7}], "next": null})", 1, "", ""},
        {"data", R"({"data": [], "next":false})", 0, "false", "false"},
        {"data", R"({"data": [], "next": 1e2})", 0, "1e2", "1e2"},
        // A number beyond the double range is valid JSON, read or not.
        {"data", R"({"data": [{"id": 1, "x": 1e400}], "next": "c"})", 1, "c", "c"},
        {"data", R"({"data": [], "next": -1e400})", 0, "-1e400", "-1e400"},
        {"data", R"({"data": [], "next": "a\"b"})", 0, "a\"b", "a\"b"},
        {"data", R"({"data": [], "next": "x\\"})", 0, "x\\", "x\\"},
        {"data", R"({"data": [], "x\"next": "v"})", 0, "-", "-"},
        {"data", R"({"data": [], "next": {"x": "y"}})", 0, "", ""},
        {"data", R"({"data": [{"id": 6, "next": "in"}]})", 1, "-", "-"},
    };
    for (const auto& c : cases) {
        // Each page is read once plainly and once after look_ahead, and both runs must feed the
        // same records and capture the same cursor.
        for (const bool look : {false, true}) {
            // A fresh reader per run with "next" as the one capture, so nothing carries over
            // between the two runs.
            api::JsonPageReader reader(api::PageLayout{c.records_path, false, {"next"}}, b);
            const std::uint64_t before = b.rows_total();
            std::string early;
            std::string page = c.page;
            if (look) {
                // look_ahead hands the captures over before read() when it can, and must feed no
                // record while doing so.
                if (const auto ahead = reader.look_ahead(page)) {
                    EXPECT_EQ(b.rows_total(), before) << c.page;
                    // Missing is shown as "-" so it differs from a capture whose text is empty.
                    early = (*ahead)[0].kind == api::PageCapture::Kind::Missing ? "-"
                                                                                : (*ahead)[0].text;
                }
            }
            // read() returns the captures in the order the layout names them; [0] is "next".
            const auto found = reader.read(page, b, out);
            EXPECT_EQ(b.rows_total() - before, c.records) << c.page;
            EXPECT_EQ(found[0].kind == api::PageCapture::Kind::Missing ? "-" : found[0].text,
                      c.cursor)
                << c.page;
            // early stays empty whenever look is false, so a case's ahead is compared only on the
            // look-ahead run.
            EXPECT_EQ(early, look ? c.ahead : "") << c.page;
        }
    }
    // A page that does not parse is never announced by the look-ahead, wherever its fault lies
    // (past the cursor, inside the records, or in a repeated records member), and still fails as
    // it does without it, with the same text.
    for (const std::string bad :
         {R"({"data": [{"id": 1}, {"id": tru}], "next": "c"})",
          R"({"data": [{"id": 1}, {"id": 01}], "next": "c"})",
          R"({"data": [{"id": 1}, {"id": "\q"}], "next": "c"})",
          // Faults in names and strings no column reads, with and without a backslash in the page.
          R"({"data": [{"id": 1}, {"x": "a\ud800"}], "next": "c"})",
          "{\"data\": [{\"x\": \"a\x01\"}], \"next\": \"c\"}",
          "{\"data\": [{\"x\": \"a\xff\"}], \"next\": \"c\"}",
          "{\"data\": [{\"x\\q\": 1}], \"next\": \"c\"}", R"({"data": [{"x": 1e}], "next": "c"})",
          R"({"data": [{"x": 1E+}], "next": "c"})", R"({"data": [{"x": nul}], "next": "c"})",
          R"({"data": [{"id": 1}, {"id": 2}, "next": "c"})",
          R"({"data": [{"id": 1}, {"id": 2}], "next": "c"]})",
          R"({"data": [{"id": 1}], "x": [1,], "next": "c"})",
          R"({"data": [{"id": 1}], "next": xtrue})", R"({"data": [{"id": 1}], "next": "c"} x)",
          R"({"data": [1,)",
          // The records member twice (once escaped), or a member above it twice: the first
          // one's records may be fed already, so the page is refused.
          R"({"data": [{"id": 1}], "data": [{"id": 2}], "next": "c"})",
          R"({"data": null, "d\u0061ta": [{"id": 2}], "next": "c"})"}) {
        // The message read() gives without a look-ahead, kept to compare with the second run.
        std::string without;
        try {
            api::JsonPageReader reader(api::PageLayout{"data", false, {"next"}}, b);
            std::string page = bad;
            reader.read(page, b, out);
            // Reached only if read() accepted a page that must fail.
            ADD_FAILURE() << bad;
        } catch (const api::JsonSyntaxError& e) {
            without = e.what();
        }
        api::JsonPageReader reader(api::PageLayout{"data", false, {"next"}}, b);
        std::string page = bad;
        // Whether look_ahead handed captures over; every one of these pages must answer no.
        const bool called = reader.look_ahead(page).has_value();
        try {
            reader.read(page, b, out);
            ADD_FAILURE() << bad;
        } catch (const api::JsonSyntaxError& e) {
            // The look-ahead must not change which fault is reported or how it is worded.
            EXPECT_EQ(e.what(), without) << bad;
        }
        EXPECT_FALSE(called) << bad;
    }
    // Pages without a records path that still fail to parse, from the empty text to a number
    // ending in its exponent sign.
    for (std::string bad :
         {std::string("[{\"id\": 1}, {\"id\": tru}]"), std::string("{\"a\": 1} x"), std::string(""),
          std::string("[{\"x\": \"\\q\"}]"), std::string("[{\"x\": 01}]"),
          std::string("[{\"x\": 1.}]"), std::string("[{\"x\": -}]"), std::string("[{\"x\": 1x}]"),
          std::string("{\"x\": 1e-}"), std::string("1e"), std::string("1e400 x")}) {
        // A fresh reader per page; read() takes the text as a modifiable string.
        api::JsonPageReader reader(api::PageLayout{}, b);
        EXPECT_THROW(reader.read(bad, b, out), api::JsonSyntaxError) << bad;
    }
}

// A record is an object: anything else in its place fails the page, naming the record's place
// among the page's records and in the page, with or without the look-ahead (which does not
// announce such a page). A value there that does not parse is a parse error first.
TEST(ApiDecoder, RecordsThatAreNotObjects) {
    api::ApiBatcher b({declared("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    struct Case {
        std::optional<std::string> records_path;
        std::string page;
        // The exact what() text.
        std::string what;
        std::string path;       // where in the page
        std::uint64_t fed = 0;  // records read before it
    };
    // Records are numbered from 1 among the page's records while the path indexes from 0: in the
    // first page the number 2 is record 2 at data[1], after one record was fed. A records member
    // that is not an array is record 1 at the bare path. A value that does not parse, or text
    // after the page, reports the parse message instead.
    const std::vector<Case> cases = {
        {"data", R"({"data": [{"id": 1}, 2, "x"], "next": "c"})",
         "record 2 is a number, not a JSON object", "data[1]", 1},
        {"data", R"({"data": "oops", "next": "c"})", "record 1 is a string, not a JSON object",
         "data"},
        {"data", R"({"next": "c", "data": [null]})", "record 1 is null, not a JSON object",
         "data[0]"},
        {"data", R"({"data": [[{"id": 1}]]})", "record 1 is an array, not a JSON object",
         "data[0]"},
        {"data", R"({"data": true})", "record 1 is a boolean, not a JSON object", "data"},
        {std::nullopt, R"([{"id": 1}, {"id": 2}, 7])", "record 3 is a number, not a JSON object",
         "[2]", 2},
        {std::nullopt, R"("x")", "record 1 is a string, not a JSON object", ""},
        {std::nullopt, "1e400", "record 1 is a number, not a JSON object", ""},
        {"data", R"({"data": [tru]})", "The JSON element does not have the requested type.", ""},
        // The first fault met: the record, before the page's end.
        {"data", R"({"data": [1, )", "record 1 is a number, not a JSON object", "data[0]"},
        {std::nullopt, R"("x" y)", "Unexpected trailing content in the JSON input.", ""},
    };
    for (const auto& c : cases) {
        for (const bool look : {false, true}) {
            api::JsonPageReader reader(api::PageLayout{c.records_path, false, {"next"}}, b);
            std::string page = c.page;
            if (look) {
                EXPECT_FALSE(reader.look_ahead(page).has_value()) << c.page;
            }
            const std::uint64_t before = b.rows_total();
            try {
                reader.read(page, b, out);
                ADD_FAILURE() << c.page;
            } catch (const api::JsonSyntaxError& e) {
                EXPECT_EQ(e.what(), c.what) << c.page;
                // Only NotARecord carries a place; parse errors are compared by text alone.
                if (dynamic_cast<const api::NotARecord*>(&e)) {
                    EXPECT_EQ(e.path, c.path) << c.page;
                }
            }
            // Records before the fault stay fed: read() throws but does not take them back, with
            // or without the look-ahead.
            EXPECT_EQ(b.rows_total() - before, c.fed) << c.page;
        }
    }
    // The CleverTap layout takes records from an array only: any other value is no records.
    api::JsonPageReader reader(api::PageLayout{"records", true, {}}, b);
    std::string page = R"({"records": "x"})";
    // A string at "records" reads as no records and raises nothing.
    reader.read(page, b, out);
    page = R"({"records": [{"id": 1}, 2]})";
    // An array there is read record by record, so the number 2 is refused.
    EXPECT_THROW(reader.read(page, b, out), api::NotARecord);
}

// A fresh reader of `layout` after reading `text` as its one page, looked ahead at first when
// `look`.
api::JsonPageReader read_page(api::PageLayout layout, api::ApiBatcher& b, std::string text,
                              bool look) {
    // The batcher is the caller's, who reads its row counts; the batches closed here are dropped
    // with out.
    api::JsonPageReader reader(std::move(layout), b);
    std::vector<bp::arrow::RecordBatch> out;
    // The look-ahead's captures are ignored; only its effect on what the reader reports afterwards
    // is under test.
    if (look) (void)reader.look_ahead(text);
    reader.read(text, b, out);
    // Returned so the caller can ask what the page lacked or left unmatched.
    return reader;
}

// A page without its records path reads as no records; the reader then says what the page holds
// at its top level, the list bounded. A null or empty array there is a page of no records.
TEST(ApiDecoder, PageWithoutItsRecordsPath) {
    api::ApiBatcher b({declared("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    // 150 top-level members m0 to m149, none of them the records path, to show that the list is
    // cut.
    std::string many = "{";
    for (int i = 0; i < 150; ++i) many += fmt::format("{}\"m{}\": [{}]", i ? "," : "", i, i);
    many += "}";
    struct Case {
        std::optional<std::string> records_path;
        std::string page;
        std::string missing;  // "-": none
    };
    // records_missing speaks only when the path is absent or the page at its top is not an object;
    // null or an empty array at the path counts as present. Names are listed unescaped in page
    // order, and for a.b only the top-level members are named, even when the path fails deeper
    // down. Without a records path, or with an empty one, it never speaks.
    const std::vector<Case> cases = {
        {"data", R"({"error": {"code": 429, "message": "quota exceeded"}})", "its members: error"},
        {"data", R"({"data": null})", "-"},
        {"data", R"({"data": [], "next": "c"})", "-"},
        {"data", R"({"dat": [{"id": 1}], "n\u0065xt": "c"})", "its members: dat, next"},
        {"data", R"([{"id": 1}])", "it is an array"},
        {"data", R"("x")", "it is a string"},
        {"data", "{}", "it has no members"},
        {"data", R"({"data": [{"id": 1}]})", "-"},  // after pages without it
        {"a.b", R"({"a": {"c": [{"id": 1}]}, "x": 2})", "its members: a, x"},
        {"a.b", R"({"a": [{"b": [{"id": 1}]}]})", "its members: a"},
        {std::nullopt, "{}", "-"},
        {"", "[]", "-"},
    };
    // read_page builds a fresh reader each time, with and without the look-ahead, and both must
    // say the same.
    for (const auto& c : cases) {
        for (const bool look : {false, true}) {
            const api::JsonPageReader reader =
                read_page({c.records_path, false, {"next"}}, b, c.page, look);
            EXPECT_EQ(reader.records_missing().value_or("-"), c.missing) << c.page;
        }
    }
    // One reader, page after page.
    api::JsonPageReader reader(api::PageLayout{"data", false, {}}, b);
    for (const auto& [text, missing] :
         std::vector<std::pair<std::string, std::string>>{{R"({"error": 1})", "its members: error"},
                                                          {R"({"data": []})", "-"},
                                                          {many, ""},
                                                          {R"({"data": null})", "-"}}) {
        std::string page = text;
        reader.read(page, b, out);
        const std::string said = reader.records_missing().value_or("-");
        // The empty expectation marks the 150-member page, whose list is checked by its two ends.
        if (!missing.empty()) {
            EXPECT_EQ(said, missing) << text;
        } else {
            EXPECT_TRUE(said.starts_with("its members: m0, m1, m2, ")) << said;
            // The list stops after 100 names, m0 to m99, then gives an ellipsis and the full
            // count.
            EXPECT_TRUE(said.ends_with(", m99, \u2026 (150 in all)")) << said;
        }
    }
}

// A record that holds none of the columns' paths (nothing there, not even a null) reads as a row
// of NULLs: the reader counts a page's such records and says what the first holds, as a page
// without its records path is said.
TEST(ApiDecoder, RecordsThatHoldNoColumnsPath) {
    // name reads the nested path user.name.
    api::ApiBatcher b({declared("id", "INTEGER"), declared("name", "STRING")}, {"id", "user.name"},
                      100, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    // One record of 150 members, none of them id or user.
    std::string many = R"({"data": [{)";
    for (int i = 0; i < 150; ++i) many += fmt::format("{}\"m{}\": {}", i ? "," : "", i, i);
    many += "}]}";
    struct Case {
        std::optional<std::string> records_path;
        std::string page;
        std::uint64_t count, first;
        std::string members;
    };
    // In the first page records 2 and 3 hold neither id nor user.name, so count is 2 and first is
    // 2; {"id": null} and {"user": {"name": null}} hold a path whose value is null, which counts
    // as held. Without a records path the whole page is one record. A page with no records at all
    // reports nothing.
    const std::vector<Case> cases = {
        {"data",
         R"({"data": [{"id": 1}, {"x": 1, "y": [2]}, {"user": {}}, {"id": null},
                      {"user": {"name": null}}, {"user": {"name": "n"}}]})",
         2, 2, "its members: x, y"},
        {std::nullopt, R"({"error": {"code": 429, "message": "quota exceeded"}})", 1, 1,
         "its members: error"},
        {std::nullopt, R"({"data": [{"id": 1}], "next": "c"})", 1, 1, "its members: data, next"},
        {"data", R"({"data": [{"id": 2}, {}]})", 1, 2, "it has no members"},
        // Names as the answer spells them once unescaped; brackets inside strings are text.
        {"data", R"({"data": [{"\u0069d2": "}{", "a\"b": {"id": 1}, "c": ["]", {"d": "\\"}]}]})", 1,
         1, "its members: id2, a\"b, c"},
        {"data", R"({"data": {"name": "lone"}})", 1, 1, "its members: name"},
        {"data", R"({"data": [{"id": 1}, {"user": {"name": "n"}}]})", 0, 0, ""},
        {"data", R"({"error": 1})", 0, 0, ""},  // no records at all
    };
    for (const auto& c : cases) {
        for (const bool look : {false, true}) {
            const api::JsonPageReader reader =
                read_page({c.records_path, false, {"next"}}, b, c.page, look);
            // The page's count of such records, the number of the first from 1, and what that
            // first one holds, said as records_missing says a page.
            const api::UnmatchedRecords& u = reader.unmatched();
            EXPECT_EQ(std::tie(u.count, u.first, u.members), std::tie(c.count, c.first, c.members))
                << c.page << (look ? " looked ahead" : "");
        }
    }
    // One reader, page after page: each page counts its own.
    api::JsonPageReader reader(api::PageLayout{"data", false, {}}, b);
    std::string page = many;
    reader.read(page, b, out);
    // The 150-member record is the page's only unmatched one, and its list is bounded like the
    // records_missing one.
    EXPECT_EQ(reader.unmatched().count, 1u);
    EXPECT_TRUE(reader.unmatched().members.starts_with("its members: m0, m1, m2, "));
    EXPECT_TRUE(reader.unmatched().members.ends_with(", m99, \u2026 (150 in all)"));
    page = R"({"data": [{"id": 3}]})";
    reader.read(page, b, out);
    // The next page's count starts again from zero and its members text is emptied.
    EXPECT_EQ(reader.unmatched().count, 0u);
    EXPECT_EQ(reader.unmatched().members, "");
}

// A hostile page nests arrays without end: the walk refuses it with a parse error, whatever
// part of the page holds it, and takes the deepest nesting allowed.
TEST(ApiDecoder, DeepNestingIsAParseError) {
    // n opening brackets, inner, then n closing brackets; inner may hold an object.
    const auto nested = [](std::size_t n, const std::string& inner = "") {
        return std::string(n, '[') + inner + std::string(n, ']');
    };
    api::ApiBatcher b({declared("v", "JSON")}, {"v"}, 100, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    struct Case {
        std::optional<std::string> records_path;
        std::string page;
    };
    // 50,000 levels placed at the root, inside a read column, inside an unread member, at the
    // capture, beside the records, at the records member and as a whole page under a records path.
    const std::vector<Case> cases = {
        {std::nullopt, nested(50'000)},
        {std::nullopt, "[{\"v\": " + nested(50'000) + "}]"},
        {std::nullopt, "[{\"x\": " + nested(50'000) + "}]"},  // in no column
        {"data", "{\"data\": [], \"next\": " + nested(50'000) + "}"},
        {"data", "{\"data\": [], \"other\": " + nested(50'000, "{\"a\": 1}") + "}"},
        {"data", "{\"data\": " + nested(50'000) + "}"},
        {"data", nested(50'000)},
    };
    for (const auto& c : cases) {
        for (const bool look : {false, true}) {
            api::JsonPageReader reader(api::PageLayout{c.records_path, false, {"next"}}, b);
            std::string page = c.page;
            if (look) (void)reader.look_ahead(page);
            try {
                reader.read(page, b, out);
                ADD_FAILURE() << c.page.substr(0, 40);
            } catch (const api::JsonSyntaxError& e) {
                // The same message wherever the nesting sits and whether or not the look-ahead ran
                // first.
                EXPECT_STREQ(e.what(), "arrays and objects nested deeper than 1024 levels");
            }
        }
    }
    // The page array and the record object are two levels: 1022 more fit, 1023 do not.
    api::JsonPageReader reader(api::PageLayout{}, b);
    // 2 + 1022 = 1024 levels, the deepest allowed; the cell keeps the whole nesting as its JSON
    // text.
    std::string fits = "[{\"v\": " + nested(1022) + "}]";
    reader.read(fits, b, out);
    EXPECT_EQ(cell(b.flush_batch(), 0, 0), nested(1022));
    // 2 + 1023 = 1025 levels, one too many.
    std::string deeper = "[{\"v\": " + nested(1023) + "}]";
    EXPECT_THROW(reader.read(deeper, b, out), api::JsonSyntaxError);
}

TEST(ApiDecoder, RepeatedMemberOnTheRecordsPath) {
    api::ApiBatcher b({declared("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    // The records member twice at the top, twice with other members between, an intermediate
    // member (a) twice, and the last member (b) twice inside one parent.
    for (const auto& [path, page] : std::vector<std::pair<std::string, std::string>>{
             {"data", R"({"data": [{"id": 1}], "data": [{"id": 2}]})"},
             {"data", R"({"data": [], "next": 1, "data": [{"id": 2}]})"},
             {"a.b", R"({"a": {"b": [{"id": 1}]}, "a": {}})"},
             {"a.b", R"({"a": {"b": [{"id": 1}], "b": [{"id": 2}]}})"},
         }) {
        api::JsonPageReader reader(api::PageLayout{path, false, {"next"}}, b);
        std::string text = page;
        try {
            reader.read(text, b, out);
            ADD_FAILURE() << page;
        } catch (const api::JsonSyntaxError& e) {
            // Only the substring is fixed.
            EXPECT_THAT(e.what(), testing::HasSubstr("on the records path appears more than once"));
        }
    }
    // Repeated names elsewhere keep the last value, inside the records too.
    api::ApiBatcher c({declared("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
    api::JsonPageReader reader(api::PageLayout{"data", false, {"next"}}, c);
    // "next" twice, "id" twice inside the record, and "data" again only inside "x", off the
    // records path.
    std::string page =
        R"({"next": "a", "data": [{"id": 1, "id": 2}], "x": {"data": 1}, "next": "b"})";
    // The later "next" is the captured cursor.
    EXPECT_EQ(reader.read(page, c, out)[0].text, "b");
    EXPECT_EQ(c.rows_total(), 1u);
    // The record's later id, 2, is kept, and "data" inside x raised no repeat error.
    EXPECT_EQ(cell(c.flush_batch(), 0, 0), "2");
}

TEST(ApiDecoder, ConstructionErrors) {
    // Built by hand with an Arrow Int32 type instead of through declared().
    bp::ColumnType odd{"x", "Int32", bp::arrow::DataType::int32(), 0, true, false};
    // The batcher refuses the column at construction, before any page, and the message names the
    // Arrow type.
    EXPECT_TRUE(config_error([&] {
                    api::ApiBatcher({odd}, {"x"}, 10, 0, bp::kEveryDate);
                }).ends_with("no API column builder for Arrow type Int32"));
}

TEST(ApiDecoder, NullInNotNullColumnSaysWhy) {
    // A declared() column made NOT NULL with the given cause, which the error names in
    // parentheses.
    const auto required = [](const std::string& type, bp::NotNullCause cause) {
        bp::ColumnType c = declared("v", type);
        c.nullable = false;
        c.not_null_cause = cause;
        return c;
    };
    struct Case {
        // why is the expected cause text inside the parentheses, cause the expected reason the
        // value became NULL.
        std::string type, path, records, why, cause;
    };
    const std::string key = "a `key` column";
    // 120 characters, longer than the quoted part of a value.
    const std::string long_text(120, 'x');
    // Each reason a value becomes NULL has its own wording: an absent field (a path running
    // through an array counts as absent), a null, a blank text, each type's unreadable text, and a
    // decimal that does not fit, worded per destination type. A quoted value is cut to 96
    // characters followed by an ellipsis. Only the first NULL met is reported.
    const std::vector<Case> cases = {
        {"INTEGER", "v", R"([{"v": 1}, {"w": 2}])", key, "the record has no field 'v'"},
        {"INTEGER", "a.v", R"([{"a": [1]}])", key, "the record has no field 'a.v'"},
        {"STRING", "v", R"([{"v": null}])", key, "the source value is NULL"},
        {"INTEGER", "v", R"([{"v": " "}])", key, "the source value is an empty text"},
        {"INTEGER", "v", R"([{"v": 4.2}])", key, "the source value '4.2' is not an integer"},
        {"BOOLEAN", "v", R"([{"v": "maybe"}])", key, "the source value 'maybe' is not a boolean"},
        {"FLOAT", "v", R"([{"v": "abc"}])", key, "the source value 'abc' is not a number"},
        {"BYTES", "v", R"([{"v": "aGVsbG8"}])", key,
         "the source value 'aGVsbG8' is not base64 text"},
        {"DATE", "v", R"([{"v": "2024-13-01"}])", key,
         "the source value '2024-13-01' is not a date"},
        {"DATE", "v", "[{\"v\": \"" + long_text + "\"}]", key,
         "the source value '" + long_text.substr(0, 96) + "\u2026' is not a date"},
        {"TIMESTAMP", "v", R"([{"v": "31/01/2024"}])", key,
         "the source value '31/01/2024' is not a date and time"},
        {"BQ NUMERIC", "v", R"([{"v": "abc"}])", key, "the source value 'abc' is not a decimal"},
        {"BQ NUMERIC", "v", R"([{"v": 1e40}])", key,
         "the source value '1e40' does not fit the destination's Decimal(38, 9)"},
        {"BQ NUMERIC", "v", R"([{"v": "-123456789012345678901234567890.5"}])", key,
         "the source value '-123456789012345678901234567890.5' does not fit the destination's "
         "Decimal(38, 9)"},
        {"BQ BIGNUMERIC", "v", R"([{"v": "1e39"}])", key,
         "the source value '1e39' does not fit the destination's BIGNUMERIC"},
        {"NUMERIC", "v", R"([{"v": "1e30"}])", key,
         "the source value '1e30' does not fit a declared NUMERIC"},
        // The first NULL decides, whichever came first.
        {"INTEGER", "v", R"([{"v": "x"}, {}])", key, "the source value 'x' is not an integer"},
        {"INTEGER", "v", R"([{}, {"v": "x"}])", key, "the record has no field 'v'"},
    };
    for (const auto& c : cases) {
        // The whole decode runs inside config_error, so the error may come from read() or from
        // flush_batch().
        const std::string error = config_error([&] {
            api::ApiBatcher b({required(c.type, bp::NotNullCause::Key)}, {c.path}, 100, 0,
                              bp::kEveryDate);
            // The schema marks the field not nullable, as the column asks.
            EXPECT_FALSE(b.schema()->field(0).nullable);
            api::JsonPageReader reader(api::PageLayout{}, b);
            std::string page = c.records;
            std::vector<bp::arrow::RecordBatch> out;
            reader.read(page, b, out);
            b.flush_batch();
        });
        EXPECT_EQ(error, "decode error: column 'v' is NOT NULL in the destination (" + c.why +
                             ") but a value became NULL: " + c.cause)
            << c.type << " " << c.records;
    }
}

// ------------------------------------------------------------------------------------------
// CSV

struct CsvOut {
    // Every row of every batch as cell texts, plus the batcher's counters.
    std::vector<std::vector<std::string>> rows;
    std::uint64_t scalars = 0, decimals = 0;
    // rows_total after the final flush.
    std::uint64_t total = 0;
};

// Columns are named c0, c1, ... in path order, each path a CSV header name; by default the body is
// read as an AppsFlyer report in pieces of kCsvPieceBytes.
CsvOut read_csv(const std::string& body, const std::vector<std::string>& paths,
                const std::vector<std::string>& types,
                std::size_t piece_bytes = api::kCsvPieceBytes,
                const api::CsvOrigin& origin = api::kAppsFlyerCsv) {
    std::vector<bp::ColumnType> cols;
    for (std::size_t i = 0; i < paths.size(); ++i)
        cols.push_back(declared("c" + std::to_string(i), types[i]));
    // 1000 rows per batch, so small bodies fill one batch.
    api::ApiBatcher b(cols, paths, 1000, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    // piece_bytes sets how the body is split for reading; PiecesReadLikeOneGo shows the result
    // does not depend on it.
    api::csv_bytes_to_records(origin, body, b, out, nullptr, piece_bytes);
    // The open batch is flushed and appended, so out holds every row fed.
    out.push_back(b.flush_batch());
    CsvOut r;
    r.total = b.rows_total();
    for (const auto& batch : out) {
        for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
            std::vector<std::string> cells;
            for (std::size_t c = 0; c < batch.num_columns(); ++c)
                cells.push_back(cell(batch, c, row));
            r.rows.push_back(std::move(cells));
        }
    }
    r.scalars = b.coerced_scalars();
    r.decimals = b.coerced_decimals();
    return r;
}

TEST(ApiCsv, Records) {
    using Rows = std::vector<std::vector<std::string>>;
    // Short rows read NULL where they lack a field, long rows drop their extra fields, both
    // counted in one warning that names the first (the header is record 1, blank lines are no
    // record); blank lines and the trailing line break yield nothing, quotes and line breaks
    // inside quotes stay.
    {
        // Captures warnings for this block only.
        bp::testing::LogCapture logs;
        // A byte order mark before a CRLF header; "1,2," has an empty third field, "3" lacks two,
        // the quoted field holds a comma, doubled quotes and a line break, and the last record has
        // a fourth field.
        auto r = read_csv(
            "\xEF\xBB\xBF"
            "a,b,c\r\n1,2,\n\n3\n4,\"x,\"\"y\"\"\nz\",6,7\n\n",
            {"a", "b", "c"}, {"STRING", "STRING", "STRING"}, api::kCsvPieceBytes, api::kHttpCsv);
        // An empty field reads as an empty text and a missing one as NULL; the fourth field 7 is
        // dropped.
        EXPECT_EQ(r.rows, (Rows{{"1", "2", ""}, {"3", "NULL", "NULL"}, {"4", "x,\"y\"\nz", "6"}}));
        // Records are counted with the header as 1 and blank lines skipped: "3" is record 3 and
        // the long one record 4, hence 2 records with the first being 3.
        EXPECT_EQ(logs.messages("WARN"),
                  std::vector<std::string>{
                      "HTTP CSV: 2 record(s) have more or fewer fields than the header's 3 (the "
                      "first is record 3 of the body, counting the header as record 1); a field "
                      "they lack is read as NULL, and one past the header's is left out"});
    }
    bp::testing::LogCapture logs;
    // A header and no rows gives no rows and no error.
    EXPECT_TRUE(read_csv("a,b\n", {"a"}, {"STRING"}).rows.empty());
    // Fields keep their blanks; a dotted header is never reached; a name twice in the header is
    // fine while no column reads it.
    EXPECT_EQ(read_csv("x, a ,a.b,y,y\n1, 2 ,3,4,5\n", {"x", " a ", "a.b"},
                       {"STRING", "STRING", "STRING"})
                  .rows,
              (Rows{{"1", " 2 ", "NULL"}}));
    // Neither read above warns.
    EXPECT_EQ(logs.messages("WARN"), std::vector<std::string>{});
}

// CSV fields read numbers as JSON strings do.
TEST(ApiCsv, NumbersAtTheEdges) {
    // The FLOAT column's 1e309 and -1e309 overflow a double and are NULL, counted as scalars,
    // while 1e-400 underflows to 0; the NUMERIC column reads exponents exactly, 1e-101 rounding to
    // zero.
    const auto r = read_csv("f,n\n1e309,1e5\n-1e309,1.5E2\n1e-400,1e-101\n", {"f", "n"},
                            {"FLOAT", "BQ NUMERIC"});
    EXPECT_EQ(r.rows,
              (std::vector<std::vector<std::string>>{
                  {"NULL", "100000.000000000"}, {"NULL", "150.000000000"}, {"0", "0.000000000"}}));
    // The two overflowing doubles; no NUMERIC value is counted with the decimals.
    EXPECT_EQ(r.scalars, 2u);
    EXPECT_EQ(r.decimals, 0u);
}

TEST(ApiCsv, ShortRowInNotNullColumn) {
    bp::ColumnType id = declared("id", "INTEGER");
    id.nullable = false;
    // The cause the error names as "listed in `not_null`".
    id.not_null_cause = bp::NotNullCause::Listed;
    // id reads the second header "b", so the short row "3" leaves it without a field.
    api::ApiBatcher b({declared("a", "STRING"), id}, {"a", "b"}, 1000, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> out;
    EXPECT_EQ(config_error([&] {
                  api::csv_bytes_to_records(api::kAppsFlyerCsv, "a,b\n1,2\n3\n", b, out, nullptr,
                                            api::kCsvPieceBytes);
                  b.flush_batch();
              }),
              "decode error: column 'id' is NOT NULL in the destination (listed in `not_null`) "
              "but a value became NULL: the record has no field 'b'");
}

// The generic HTTP source's CSV is no AppsFlyer report: each message names the source it read.
TEST(ApiCsv, ErrorsNameTheSource) {
    struct Case {
        const api::CsvOrigin* origin;
        std::string body;
        std::string expected;
    };
    // Each origin names its source: the HTTP reader says "HTTP endpoint's CSV" and "HTTP CSV", the
    // AppsFlyer one "AppsFlyer report". A UTF-8 fault or unclosed quote in a row is a "row parse"
    // error, in the header a "header parse" one, both giving record and field numbers from 1.
    const Case cases[] = {
        {&api::kHttpCsv, "id,name\n1,a\n",
         "configuration error: declared column maps to CSV header 'nme', which the HTTP "
         "endpoint's CSV doesn't have. Available headers: id, name"},
        {&api::kAppsFlyerCsv, "id,name\n1,a\n",
         "configuration error: declared column maps to CSV header 'nme', which the AppsFlyer "
         "report doesn't have. Available headers: id, name"},
        {&api::kHttpCsv, "\n", "HTTP CSV had no header row"},
        {&api::kHttpCsv, "nme\n\xFF\n",
         "HTTP CSV row parse: record 2, field 1: invalid UTF-8 at byte 0"},
        {&api::kHttpCsv, "nme,\xC3\n",
         "HTTP CSV header parse: record 1, field 2: invalid UTF-8 at byte 0"},
        {&api::kHttpCsv, "nme\n\"x\n",
         "HTTP CSV row parse: record 2, field 1: quoted field not closed at the end of the body"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config_error([&] {
                      read_csv(c.body, {"nme"}, {"STRING"}, api::kCsvPieceBytes, *c.origin);
                  }),
                  c.expected)
            << c.body;
    }
}

TEST(ApiCsv, Errors) {
    // Every path is read as STRING.
    auto err = [](const std::string& body, std::vector<std::string> paths) {
        return config_error(
            [&] { read_csv(body, paths, std::vector<std::string>(paths.size(), "STRING")); });
    };
    // A body of blank lines has no header either.
    EXPECT_EQ(err("", {"a"}), "AppsFlyer CSV had no header row");
    EXPECT_EQ(err("\n\n", {"a"}), "AppsFlyer CSV had no header row");
    // Header matching is exact: "Event Time" does not match "event_time".
    EXPECT_EQ(err("event_time,b\n1,2\n", {"Event Time"}),
              "configuration error: declared column maps to CSV header 'Event Time', which the "
              "AppsFlyer report doesn't have. Available headers: event_time, b");
    // A header row of 2 MB is not quoted whole.
    std::string wide;
    // 200,000 header names h0, h1, ..., joined by commas.
    for (int i = 0; i < 200'000; ++i) wide += (i ? ",h" : "h") + std::to_string(i);
    const std::string cut = err(wide + "\n1\n", {"x"});
    EXPECT_TRUE(
        cut.starts_with("configuration error: declared column maps to CSV header 'x', "
                        "which the AppsFlyer report doesn't have. Available headers: h0, "
                        "h1, h2, "))
        << cut.substr(0, 300);
    // The list ends with an ellipsis and the full count, keeping the message under 4500 bytes.
    EXPECT_TRUE(cut.ends_with("\u2026 (200000 in all)")) << cut.substr(cut.size() - 100);
    EXPECT_LT(cut.size(), 4500u);
    EXPECT_EQ(err("a,b\n1,2\n3,\xFF\n", {"a"}),
              "AppsFlyer CSV row parse: record 3, field 2: invalid UTF-8 at byte 0");
    EXPECT_EQ(err("a,\xC3\n", {"a"}),
              "AppsFlyer CSV header parse: record 1, field 2: invalid UTF-8 at byte 0");
    // A column whose header is there twice could read either field: refused, not guessed.
    EXPECT_EQ(err("id,name,id\n1,a,100\n", {"name", "id"}),
              "AppsFlyer CSV header has 'id' as field 1 and field 3; declared column 'c1' reads "
              "it and cannot tell which is meant");

    // A quote never closed would take the rest of the body into one field: the record it opens
    // is unreadable, never a run with fewer rows. A quote closed right at the end is fine.
    const std::vector<std::pair<std::string, std::string>> unclosed = {
        {"a,b\n1,\"2\n3,4\n5,6\n",
         "AppsFlyer CSV row parse: record 2, field 2: quoted field not closed at the end of the "
         "body"},
        {"a,b\n1,2\n\"x\"y,z\n7,8",
         "AppsFlyer CSV row parse: record 3, field 1: quoted field not closed at the end of the "
         "body"},
        {"a,\"b\n1,2\n",
         "AppsFlyer CSV header parse: record 1, field 2: quoted field not closed at the end of "
         "the body"},
        {"\"",
         "AppsFlyer CSV header parse: record 1, field 1: quoted field not closed at the end "
         "of the body"},
        {"a,b\n1,\"2\"", "no error"},
        {"a,b\n1,\"\"", "no error"},
        {"a,b\n1,\"2\"\"\"", "no error"},
    };
    // Only the path "a" is declared, so the errors come from parsing, not from a missing header.
    for (const auto& [body, expected] : unclosed) EXPECT_EQ(err(body, {"a"}), expected) << body;
}

// Cuts fall just after a line break that ends a record: never inside quotes (however the quotes
// are doubled or stray), never before a record has begun (blank lines, CRLF's LF).
TEST(ApiCsv, CutsFollowRecordEnds) {
    struct Case {
        std::string body;
        std::vector<std::size_t> cuts;  // every cut before the body's end
    };
    // A cut is the offset just past the line break that ends a record, and a cut at the body's end
    // is left out: in "a,b\n1,2\n" the first \n sits at 3, so the cut is 4, and the last one, at
    // 7, gives 8, the size. Quoted line breaks, doubled quotes and a field that only later holds a
    // quote are never cut inside; a blank line gives no cut of its own.
    const std::vector<Case> cases = {
        {"a,b\n1,2\n", {4}},
        {"a\r\n1\r\n\r\n2", {2, 5}},
        {"\n\na\n\n\nb\n", {4}},
        {"a,\"x\ny\"\n1,\"\"\"\n\"\"\n2\n", {8}},
        {"a,\"x\"y\nz\",1\n2\n", {12}},
        {"x\"y,\"z\n1\n", {}},  // a quote opens a field only where the field begins
        {"a,\"\"\n,\nb\n", {5, 7}},
        {"a,\"\r\n\"\r\n", {7}},
    };
    for (const auto& c : cases) {
        // The cutter scans the body it is built on; next(at) gives the cut that follows at.
        api::CsvCutter cutter(c.body);
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            const std::size_t cut = cutter.next(at);
            // A cut at or past the body's end ends the scan.
            if (cut >= c.body.size()) break;
            cuts.push_back(cut);
            at = cut;
        }
        EXPECT_EQ(cuts, c.cuts) << c.body;
    }
}

// A body read in pieces, one by one or side by side, gives what reading it in one go gives: the
// same rows in the same order, counts, and first fault with the same record number.
TEST(ApiCsv, PiecesReadLikeOneGo) {
    // Bodies with a byte order mark, CRLF and CR-only line ends, quoted line breaks and doubled
    // quotes, blank lines, a header alone, no final line break, a UTF-8 fault, an unclosed quote,
    // and rows of the wrong length.
    const std::vector<std::string> bodies = {
        "\xEF\xBB\xBF"
        "a,b,c\r\n1,2\n\n4,\"x,\"\"y\"\"\nz\",6,7\n\n",
        "a,b,c\r\n\"1\r\n2\",x,1\r\n\"\",\"\",2\r\n3,\"q\"\"\r\n\",x\r\n",
        "\n\na,b,c\n1,2,3\n4,5,6\n7,8,9",
        "a,b,c\nx\"y,\"z\n1\n2,3\n",
        "a,b,c\n\"x\"y\nz\",1,2\n2,3,4\n",
        "a,b,c\r\r1,2,3\r\r4,5,x\r",
        "a,b,c\n1,2,3\n4,5,6\n7,8,9\n10,\xFF,11\n12,13,14\n",
        "a,b,c\n1,2,3\n4,5,6\n7,8,x\n9,\"\xC3\",10\n",
        "a,b,c\n",
        "a,b,c",
        "\n\n",
        "a,b,c\n1,2,3\n4,5,6\n7,\"8\n9,10,11\n",
        "a,b,c\n1,2,3\n4,5,6\n7,8,9,10\n11,12,13\n14\n15,16,17\n",
    };
    // Everything a read yields is folded into one text (error, rows, warnings and two counters),
    // so one comparison covers them all.
    auto read = [](const std::string& body, std::size_t piece_bytes) {
        CsvOut out;
        bp::testing::LogCapture logs;
        // When read_csv throws, out keeps its defaults, so a failing body shows no rows and total
        // 0.
        const std::string err = config_error([&] {
            out = read_csv(body, {"a", "b", "c"}, {"STRING", "STRING", "INTEGER"}, piece_bytes);
        });
        std::string shown = err;
        for (const auto& row : out.rows) shown += "|" + fmt::format("{}", fmt::join(row, ","));
        for (const auto& warning : logs.messages("WARN")) shown += "|" + warning;
        return fmt::format("{} scalars={} total={}", shown, out.scalars, out.total);
    };
    // The runtime the side-by-side reads enter.
    bp::rt::Runtime runtime;
    for (const auto& body : bodies) {
        // npos as the piece size reads the body in one piece.
        const std::string whole = read(body, std::string::npos);
        // Piece sizes from 0 and 1 byte up to a few records.
        for (const std::size_t piece : {0, 1, 5, 12}) {
            EXPECT_EQ(read(body, piece), whole) << body << " in pieces of " << piece;
            {
                // Entered for this block only, so the same piece sizes are read again inside the
                // runtime.
                bp::rt::Runtime::Enter entered(runtime);
                EXPECT_EQ(read(body, piece), whole)
                    << body << " in pieces of " << piece << " side by side";
            }
        }
    }
    // The \xFF is in record 5: the header is 1 and the rows 1,2,3 / 4,5,6 / 7,8,9 are 2 to 4.
    EXPECT_EQ(read(bodies[6], 1),
              "AppsFlyer CSV row parse: record 5, field 2: invalid UTF-8 at byte 0 scalars=0 "
              "total=0");
    // Record 4 is the row starting 7,"8, whose quote never closes.
    EXPECT_EQ(read(bodies[11], 1),
              "AppsFlyer CSV row parse: record 4, field 2: quoted field not closed at the end of "
              "the body scalars=0 total=0");
    // "7,8,9,10" (record 4) is long and "14" short: 2 records, the first being 4; six rows are
    // kept, the extra 10 left out.
    EXPECT_EQ(
        read(bodies.back(), 1),
        "no error|1,2,3|4,5,6|7,8,9|11,12,13|14,NULL,NULL|15,16,17|AppsFlyer CSV: 2 record(s) have "
        "more or fewer fields than the header's 3 (the first is record 4 of the body, "
        "counting the header as record 1); a field they lack is read as NULL, and one past "
        "the header's is left out scalars=0 total=6");
}

}  // namespace

// What a ClickHouse column holds: instants floored to its precision, a DATETIME's wall clock placed
// in its zone (NULL where the zone skips it), UUID texts, FixedString(N) bytes (a BYTES value's
// decoded bytes); each NULL counted by why.
TEST(ApiDecoder, ValuesTakeTheFormTheirColumnHolds) {
    // One JSON value, its declared type, the ValueFit set on its column, the expected cell and the
    // two coercion counts.
    struct Case {
        const char* type;
        bp::ValueFit fit;
        const char* json;
        std::string expected;
        // texts counts values made NULL because their text does not fit (UUID form, byte length);
        // wall_gaps counts wall clocks the zone skips.
        std::uint64_t texts = 0, wall_gaps = 0;
    };
    // Builds a ValueFit: micros_step is the precision instants are floored to, zone the column's
    // time zone, max_bytes a byte limit and uuid whether the text must be a UUID.
    const auto fit = [](std::int64_t step, std::string zone, std::uint32_t max_bytes, bool uuid) {
        bp::ValueFit f;
        f.micros_step = step;
        f.zone = std::move(zone);
        f.max_bytes = max_bytes;
        f.uuid = uuid;
        return f;
    };
    // Flooring goes down, not toward zero: one microsecond before 1970 becomes -1000 at a step of
    // 1000, and .0019 seconds becomes 1000 microseconds. A DATETIME's 13:30 in Asia/Kolkata
    // (UTC+05:30) is 08:00 UTC. A UUID text keeps its case and a short one is NULL. FixedString(3)
    // takes "abc" but not "abcd", and BYTES are checked after base64 decoding, so "YWJjZA==" (four
    // bytes) is NULL.
    const std::vector<Case> cases = {
        {"TIMESTAMP", fit(1000, "", 0, false), R"("1969-12-31T23:59:59.999999Z")", "us-1000"},
        {"TIMESTAMP", fit(1000, "Asia/Kolkata", 0, false), R"("2024-01-31T08:00:00.0019Z")",
         "us" + std::to_string(kUs20240131T08 + 1000)},
        {"DATETIME", fit(1, "Asia/Kolkata", 0, false), R"("2024-01-31 13:30:00")",
         "us" + std::to_string(kUs20240131T08)},
        {"DATETIME", fit(1, "Europe/Berlin", 0, false), R"("2024-03-31 02:30:00")", "NULL", 0, 1},
        {"STRING", fit(1, "", 0, true), R"("0190A4B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B")",
         "0190A4B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B"},
        {"STRING", fit(1, "", 0, true), R"("0190a4b2")", "NULL", 1},
        {"STRING", fit(1, "", 3, false), R"("abc")", "abc"},
        {"STRING", fit(1, "", 3, false), R"("abcd")", "NULL", 1},
        {"BYTES", fit(1, "", 3, false), R"("YWJj")", "abc"},
        {"BYTES", fit(1, "", 3, false), R"("YWJjZA==")", "NULL", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.json);
        bp::ColumnType column = declared("v", c.type);
        column.fit = c.fit;
        // ClickHouse's window, which every value here lies within.
        api::ApiBatcher b({column}, {"v"}, 100, 0, bp::kClickHouseDates);
        api::JsonPageReader reader(api::PageLayout{}, b);
        std::string page = std::string("{\"v\": ") + c.json + "}";
        std::vector<bp::arrow::RecordBatch> out;
        reader.read(page, b, out);
        EXPECT_EQ(cell(b.flush_batch(), 0, 0), c.expected);
        // coercions() counts these NULLs by cause.
        EXPECT_EQ(b.coercions().texts, c.texts);
        EXPECT_EQ(b.coercions().wall_gaps, c.wall_gaps);
        // A NULL from fitting raises neither the scalar nor the date counter.
        EXPECT_EQ(b.coerced_scalars() + b.coerced_dates(), 0u);
    }
}
