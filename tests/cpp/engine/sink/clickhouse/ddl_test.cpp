/*
 * Checks the ClickHouse DDL text builders against exact expected strings: identifier and literal
 * quoting, CREATE TABLE under a range of TransferConfig settings, the refusals create_table
 * throws, and ADD COLUMN. Most columns come from one helper that fixes the Arrow type, so only the
 * ClickHouse type text, the name and nullability vary between cases. The CREATE TABLE cases trace
 * how the engine, its version argument, PRIMARY KEY, PARTITION BY and ORDER BY follow from mode,
 * watermark, key, order_by, partition_by and engine.
 */
#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/sink/clickhouse/ddl.hpp"

using namespace brindlepot;
namespace ddl = brindlepot::sink::clickhouse::ddl;

namespace {

// The Arrow type is always int64; these tests vary only clickhouse_type, the name and nullability.
ColumnType col(std::string name, std::string type, bool nullable) {
    ColumnType c;
    c.name = std::move(name);
    c.clickhouse_type = std::move(type);
    c.data_type = arrow::DataType::int64();
    c.nullable = nullable;
    return c;
}

// The text after "engine <engine text>" that every sorting-key refusal in CreateTableRefusals
// shares.
const std::string kLongMessageTail =
    " needs a sorting key, but neither `key` nor `order_by` was set: it deduplicates/merges rows "
    "that compare equal on the sorting key, so an empty one (`ORDER BY tuple()`) makes every row "
    "equal and background merges would silently collapse events to a single row. Set `key` (or "
    "`order_by`) to the column(s) identifying a row, or pass an explicit non-merging `engine` "
    "(e.g. MergeTree) if an unsorted append-only table is really what you want.";

}  // namespace

// quote_ident wraps a name in backticks and escapes only backtick and backslash, each with a
// backslash; spaces, dots, quotes and non-ASCII pass unchanged, and the empty name becomes ``.
TEST(ClickHouseDdl, QuoteIdent) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"plain", "`plain`"},
        {"", "``"},
        {"a`b", "`a\\`b`"},
        {"a\\b", "`a\\\\b`"},
        {"a\\`b", "`a\\\\\\`b`"},  // backslash then backtick: three backslashes and the backtick
        {"with space.dot'q\"", "`with space.dot'q\"`"},
        {"é", "`é`"},
    };
    for (const auto& c : cases) EXPECT_EQ(ddl::quote_ident(c.in), c.out) << c.in;
    // qualified quotes database and table separately and joins them with a dot.
    EXPECT_EQ(ddl::qualified("db", "t`x"), "`db`.`t\\`x`");
}

// escape_literal doubles a single quote and doubles a backslash, leaving tab and newline raw, so
// \' becomes \\''; quote_literal adds the surrounding single quotes.
TEST(ClickHouseDdl, LiteralEscaping) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"O'Brien", "O''Brien"},    {"ends\\", "ends\\\\"}, {"ends\\\\", "ends\\\\\\\\"},
        {"tab\tnl\n", "tab\tnl\n"}, {"\\'", "\\\\''"},
    };
    for (const auto& c : cases) EXPECT_EQ(ddl::escape_literal(c.in), c.out) << c.in;
    EXPECT_EQ(ddl::quote_literal("it's"), "'it''s'");
}

