/*
 * Exercises the column planner. transform::plan takes the source columns, a TransferConfig,
 * whether the destination is BigQuery, and optionally the columns a set-up skipped. It returns a
 * SelectPlan holding the source names to read, the destination ColumnTypes and the per-column
 * transform expressions. Bad configuration throws an EtlError of kind Config, whose message the
 * tests compare word for word; option names that match nothing only log WARN lines, read back
 * through LogCapture. check_key_columns, is_selected and is_null_literal are tested on their own,
 * against planned columns or raw config.
 */
#include "engine/core/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"
#include "engine/source/postgres/types.hpp"
#include "tests/cpp/engine/core/log_capture.hpp"

namespace brindlepot {
namespace {

using arrow::DataType;

// Builds a source column from a PostgreSQL type oid through map_oid, taking its ClickHouse text
// and Arrow type from that mapping. The last flag marks oid 1700, which the error messages call
// PostgreSQL numeric; the tests read it back as source_is_decimal. Each oid passed in must be one
// that map_oid maps, since its result is dereferenced.
ColumnType col(std::string name, uint32_t oid, bool nullable = true) {
    auto m = source::postgres::map_oid(oid);
    ColumnType c{std::move(name), m->clickhouse_type, m->data_type, oid, nullable, oid == 1700};
    c.source_type = source::postgres::display_type(oid);
    return c;
}

// Columns a, b and c, in source order, from oids 23, 25 and 20; most tests plan this set.
std::vector<ColumnType> abc() { return {col("a", 23), col("b", 25), col("c", 20)}; }

// Returns "" when planning succeeds and the message when it throws, so a case that expects success
// compares against the empty string. Each EtlError caught must be of kind Config; any other
// exception escapes and fails the test.
std::string plan_error(const std::vector<ColumnType>& cols, const TransferConfig& cfg,
                       bool bq = false) {
    try {
        transform::plan(cols, cfg, bq);
        return "";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.kind(), EtlError::Kind::Config);
        return e.message();
    }
}

// Looks a column up by its destination name. A missing name throws, which fails the calling test
// instead of reading past the list.
const ColumnType& dest(const SelectPlan& p, const std::string& name) {
    for (const auto& c : p.dest_columns)
        if (c.name == name) return c;
    throw std::runtime_error("no dest column " + name);
}

// Columns come out in source order whatever order include lists them in. exclude is applied to
// what include kept, and an exclude name that matches nothing only warns. transforms and
// dest_columns stay parallel to select_columns.
TEST(Plan, SelectionKeepsSourceOrder) {
    struct Case {
        std::vector<std::string> include, exclude, expected;
    };
    std::vector<Case> cases = {
        {{}, {}, {"a", "b", "c"}},  {{"b", "a"}, {}, {"a", "b"}},   {{}, {"b"}, {"a", "c"}},
        {{"a", "b"}, {"b"}, {"a"}}, {{}, {"zzz"}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        TransferConfig cfg;
        cfg.include = c.include;
        cfg.exclude = c.exclude;
        auto p = transform::plan(abc(), cfg, false);
        EXPECT_EQ(p.select_columns, c.expected);
        ASSERT_EQ(p.dest_columns.size(), c.expected.size());
        ASSERT_EQ(p.transforms.size(), c.expected.size());
    }
}

// The cases fix the order of checks. An empty selection is reported before a missing include name,
// so include {zzz} alone gets the selection error, while {a, zzz, yyy} names only the first
// missing name. Decode types match exactly, so 'int64' and ' Int64' are both refused. Rename or
// override keys that name no column do not throw.
TEST(Plan, ErrorMessagesInOrder) {
    struct Case {
        const char* name;
        std::function<void(TransferConfig&)> change;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"nothing kept",
         [](auto& c) {
             c.exclude = {"a", "b", "c"};
         },
         "column selection (include/exclude) left no columns to transfer"},
        {"include only missing: selection first", [](auto& c) { c.include = {"zzz"}; },
         "column selection (include/exclude) left no columns to transfer"},
        {"include missing among existing",
         [](auto& c) {
             c.include = {"a", "zzz", "yyy"};
         },
         "include column 'zzz' not found in source"},
        {"include names excluded column: fine",
         [](auto& c) {
             c.include = {"a", "b"};
             c.exclude = {"b"};
         },
         ""},
        {"transform on excluded column",
         [](auto& c) {
             c.exclude = {"b"};
             c.column_transforms["b"] = "upper(b)";
         },
         "column_transforms references column 'b', which isn't in the transferred set (check the "
         "name, and that it isn't excluded / left out of include)"},
        {"transform empty expression", [](auto& c) { c.column_transforms["a"] = " \t\n"; },
         "column_transforms['a'] is an empty expression"},
        {"decode type without transform", [](auto& c) { c.column_transform_types["a"] = "Int64"; },
         "column_transform_types['a'] has no matching column_transforms['a'] entry \u2014 a "
         "decode-type override only makes sense paired with a value transform that changes what's "
         "actually sent on the wire"},
        {"decode type case-sensitive",
         [](auto& c) {
             c.column_transforms["a"] = "a::bigint";
             c.column_transform_types["a"] = "int64";
         },
         "column_transform_types['a'] = 'int64' is not a recognized decode type (expected one of "
         "Boolean, Int16, Int32, Int64, UInt32, Float32, Float64, Utf8, Binary, Date32 \u2014 for "
         "a "
         "datetime or decimal type change, use type_overrides instead, which already carries the "
         "timezone/precision info those need)"},
        {"decode type untrimmed",
         [](auto& c) {
             c.column_transforms["a"] = "a::bigint";
             c.column_transform_types["a"] = " Int64";
         },
         "column_transform_types['a'] = ' Int64' is not a recognized decode type (expected one of "
         "Boolean, Int16, Int32, Int64, UInt32, Float32, Float64, Utf8, Binary, Date32 \u2014 for "
         "a "
         "datetime or decimal type change, use type_overrides instead, which already carries the "
         "timezone/precision info those need)"},
        {"unknown rename and override keys ignored",
         [](auto& c) {
             c.rename["nope"] = "x";
             c.type_overrides["nope"] = "String";
         },
         ""},
    };
    // Each case starts from a default TransferConfig and applies only its own change.
    for (const auto& c : cases) {
        TransferConfig cfg;
        c.change(cfg);
        EXPECT_EQ(plan_error(abc(), cfg), c.expected) << c.name;
    }
}

// A source without columns ("SELECT FROM t") is not a selection that left none.
TEST(Plan, SourceWithoutColumns) {
    // An empty column list is blamed on what produced it, the query or the table. This check comes
    // before any include name that matches nothing.
    struct Case {
        std::optional<std::string> query;
        std::vector<std::string> include, exclude;
        std::string expected;
    };
    const Case cases[] = {
        {"SELECT FROM t", {}, {}, "source_query returns no columns: there is nothing to transfer"},
        {"SELECT FROM t",
         {"a"},
         {},
         "source_query returns no columns: there is nothing to transfer"},
        {std::nullopt, {}, {"a"}, "the source table has no columns: there is nothing to transfer"},
    };
    for (const auto& c : cases) {
        TransferConfig cfg;
        cfg.source_query = c.query;
        cfg.include = c.include;
        cfg.exclude = c.exclude;
        EXPECT_EQ(plan_error({}, cfg), c.expected) << c.query.value_or("table");
    }
    // A column the set-up left out for the selection is one the selection could have kept.
    TransferConfig cfg;
    cfg.include = {"zzz"};
    try {
        // A skipped column still counts as a source column, so the empty result is blamed on the
        // selection.
        transform::plan({}, cfg, false, std::vector<std::string>{"a"});
        ADD_FAILURE() << "no error";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.message(), "column selection (include/exclude) left no columns to transfer");
    }
}

