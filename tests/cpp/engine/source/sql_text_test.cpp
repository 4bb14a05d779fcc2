// SQL text of the PostgreSQL source: quoting, COPY statements, range partitions, watermark
// predicates of both dialects.
#include <algorithm>

#include <gtest/gtest.h>

#include <mysql.h>

#include "engine/bigquery/sql.hpp"
#include "engine/core/error.hpp"
#include "engine/source/bigquery/setup.hpp"
#include "engine/source/filters.hpp"
#include "engine/source/mysql/watermark.hpp"
#include "engine/source/partitions.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/query.hpp"
#include "engine/source/postgres/watermark.hpp"
#include "engine/source/relational.hpp"
#include "engine/source/watermark.hpp"
#include "tests/cpp/engine/core/log_capture.hpp"

namespace bp = brindlepot;
namespace src = brindlepot::source;
namespace pg = brindlepot::source::postgres;

TEST(PgQuoting, TableNames) {
    struct Case {
        const char* in;
        const char* quoted;
    } cases[] = {
        {"orders", R"("orders")"},
        {"public.orders", R"("public"."orders")"},
        {R"("public"."Orders")", R"("public"."Orders")"},
        {"  public . orders  ", R"("public"."orders")"},
        {"a.b.c", R"("a"."b.c")"},
        {R"(we"ird)", R"("we""ird")"},
        {"\xC2\xA0spaced\xE3\x80\x80", R"("spaced")"},
        {"Orders", R"("Orders")"},
    };
    // Each input is also streamed as the failure label, so a mismatch names its own case rather
    // than only the two quoted texts.
    for (const auto& c : cases) EXPECT_EQ(pg::quote_pg_table(c.in), c.quoted) << c.in;
}

// split_qualified strips the spaces and quotes around each part and keeps the table part's case
// ("Orders" stays "Orders"); a name with no dot returns no schema at all, not an empty one.
TEST(PgQuoting, SplitQualified) {
    auto [s1, t1] = pg::split_qualified(R"( "sales" . "Orders" )");
    EXPECT_EQ(s1, std::optional<std::string>("sales"));
    EXPECT_EQ(t1, "Orders");
    auto [s2, t2] = pg::split_qualified("orders");
    EXPECT_FALSE(s2.has_value());
    EXPECT_EQ(t2, "orders");
}