TEST(ClickHouseDdl, CreateTable) {
    struct Case {
        std::string label;
        TransferConfig cfg;
        std::string expected;
        std::vector<ColumnType> columns = {};  // the two-column table when empty
    };
    auto base = [] {
        TransferConfig c;
        c.dest_table = "events";
        return c;
    };
    const std::vector<ColumnType> with_watermark = {
        col("id", "Int64", false), col("note", "String", true),
        col("updated_at", "DateTime64(6, 'UTC')", false)};
    std::vector<Case> cases;
    {
        // In incremental mode with no engine, the default ReplacingMergeTree takes the watermark
        // column as its version argument, the key becomes ORDER BY, and only note is wrapped in
        // Nullable.
        TransferConfig c = base();
        c.mode = SyncMode::Incremental;
        c.watermark = "updated_at";
        c.key = {"id"};
        cases.push_back({"incremental default engine gets the watermark as version", c,
                         "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
                         "    `note` Nullable(String),\n    `updated_at` DateTime64(6, 'UTC')\n)\n"
                         "ENGINE = ReplacingMergeTree(`updated_at`)\nORDER BY (`id`)",
                         with_watermark});
    }
    {
        TransferConfig c = base();
        c.mode = SyncMode::Incremental;
        c.watermark = "updated_at";
        c.key = {"id"};
        // A bare "ReplacingMergeTree" is treated like the default and still gets the version.
        c.engine = "ReplacingMergeTree";
        cases.push_back({"explicit plain ReplacingMergeTree too", c,
                         "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
                         "    `note` Nullable(String),\n    `updated_at` DateTime64(6, 'UTC')\n)\n"
                         "ENGINE = ReplacingMergeTree(`updated_at`)\nORDER BY (`id`)",
                         with_watermark});
    }
    {
        TransferConfig c = base();
        c.mode = SyncMode::Incremental;
        c.watermark = "updated_at";
        c.key = {"id"};
        // An engine with its own parentheses is written as given, with no version added.
        c.engine = "ReplacingMergeTree(ver)";
        cases.push_back({"engine with parameters is verbatim", c,
                         "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
                         "    `note` Nullable(String)\n)\nENGINE = ReplacingMergeTree(ver)\n"
                         "ORDER BY (`id`)"});
    }
    {
        TransferConfig c = base();
        // A full-mode run with no key, order_by or engine gets MergeTree with ORDER BY (tuple()),
        // which is not refused since MergeTree does not merge rows.
        cases.push_back({"full mode, no key: MergeTree and tuple()", c,
                         "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
                         "    `note` Nullable(String)\n)\nENGINE = MergeTree\nORDER BY (tuple())"});
    }
    {
        TransferConfig c = base();
        c.key = {"id"};
        c.order_by = {"note", "id"};
        c.primary_key = {"note"};
        c.partition_by = "toYYYYMM(ts)";
        // order_by replaces key in ORDER BY, the clauses come as PRIMARY KEY, PARTITION BY, ORDER
        // BY, and the partition expression is pasted verbatim without quoting.
        cases.push_back({"order_by wins over key; clause order", c,
                         "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
                         "    `note` Nullable(String)\n)\nENGINE = MergeTree\nPRIMARY KEY "
                         "(`note`)\nPARTITION BY toYYYYMM(ts)\nORDER BY (`note`, `id`)"});
    }
    {
        TransferConfig c = base();
        // An empty partition expression still writes "PARTITION BY " with nothing after it, and a
        // replicated plain MergeTree without a key is not refused.
        c.partition_by = "";
        c.engine = "ReplicatedMergeTree('/p/{shard}', '{replica}')";
        cases.push_back(
            {"empty partition expression, replicated plain engine", c,
             "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
             "    `note` Nullable(String)\n)\nENGINE = ReplicatedMergeTree('/p/{shard}', "
             "'{replica}')\nPARTITION BY \nORDER BY (tuple())"});
    }
    {
        TransferConfig c = base();
        // Engine names are matched with case kept: lower-case summingmergetree is not taken for a
        // merging engine, so it is not refused without a key.
        c.engine = "summingmergetree";
        cases.push_back({"other case is not a merging family", c,
                         "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
                         "    `note` Nullable(String)\n)\nENGINE = summingmergetree\nORDER BY "
                         "(tuple())"});
    }
    {
        TransferConfig c = base();
        // The empty engine text is written as is after "ENGINE = ", and the key's backtick is
        // escaped inside ORDER BY.
        c.engine = "";
        c.key = {"i`d"};
        cases.push_back({"empty engine text is kept", c,
                         "CREATE TABLE IF NOT EXISTS `analytics`.`events`\n(\n    `id` Int64,\n"
                         "    `note` Nullable(String)\n)\nENGINE = \nORDER BY (`i\\`d`)"});
    }
    std::vector<ColumnType> cols = {col("id", "Int64", false), col("note", "String", true)};
    for (const auto& c : cases) {
        // Cases that leave columns empty use the two-column id/note table.
        EXPECT_EQ(
            ddl::create_table("analytics", "events", c.columns.empty() ? cols : c.columns, c.cfg),
            c.expected)
            << c.label;
    }
}