// The transform text is kept as written, spaces included, and its decode type sets the Arrow type
// that is read. The created ClickHouse type follows the decode type (Text gives String).
TEST(Plan, TransformsAndDecodeTypes) {
    TransferConfig cfg;
    cfg.column_transforms["b"] = "  lower(b) ";
    cfg.column_transform_types["b"] = "Text";
    cfg.column_transforms["c"] = "c / 2";
    cfg.column_transform_types["c"] = "Float64";
    auto p = transform::plan(abc(), cfg, false);
    EXPECT_EQ(p.transforms[0], std::nullopt);
    EXPECT_EQ(p.transforms[1], "  lower(b) ");
    EXPECT_EQ(p.transforms[2], "c / 2");
    EXPECT_EQ(p.dest_columns[1].data_type, DataType::utf8());
    EXPECT_EQ(p.dest_columns[2].data_type, DataType::float64());
    // Without an override the created column follows the declared type.
    EXPECT_EQ(p.dest_columns[1].clickhouse_type, "String");
    EXPECT_EQ(p.dest_columns[2].clickhouse_type, "Float64");
    // type_overrides takes precedence over the decode type for the created column's text.
    cfg.type_overrides["c"] = "Decimal(20, 2)";
    EXPECT_EQ(transform::plan(abc(), cfg, false).dest_columns[2].clickhouse_type, "Decimal(20, 2)");

    struct Decode {
        const char* name;
        DataType type;
    };
    // Besides the names the refusal message lists, Bool, String, Text and Date are accepted as
    // aliases.
    for (const auto& d : std::vector<Decode>{{"Boolean", DataType::boolean()},
                                             {"Bool", DataType::boolean()},
                                             {"Int16", DataType::int16()},
                                             {"Int32", DataType::int32()},
                                             {"Int64", DataType::int64()},
                                             {"UInt32", DataType::uint32()},
                                             {"Float32", DataType::float32()},
                                             {"Float64", DataType::float64()},
                                             {"Utf8", DataType::utf8()},
                                             {"String", DataType::utf8()},
                                             {"Text", DataType::utf8()},
                                             {"Binary", DataType::binary()},
                                             {"Date32", DataType::date32()},
                                             {"Date", DataType::date32()}}) {
        TransferConfig c;
        // Any expression serves here; what matters is that it is paired with a decode type.
        c.column_transforms["a"] = "x";
        c.column_transform_types["a"] = d.name;
        EXPECT_EQ(transform::plan(abc(), c, false).dest_columns[0].data_type, d.type) << d.name;
    }
}

// key names destination columns. key user_id makes the renamed id NOT NULL, while key id, its
// source name, leaves it nullable and draws no error from plan; check_key_columns is where such
// names are refused.
TEST(Plan, RenameAndNotNullSet) {
    std::vector<ColumnType> cols = {col("id", 23), col("v", 25)};
    TransferConfig cfg;
    cfg.rename["id"] = "user_id";
    cfg.key = {"user_id"};
    auto p = transform::plan(cols, cfg, false);
    EXPECT_EQ(p.select_columns[0], "id");
    EXPECT_EQ(dest(p, "user_id").nullable, false);

    cfg.key = {"id"};
    p = transform::plan(cols, cfg, false);
    EXPECT_EQ(dest(p, "user_id").nullable, true);

    using ListField = std::vector<std::string> TransferConfig::*;
    // Each of these lists gives its own cause. When key also names the column the cause becomes
    // Key, so key takes precedence over order_by, primary_key and not_null.
    const std::pair<ListField, NotNullCause> lists[] = {
        {&TransferConfig::order_by, NotNullCause::SortKey},
        {&TransferConfig::primary_key, NotNullCause::PrimaryKey},
        {&TransferConfig::not_null, NotNullCause::Listed}};
    for (const auto& [list, cause] : lists) {
        TransferConfig c;
        (c.*list) = {"v"};
        const ColumnType v = dest(transform::plan(cols, c, false), "v");
        EXPECT_FALSE(v.nullable);
        EXPECT_EQ(v.not_null_cause, cause);
        // The first list naming a column is the one its error quotes.
        c.key = {"v"};
        EXPECT_EQ(dest(transform::plan(cols, c, false), "v").not_null_cause, NotNullCause::Key);
    }
}

// Two source columns may not end up with one destination name after rename. BigQuery also treats
// names that differ only in letter case as one; ClickHouse does not. A name freed by exclude may
// be reused, and a swap passes because names are compared after every rename is applied.
TEST(Plan, DestinationNamesThatMeetAreRefused) {
    const std::string a_b_z =
        "source columns 'a' and 'b' would both become destination column 'z' (after rename): a "
        "table cannot hold two columns of one name; rename one of them, or leave one out with "
        "exclude";
    struct Case {
        const char* name;
        StringMap rename;
        std::vector<std::string> exclude;
        bool bq;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"onto another's name",
              {{"a", "c"}},
              {},
              false,
              "source columns 'a' and 'c' would both become destination column 'c' (after "
              "rename): a table cannot hold two columns of one name; rename one of them, or leave "
              "one out with exclude"},
             {"two onto one", {{"a", "z"}, {"b", "z"}}, {}, false, a_b_z},
             {"two onto one into BigQuery", {{"a", "z"}, {"b", "z"}}, {}, true, a_b_z},
             {"onto another's name in another case, into BigQuery",
              {{"a", "B"}},
              {},
              true,
              "source columns 'a' and 'b' would become destination columns 'B' and 'b' (after "
              "rename), one name to BigQuery, which ignores the letter case of column names; "
              "rename one of them, or leave one out with exclude"},
             {"another case into ClickHouse", {{"a", "B"}}, {}, false, ""},
             {"onto an excluded column's name", {{"a", "c"}}, {"c"}, false, ""},
             {"a swap", {{"a", "b"}, {"b", "a"}}, {}, true, ""},
         }) {
        TransferConfig cfg;
        cfg.rename = c.rename;
        cfg.exclude = c.exclude;
        EXPECT_EQ(plan_error(abc(), cfg, c.bq), c.error) << c.name;
    }
}