// Identifiers double an embedded double quote and literals double an embedded single quote; a
// backslash in a PostgreSQL literal is copied unchanged, unlike the MySQL and BigQuery literals
// tested further down.
TEST(PgQuoting, IdentifiersAndLiterals) {
    EXPECT_EQ(pg::quote_pg_ident(R"(a"b)"), R"("a""b")");
    EXPECT_EQ(pg::quote_pg_literal("O'Brien"), "'O''Brien'");
    EXPECT_EQ(pg::quote_pg_literal(R"(back\slash)"), R"('back\slash')");
}

// select_sql takes the columns, per-column transforms, table, optional query, a fifth and a sixth
// optional condition and an optional keyset; copy_of wraps the finished SELECT in a binary COPY TO
// STDOUT.
TEST(PgQuery, CopySqlShapes) {
    // The COPY statement wraps the SELECT whose result types a transformed read describes.
    const std::vector<std::string> cols = {"id", R"(na"me)", "ts"};
    // An empty transform list, so every column is selected by its quoted name alone and none gets
    // an alias.
    const std::vector<std::optional<std::string>> none;
    EXPECT_EQ(pg::copy_of(pg::select_sql(cols, none, "public.t", std::nullopt, std::nullopt,
                                         std::nullopt, nullptr)),
              R"(COPY (SELECT "id", "na""me", "ts" FROM "public"."t") TO STDOUT (FORMAT binary))");

    // A transform list shorter than the columns; one condition stands without parentheses.
    const std::vector<std::optional<std::string>> tr = {std::nullopt, "upper(name)"};
    // The second column takes its transform text as written and is aliased back to its quoted
    // name; the third column has no entry in the shorter list and is quoted plainly, as if its
    // transform were absent.
    EXPECT_EQ(
        pg::copy_of(
            pg::select_sql(cols, tr, "t", std::nullopt, std::nullopt, "\"ts\" > '1'", nullptr)),
        R"(COPY (SELECT "id", upper(name) AS "na""me", "ts" FROM "t" WHERE "ts" > '1') TO STDOUT (FORMAT binary))");

    // The query wins over the table.
    EXPECT_EQ(
        pg::copy_of(
            pg::select_sql({"a"}, none, "t", "select 1 as a", "a >= 1", std::nullopt, nullptr)),
        R"(COPY (SELECT "a" FROM (select 1 as a) AS _src WHERE a >= 1) TO STDOUT (FORMAT binary))");

    // A chunk reads its key range whole, up to and including its last key; the final chunk (no
    // last key) everything above the cursor.
    const pg::Keyset ks{R"("id")", "500", 1000, "600"};
    // Keyset is built from the quoted key expression, the cursor (an exclusive lower key), the
    // limit and the last key (an inclusive upper key); the key range is ANDed with the sixth
    // argument first and then with the fifth, and ORDER BY the key keeps each chunk in key order.
    EXPECT_EQ(
        pg::copy_of(pg::select_sql({"id"}, none, "t", std::nullopt, "P", "W", &ks)),
        R"(COPY (SELECT "id" FROM "t" WHERE (P) AND ((W) AND ("id" > 500 AND "id" <= 600)) ORDER BY "id" ASC) TO STDOUT (FORMAT binary))");
    // With no last key only the cursor bound remains, so the final chunk reads every key above
    // 500.
    const pg::Keyset final_chunk{R"("id")", "500", 1000, std::nullopt};
    EXPECT_EQ(
        pg::copy_of(pg::select_sql({"id"}, none, "t", std::nullopt, "P", "W", &final_chunk)),
        R"(COPY (SELECT "id" FROM "t" WHERE (P) AND ((W) AND ("id" > 500)) ORDER BY "id" ASC) TO STDOUT (FORMAT binary))");
    // With no cursor the first chunk is bounded only above; the key text goes into the SQL
    // unquoted, so a negative key appears as -3, and with no other condition the key range stands
    // alone after WHERE.
    const pg::Keyset first{R"("id")", std::nullopt, 10, "-3"};
    EXPECT_EQ(
        pg::copy_of(
            pg::select_sql({"id"}, none, "t", std::nullopt, std::nullopt, std::nullopt, &first)),
        R"(COPY (SELECT "id" FROM "t" WHERE "id" <= -3 ORDER BY "id" ASC) TO STDOUT (FORMAT binary))");

    // The last key: the key of the limit-th row above the cursor, under the chunk's filters.
    EXPECT_EQ(
        pg::last_key_sql("t", std::nullopt, "P", "W", ks),
        R"(SELECT "id" FROM "t" WHERE (P) AND ((W) AND ("id" > 500)) ORDER BY "id" ASC LIMIT 1 OFFSET 999)");
    // last_key_sql finds the chunk's upper key with OFFSET limit - 1: a limit of 1000 skips 999
    // rows to land on the 1000th key above the cursor, and a limit of 1 skips none; the last key
    // never enters its condition, and with no cursor and no filters the statement has no WHERE.
    const pg::Keyset one{R"("id")", std::nullopt, 1, std::nullopt};
    EXPECT_EQ(pg::last_key_sql("t", "select 1 as id", std::nullopt, std::nullopt, one),
              R"(SELECT "id" FROM (select 1 as id) AS _src ORDER BY "id" ASC LIMIT 1 OFFSET 0)");
}

// combine_filters parenthesises both sides only when both are present; a single present side is
// returned unwrapped, even when it is an empty string, and two absent sides give an empty
// optional.
TEST(Filters, Combine) {
    EXPECT_EQ(src::combine_filters("a", "b"), std::optional<std::string>("(a) AND (b)"));
    EXPECT_EQ(src::combine_filters("a", std::nullopt), std::optional<std::string>("a"));
    EXPECT_EQ(src::combine_filters(std::nullopt, ""), std::optional<std::string>(""));
    EXPECT_FALSE(src::combine_filters(std::nullopt, std::nullopt));
}

// range_partitions(low, high, count, expr) splits the inclusive key span into ranges whose width
// is the span divided by the count, rounded up; both bounds of every range are inclusive, and the
// expression is inserted as given.
TEST(Partitions, RangeSplits) {
    // Renders each partition as "name: filter", writing "-" for a partition that has no filter.
    auto names = [](const std::vector<src::Partition>& ps) {
        std::vector<std::string> out;
        for (const auto& p : ps) out.push_back(p.name + ": " + p.filter.value_or("-"));
        return out;
    };
    // 100 keys over 4 give width 25, so the ranges end at 25, 50, 75 and 100.
    EXPECT_EQ(names(src::range_partitions(1, 100, 4, "k")),
              (std::vector<std::string>{
                  "range-0: k >= 1 AND k <= 25", "range-1: k >= 26 AND k <= 50",
                  "range-2: k >= 51 AND k <= 75", "range-3: k >= 76 AND k <= 100"}));
    // 10 keys over 4 give width 3, so three full ranges end at 9 and the fourth holds only key 10.
    EXPECT_EQ(
        names(src::range_partitions(1, 10, 4, "k")),
        (std::vector<std::string>{"range-0: k >= 1 AND k <= 3", "range-1: k >= 4 AND k <= 6",
                                  "range-2: k >= 7 AND k <= 9", "range-3: k >= 10 AND k <= 10"}));
    // 9 keys at width 3 are used up after three ranges, so fewer partitions than asked are
    // returned; likewise 3 keys over 8 give width 1 and three partitions.
    EXPECT_EQ(names(src::range_partitions(1, 9, 4, "k")).size(), 3u);
    EXPECT_EQ(names(src::range_partitions(1, 3, 8, "k")).size(), 3u);
    // A single key gives one range from that key to itself, however many partitions are asked for.
    EXPECT_EQ(names(src::range_partitions(5, 5, 8, "k")),
              (std::vector<std::string>{"range-0: k >= 5 AND k <= 5"}));
    // A count of 1 gives one range over the whole span.
    EXPECT_EQ(names(src::range_partitions(1, 100, 1, "k")),
              (std::vector<std::string>{"range-0: k >= 1 AND k <= 100"}));
    // A low bound above the high bound yields no partition at all.
    EXPECT_TRUE(src::range_partitions(10, 1, 4, "k").empty());
    // -10 to 10 is 21 keys; over 2 the width is 11, so the first range ends at 0 and the second
    // begins at 1.
    EXPECT_EQ(names(src::range_partitions(-10, 10, 2, "\"id\"")),
              (std::vector<std::string>{R"(range-0: "id" >= -10 AND "id" <= 0)",
                                        R"(range-1: "id" >= 1 AND "id" <= 10)"}));
    // The full int64 span holds 2^64 keys, more than int64 can count; the expected halves split
    // exactly at -1 and 0, which the range arithmetic only reaches if it does not overflow.
    EXPECT_EQ(names(src::range_partitions(INT64_MIN, INT64_MAX, 2, "k")),
              (std::vector<std::string>{"range-0: k >= -9223372036854775808 AND k <= -1",
                                        "range-1: k >= 0 AND k <= 9223372036854775807"}));
    // The null-key partition tests the expression as given with IS NULL.
    EXPECT_EQ(src::null_key_partition("\"k\"").filter, std::optional<std::string>("\"k\" IS NULL"));
    // The all partition has no filter and is named "all".
    EXPECT_EQ(src::all_partition(), (src::Partition{"all", std::nullopt}));
}

// partition_target_of takes a table, a query and a third value: with all three present the query
// is the target, a table alone gives Table, and a query without the third value, or no source at
// all, gives None.
TEST(Partitions, Target) {
    using T = src::PartitionTarget;
    EXPECT_EQ(src::partition_target_of("t", std::nullopt, std::nullopt), T::Table);
    EXPECT_EQ(src::partition_target_of("t", "q", "id_raw"), T::Query);
    EXPECT_EQ(src::partition_target_of(std::nullopt, "q", std::nullopt), T::None);
    EXPECT_EQ(src::partition_target_of(std::nullopt, std::nullopt, std::nullopt), T::None);
}

namespace {
// Builds a column with an empty second string and a final false flag; nullable defaults to true,
// and choose_partition_key reports it back as the chosen key's nullability.
bp::ColumnType col(std::string name, bp::arrow::DataType t, uint32_t oid, bool nullable = true) {
    return bp::ColumnType{std::move(name), "", std::move(t), oid, nullable, false};
}
}  // namespace

// A partition_column that is not among the columns warns once at WARN, listing the source's
// columns, and stops the split even when the key names a real column; with parallelism 1 no such
// warning is logged, and a key naming no column is not reported with this text.
TEST(Partitions, AMissingPartitionColumnWarnsAndReadsOnePartition) {
    const std::vector<bp::ColumnType> cols = {col("id", bp::arrow::DataType::int64(), 20),
                                              col("v", bp::arrow::DataType::utf8(), 25)};
    const std::string warning =
        "partition_column 'idd' is not a column of the source (its columns: id, v); the source "
        "is read as one partition";
    struct Case {
        const char* name;
        std::optional<std::string> partition_column;
        std::vector<std::string> key;
        std::uint64_t parallelism;
        bool split, warned;
    };
    for (const auto& c : std::vector<Case>{
             {"present", "id", {}, 4, true, false},
             {"misspelt", "idd", {}, 4, false, true},
             {"misspelt beside a key that exists", "idd", {"id"}, 4, false, true},
             {"misspelt but single-stream anyway", "idd", {}, 1, false, false},
             {"a key that is not in the source", std::nullopt, {"idd"}, 4, false, false},
         }) {
        // A fresh capture per case keeps each case's lines apart from the previous one's.
        bp::testing::LogCapture log;
        bp::TransferConfig config;
        config.partition_column = c.partition_column;
        config.key = c.key;
        config.parallelism = c.parallelism;
        // After the columns come the table name, no query, an integer-type check that accepts only
        // oid 20 (given here to the int64 column) and a quoting function that wraps a name in
        // double quotes.
        const auto key = src::choose_partition_key(
            config, cols, std::string("t"), std::nullopt, [](uint32_t oid) { return oid == 20; },
            [](std::string_view n) { return "\"" + std::string(n) + "\""; });
        EXPECT_EQ(key.has_value(), c.split) << c.name;
        const auto lines = log.lines_containing(warning);
        EXPECT_EQ(lines.size(), c.warned ? 1u : 0u) << c.name;
        // Every matching line must also carry the WARN level text.
        for (const auto& l : lines) EXPECT_NE(l.find("WARN"), std::string::npos) << l;
    }
}

// key names destination columns, so its first name is read back through rename; a column that
// is not of an integer type reads one partition, said when the split was asked for.
TEST(Partitions, TheKeyAfterRenameAndAColumnThatCannotBeSplit) {
    // Only id is of oid 20, so only it passes the integer check, and it alone is non-nullable,
    // which the key's nullable flag must echo.
    const std::vector<bp::ColumnType> cols = {
        col("id", bp::arrow::DataType::int64(), 20, false),
        col("ts", bp::arrow::DataType::timestamp_us("UTC"), 1184),
        col("name", bp::arrow::DataType::utf8(), 25)};
    const auto unsplit = [](const char* column) {
        return fmt::format(
            "parallelism=4 is unused: partition column '{}' is not of an integer type, so it "
            "cannot be split into ranges; the source is read as one partition",
            column);
    };
    struct Case {
        const char* name;
        std::optional<std::string> partition_column;
        std::vector<std::string> key;
        bp::StringMap rename;
        bool from_host;
        std::optional<std::string> expr;  // of the split; none: one partition
        std::vector<std::string> warnings;
    };
    // key names destination columns, so uid maps back to source id; with id and name swapped, key
    // id maps to source name, a text column; partition_column names a source column directly, so
    // rename does not apply; a timestamp partition_column warns even with host parallelism, a text
    // key only with given parallelism.
    for (const auto& c : std::vector<Case>{
             {"key after rename", {}, {"uid"}, {{"id", "uid"}}, false, "\"id\"", {}},
             {"key after a swap",
              {},
              {"id"},
              {{"id", "name"}, {"name", "id"}},
              false,
              {},
              {unsplit("name")}},
             {"partition_column names a source column",
              "id",
              {"uid"},
              {{"id", "uid"}},
              false,
              "\"id\"",
              {}},
             {"a timestamp partition_column", "ts", {}, {}, false, {}, {unsplit("ts")}},
             {"a timestamp partition_column, the host's parallelism",
              "ts",
              {},
              {},
              true,
              {},
              {unsplit("ts")}},
             {"a text key", {}, {"name"}, {}, false, {}, {unsplit("name")}},
             {"a text key, the host's parallelism", {}, {"name"}, {}, true, {}, {}},
         }) {
        bp::testing::LogCapture log;
        bp::TransferConfig config;
        config.partition_column = c.partition_column;
        config.key = c.key;
        config.rename = c.rename;
        // Parallelism is 4 in every case, so only the column and where the parallelism came from
        // decide the outcome.
        config.parallelism = 4;
        config.parallelism_from_host = c.from_host;
        const auto key = src::choose_partition_key(
            config, cols, std::string("t"), std::nullopt, [](uint32_t oid) { return oid == 20; },
            [](std::string_view n) { return "\"" + std::string(n) + "\""; });
        // The split expression is compared, not only its presence, so the quoted source name "id"
        // shows the rename was read back.
        EXPECT_EQ(key ? std::optional<std::string>(key->expr) : std::nullopt, c.expr) << c.name;
        if (key) {
            EXPECT_FALSE(key->nullable) << c.name;
        }
        // The WARN messages must match exactly and in order, so no other warning may appear in a
        // case.
        EXPECT_EQ(log.messages("WARN"), c.warnings) << c.name;
    }
}

// With 2000 columns the warning must stay one line of bounded length that names the first columns,
// then a truncation marker and the full count.
TEST(Partitions, AMissingPartitionColumnOfAWideTableIsNamedInOneBoundedLine) {
    std::vector<bp::ColumnType> cols;
    // Names run from column_0000 to column_1999, all of the integer oid, and none of them is idd.
    for (int i = 0; i < 2000; ++i) {
        cols.push_back(col(fmt::format("column_{:04}", i), bp::arrow::DataType::int64(), 20));
    }
    bp::testing::LogCapture log;
    bp::TransferConfig config;
    config.partition_column = "idd";
    config.parallelism = 4;
    EXPECT_FALSE(src::choose_partition_key(
        config, cols, std::string("t"), std::nullopt, [](uint32_t oid) { return oid == 20; },
        [](std::string_view n) { return "\"" + std::string(n) + "\""; }));
    const auto lines = log.lines_containing("(its columns: column_0000, column_0001, ");
    ASSERT_EQ(lines.size(), 1u);
    // The line length stays bounded instead of growing with all 2000 names.
    EXPECT_LT(lines[0].size(), 4096u + 300u);
    EXPECT_NE(lines[0].find("\u2026 (2000 in all)); the source is read as one partition"),
              std::string::npos)
        << lines[0];
}

// Over a source query, a partition_source_expr or a given parallelism with no column to split on
// each logs its own warning; parallelism from the host stays silent, and a partition_column or key
// naming the expression's column makes the split.
TEST(Partitions, WithoutAPartitionColumnAnExpressionOrAGivenParallelismWarns) {
    const std::vector<bp::ColumnType> cols = {col("id_raw", bp::arrow::DataType::int64(), 20),
                                              col("v", bp::arrow::DataType::utf8(), 25)};
    const std::string expr_unused =
        "partition_source_expr 'id_raw' is unused: neither partition_column nor key names a "
        "column to partition on (the source's columns: id_raw, v); the source is read as one "
        "partition";
    const std::string parallelism_unused =
        "parallelism=4 is unused: neither partition_column nor key names a column to partition "
        "on (the source's columns: id_raw, v); the source is read as one partition";
    struct Case {
        const char* name;
        std::optional<std::string> expr, partition_column;
        std::vector<std::string> key;
        std::uint64_t parallelism;
        bool from_host, split;
        std::vector<std::string> warnings;
    };
    // With parallelism 1 only the expression warning remains, since there is no parallelism left
    // unused.
    for (const auto& c : std::vector<Case>{
             {"expression, no column",
              "id_raw",
              {},
              {},
              4,
              false,
              false,
              {expr_unused, parallelism_unused}},
             {"expression, no column, one stream",
              "id_raw",
              {},
              {},
              1,
              false,
              false,
              {expr_unused}},
             {"parallelism given, no column", {}, {}, {}, 4, false, false, {parallelism_unused}},
             {"parallelism from the host, no column", {}, {}, {}, 4, true, false, {}},
             {"expression with partition_column", "id_raw", "id_raw", {}, 4, false, true, {}},
             {"expression with a key", "id_raw", {}, {"id_raw"}, 4, false, true, {}},
         }) {
        bp::testing::LogCapture log;
        bp::TransferConfig config;
        config.partition_source_expr = c.expr;
        config.partition_column = c.partition_column;
        config.key = c.key;
        config.parallelism = c.parallelism;
        config.parallelism_from_host = c.from_host;
        // The table is absent and the source is a query, whose result columns are the ones listed
        // above.
        const auto key = src::choose_partition_key(
            config, cols, std::nullopt, std::string("SELECT id AS id_raw, v FROM t"),
            [](uint32_t oid) { return oid == 20; },
            [](std::string_view n) { return "\"" + std::string(n) + "\""; });
        EXPECT_EQ(key.has_value(), c.split) << c.name;
        EXPECT_EQ(log.messages("WARN"), c.warnings) << c.name;
    }
}

// Over a source query with no partition_source_expr no split happens; the inert line appears once,
// at WARN when parallelism was given with a key and at INFO otherwise.
TEST(Partitions, ASourceQueryWithoutAnExpressionWarnsOfAGivenParallelism) {
    const std::vector<bp::ColumnType> cols = {col("id", bp::arrow::DataType::int64(), 20),
                                              col("v", bp::arrow::DataType::utf8(), 25)};
    const std::string inert = "parallelism=4 is inert for this transfer: range partitioning needs";
    struct Case {
        const char* name;
        std::vector<std::string> key;
        bool from_host;
        const char* level;  // of the inert line
    };
    for (const auto& c : std::vector<Case>{
             {"given, with a key", {"id"}, false, "WARN"},
             {"from the host, with a key", {"id"}, true, "INFO"},
             // The missing partition column is the warning then (see above).
             {"given, without a key", {}, false, "INFO"},
         }) {
        bp::testing::LogCapture log;
        bp::TransferConfig config;
        config.key = c.key;
        config.parallelism = 4;
        config.parallelism_from_host = c.from_host;
        EXPECT_FALSE(src::choose_partition_key(
            config, cols, std::nullopt, std::string("SELECT id, v FROM t"),
            [](uint32_t oid) { return oid == 20; },
            [](std::string_view n) { return "\"" + std::string(n) + "\""; }))
            << c.name;
        // count finds the inert text exactly once at any level; the next check pins down which
        // level holds it.
        ASSERT_EQ(log.count(inert), 1u) << c.name;
        const auto at_level = log.messages(c.level);
        EXPECT_EQ(std::count_if(at_level.begin(), at_level.end(),
                                [&](const std::string& m) { return m.starts_with(inert); }),
                  1)
            << c.name;
    }
}

// Lower bounds are exclusive and upper bounds inclusive, and values are quoted as PostgreSQL
// literals; no bound gives no filter; with a lookback the lower bound is cast to timestamp or
// timestamptz following the column's type, then moved back by an interval; an expression replaces
// the quoted column verbatim.
TEST(Watermark, PgFilters) {
    const std::vector<bp::ColumnType> cols = {
        col("ts", bp::arrow::DataType::timestamp_us(), 1114),
        col("tz", bp::arrow::DataType::timestamp_us("UTC"), 1184)};
    struct Case {
        std::string column;
        std::optional<std::string> expr, lower, upper;
        uint64_t lookback;
        std::optional<std::string> want;
    } cases[] = {
        {"ts", {}, {}, "2024-01-02", 0, R"("ts" <= '2024-01-02')"},
        {"ts", {}, "2024-01-01", {}, 0, R"("ts" > '2024-01-01')"},
        {"ts", {}, {}, {}, 0, std::nullopt},
        {"ts", {}, "a", "b", 0, R"("ts" > 'a' AND "ts" <= 'b')"},
        {"name", {}, "O'Hara", {}, 0, R"("name" > 'O''Hara')"},
        {"ts",
         {},
         "2024-01-01 00:00:00",
         "x",
         3600,
         R"("ts" > ('2024-01-01 00:00:00'::timestamp - interval '3600 seconds') AND "ts" <= 'x')"},
        {"tz",
         {},
         "2024-01-01 00:00:00+02",
         {},
         60,
         R"("tz" > ('2024-01-01 00:00:00+02'::timestamptz - interval '60 seconds'))"},
        {"ts", "raw_ts", "a", "b", 0, "raw_ts > 'a' AND raw_ts <= 'b'"},
        {R"(we"ird)", {}, "1", {}, 0, R"("we""ird" > '1')"},
    };
    // The column name is the failure label, so each case is told apart by the column it filters
    // on.
    for (const auto& c : cases) {
        EXPECT_EQ(
            src::build_watermark_filter_pg(c.column, c.expr, c.lower, c.upper, c.lookback, cols),
            c.want)
            << c.column;
    }
}

// MySQL names are backquoted with an embedded backquote doubled; literals double a single quote
// and also double a backslash, unlike PostgreSQL; a lookback casts the lower bound to DATETIME and
// subtracts seconds; an expression stands unquoted in place of the column.
TEST(Watermark, MySqlFilters) {
    EXPECT_EQ(src::build_watermark_filter_mysql("ts", std::nullopt, "O'Hara\\", "b", 0),
              std::optional<std::string>(R"(`ts` > 'O''Hara\\' AND `ts` <= 'b')"));
    EXPECT_EQ(
        src::build_watermark_filter_mysql("t`s", std::nullopt, "2024-01-01", std::nullopt, 3600),
        std::optional<std::string>(
            "`t``s` > (CAST('2024-01-01' AS DATETIME) - INTERVAL 3600 SECOND)"));
    EXPECT_EQ(src::build_watermark_filter_mysql("ts", "raw", std::nullopt, "9", 0),
              std::optional<std::string>("raw <= '9'"));
}

// A lookback bound the database could not compute is refused before anything is read: MySQL
// would make it NULL and read no row (while the run stores its new watermark); PostgreSQL would
// fail with "timestamp out of range". Every bound that fits keeps the usual predicate.
// MySQL compares a text with a column by reading the text as far as it goes ('2024-01-03' against
// an integer is 2024): a seed or stored watermark is refused unless it is written as the column's
// class writes its values.
TEST(Watermark, MySqlValuesOfTheColumnsClass) {
    // code is a MySQL field type, text a seed or stored watermark, and misfit the class name
    // reported when the text is not written as that class writes its values, or empty when it
    // fits.
    const struct {
        unsigned code;
        const char* text;
        std::optional<std::string> misfit;
    } cases[] = {
        {MYSQL_TYPE_LONG, "42", std::nullopt},
        {MYSQL_TYPE_LONG, "-42", std::nullopt},
        {MYSQL_TYPE_LONG, "+7", std::nullopt},
        {MYSQL_TYPE_LONG, "2024-01-03", "INT"},
        {MYSQL_TYPE_LONG, " 42", "INT"},
        {MYSQL_TYPE_LONGLONG, "1.5", "BIGINT"},
        {MYSQL_TYPE_LONGLONG, "", "BIGINT"},
        {MYSQL_TYPE_YEAR, "2024", std::nullopt},
        {MYSQL_TYPE_NEWDECIMAL, "12.50", std::nullopt},
        {MYSQL_TYPE_NEWDECIMAL, ".5", std::nullopt},
        {MYSQL_TYPE_NEWDECIMAL, "1e3", "DECIMAL"},
        {MYSQL_TYPE_NEWDECIMAL, "-", "DECIMAL"},
        {MYSQL_TYPE_DOUBLE, "-1.5E-3", std::nullopt},
        {MYSQL_TYPE_DOUBLE, "1e", "DOUBLE"},
        {MYSQL_TYPE_DATE, "2024-01-03", std::nullopt},
        {MYSQL_TYPE_DATE, "2024-01-03 00:00:00", "DATE"},
        {MYSQL_TYPE_DATE, "2024-02-30", "DATE"},
        {MYSQL_TYPE_DATE, "5", "DATE"},
        {MYSQL_TYPE_DATETIME, "2024-01-05 00:00:00", std::nullopt},
        {MYSQL_TYPE_DATETIME, "2024-01-05 00:00:00.123456", std::nullopt},
        {MYSQL_TYPE_DATETIME, "2024-01-05", std::nullopt},
        {MYSQL_TYPE_DATETIME, "2024-01-05 25:00:00", "DATETIME"},
        {MYSQL_TYPE_TIMESTAMP, "10", "TIMESTAMP"},
        {MYSQL_TYPE_TIMESTAMP2, "2024-01-05T00:00:00", std::nullopt},
        {MYSQL_TYPE_VAR_STRING, "anything", std::nullopt},
    };
    // The cases expect integers to allow a sign but no space, fraction or empty text; DECIMAL a
    // leading point but no exponent or bare sign; DOUBLE digits after an exponent; DATE an exact
    // real calendar date; DATETIME a date alone, fractions and a T separator but not hour 25;
    // TIMESTAMP no bare number; string types anything.
    for (const auto& c : cases) {
        EXPECT_EQ(src::mysql_watermark_misfit(c.code, c.text), c.misfit) << c.code << " " << c.text;
    }
}

// Both builders throw a Config EtlError when the lookback reaches below the database's earliest
// value or, on MySQL, when the lower bound is not a date form it can move back; 86400000000
// seconds is 1000000 days, about 2738 years, so it fails MySQL's year-1000 floor yet fits
// PostgreSQL's.
TEST(Watermark, LookbackBoundsOutsideTheRangeAreRefused) {
    const std::vector<bp::ColumnType> cols = {
        col("ts", bp::arrow::DataType::timestamp_us(), 1114),
        col("tz", bp::arrow::DataType::timestamp_us("UTC"), 1184)};
    // The largest unsigned lookback is expected to be refused whenever the bound's text can be
    // read.
    constexpr std::uint64_t kMax = UINT64_MAX;
    const std::string mysql_floor =
        "back before 1000-01-01 00:00:00, the earliest MySQL DATETIME; choose a smaller "
        "lookback_seconds";
    const std::string mysql_form =
        "lookback_seconds needs the lower watermark bound written YYYY-MM-DD or YYYY-MM-DD "
        "HH:MM:SS[.ffffff], which MySQL can move back; ";
    const std::string pg_floor =
        "back before 4714-11-24 00:00:00 BC, the earliest PostgreSQL timestamp; choose a smaller "
        "lookback_seconds";
    struct Case {
        bool mysql;
        const char* column;
        const char* lower;
        std::uint64_t lookback;
        std::string refusal;  // empty: the predicate is built
    } cases[] = {
        {true, "ts", "2024-01-02 03:04:05", 3600, ""},
        {true, "ts", "2024-01-02 03:04:05.123456", 1, ""},
        {true, "ts", "2024-01-02T03:04:05", 1, ""},
        {true, "ts", "2024-01-02", 86400, ""},
        {true, "ts", "1000-01-01 01:00:00", 3600, ""},
        {true, "ts", "1000-01-01 01:00:00", 3601,
         "lookback_seconds=3601 moves the lower watermark bound \"1000-01-01 01:00:00\" " +
             mysql_floor},
        {true, "ts", "2024-01-02 03:04:05", 86400000000,
         "lookback_seconds=86400000000 moves the lower watermark bound \"2024-01-02 03:04:05\" " +
             mysql_floor},
        {true, "ts", "2024-01-02 03:04:05", 1000000000000, mysql_floor},
        {true, "ts", "2024-01-02", kMax, mysql_floor},
        {true, "ts", "0999-12-31 23:59:59", 1, mysql_floor},
        {true, "ts", "garbage", 60,
         mysql_form + "\"garbage\" is not (MySQL would compute no bound and read no row)"},
        {true, "ts", "2024/01/02", 60, mysql_form},
        {true, "ts", "2024-02-30", 60, mysql_form},
        {true, "ts", "0000-00-00 00:00:00", 60, mysql_form},
        {true, "ts", "2024-01-02.5", 60, mysql_form},
        {true, "ts", "2024-01-02 03:04:05+00", 60, mysql_form},
        {true, "ts", "10000-01-01", 60, mysql_form},
        {true, "ts", "1700000000", 60, mysql_form},
        {false, "ts", "2024-01-02 03:04:05", 86400000000, ""},
        {false, "ts", "2024-01-02 03:04:05", 1000000000000,
         "lookback_seconds=1000000000000 moves the lower watermark bound \"2024-01-02 03:04:05\" " +
             pg_floor},
        {false, "tz", "2024-01-02 03:04:05.5+05:30", 1000000000000, pg_floor},
        {false, "ts", "2024-01-02", kMax, pg_floor},
        // The floor is kept a day lower than the server's, for the offsets this check skips.
        {false, "ts", "4714-11-25 00:00:00 BC", 2 * 86400, ""},
        {false, "ts", "4714-11-25 00:00:00 BC", 3 * 86400, pg_floor},
        {false, "tz", "0044-03-15 12:00:00+00 BC", 86400, ""},
        // Texts this check cannot read are the server's to judge.
        {false, "ts", "infinity", kMax, ""},
        {false, "ts", "Jan 2 2024", kMax, ""},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.lower) + " - " + std::to_string(c.lookback);
        auto build = [&] {
            return c.mysql ? src::build_watermark_filter_mysql(c.column, std::nullopt, c.lower,
                                                               std::nullopt, c.lookback)
                           : src::build_watermark_filter_pg(c.column, std::nullopt, c.lower,
                                                            std::nullopt, c.lookback, cols);
        };
        // An empty refusal means the predicate is built and must contain the lookback in the
        // dialect's interval spelling, such as "3600 SECOND)" for MySQL or "3600 seconds'" for
        // PostgreSQL.
        if (c.refusal.empty()) {
            const auto filter = build();
            ASSERT_TRUE(filter) << label;
            EXPECT_NE(
                filter->find(std::to_string(c.lookback) + (c.mysql ? " SECOND)" : " seconds')")),
                std::string::npos)
                << *filter;
            continue;
        }
        // A case with a refusal must throw: reaching ADD_FAILURE means it did not, and a thrown
        // error must be of the Config kind and hold the refusal text anywhere in its message.
        try {
            build();
            ADD_FAILURE() << label << " was not refused";
        } catch (const bp::EtlError& e) {
            EXPECT_EQ(e.kind(), bp::EtlError::Kind::Config) << label;
            EXPECT_NE(e.message().find(c.refusal), std::string::npos) << e.message();
        }
    }
    // Without a lookback the bound is compared as the server converts it, whatever its text.
    EXPECT_EQ(src::build_watermark_filter_mysql("ts", std::nullopt, "garbage", std::nullopt, 0),
              std::optional<std::string>("`ts` > 'garbage'"));
}

