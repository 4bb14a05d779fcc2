#include "engine/source/postgres/query.hpp"

namespace brindlepot::source::postgres {
namespace {

// Length of a Unicode white-space character (UTF-8) at the front of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (b == 0xE2 && at(1) == 0x80) {
        const auto c = at(2);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of a Unicode white-space character ending `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string_view trim_part(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string quote_pg_ident(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string quote_pg_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::pair<std::optional<std::string>, std::string> split_qualified(std::string_view table) {
    const auto dot = table.find('.');
    if (dot == std::string_view::npos) return {std::nullopt, std::string(trim_part(table))};
    return {std::string(trim_part(table.substr(0, dot))),
            std::string(trim_part(table.substr(dot + 1)))};
}

std::string quote_pg_table(std::string_view table) {
    auto [schema, name] = split_qualified(table);
    if (schema) return quote_pg_ident(*schema) + "." + quote_pg_ident(name);
    return quote_pg_ident(name);
}

std::string copy_sql(const std::vector<std::string>& columns,
                     const std::vector<std::optional<std::string>>& transforms,
                     const std::optional<std::string>& source_table,
                     const std::optional<std::string>& source_query,
                     const std::optional<std::string>& partition_filter,
                     const std::optional<std::string>& watermark_filter, const Keyset* keyset) {
    std::string list;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) list += ", ";
        if (i < transforms.size() && transforms[i]) {
            list += *transforms[i];
            list += " AS ";
        }
        list += quote_pg_ident(columns[i]);
    }

    std::optional<std::string> keyset_cond;
    if (keyset && keyset->cursor) keyset_cond = keyset->column + " > " + *keyset->cursor;
    const auto conditions =
        combine_filters(partition_filter, combine_filters(watermark_filter, keyset_cond));

    std::string select = "SELECT " + list + " FROM ";
    if (source_query) {
        select += "(" + *source_query + ") AS _src";
    } else {
        select += quote_pg_table(source_table.value_or(std::string()));
    }
    if (conditions) select += " WHERE " + *conditions;
    if (keyset) {
        select += " ORDER BY " + keyset->column + " ASC LIMIT " + std::to_string(keyset->limit);
    }
    return "COPY (" + select + ") TO STDOUT (FORMAT binary)";
}

}  // namespace brindlepot::source::postgres