// Names in exclude, not_null, rename and type_overrides that match no column log one WARN each
// instead of failing. exclude and rename are checked against source names, not_null against
// destination names, and type_overrides against both. Each warning lists the planned columns with
// the skipped ones after them.
TEST(Plan, OptionNamesThatMatchNoColumnWarn) {
    const std::string exclude_bb =
        "exclude 'bb' is not a column of the source (its columns: a, b, c); it leaves nothing out";
    const std::string not_null_d =
        "not_null 'd' is not a column of the source (its columns, as the destination names them: "
        "a, b, c); it makes nothing NOT NULL";
    struct Case {
        const char* name;
        std::vector<std::string> exclude, not_null;
        StringMap rename;
        std::vector<std::string> skipped;  // excluded columns the set-up could not map
        std::vector<std::string> warnings;
        StringMap type_overrides = {};
    };
    for (const auto& c : std::vector<Case>{
             {"misspelt exclude", {"bb"}, {}, {}, {}, {exclude_bb}},
             {"exclude of a column", {"b"}, {}, {}, {}, {}},
             {"exclude of a column the set-up left out", {"span"}, {}, {}, {"span"}, {}},
             {"misspelt not_null", {}, {"d"}, {}, {}, {not_null_d}},
             {"not_null of an excluded column", {"c"}, {"c"}, {}, {}, {}},
             {"not_null of a renamed column's new name", {}, {"id"}, {{"a", "id"}}, {}, {}},
             {"not_null of a renamed column's source name",
              {},
              {"a"},
              {{"a", "id"}},
              {},
              {"not_null 'a' is not a column of the source (its columns, as the destination names "
               "them: id, b, c); it makes nothing NOT NULL"}},
             {"both, and the skipped column listed",
              {"bb", "span"},
              {"d"},
              {},
              {"span"},
              {"exclude 'bb' is not a column of the source (its columns: a, b, c, span); it leaves "
               "nothing out",
               "not_null 'd' is not a column of the source (its columns, as the destination names "
               "them: a, b, c, span); it makes nothing NOT NULL"}},
             {"misspelt rename",
              {},
              {},
              {{"aa", "zz"}, {"b", "y"}},
              {"span"},
              {"rename 'aa' is not a column of the source (its columns: a, b, c, span); it "
               "renames nothing"}},
             {"rename of an excluded or skipped column",
              {"c"},
              {},
              {{"c", "z"}, {"span", "s"}},
              {"span"},
              {}},
             {"misspelt type_overrides",
              {},
              {},
              {{"a", "id"}},
              {},
              {"type_overrides 'bb' is not a column of the source (its columns, by source or "
               "destination name: a, id, b, c); it changes no column's type"},
              {{"bb", "Int64"}, {"b", "String"}}},
             {"type_overrides by either name, of an excluded column too",
              {"c"},
              {},
              {{"a", "id"}},
              {},
              {},
              {{"id", "Int64"}, {"b", "String"}, {"c", "Int64"}}},
         }) {
        testing::LogCapture log;
        TransferConfig cfg;
        cfg.exclude = c.exclude;
        cfg.not_null = c.not_null;
        cfg.rename = c.rename;
        cfg.type_overrides = c.type_overrides;
        // The skipped list stands for columns a set-up left out: they show in warning lists but
        // are never read.
        transform::plan(abc(), cfg, false, c.skipped);
        EXPECT_EQ(log.messages("WARN"), c.warnings) << c.name;
    }
}