// BigQuery identifiers escape a backquote and a backslash with a backslash and write a newline as
// \n, while other bytes pass through; literals escape the single quote and the backslash the same
// way; a lookback uses TIMESTAMP_SUB on a TIMESTAMP literal.
TEST(Watermark, BigQueryStatementsQuoteHostileNames) {
    namespace bq = brindlepot::source::bigquery;
    struct Case {
        std::string column, quoted;
    } cases[] = {
        {"ts", "`ts`"},
        {"t`s", "`t\\`s`"},
        {"t\\s", "`t\\\\s`"},
        {"t\\`s", "`t\\\\\\`s`"},
        {"it's\nnew", "`it's\\nnew`"},
        {"\xC3\xA9t\xC3\xA9", "`\xC3\xA9t\xC3\xA9`"},
    };
    for (const auto& c : cases) {
        // A one-column list naming the column under test, so the builders find it among the
        // columns.
        const std::vector<bp::ColumnType> cols = {
            col(c.column, bp::arrow::DataType::timestamp_us("UTC"), 0)};
        EXPECT_EQ(bq::build_watermark_filter_bigquery(c.column, "O'Hara\\", "b", 0, cols),
                  c.quoted + " > CAST('O\\'Hara\\\\' AS TIMESTAMP) AND " + c.quoted +
                      " <= CAST('b' AS TIMESTAMP)")
            << c.column;
        EXPECT_EQ(bq::build_watermark_filter_bigquery(c.column, "2024-01-01", {}, 60, cols),
                  c.quoted + " > TIMESTAMP_SUB(TIMESTAMP '2024-01-01', INTERVAL 60 SECOND)")
            << c.column;
        // table_path quotes project, dataset and table separately, escaping the backquote and
        // backslash within each part, and the maximum is cast to STRING as column mx.
        EXPECT_EQ(bq::build_max_watermark_sql(
                      c.column, brindlepot::bigquery_sql::table_path("p", "d`s", "t\\x")),
                  "SELECT CAST(MAX(" + c.quoted + ") AS STRING) AS mx FROM `p`.`d\\`s`.`t\\\\x`")
            << c.column;
    }
}

