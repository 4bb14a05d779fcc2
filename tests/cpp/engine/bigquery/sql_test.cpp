// BigQuery quoting of names and texts: a hostile name stays one token and reads back as itself.
#include "engine/bigquery/sql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlepot::bigquery_sql {
namespace {

TEST(BigQueryQuoting, HostileNamesAndTexts) {
    struct Case {
        std::string in, ident, literal_body;
    };
    const std::vector<Case> cases = {
        {"plain", "`plain`", "plain"},
        {"a`b", "`a\\`b`", "a`b"},
        {"a\\b", "`a\\\\b`", "a\\\\b"},
        {"\\`", "`\\\\\\``", "\\\\`"},  // a backslash before the backtick escapes neither
        {"ends\\", "`ends\\\\`", "ends\\\\"},
        {"it's \"x\"", "`it's \"x\"`", "it\\'s \"x\""},
        {"line\nbreak\r", "`line\\nbreak\\r`", "line\\nbreak\\r"},
        {"tab\tkept", "`tab\tkept`", "tab\tkept"},
        {"caf\xC3\xA9 \xE5\x90\x8D", "`caf\xC3\xA9 \xE5\x90\x8D`", "caf\xC3\xA9 \xE5\x90\x8D"},
        {"x` OR 1=1 --", "`x\\` OR 1=1 --`", "x` OR 1=1 --"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote_ident(c.in), c.ident) << c.in;
        EXPECT_EQ(escape_bigquery_string(c.in), c.literal_body) << c.in;
    }
    EXPECT_EQ(table_path("my-proj", "d\\s", "t`x"), "`my-proj`.`d\\\\s`.`t\\`x`");
}

}  // namespace
}  // namespace brindlepot::bigquery_sql
