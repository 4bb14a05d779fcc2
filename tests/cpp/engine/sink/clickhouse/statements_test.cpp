/*
 * Pins the exact SQL text produced by the sql builders and the parsing of ClickHouse replies by
 * the ch answer functions. Each test is a table of built-or-parsed values against literal
 * expectations. Identifiers are backquoted, with a backquote escaped as \`. String literals double
 * each single quote and each backslash, and leave tabs and backquotes as they are. The answer
 * tests fix how whitespace, blank lines, escapes and overflow in reply text turn into values or
 * into nullopt.
 */
#include <gtest/gtest.h>

#include "engine/sink/clickhouse/answers.hpp"
#include "engine/sink/clickhouse/state.hpp"
#include "engine/sink/clickhouse/tables.hpp"

using namespace brindlepot;
namespace ch = brindlepot::sink::clickhouse;
namespace sql = brindlepot::sink::clickhouse::sql;

namespace {
// Builds a String column where only the name varies.
ColumnType col(std::string name) {
    ColumnType c;
    c.name = std::move(name);
    c.clickhouse_type = "String";
    return c;
}
}  // namespace

TEST(ClickHouseStatements, TableStatements) {
    // "a`" exercises backquote escaping inside identifiers. The expected text shows the list order
    // b, a is kept, not sorted.
    std::vector<ColumnType> cols = {col("b"), col("a`")};
    struct Case {
        std::string got, expected;
    };
    // Literal escaping example: d'b becomes 'd''b', and t\x becomes 't\\x'. With no columns, both
    // lists come out empty, leaving "()" and two spaces after SELECT.
    std::vector<Case> cases = {
        {sql::exists_table("db", "t"), "EXISTS TABLE `db`.`t`"},
        {sql::clone_table("db", "t_tmp", "t"), "CREATE TABLE `db`.`t_tmp` AS `db`.`t`"},
        {sql::exchange_tables("db", "t", "t_tmp"), "EXCHANGE TABLES `db`.`t` AND `db`.`t_tmp`"},
        {sql::count_rows("db", "t"), "SELECT count() FROM `db`.`t`"},
        {sql::drop_table("db", "t"), "DROP TABLE IF EXISTS `db`.`t`"},
        {sql::column_names("d'b", "t\\x"),
         "SELECT name FROM system.columns WHERE database = 'd''b' AND table = 't\\\\x'"},
        {sql::insert_select("db", "t", "s", cols),
         "INSERT INTO `db`.`t` (`b`, `a\\``) SELECT `b`, `a\\`` FROM `db`.`s`"},
        {sql::insert_select("db", "t", "s", {}), "INSERT INTO `db`.`t` () SELECT  FROM `db`.`s`"},
        {sql::insert_arrow("db", "t`"), "INSERT INTO `db`.`t\\`` FORMAT ArrowStream"},
    };
    // EXPECT_EQ keeps going after a mismatch, so every failing case is reported.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(ClickHouseStatements, StateStatements) {
    struct Case {
        std::string got, expected;
    };
    // Reads select the latest row per key with FINAL plus ORDER BY run_ts DESC LIMIT 1.
    // read_chunk_state takes the columns the table has. source_table in that list is not selected,
    // and any missing chunk column is replaced by ''. A real tab stays raw inside a literal.
    std::vector<Case> cases = {
        {sql::create_state_table("db", "_brindlepot_state"),
         "CREATE TABLE IF NOT EXISTS `db`.`_brindlepot_state`\n(\n    source_table String,\n"
         "    dest_table   String,\n    last_watermark String,\n    rows UInt64,\n"
         "    chunk_cursor String DEFAULT '',\n    chunk_upper String DEFAULT '',\n"
         "    chunk_column String DEFAULT '',\n    run_ts DateTime64(3) DEFAULT "
         "now64(3)\n)\nENGINE = ReplacingMergeTree(run_ts)\n"
         "ORDER BY (source_table, dest_table)"},
        {sql::upgrade_state_table("db", "st"),
         "ALTER TABLE `db`.`st` ADD COLUMN IF NOT EXISTS chunk_cursor String DEFAULT '', ADD "
         "COLUMN IF NOT EXISTS chunk_upper String DEFAULT '', ADD COLUMN IF NOT EXISTS "
         "chunk_column String DEFAULT ''"},
        {sql::read_watermark("db", "st", "O'Brien", "a\\b"),
         "SELECT last_watermark FROM `db`.`st` FINAL WHERE source_table = 'O''Brien' AND "
         "dest_table = 'a\\\\b' ORDER BY run_ts DESC LIMIT 1"},
        {sql::read_chunk_state("db", "st", "k", "t",
                               {"source_table", "chunk_cursor", "chunk_upper", "chunk_column"}),
         "SELECT chunk_cursor, chunk_upper, chunk_column FROM `db`.`st` FINAL WHERE source_table "
         "= 'k' AND dest_table = 't' ORDER BY run_ts DESC LIMIT 1 FORMAT TabSeparated"},
        // A table of an older release: what it lacks reads as empty.
        {sql::read_chunk_state("db", "st", "k", "t", {"chunk_cursor", "chunk_upper"}),
         "SELECT chunk_cursor, chunk_upper, '' FROM `db`.`st` FINAL WHERE source_table = 'k' AND "
         "dest_table = 't' ORDER BY run_ts DESC LIMIT 1 FORMAT TabSeparated"},
        {sql::write_state_row("db", "st", "k", "t", "2024-01-01 00:00:00", 0, {}),
         "INSERT INTO `db`.`st` (source_table, dest_table, last_watermark, rows, chunk_cursor, "
         "chunk_upper, chunk_column) VALUES ('k', 't', '2024-01-01 00:00:00', 0, '', '', '')"},
        {sql::write_state_row("db", "st", "k", "t", "", 42, {"c'1", "u\t2", "i`d"}),
         "INSERT INTO `db`.`st` (source_table, dest_table, last_watermark, rows, chunk_cursor, "
         "chunk_upper, chunk_column) VALUES ('k', 't', '', 42, 'c''1', 'u\t2', 'i`d')"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Precedence: the default is empty, source_table beats source_query, and an assigned state_key
// beats both.
TEST(ClickHouseStatements, StateKey) {
    TransferConfig c;
    EXPECT_EQ(sql::state_key(c), "");
    c.source_query = "SELECT 1";
    EXPECT_EQ(sql::state_key(c), "SELECT 1");
    c.source_table = "src";
    EXPECT_EQ(sql::state_key(c), "src");
    c.state_key = "";
    EXPECT_EQ(sql::state_key(c), "");  // a set key is used as it is, even empty
}

// scalar_answer trims ASCII and Unicode whitespace (NBSP, em space) and gives nullopt if nothing
// is left. column_answer splits on '\n' only and drops empty lines, but keeps '\r' and
// whitespace-only lines.
TEST(ClickHouseAnswers, ScalarAndColumnForms) {
    EXPECT_EQ(ch::scalar_answer(" 1\n"), "1");
    EXPECT_EQ(ch::scalar_answer("\n"), std::nullopt);
    EXPECT_EQ(ch::scalar_answer(""), std::nullopt);
    EXPECT_EQ(ch::scalar_answer("\xC2\xA0x\xE2\x80\x83"), "x");  // Unicode white space
    using V = std::vector<std::string>;
    EXPECT_EQ(ch::column_answer("a\n\nb\n"), (V{"a", "b"}));
    EXPECT_EQ(ch::column_answer("a\r\nb"), (V{"a\r", "b"}));
    EXPECT_EQ(ch::column_answer("  \n"), (V{"  "}));
    EXPECT_EQ(ch::column_answer(""), V{});
}

// Only one leading '+' and surrounding whitespace are allowed, and then digits only. 2^64 − 1 is
// accepted, while 2^64 overflows to nullopt.
TEST(ClickHouseAnswers, Counts) {
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
    };
    std::vector<Case> cases = {
        {" 42 \n", 42},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"4 2", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ch::parse_count(c.text), c.value) << c.text;
}

// "\x41" decodes to "A", but "\x4" has one hex digit and becomes a literal "x4". An unknown escape
// keeps just the character, and a trailing lone backslash is kept.
TEST(ClickHouseAnswers, TabSeparatedUnescaping) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"plain", "plain"},
        {"a\\tb\\nc\\\\d\\'e", "a\tb\nc\\d'e"},
        {"\\0\\r\\b\\f", std::string("\0\r\b\f", 4)},
        {"\\x41\\x4", "Ax4"},
        {"end\\", "end\\"},
        {"\\q", "q"},
    };
    for (const auto& c : cases) EXPECT_EQ(ch::tsv_unescape(c.in), c.out) << c.in;
}