// The watermark is the version only with a type ClickHouse documents for one (an integer,
// Date/Date32, DateTime, DateTime64), never Nullable; any other watermark gives no version.
TEST(ClickHouseDdl, WatermarkIsVersionOnlyWhenClickHouseTakesIt) {
    struct Case {
        std::string type;
        bool nullable;
        bool version;
    };
    // Int64Extra checks that the type name must match whole, not just begin with Int64.
    const std::vector<Case> cases = {
        {"Int64", false, true},
        {"UInt32", false, true},
        {"Int16", false, true},
        {"UInt8", false, true},
        {"Date", false, true},
        {"Date32", false, true},
        {"DateTime", false, true},
        {"DateTime('UTC')", false, true},
        {"DateTime64(6)", false, true},
        {"DateTime64(6, 'UTC')", false, true},
        {"String", false, false},
        {"LowCardinality(String)", false, false},
        {"Nullable(Int64)", false, false},
        {"Int64", true, false},
        {"DateTime64(6, 'UTC')", true, false},
        {"Float64", false, false},
        {"Decimal(18, 2)", false, false},
        {"UUID", false, false},
        {"Bool", false, false},
        {"Int64Extra", false, false},
    };
    TransferConfig cfg;
    cfg.mode = SyncMode::Incremental;
    cfg.watermark = "w";
    cfg.key = {"id"};
    for (const Case& c : cases) {
        const std::vector<ColumnType> cols = {col("id", "Int64", false),
                                              col("w", c.type, c.nullable)};
        const std::string sql = ddl::create_table("db", "t", cols, cfg);
        // Compares from "ENGINE = " to the end, so the column list is left out of each check.
        const std::string engine = sql.substr(sql.find("ENGINE = "));
        EXPECT_EQ(engine, c.version ? "ENGINE = ReplacingMergeTree(`w`)\nORDER BY (`id`)"
                                    : "ENGINE = ReplacingMergeTree\nORDER BY (`id`)")
            << c.type << (c.nullable ? " nullable" : "");
    }
    // A renamed watermark is the version under its destination name; one the table lacks is none.
    cfg.rename["w"] = "version`x";
    const std::vector<ColumnType> renamed = {col("id", "Int64", false),
                                             col("version`x", "UInt64", false)};
    EXPECT_TRUE(ddl::create_table("db", "t", renamed, cfg)
                    .ends_with("ENGINE = ReplacingMergeTree(`version\\`x`)\nORDER BY (`id`)"));
    cfg.rename.clear();
    EXPECT_TRUE(ddl::create_table("db", "t", renamed, cfg)
                    .ends_with("ENGINE = ReplacingMergeTree\nORDER BY (`id`)"));
}

