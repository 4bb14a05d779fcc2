/*
 * Builds MySQL SQL text by handing the shared source statement builders MySQL's own quoting, so
 * every identifier and table name in a partition or keyset statement is backticked the same way.
 */
#include "engine/source/mysql/query.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot::source::mysql {
namespace {

// Whitespace is trimmed before the backticks are stripped, so " `orders` " becomes `orders`; any
// backtick left inside is doubled by quote_my_ident.
std::string quote_part(std::string_view part) {
    part = strings::trim(part);
    while (!part.empty() && part.front() == '`') part.remove_prefix(1);
    while (!part.empty() && part.back() == '`') part.remove_suffix(1);
    return quote_my_ident(part);
}

}  // namespace

// Only the first dot splits, so "a.b.c" gives `a`.`b.c`, with the later dots kept inside the
// second name.
std::string quote_my_table(std::string_view table) {
    const auto dot = table.find('.');
    if (dot == std::string_view::npos) return quote_part(table);
    return quote_part(table.substr(0, dot)) + "." + quote_part(table.substr(dot + 1));
}

std::string select_sql(const std::vector<std::string>& columns,
                       const std::vector<std::optional<std::string>>& transforms,
                       const std::optional<std::string>& source_table,
                       const std::optional<std::string>& source_query,
                       const std::optional<std::string>& partition_filter,
                       const std::optional<std::string>& extra_filter, const Keyset* keyset) {
    // Only the quoting is MySQL's; the statement's shape comes from the shared builder.
    return source::select_sql(columns, transforms, source_table, source_query, partition_filter,
                              extra_filter, keyset, quote_my_ident, quote_my_table);
}

std::string last_key_sql(const std::optional<std::string>& source_table,
                         const std::optional<std::string>& source_query,
                         const std::optional<std::string>& partition_filter,
                         const std::optional<std::string>& extra_filter, const Keyset& keyset) {
    return source::last_key_sql(source_table, source_query, partition_filter, extra_filter, keyset,
                                quote_my_table);
}

}  // namespace brindlepot::source::mysql