// chunk_state_answer uses the first row only, unescapes each field, fills missing fields with ""
// and gives nullopt for no rows or an empty cursor. watermark_answer removes one trailing line
// break, unescapes, and treats a whitespace-only result such as "\t " as none.
TEST(ClickHouseAnswers, StateAnswers) {
    using C = StoredChunk;
    using V = std::vector<std::string>;
    EXPECT_EQ(ch::chunk_state_answer(V{}), std::nullopt);
    EXPECT_EQ(ch::chunk_state_answer(V{"\tupper\tid"}), std::nullopt);
    EXPECT_EQ(ch::chunk_state_answer(V{"17"}), (C{"17", "", ""}));
    EXPECT_EQ(ch::chunk_state_answer(V{"17\t\t"}), (C{"17", "", ""}));
    EXPECT_EQ(ch::chunk_state_answer(V{"c\\tx\tu\\tv\tk\\\\", "ignored\t1\tid"}),
              (C{"c\tx", "u\tv", "k\\"}));
    EXPECT_EQ(ch::watermark_answer(""), std::nullopt);
    EXPECT_EQ(ch::watermark_answer("\n"), std::nullopt);
    EXPECT_EQ(ch::watermark_answer("\\t \n"), std::nullopt);
    EXPECT_EQ(ch::watermark_answer("a\\\\b\\nc\n"), "a\\b\nc");
    // Only the answer's own line break goes; the watermark's blanks stay.
    EXPECT_EQ(ch::watermark_answer(" ab  \n"), " ab  ");
    EXPECT_EQ(ch::watermark_answer("ab\\n\n"), "ab\n");
}
