/*
 * Escapes text for GoogleSQL string literals and backtick-quoted identifiers through one shared
 * loop, which differs only in the quote character it escapes. table_path joins three quoted parts
 * with dots.
 */
#include "engine/bigquery/sql.hpp"

namespace brindlepot::bigquery_sql {
namespace {

// Appends `s` as the inside of a token quoted by `quote`.
void append_escaped(std::string& out, std::string_view s, char quote) {
    // For example, with quote ' the text a'b\c becomes a\'b\\c, and a line feed becomes the two
    // characters \n. Other control characters pass through unchanged.
    for (char c : s) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c == '\\' || c == quote) out.push_back('\\');
                out.push_back(c);
        }
    }
}

}  // namespace

// The result has no surrounding quotes; the caller adds them.
std::string escape_bigquery_string(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s, '\'');
    return out;
}

// For example, my`tbl becomes `my\`tbl`; a single quote inside a name is left as is.
std::string quote_ident(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('`');
    append_escaped(out, name, '`');
    out.push_back('`');
    return out;
}

// A dot inside one part stays within its backticks, so a dataset named a.b remains a single part.
std::string table_path(std::string_view project, std::string_view dataset, std::string_view table) {
    return quote_ident(project) + "." + quote_ident(dataset) + "." + quote_ident(table);
}

}  // namespace brindlepot::bigquery_sql