// A set-up skips a column of a type it cannot map when the selection does not read it; the
// column is still one of the source's for the include names.
TEST(Plan, SelectionAndTheColumnsASetUpSkipped) {
    // is_selected decides from include and exclude alone whether a column is read. In each unread
    // case the plan must leave the skipped column out of select_columns. Including a skipped name
    // is not reported as missing, but a real typo still is.
    struct Case {
        const char* name;
        std::vector<std::string> include, exclude;
        bool selected;  // whether "span" is read
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"no selection", {}, {}, true, ""},
             {"left out of include", {"a"}, {}, false, ""},
             {"included", {"a", "span"}, {}, true, ""},
             {"excluded", {}, {"span"}, false, ""},
             {"included and excluded", {"a", "span"}, {"span"}, false, ""},
             {"include typo beside a skipped column",
              {"a", "typo"},
              {},
              false,
              "include column 'typo' not found in source"},
         }) {
        TransferConfig cfg;
        cfg.include = c.include;
        cfg.exclude = c.exclude;
        EXPECT_EQ(transform::is_selected(cfg, "span"), c.selected) << c.name;
        if (c.selected) continue;  // a set-up refuses the type of a column it reads
        const std::vector<std::string> skipped = {"span"};
        std::string error;
        try {
            const SelectPlan p = transform::plan(abc(), cfg, false, skipped);
            EXPECT_EQ(std::count(p.select_columns.begin(), p.select_columns.end(), "span"), 0);
        } catch (const EtlError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// check_key_columns checks key, order_by and primary_key against the destination columns a plan
// produced, after include, exclude and rename. ClickHouse compares names exactly; BigQuery ignores
// case.
TEST(Plan, KeyNamesANewTableLacks) {
    // The planned columns of a source a, b, c with b renamed to bee and c excluded.
    TransferConfig planned;
    planned.rename["b"] = "bee";
    planned.exclude = {"c"};
    planned.dest_table = "events";
    // The destination columns here are a and bee. dest_table is set so that the refusal can name
    // the table.
    const std::vector<ColumnType> columns = transform::plan(abc(), planned, false).dest_columns;

    using ListField = std::vector<std::string> TransferConfig::*;
    struct Case {
        const char* name;
        ListField list;
        std::vector<std::string> names;
        bool bigquery;
        std::string refused;  // the name refused; empty: none
    };
    for (const auto& c : std::vector<Case>{
             {"present", &TransferConfig::key, {"a", "bee"}, false, ""},
             {"misspelt", &TransferConfig::key, {"a", "aa"}, false, "aa"},
             {"excluded", &TransferConfig::key, {"c"}, false, "c"},
             {"source name of a renamed column", &TransferConfig::key, {"b"}, false, "b"},
             {"order_by", &TransferConfig::order_by, {"bee", "x"}, false, "x"},
             {"primary_key", &TransferConfig::primary_key, {"c"}, false, "c"},
             {"ClickHouse keeps case", &TransferConfig::key, {"A"}, false, "A"},
             {"BigQuery ignores case", &TransferConfig::key, {"A", "BEE"}, true, ""},
             {"BigQuery, misspelt", &TransferConfig::order_by, {"aa"}, true, "aa"},
         }) {
        // Each case starts from the planned config, so rename and exclude stay in force; only the
        // list under test is replaced.
        TransferConfig cfg = planned;
        (cfg.*c.list) = c.names;
        std::string error;
        try {
            transform::check_key_columns(columns, cfg, c.bigquery);
        } catch (const EtlError& e) {
            EXPECT_EQ(e.kind(), EtlError::Kind::Config);
            error = e.message();
        }
        // An empty refused name means the check must pass; otherwise only the quoted name inside
        // the refusal is looked for.
        if (c.refused.empty()) {
            EXPECT_EQ(error, "") << c.name;
        } else {
            EXPECT_NE(error.find(" '" + c.refused + "' is not a column of the destination table"),
                      std::string::npos)
                << c.name << ": " << error;
        }
    }

    // Every order_by name is checked, so the valid bee listed first does not hide the bad b. The
    // full message lists the destination columns a and bee.
    TransferConfig cfg = planned;
    cfg.key = {"a"};
    cfg.order_by = {"bee", "b"};
    try {
        transform::check_key_columns(columns, cfg, false);
        FAIL() << "order_by b was taken";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.message(),
                  "order_by 'b' is not a column of the destination table 'events' this run would "
                  "create (its columns: a, bee); order_by names the destination's columns, after "
                  "include, exclude and rename");
    }
}

// A numeric source reads as Float64 by default. A Decimal-family type from type_overrides or
// numeric_as_decimal makes it a Decimal128 of the parsed precision and scale, while the created
// text stays as written. For example, Decimal32(2) gives precision 9, Decimal64(4) gives 18, and
// Decimal128(20) gives 38. A bare decimal, or numeric on ClickHouse, gives (10, 0); numeric on
// BigQuery gives (38, 9).
TEST(Plan, TypeOverridesAndDecimals) {
    std::vector<ColumnType> cols = {col("amount", 1700), col("n", 23), col("price", 1700)};
    struct Case {
        const char* name;
        std::function<void(TransferConfig&)> change;
        bool bq;
        std::string amount_text;
        DataType amount_type;
    };
    std::vector<Case> cases = {
        {"default numeric", [](auto&) {}, false, "Float64", DataType::float64()},
        {"override decimal", [](auto& c) { c.type_overrides["amount"] = "Decimal(18, 4)"; }, false,
         "Decimal(18, 4)", DataType::decimal128(18, 4)},
        {"override padded", [](auto& c) { c.type_overrides["amount"] = "  Decimal( +18 ,2 ) "; },
         false, "  Decimal( +18 ,2 ) ", DataType::decimal128(18, 2)},
        {"override by destination name",
         [](auto& c) {
             c.rename["amount"] = "amt";
             c.type_overrides["amt"] = "Decimal(10, 2)";
         },
         false, "Decimal(10, 2)", DataType::decimal128(10, 2)},
        {"destination name wins over source name",
         [](auto& c) {
             c.rename["amount"] = "amt";
             c.type_overrides["amt"] = "Decimal(10, 2)";
             c.type_overrides["amount"] = "Decimal(12, 3)";
         },
         false, "Decimal(10, 2)", DataType::decimal128(10, 2)},
        // Every spelling of the Decimal family makes a decimal column, so none may get Float64.
        {"precision only", [](auto& c) { c.type_overrides["amount"] = "Decimal(10)"; }, false,
         "Decimal(10)", DataType::decimal128(10, 0)},
        {"bare name", [](auto& c) { c.type_overrides["amount"] = "decimal"; }, false, "decimal",
         DataType::decimal128(10, 0)},
        {"Decimal32", [](auto& c) { c.type_overrides["amount"] = "Decimal32( 2 )"; }, false,
         "Decimal32( 2 )", DataType::decimal128(9, 2)},
        {"Decimal64", [](auto& c) { c.numeric_as_decimal = "DECIMAL64(4)"; }, false, "DECIMAL64(4)",
         DataType::decimal128(18, 4)},
        {"Decimal128", [](auto& c) { c.type_overrides["amount"] = "Decimal128(20)"; }, false,
         "Decimal128(20)", DataType::decimal128(38, 20)},
        // ClickHouse takes the name in any letter case, and so makes a decimal column.
        {"lower-case name", [](auto& c) { c.type_overrides["amount"] = "decimal(10, 2)"; }, false,
         "decimal(10, 2)", DataType::decimal128(10, 2)},
        {"upper-case name from numeric_as_decimal",
         [](auto& c) { c.numeric_as_decimal = "DECIMAL(38,6)"; }, false, "DECIMAL(38,6)",
         DataType::decimal128(38, 6)},
        {"numeric_as_decimal", [](auto& c) { c.numeric_as_decimal = "Decimal(38, 9)"; }, false,
         "Decimal(38, 9)", DataType::decimal128(38, 9)},
        {"numeric word on BigQuery", [](auto& c) { c.numeric_as_decimal = "numeric"; }, true,
         "numeric", DataType::decimal128(38, 9)},
        {"NUMERIC word padded on BigQuery", [](auto& c) { c.numeric_as_decimal = " NUMERIC "; },
         true, " NUMERIC ", DataType::decimal128(38, 9)},
        // ClickHouse reads NUMERIC as its Decimal, of precision 10 and scale 0 without arguments.
        {"numeric word on ClickHouse", [](auto& c) { c.numeric_as_decimal = "numeric"; }, false,
         "numeric", DataType::decimal128(10, 0)},
    };
    for (const auto& c : cases) {
        TransferConfig cfg;
        c.change(cfg);
        auto p = transform::plan(cols, cfg, c.bq);
        EXPECT_EQ(p.dest_columns[0].clickhouse_type, c.amount_text) << c.name;
        EXPECT_EQ(p.dest_columns[0].data_type, c.amount_type) << c.name;
        // Whatever the override, the column keeps its source oid and its decimal flag.
        EXPECT_TRUE(p.dest_columns[0].source_is_decimal);
        EXPECT_EQ(p.dest_columns[0].source_type_code, 1700u);
    }

    // An override on a non-decimal column changes only the text.
    TransferConfig cfg;
    // n is an oid 23 column: its override changes only the created text and it still reads Int32.
    // numeric_as_decimal reaches only the numeric columns, such as price.
    cfg.type_overrides["n"] = "Decimal(18, 4)";
    cfg.numeric_as_decimal = "Decimal(20, 2)";
    auto p = transform::plan(cols, cfg, false);
    EXPECT_EQ(dest(p, "n").clickhouse_type, "Decimal(18, 4)");
    EXPECT_EQ(dest(p, "n").data_type, DataType::int32());
    EXPECT_EQ(dest(p, "price").data_type, DataType::decimal128(20, 2));
}

// A named type reads the values in the form it holds exactly, whichever destination and whichever
// name (source or destination) the override is keyed by; or the plan refuses it.
TEST(Plan, NamedTypesReadAsTheyHold) {
    struct Case {
        std::string text;
        bool bq;
        ColumnType source;
        std::string created;  // the type text of the destination column
        DataType read;
        bool nullable = true;
    };
    // bare is a nullable numeric column and int4 a NOT NULL oid 23 column; int4 serves where the
    // named type is a text or an integer.
    const ColumnType bare = col("v", 1700), int4 = col("v", 23, false);
    // Into BigQuery the created text is the upper-case type word without (P, S), and (P, S) only
    // shapes the Decimal128 that is read. BIGNUMERIC with no arguments or a precision over 38
    // reads as text. Into ClickHouse the text stays as written, except that an outer Nullable is
    // stripped to its trimmed inner type and becomes nullability.
    const std::vector<Case> cases = {
        // BigQuery's names in any case, with or without (P, S).
        {"DECIMAL", true, bare, "DECIMAL", DataType::decimal128(38, 9)},
        {"numeric", true, bare, "NUMERIC", DataType::decimal128(38, 9)},
        {" Decimal(20, 5) ", true, bare, "DECIMAL", DataType::decimal128(20, 5)},
        {"NUMERIC(10)", true, bare, "NUMERIC", DataType::decimal128(10, 0)},
        {"BIGNUMERIC(38, 20)", true, bare, "BIGNUMERIC", DataType::decimal128(38, 20)},
        {"float64", true, bare, "FLOAT64", DataType::float64()},
        // Wider than a Decimal128: a decimal's text.
        {"BIGNUMERIC", true, bare, "BIGNUMERIC", DataType::utf8()},
        {"bigdecimal", true, bare, "BIGDECIMAL", DataType::utf8()},
        {"BIGNUMERIC(50, 30)", true, bare, "BIGNUMERIC", DataType::utf8()},
        {"STRING", true, bare, "STRING", DataType::utf8()},
        {"string", true, int4, "STRING", DataType::int32(), false},
        // ClickHouse's other names for Decimal, in any case.
        {"NUMERIC(20, 5)", false, bare, "NUMERIC(20, 5)", DataType::decimal128(20, 5)},
        {"dec(12,2)", false, bare, "dec(12,2)", DataType::decimal128(12, 2)},
        {"Fixed(18)", false, bare, "Fixed(18)", DataType::decimal128(18, 0)},
        {"numeric", false, bare, "numeric", DataType::decimal128(10, 0)},
        // ClickHouse's names of Float64, in any case, take the nearest double.
        {"double", false, bare, "double", DataType::float64()},
        {"DOUBLE PRECISION", false, bare, "DOUBLE PRECISION", DataType::float64()},
        // Nullable(T) names T, nullable once.
        {"Nullable(Int64)", false, int4, "Int64", DataType::int32()},
        {"Nullable( Decimal(20, 4) )", false, bare, "Decimal(20, 4)", DataType::decimal128(20, 4)},
    };
    for (const auto& c : cases) {
        for (bool by_dest : {false, true}) {
            TransferConfig cfg;
            cfg.rename["v"] = "w";
            // The result must be the same whether the override is keyed by the source name v or
            // the destination name w.
            cfg.type_overrides[by_dest ? "w" : "v"] = c.text;
            std::vector<ColumnType> cols = {c.source};
            const ColumnType got = transform::plan(cols, cfg, c.bq).dest_columns[0];
            EXPECT_EQ(got.clickhouse_type, c.created) << c.text;
            EXPECT_EQ(got.data_type, c.read) << c.text;
            EXPECT_EQ(got.nullable, c.nullable) << c.text;
            // type_named is set in every case here, where the type comes from type_overrides; the
            // numeric_as_decimal cases below leave it unset.
            EXPECT_TRUE(got.type_named) << c.text;
        }
    }
    // STRING keeps every digit, whatever numeric_as_decimal names for the other columns; a
    // BIGNUMERIC numeric_as_decimal holds the texts to BIGNUMERIC's bounds, nullable past them.
    TransferConfig cfg;
    // The STRING override on v beats numeric_as_decimal. It reads text with every digit kept, and
    // the source's NOT NULL survives.
    cfg.numeric_as_decimal = "Decimal(38, 12)";
    cfg.type_overrides["v"] = "STRING";
    std::vector<ColumnType> required = {col("v", 1700, false)};
    const ColumnType string = transform::plan(required, cfg, true).dest_columns[0];
    EXPECT_EQ(std::tuple(string.data_type, string.decimal_text, string.nullable),
              std::tuple(DataType::utf8(), decimal::kEveryDigit, false));
    // A BIGNUMERIC numeric_as_decimal also reads text, but holds it to bounds and makes the column
    // nullable, even from a NOT NULL source.
    for (const char* big : {"BIGNUMERIC", "bigdecimal(76, 38)"}) {
        TransferConfig nad;
        nad.numeric_as_decimal = big;
        const ColumnType got = transform::plan(required, nad, true).dest_columns[0];
        EXPECT_EQ(std::tuple(got.data_type, got.nullable, got.type_named),
                  std::tuple(DataType::utf8(), true, false))
            << big;
        EXPECT_TRUE(got.decimal_text.bounds()) << big;
    }
}

// Each text is tried on a nullable numeric column v. Unless the expected message begins with
// "type_overrides makes", the expected text is the head naming the entry, the column and the
// source type, followed by the case's own message.
TEST(Plan, NamedTypesThatCannotHoldTheValuesAreRefused) {
    struct Case {
        std::string text;
        bool bq;
        std::function<void(TransferConfig&)> change;
        std::string message;  // after "…PostgreSQL numeric: ", or whole where it has no head
    };
    const auto none = [](TransferConfig&) {};
    const std::string inexact = "name a Decimal(P, S) (or Float64 for the nearest double)";
    const std::string wide =
        "a precision above 38 is not read (the values are read as Decimal128, which holds 38 "
        "digits): " +
        inexact;
    // BigQuery's bounds worked through: NUMERIC allows P up to S + 29, so with S = 0 the most is
    // 29 and NUMERIC(38, 0) fails. BIGNUMERIC allows P up to S + 38, so with S = 38 the most is 76
    // and BIGNUMERIC(77, 38) fails. Decimal64(18, 4) fails here, while Decimal64(4) passes
    // elsewhere.
    const std::vector<Case> cases = {
        {"INT64", true, none,
         "name NUMERIC, BIGNUMERIC or STRING (or FLOAT for the nearest double)"},
        // Not a Decimal's form, nor a double: the nearest double would be sent into it.
        {"String", false, none, inexact},
        {"Int64", false, none, inexact},
        {"Decimals(10, 2)", false, none, inexact},
        {"Decimal64(18, 4)", false, none, inexact},
        // ClickHouse's Float32 (REAL, FLOAT) would round the nearest double once more.
        {"Float32", false, none,
         "a 32-bit float would round each value's nearest double once more: " + inexact},
        {"Real", false, none,
         "a 32-bit float would round each value's nearest double once more: " + inexact},
        {"Decimal(300, 2)", false, none, wide},
        {"Decimal(39, 2)", false, none, wide},
        {"decimal(40)", false, none, wide},
        {"Decimal256(10)", false, none, wide},
        {"Decimal(0, 0)", false, none, "its scale must be from 0 to its precision"},
        {"Decimal(10, 11)", false, none, "its scale must be from 0 to its precision"},
        {"Decimal(18, -2)", false, none, "its scale must be from 0 to its precision"},
        // BigQuery's bounds on NUMERIC's and BIGNUMERIC's (P, S).
        {"NUMERIC(38, 0)", true, none,
         "BigQuery's NUMERIC(P, S) takes S from 0 to 9 and P from max(1, S) to S + 29"},
        {"BIGNUMERIC(77, 38)", true, none,
         "BigQuery's BIGNUMERIC(P, S) takes S from 0 to 38 and P from max(1, S) to S + 38"},
        {"Nullable(Float64)", false, [](auto& c) { c.key = {"v"}; },
         "type_overrides makes column 'v' Nullable(Float64), but it is in key, whose columns are "
         "created NOT NULL: drop Nullable from the override"},
        {"Nullable(Decimal(20, 2))", false, [](auto& c) { c.order_by = {"v"}; },
         "type_overrides makes column 'v' Nullable(Decimal(20, 2)), but it is in order_by, whose "
         "columns are created NOT NULL: drop Nullable from the override"},
    };
    for (const auto& c : cases) {
        TransferConfig cfg;
        cfg.type_overrides["v"] = c.text;
        c.change(cfg);
        const std::string head = "type_overrides['v'] names " + c.text +
                                 " for column 'v', which cannot hold every value of its source "
                                 "type PostgreSQL numeric: ";
        // A Nullable override on a key or sort column is refused with a whole message that has no
        // head.
        const bool whole = c.message.starts_with("type_overrides makes");
        EXPECT_EQ(plan_error({col("v", 1700)}, cfg, c.bq), whole ? c.message : head + c.message)
            << c.text;
    }
    // The entry is named as given, the column by its destination name.
    TransferConfig cfg;
    // The override is keyed by the source name, so the message quotes the entry 'amount' but names
    // the column by its destination name, 'amt'.
    cfg.rename["amount"] = "amt";
    cfg.type_overrides["amount"] = "Decimal256(2)";
    EXPECT_EQ(plan_error({col("amount", 1700)}, cfg),
              "type_overrides['amount'] names Decimal256(2) for column 'amt', which cannot hold "
              "every value of its source type PostgreSQL numeric: " +
                  wide);
}

// When both the source and the destination name carry an override, the destination's entry wins
// and exactly one WARN says so.
TEST(Plan, AnOverrideByBothNamesWarnsThatTheDestinationNameWins) {
    testing::LogCapture logs;
    TransferConfig cfg;
    cfg.rename["v"] = "w";
    cfg.type_overrides["v"] = "Int64";
    cfg.type_overrides["w"] = "String";
    std::vector<ColumnType> cols = {col("v", 23)};
    EXPECT_EQ(transform::plan(cols, cfg, false).dest_columns[0].clickhouse_type, "String");
    EXPECT_EQ(logs.count("type_overrides names column 'w' by its source name ('Int64') and by its "
                         "destination name ('String'); the destination name's entry is used"),
              1u);
}

// A time stamp keeps its own instants under any time-stamp name (a ClickHouse zone names how they
// show); into BigQuery TIMESTAMP takes a wall clock as UTC and DATETIME an instant as its UTC wall
// clock. A date or a text is no time stamp.
TEST(Plan, TimestampOverrides) {
    // Oid 1114 reads as a naive timestamp_us and 1184 as one in UTC, as the check without an
    // override at the end shows. Into ClickHouse any time-stamp name keeps that Arrow type,
    // whatever zone or precision it gives. Into BigQuery, TIMESTAMP reads both as UTC, DATETIME
    // reads both as naive, and STRING keeps the source type.
    std::vector<ColumnType> cols = {col("ts", 1114), col("tz", 1184)};
    struct Case {
        const char* text;
        bool bq;
        std::optional<DataType> ts, tz;  // none: refused
    };
    const DataType naive = DataType::timestamp_us(), utc = DataType::timestamp_us("UTC");
    const std::vector<Case> cases = {
        {"DateTime64(3, 'Asia/Tokyo')", false, naive, utc},
        {"timestamp", false, naive, utc},
        {" DATETIME ", false, naive, utc},
        {"DateTime64(9)", false, naive, utc},
        {"DateTime('Europe/Berlin')", false, naive, utc},
        {"Nullable(DateTime64(6, 'UTC'))", false, naive, utc},
        {"DateTime64(3, 'x", false, std::nullopt, std::nullopt},
        {"String", false, std::nullopt, std::nullopt},
        {"Date32", false, std::nullopt, std::nullopt},
        {"timestamp", true, utc, utc},
        {" DATETIME ", true, naive, naive},
        {"DATE", true, std::nullopt, std::nullopt},
        // Their ISO text, a wall clock as it is and an instant in UTC.
        {"STRING", true, naive, utc},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const std::optional<DataType>& want = i == 0 ? c.ts : c.tz;
            TransferConfig cfg;
            cfg.type_overrides[cols[i].name] = c.text;
            const std::vector<ColumnType> one = {cols[i]};
            // A refused case is recognised by a fragment of the refusal text.
            if (!want) {
                EXPECT_NE(plan_error(one, cfg, c.bq)
                              .find("which cannot hold every value of its "
                                    "source type PostgreSQL timestamp"),
                          std::string::npos)
                    << c.text << " " << cols[i].name;
                continue;
            }
            auto p = transform::plan(one, cfg, c.bq);
            EXPECT_EQ(p.dest_columns[0].data_type, *want) << c.text << " " << cols[i].name;
        }
    }
    // Without an override the own type text drives the same rule and changes nothing.
    auto p = transform::plan(cols, TransferConfig{}, false);
    EXPECT_EQ(p.dest_columns[0].data_type, DataType::timestamp_us());
    EXPECT_EQ(p.dest_columns[1].data_type, DataType::timestamp_us("UTC"));
}

