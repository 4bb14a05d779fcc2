// Dialect-free pieces of the SQL text of relational reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlepot::source {

// The relation a set-up describes: the source query unchanged (with a warning when a source table
// is set too), else "SELECT * FROM {}" with the quoted source table. `table` is the source table
// only when no source query is set.
struct BaseQuery {
    std::string sql;
    std::optional<std::string> table;
};
BaseQuery base_query(const std::optional<std::string>& source_table,
                     const std::optional<std::string>& source_query,
                     std::string (*quote_table)(std::string_view));

// Both: "(a) AND (b)"; one: that one unchanged; none: none. Texts are not inspected.
std::optional<std::string> combine_filters(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b);

}  // namespace brindlepot::source