// Watermark columns are matched case-sensitively and a miss lists every column in order;
// nullability comes from the column flag; lookback 0 puts no demand on the type, so the integer id
// passes with it, while a nonzero lookback accepts date and timestamp columns.
TEST(Watermark, ColumnChecks) {
    const std::vector<bp::ColumnType> cols = {
        col("id", bp::arrow::DataType::int64(), 20, false),
        col("updatedat", bp::arrow::DataType::timestamp_us(), 1114),
        col("d", bp::arrow::DataType::date32(), 1082),
        col("n", bp::arrow::DataType::decimal128(10, 2), 1700)};
    EXPECT_NO_THROW(src::ensure_watermark_column("updatedat", cols));
    try {
        src::ensure_watermark_column("UpdatedAt", cols);
        FAIL();
    } catch (const bp::EtlError& e) {
        EXPECT_STREQ(e.what(),
                     "configuration error: watermark column 'UpdatedAt' not found in source; "
                     "available columns: id, updatedat, d, n");
    }
    EXPECT_FALSE(src::watermark_column_nullable("id", cols));
    EXPECT_TRUE(src::watermark_column_nullable("d", cols));
    EXPECT_NO_THROW(src::ensure_lookback_compatible("id", 0, cols));
    EXPECT_NO_THROW(src::ensure_lookback_compatible("updatedat", 60, cols));
    EXPECT_NO_THROW(src::ensure_lookback_compatible("d", 60, cols));
    // An integer and a decimal column are both refused for a nonzero lookback, and the message
    // reports the resolved type.
    for (const char* bad : {"id", "n"}) {
        try {
            src::ensure_lookback_compatible(bad, 3600, cols);
            FAIL() << bad;
        } catch (const bp::EtlError& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "lookback_seconds requires the watermark column '" + std::string(bad) +
                          "' to be a date or timestamp type (resolved as "),
                      std::string::npos)
                << e.what();
        }
    }
}