// The plan carries the destination's date window to every reader.
TEST(Plan, CarriesTheDestinationsDateWindow) {
    // date_window.holder names the destination whose date range the readers apply.
    const auto window = [](bool bq) {
        return transform::plan(abc(), TransferConfig{}, bq).date_window.holder;
    };
    EXPECT_EQ(window(false), "ClickHouse");
    EXPECT_EQ(window(true), "BigQuery");
}

// A ClickHouse Date or DateTime override names a column that holds fewer dates than the
// destination's window, in every spelling ClickHouse reads; BigQuery's names do not.
TEST(Plan, NarrowClickHouseDateOverrides) {
    using R = DateRange;
    // Date spellings give the narrower ClickHouseDate range, DateTime with or without a zone gives
    // ClickHouseDateTime, and DateTime64(9) gives its own nanosecond range, through Nullable and
    // LowCardinality wrappers alike. Date32, DateTime64 of a lower precision and BigQuery's names
    // keep the destination's range.
    const std::vector<std::tuple<std::string, bool, R>> cases = {
        {"Date", false, R::ClickHouseDate},
        {" date ", false, R::ClickHouseDate},
        {"Nullable(Date)", false, R::ClickHouseDate},
        {"LowCardinality(Nullable(Date))", false, R::ClickHouseDate},
        {"DateTime", false, R::ClickHouseDateTime},
        {"DATETIME", false, R::ClickHouseDateTime},
        {"DateTime('UTC')", false, R::ClickHouseDateTime},
        {"Nullable(DateTime('Europe/Berlin'))", false, R::ClickHouseDateTime},
        {"Date32", false, R::Destination},
        {"DateTime64(6)", false, R::Destination},
        {"DateTime64(3, 'UTC')", false, R::Destination},
        {"DateTime64(9)", false, R::ClickHouseDateTime64Nanos},
        {"Nullable(DateTime64(9, 'Asia/Tokyo'))", false, R::ClickHouseDateTime64Nanos},
        {"DATE", true, R::Destination},
        {"DATETIME", true, R::Destination},
    };
    for (const auto& [text, bq, range] : cases) {
        // A date's names on the date column, a time stamp's on the time-stamp one.
        const bool date = strings::ascii_lower(text).find("time") == std::string::npos;
        TransferConfig cfg;
        // There is one override per case, on d or on t, so the other column stays as mapped.
        cfg.type_overrides = {{date ? "d" : "t", text}};
        const auto p =
            transform::plan(std::vector<ColumnType>{col("d", 1082), col("t", 1114)}, cfg, bq);
        EXPECT_EQ(dest(p, date ? "d" : "t").dates, range) << text;
    }
    // Without an override, a date column takes the destination's range.
    const std::vector<ColumnType> mapped{col("d", 1082)};
    EXPECT_EQ(dest(transform::plan(mapped, TransferConfig{}, false), "d").dates, R::Destination);
}

