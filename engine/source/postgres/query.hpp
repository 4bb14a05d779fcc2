// PostgreSQL SQL text: identifier, table and literal quoting, and the COPY statement of one
// partition or keyset chunk. Pure functions; the only place PostgreSQL quoting lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/source/filters.hpp"
#include "engine/source/keyset.hpp"

namespace brindlepot::source::postgres {

// "name" with every double quote doubled.
std::string quote_pg_ident(std::string_view name);

// 'value' with every single quote doubled (standard_conforming_strings is pinned on).
std::string quote_pg_literal(std::string_view value);

// Splits at the first dot, trims white space and surrounding double quotes of each part, and
// quotes each part: public.orders -> "public"."orders".
std::string quote_pg_table(std::string_view table);

// The same split and trimming, unquoted: (schema or none, table).
std::pair<std::optional<std::string>, std::string> split_qualified(std::string_view table);

using source::Keyset;

// SELECT ... [WHERE ...] [ORDER BY key ASC]
std::string select_sql(const std::vector<std::string>& columns,
                       const std::vector<std::optional<std::string>>& transforms,
                       const std::optional<std::string>& source_table,
                       const std::optional<std::string>& source_query,
                       const std::optional<std::string>& partition_filter,
                       const std::optional<std::string>& watermark_filter, const Keyset* keyset);

// SELECT key ... ORDER BY key ASC LIMIT 1 OFFSET n - 1: the last key of a keyset chunk.
std::string last_key_sql(const std::optional<std::string>& source_table,
                         const std::optional<std::string>& source_query,
                         const std::optional<std::string>& partition_filter,
                         const std::optional<std::string>& watermark_filter, const Keyset& keyset);

// COPY (select) TO STDOUT (FORMAT binary)
std::string copy_of(const std::string& select);

}  // namespace brindlepot::source::postgres
