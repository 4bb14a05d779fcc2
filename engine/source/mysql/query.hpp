// MySQL SQL text: table quoting and the SELECT statement of one partition or keyset chunk. Pure
// functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/source/filters.hpp"
#include "engine/source/keyset.hpp"
#include "engine/source/mysql/quote.hpp"

namespace brindlepot::source::mysql {

// Splits at the first dot; each part trimmed of white space, then of surrounding backticks, and
// quoted: sales.orders -> `sales`.`orders`.
std::string quote_my_table(std::string_view table);

// SELECT ... FROM table-or-(query) AS _src [WHERE ...] [ORDER BY key ASC]
std::string select_sql(const std::vector<std::string>& columns,
                       const std::vector<std::optional<std::string>>& transforms,
                       const std::optional<std::string>& source_table,
                       const std::optional<std::string>& source_query,
                       const std::optional<std::string>& partition_filter,
                       const std::optional<std::string>& extra_filter, const Keyset* keyset);

// SELECT key ... ORDER BY key ASC LIMIT 1 OFFSET n - 1: the last key of a keyset chunk.
std::string last_key_sql(const std::optional<std::string>& source_table,
                         const std::optional<std::string>& source_query,
                         const std::optional<std::string>& partition_filter,
                         const std::optional<std::string>& extra_filter, const Keyset& keyset);

}  // namespace brindlepot::source::mysql