// A ClickHouse time-stamp override carries what the column makes of the instants: its precision's
// step, and for a naive source the zone its wall clocks are placed in (the server's where it names
// none); a zone the engine cannot load is refused, whatever the source, as its table would be.
TEST(Plan, ClickHouseTimeStampOverridesCarryTheirForm) {
    // micros_step is the column's tick in microseconds: 1000 for precision 3, 1 for 6, and 1000000
    // for DateTime's whole seconds. Only the 1114 source gets a zone: the zone named, or
    // server_zone when none is named. The 1184 source carries no zone even when one is named.
    struct Case {
        std::string named;
        std::uint32_t oid;
        std::int64_t step;
        std::string zone;
        bool server_zone;
    };
    const std::vector<Case> cases = {
        {"DateTime64(3)", 1184, 1000, "", false},
        {"DateTime64(3)", 1114, 1000, "", true},
        {"DateTime('Asia/Kolkata')", 1114, 1000000, "Asia/Kolkata", false},
        {"Nullable(DateTime64(6, 'Europe/Berlin'))", 1114, 1, "Europe/Berlin", false},
        {"DateTime64(6, 'Europe/Berlin')", 1184, 1, "", false},
    };
    for (const Case& c : cases) {
        TransferConfig cfg;
        cfg.type_overrides = {{"t", c.named}};
        const std::vector<ColumnType> source{col("t", c.oid)};
        const ColumnType t = dest(transform::plan(source, cfg, false), "t");
        EXPECT_EQ(std::tuple(t.fit.micros_step, t.fit.zone, t.fit.server_zone),
                  std::tuple(c.step, c.zone, c.server_zone))
            << c.named << " on " << c.oid;
        // Into BigQuery nothing is fitted.
        cfg.type_overrides = {{"t", "TIMESTAMP"}};
        EXPECT_EQ(dest(transform::plan(source, cfg, true), "t").fit, ValueFit{});
    }
    const std::vector<ColumnType> naive{col("t", 1114)};
    // Without an override nothing is fitted either.
    EXPECT_EQ(dest(transform::plan(naive, TransferConfig{}, false), "t").fit, ValueFit{});
    // A zone the engine cannot load is refused for both oids, even where the 1184 source would
    // carry no zone.
    for (std::uint32_t oid : {1114u, 1184u}) {
        TransferConfig cfg;
        cfg.type_overrides = {{"t", "Nullable(DateTime64(6, 'Mars/Olympus'))"}};
        EXPECT_EQ(plan_error({col("t", oid)}, cfg),
                  "type_overrides['t'] names DateTime64(6, 'Mars/Olympus') for column 't', "
                  "whose time zone 'Mars/Olympus' is none the engine knows: name a zone of the tz "
                  "database, such as 'UTC' or 'Europe/Berlin'");
    }
}

