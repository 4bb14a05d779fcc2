/*
 * Builds PostgreSQL SQL text: quoting of identifiers, literals and optionally schema-qualified
 * table names, and the binary COPY wrapper around a select. select_sql and last_key_sql hand these
 * quoting functions to the shared source builders, which stay free of PostgreSQL syntax.
 */
#include <fmt/format.h>

#include "engine/source/postgres/query.hpp"

#include "engine/core/strings.hpp"
#include "engine/source/filters.hpp"

namespace brindlepot::source::postgres {
namespace {

// White space first, then surrounding double quotes.
std::string_view trim_part(std::string_view s) {
    // Blanks are trimmed before quotes are stripped, so blanks inside quotes stay: ` "a b" ` gives
    // `a b`; every leading and trailing quote goes, so `""x"` gives `x`.
    s = strings::trim(s);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string quote_pg_ident(std::string_view name) { return strings::enclose_doubling(name, '"'); }

std::string quote_pg_literal(std::string_view value) {
    return strings::enclose_doubling(value, '\'');
}

std::pair<std::optional<std::string>, std::string> split_qualified(std::string_view table) {
    const auto dot = table.find('.');
    // Only the first dot splits: "a.b.c" gives schema "a" and table "b.c".
    if (dot == std::string_view::npos) return {std::nullopt, std::string(trim_part(table))};
    return {std::string(trim_part(table.substr(0, dot))),
            std::string(trim_part(table.substr(dot + 1)))};
}

std::string quote_pg_table(std::string_view table) {
    auto [schema, name] = split_qualified(table);
    // For ` public . "orders" ` this yields "public"."orders".
    if (schema) return fmt::format("{}.{}", quote_pg_ident(*schema), quote_pg_ident(name));
    return quote_pg_ident(name);
}

std::string select_sql(const std::vector<std::string>& columns,
                       const std::vector<std::optional<std::string>>& transforms,
                       const std::optional<std::string>& source_table,
                       const std::optional<std::string>& source_query,
                       const std::optional<std::string>& partition_filter,
                       const std::optional<std::string>& watermark_filter, const Keyset* keyset) {
    // The shared builder gets both quoters: columns are quoted as identifiers, the source table as
    // a possibly qualified name.
    return source::select_sql(columns, transforms, source_table, source_query, partition_filter,
                              watermark_filter, keyset, quote_pg_ident, quote_pg_table);
}

std::string last_key_sql(const std::optional<std::string>& source_table,
                         const std::optional<std::string>& source_query,
                         const std::optional<std::string>& partition_filter,
                         const std::optional<std::string>& watermark_filter, const Keyset& keyset) {
    return source::last_key_sql(source_table, source_query, partition_filter, watermark_filter,
                                keyset, quote_pg_table);
}

std::string copy_of(const std::string& select) {
    // The select is embedded unchanged, so it must be a complete statement without a trailing
    // semicolon.
    return fmt::format("COPY ({}) TO STDOUT (FORMAT binary)", select);
}

}  // namespace brindlepot::source::postgres