// The timeout is given in seconds and written in milliseconds, so 30 becomes 30000 for both
// timeouts; 0 sets only application_name, whose value is quoted as a literal; 2^63 + 1 seconds
// throws EtlError.
TEST(PgSession, SettingsBatch) {
    EXPECT_EQ(pg::session_settings_sql("brindlepot", 30),
              "SET application_name = 'brindlepot'; SET statement_timeout = 30000; SET "
              "idle_in_transaction_session_timeout = 30000");
    EXPECT_EQ(pg::session_settings_sql("O'Brien", 0), "SET application_name = 'O''Brien'");
    EXPECT_THROW(pg::session_settings_sql("b", (std::uint64_t{1} << 63) + 1), bp::EtlError);
}

// Every listed mode but disable is sent to libpq as verify-full; modes that accept a plain
// connection (none, prefer, allow) keep a plain fallback, the others do not; with certificate
// files and no sslmode in the DSN the fallback is dropped, while an explicit prefer keeps it.
TEST(PgSession, SslModes) {
    struct Case {
        std::optional<std::string> in;
        const char* mode;
        bool fallback;
        bool files = false;
    } cases[] = {{std::nullopt, "verify-full", true},
                 {"prefer", "verify-full", true},
                 {"allow", "verify-full", true},
                 {"require", "verify-full", false},
                 {"verify-ca", "verify-full", false},
                 {"verify-full", "verify-full", false},
                 {"disable", "disable", false},
                 // Certificate files without an sslmode in the DSN: a verified peer or nothing.
                 {std::nullopt, "verify-full", false, true},
                 {"prefer", "verify-full", true, true},
                 {"disable", "disable", false, true}};
    // PGSSLMODE is cleared first so the environment cannot sway the table of cases.
    unsetenv("PGSSLMODE");
    for (const auto& c : cases) {
        const auto plan = pg::plan_sslmode(c.in, c.files);
        EXPECT_EQ(plan.libpq_mode, c.mode) << c.in.value_or("(none)") << c.files;
        EXPECT_EQ(plan.plain_fallback, c.fallback) << c.in.value_or("(none)") << c.files;
    }
    // With PGSSLMODE=prefer and no sslmode in the DSN, the fallback follows the environment only
    // without certificate files; with files it is still dropped.
    setenv("PGSSLMODE", "prefer", 1);
    EXPECT_FALSE(pg::plan_sslmode(std::nullopt, true).plain_fallback);
    EXPECT_TRUE(pg::plan_sslmode(std::nullopt, false).plain_fallback);
    // Left unset afterwards; any value present before the test is not restored.
    unsetenv("PGSSLMODE");
}