// Each case plans one column w and checks its nullability and, when NOT NULL, the cause. A NOT
// NULL source stays NOT NULL (cause Source) unless its planned value could be NULL: a date or time
// stamp, a numeric read as Float64 or through a decimal override, a Nullable override, or a bare
// NULL transform. A listing in key, order_by or not_null overrides all of these.
TEST(Plan, NullabilityRules) {
    struct Case {
        const char* name;
        ColumnType column;
        std::function<void(TransferConfig&)> change;
        bool bq;
        std::optional<NotNullCause> not_null;  // none: nullable
    };
    // An alias so that the table reads nullable where a case expects no NOT NULL cause.
    constexpr std::nullopt_t nullable = std::nullopt;
    // Incremental mode with watermark w. On ClickHouse with the default engine this alone makes w
    // NOT NULL with cause Watermark; an explicit engine, full mode or BigQuery leaves it nullable.
    auto inc = [](TransferConfig& c) {
        c.mode = SyncMode::Incremental;
        c.watermark = "w";
    };
    std::vector<Case> cases = {
        {"nullable source stays nullable", col("w", 23, true), [](auto&) {}, false, nullable},
        {"not-null int stays not null", col("w", 23, false), [](auto&) {}, false,
         NotNullCause::Source},
        {"watermark on default incremental engine", col("w", 23, true), inc, false,
         NotNullCause::Watermark},
        {"watermark with explicit engine", col("w", 23, true),
         [&](auto& c) {
             inc(c);
             c.engine = "ReplacingMergeTree(version)";
         },
         false, nullable},
        {"watermark in full mode (MergeTree)", col("w", 23, true),
         [](auto& c) { c.watermark = "w"; }, false, nullable},
        {"not-null watermark becomes nullable on BigQuery", col("w", 23, false), inc, true,
         nullable},
        {"nullable watermark on BigQuery", col("w", 23, true), inc, true, nullable},
        {"not-null date becomes nullable", col("w", 1082, false), [](auto&) {}, false, nullable},
        {"not-null timestamp becomes nullable", col("w", 1184, false), [](auto&) {}, false,
         nullable},
        {"not-null date in not-null set", col("w", 1082, false),
         [](auto& c) { c.not_null = {"w"}; }, false, NotNullCause::Listed},
        {"not-null decimal override becomes nullable", col("w", 1700, false),
         [](auto& c) { c.type_overrides["w"] = "Decimal(10, 2)"; }, false, nullable},
        // A numeric beyond the double's range becomes NULL as a Float64 too.
        {"not-null numeric as Float64 becomes nullable", col("w", 1700, false), [](auto&) {}, false,
         nullable},
        {"not-null numeric as Float64 in the not-null set", col("w", 1700, false),
         [](auto& c) { c.not_null = {"w"}; }, false, NotNullCause::Listed},
        {"Nullable override makes a not-null column nullable", col("w", 23, false),
         [](auto& c) { c.type_overrides["w"] = " Nullable(Int64) "; }, false, nullable},
        {"not_null wins over a Nullable override", col("w", 23, true),
         [](auto& c) {
             c.type_overrides["w"] = "Nullable(Int64)";
             c.not_null = {"w"};
         },
         false, NotNullCause::Listed},
        {"not-null int blanked with NULL becomes nullable", col("w", 23, false),
         [](auto& c) { c.column_transforms["w"] = " null "; }, false, nullable},
        {"not-null int with another transform stays not null", col("w", 23, false),
         [](auto& c) { c.column_transforms["w"] = "NULL::int"; }, false, NotNullCause::Source},
        {"NULL in the not-null set stays not null", col("w", 23, false),
         [](auto& c) {
             c.column_transforms["w"] = "NULL";
             c.key = {"w"};
         },
         false, NotNullCause::Key},
        {"not-null set wins on BigQuery watermark", col("w", 23, false),
         [&](auto& c) {
             inc(c);
             c.key = {"w"};
         },
         true, NotNullCause::Key},
        {"sort key wins over the watermark rule", col("w", 23, true),
         [&](auto& c) {
             inc(c);
             c.order_by = {"w"};
         },
         false, NotNullCause::SortKey},
    };
    for (const auto& c : cases) {
        TransferConfig cfg;
        c.change(cfg);
        std::vector<ColumnType> cols = {c.column};
        const ColumnType planned = transform::plan(cols, cfg, c.bq).dest_columns[0];
        // nullable must be the exact opposite of having a cause; the cause is compared only for
        // NOT NULL columns.
        EXPECT_EQ(planned.nullable, !c.not_null) << c.name;
        if (c.not_null) {
            EXPECT_EQ(planned.not_null_cause, *c.not_null) << c.name;
        }
    }
}