TEST(ClickHouseDdl, CreateTableRefusals) {
    std::vector<ColumnType> cols = {col("id", "Int64", false)};
    struct Case {
        std::optional<std::string> engine;
        SyncMode mode;
        std::string shown;  // the engine text the message names
    };
    // Incremental mode with no engine is refused too, because its default is ReplacingMergeTree;
    // the engine text is echoed exactly, spaces included, and a Replicated prefix still counts as
    // a merging engine.
    std::vector<Case> cases = {
        {std::nullopt, SyncMode::Incremental, "ReplacingMergeTree"},
        {"ReplacingMergeTree(v)", SyncMode::Full, "ReplacingMergeTree(v)"},
        {" ReplicatedSummingMergeTree('/p', 'r') ", SyncMode::Full,
         " ReplicatedSummingMergeTree('/p', 'r') "},
        {"CollapsingMergeTree(sign)", SyncMode::Full, "CollapsingMergeTree(sign)"},
        {"AggregatingMergeTree", SyncMode::Full, "AggregatingMergeTree"},
        {"VersionedCollapsingMergeTree(s, v)", SyncMode::Full,
         "VersionedCollapsingMergeTree(s, v)"},
    };
    for (const auto& c : cases) {
        TransferConfig cfg;
        cfg.dest_table = "events";
        cfg.mode = c.mode;
        cfg.watermark = "w";
        cfg.engine = c.engine;
        try {
            // No key or order_by is set in any case, so every merging engine here must be refused.
            ddl::create_table("db", "events", cols, cfg);
            ADD_FAILURE() << c.shown;
        } catch (const EtlError& e) {
            // Each refusal has Kind::Config, and display() puts "configuration error: " before the
            // message.
            EXPECT_EQ(e.kind(), EtlError::Kind::Config);
            EXPECT_EQ(e.display(), "configuration error: engine " + c.shown + kLongMessageTail);
        }
    }
    TransferConfig cfg;
    try {
        // An empty column list is refused with its own message.
        ddl::create_table("db", "events", {}, cfg);
        ADD_FAILURE();
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "configuration error: cannot create a table with no columns");
    }
}

TEST(ClickHouseDdl, AddColumnIsAlwaysNullable) {
    // A non-nullable column still comes out Nullable when added, and database and column are
    // quoted like any identifier.
    EXPECT_EQ(ddl::add_column("db", "t", col("n", "DateTime64(6, 'UTC')", false)),
              "ALTER TABLE `db`.`t` ADD COLUMN IF NOT EXISTS `n` Nullable(DateTime64(6, 'UTC'))");
    EXPECT_EQ(ddl::add_column("d`b", "t", col("x", "String", true)),
              "ALTER TABLE `d\\`b`.`t` ADD COLUMN IF NOT EXISTS `x` Nullable(String)");
}

// ClickHouse refuses Nullable(LowCardinality(T)) ("Nested type LowCardinality(String) cannot be
// inside Nullable type"): a nullable LowCardinality is LowCardinality(Nullable(T)), and a type that
// admits NULL already is never wrapped again, in CREATE TABLE and in ADD COLUMN alike.
TEST(ClickHouseDdl, NullableFormOfEachType) {
    const std::pair<std::string, std::string> cases[] = {
        {"String", "Nullable(String)"},
        {"LowCardinality(String)", "LowCardinality(Nullable(String))"},
        {"LowCardinality(FixedString(4))", "LowCardinality(Nullable(FixedString(4)))"},
        {"LowCardinality(Nullable(String))", "LowCardinality(Nullable(String))"},
        {"Nullable(Int64)", "Nullable(Int64)"},
    };
    TransferConfig cfg;
    cfg.dest_table = "t";
    // Each type is checked twice, as a nullable column in CREATE TABLE and as a non-nullable one
    // in ADD COLUMN, and both must give the same nullable form.
    for (const auto& [type, nullable] : cases) {
        const std::vector<ColumnType> cols = {col("id", "Int64", false), col("c", type, true)};
        EXPECT_EQ(ddl::create_table("db", "t", cols, cfg),
                  "CREATE TABLE IF NOT EXISTS `db`.`t`\n(\n    `id` Int64,\n    `c` " + nullable +
                      "\n)\nENGINE = MergeTree\nORDER BY (tuple())")
            << type;
        EXPECT_EQ(ddl::add_column("db", "t", col("c", type, false)),
                  "ALTER TABLE `db`.`t` ADD COLUMN IF NOT EXISTS `c` " + nullable)
            << type;
    }
}
