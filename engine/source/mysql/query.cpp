#include "engine/source/mysql/query.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot::source::mysql {
namespace {

std::string quote_part(std::string_view part) {
    part = strings::trim(part);
    while (!part.empty() && part.front() == '`') part.remove_prefix(1);
    while (!part.empty() && part.back() == '`') part.remove_suffix(1);
    return quote_my_ident(part);
}

}  // namespace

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
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ", ";
        if (i < transforms.size() && transforms[i]) {
            sql += *transforms[i];
            sql += " AS ";
        }
        sql += quote_my_ident(columns[i]);
    }
    sql += " FROM ";
    if (source_query) {
        sql += "(" + *source_query + ") AS _src";
    } else {
        sql += quote_my_table(source_table.value_or(std::string()));
    }

    std::optional<std::string> keyset_cond;
    if (keyset && keyset->cursor) keyset_cond = keyset->column + " > " + *keyset->cursor;
    if (const auto where =
            combine_filters(partition_filter, combine_filters(extra_filter, keyset_cond))) {
        sql += " WHERE " + *where;
    }
    if (keyset) {
        sql += " ORDER BY " + keyset->column + " ASC LIMIT " + std::to_string(keyset->limit);
    }
    return sql;
}

}  // namespace brindlepot::source::mysql