// ClickHouse takes a nullable LowCardinality(T) only as LowCardinality(Nullable(T)): every way of
// writing one names LowCardinality(T), nullable, which the destination then spells its own way.
TEST(Plan, NullableLowCardinalityIsOneType) {
    struct Case {
        std::string text;
        bool source_nullable;
        std::string created;
        bool nullable;
    };
    // Any Nullable inside or around LowCardinality(String), in any letter case or spacing, gives
    // the text LowCardinality(String) plus nullability. A plain LowCardinality(String) keeps the
    // source's nullability.
    const std::vector<Case> cases = {
        {"LowCardinality(String)", true, "LowCardinality(String)", true},
        {"LowCardinality(String)", false, "LowCardinality(String)", false},
        {"LowCardinality(Nullable(String))", false, "LowCardinality(String)", true},
        {" LowCardinality( Nullable(String) ) ", true, "LowCardinality(String)", true},
        {"Nullable(LowCardinality(String))", false, "LowCardinality(String)", true},
        {"lowcardinality(nullable(String))", false, "LowCardinality(String)", true},
    };
    for (const Case& c : cases) {
        for (bool by_dest : {false, true}) {
            TransferConfig cfg;
            cfg.rename["t"] = "u";
            cfg.type_overrides[by_dest ? "u" : "t"] = c.text;
            const std::vector<ColumnType> cols = {col("t", 25, c.source_nullable)};
            const ColumnType got = transform::plan(cols, cfg, false).dest_columns[0];
            EXPECT_EQ(std::pair(got.clickhouse_type, got.nullable),
                      std::pair(c.created, c.nullable))
                << c.text << (by_dest ? " by destination name" : "");
        }
    }
    // A key column is created NOT NULL, so a nullable LowCardinality there is refused, in the form
    // ClickHouse would have been given.
    TransferConfig cfg;
    // On a key column the Nullable is refused. The message spells the type
    // LowCardinality(Nullable(String)), although it was given the other way round.
    cfg.type_overrides["t"] = "Nullable(LowCardinality(String))";
    cfg.key = {"t"};
    EXPECT_EQ(plan_error({col("t", 25)}, cfg),
              "type_overrides makes column 't' LowCardinality(Nullable(String)), but it is in key, "
              "whose columns are created NOT NULL: drop Nullable from the override");
}

// is_null_literal accepts only the word NULL, in any letter case and with surrounding whitespace.
// Casts, parentheses, quotes, trailing comments, near spellings and the empty string are rejected;
// the nullability rules use this test for a blanked column.
TEST(Plan, NullLiteral) {
    for (const char* expr : {"NULL", "null", " Null ", "\tnULL\n"})
        EXPECT_TRUE(transform::is_null_literal(expr)) << expr;
    for (const char* expr : {"", "NUL", "NULLS", "NULL::int", "(NULL)", "'NULL'", "NULL -- x"})
        EXPECT_FALSE(transform::is_null_literal(expr)) << expr;
}

// An empty source name, and a name with non-ASCII letters and double quotes, pass through
// unchanged, and rename can key on the empty name.
TEST(Plan, OddNamesDoNotBreakIt) {
    std::vector<ColumnType> cols = {col("", 23), col("na\u00efve \"col\"", 25)};
    TransferConfig cfg;
    cfg.rename[""] = "empty";
    auto p = transform::plan(cols, cfg, false);
    EXPECT_EQ(p.select_columns[0], "");
    EXPECT_EQ(p.dest_columns[0].name, "empty");
    EXPECT_EQ(p.dest_columns[1].name, "na\u00efve \"col\"");
}

}  // namespace
}  // namespace brindlepot
