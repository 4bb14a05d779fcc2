// Dialect-free pieces of the SQL text of relational reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Keyset;

// SELECT list FROM table-or-(query) AS _src [WHERE ...] [ORDER BY key ASC], in the dialect of
// `quote_ident` and `quote_table`: a transformed column reads "expr AS name"; the partition filter,
// the watermark filter and the keyset's key range (above its cursor, up to and including its last
// key) are combined in that order.
std::string select_sql(const std::vector<std::string>& columns,
                       const std::vector<std::optional<std::string>>& transforms,
                       const std::optional<std::string>& source_table,
                       const std::optional<std::string>& source_query,
                       const std::optional<std::string>& partition_filter,
                       const std::optional<std::string>& watermark_filter, const Keyset* keyset,
                       std::string (*quote_ident)(std::string_view),
                       std::string (*quote_table)(std::string_view));

// SELECT key FROM table-or-(query) AS _src [WHERE ...] ORDER BY key ASC LIMIT 1 OFFSET limit - 1:
// the key of the keyset's limit-th row above its cursor under the same filters as the chunk's
// select_sql, which ends the chunk (the keyset's limit is at least 1).
std::string last_key_sql(const std::optional<std::string>& source_table,
                         const std::optional<std::string>& source_query,
                         const std::optional<std::string>& partition_filter,
                         const std::optional<std::string>& watermark_filter, const Keyset& keyset,
                         std::string (*quote_table)(std::string_view));

// Both: "(a) AND (b)"; one: that one unchanged; none: none. Texts are not inspected.
std::optional<std::string> combine_filters(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b);

}  // namespace brindlepot::source
