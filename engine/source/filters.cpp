/*
 * Builds the SQL text of relational reads without knowing the dialect, because callers pass in the
 * quoting functions. select_sql and last_key_sql share two helpers. from_source wraps a source
 * query as a derived table named _src. where_clause nests the keyset's key range under the
 * watermark filter, and that under the partition filter, through combine_filters.
 */
#include "engine/source/filters.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/source/keyset.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {

BaseQuery base_query(const std::optional<std::string>& source_table,
                     const std::optional<std::string>& source_query,
                     std::string (*quote_table)(std::string_view)) {
    // A source query wins over a source table, and the table is returned only with the plain
    // SELECT * form built from it.
    if (source_query) {
        if (source_table) {
            BP_LOG_WARN(log_targets::kSync,
                        "both source_table and source_query are set; source_table is ignored — "
                        "schema and data both come from source_query");
        }
        return {*source_query, std::nullopt};
    }
    if (!source_table) throw EtlError::internal("set-up without a source table or query");
    return {fmt::format("SELECT * FROM {}", quote_table(*source_table)), source_table};
}

namespace {

std::string from_source(const std::optional<std::string>& source_table,
                        const std::optional<std::string>& source_query,
                        std::string (*quote_table)(std::string_view)) {
    if (source_query) return "(" + *source_query + ") AS _src";
    return quote_table(source_table.value_or(std::string()));
}

// " WHERE ..." of the partition filter, the watermark filter and the keyset's key range
// (`with_last`: up to and including the keyset's last key, when it has one); empty without a
// condition.
std::string where_clause(const std::optional<std::string>& partition_filter,
                         const std::optional<std::string>& watermark_filter, const Keyset* keyset,
                         bool with_last) {
    std::optional<std::string> range;
    // Cursor and last key are inserted unquoted. With column id, cursor 100 and last 250 the range
    // is "id > 100 AND id <= 250"; either bound can also stand alone.
    if (keyset && keyset->cursor) range = keyset->column + " > " + *keyset->cursor;
    if (keyset && with_last && keyset->last) {
        range =
            (range ? *range + " AND " : std::string()) + keyset->column + " <= " + *keyset->last;
    }
    // With all three present this gives "(p) AND ((w) AND (range))"; with none, no WHERE is
    // written at all.
    const auto where = combine_filters(partition_filter, combine_filters(watermark_filter, range));
    return where ? " WHERE " + *where : std::string();
}

}  // namespace

std::string select_sql(const std::vector<std::string>& columns,
                       const std::vector<std::optional<std::string>>& transforms,
                       const std::optional<std::string>& source_table,
                       const std::optional<std::string>& source_query,
                       const std::optional<std::string>& partition_filter,
                       const std::optional<std::string>& watermark_filter, const Keyset* keyset,
                       std::string (*quote_ident)(std::string_view),
                       std::string (*quote_table)(std::string_view)) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ", ";
        // Transforms pair with columns by index, so a shorter transforms vector leaves the
        // remaining columns plain.
        if (i < transforms.size() && transforms[i]) {
            sql += *transforms[i];
            sql += " AS ";
        }
        sql += quote_ident(columns[i]);
    }
    sql += " FROM " + from_source(source_table, source_query, quote_table);
    sql += where_clause(partition_filter, watermark_filter, keyset, true);
    // Only keyset reads are ordered, so that chunk boundaries and the cursor follow the key.
    if (keyset) sql += " ORDER BY " + keyset->column + " ASC";
    return sql;
}

std::string last_key_sql(const std::optional<std::string>& source_table,
                         const std::optional<std::string>& source_query,
                         const std::optional<std::string>& partition_filter,
                         const std::optional<std::string>& watermark_filter, const Keyset& keyset,
                         std::string (*quote_table)(std::string_view)) {
    // The range here leaves out the last key, since that key is what is being looked up. OFFSET
    // limit - 1 lands on the limit-th row: limit 1000 gives OFFSET 999. Placeholder {0} names the
    // key in both SELECT and ORDER BY.
    return fmt::format("SELECT {0} FROM {1}{2} ORDER BY {0} ASC LIMIT 1 OFFSET {3}", keyset.column,
                       from_source(source_table, source_query, quote_table),
                       where_clause(partition_filter, watermark_filter, &keyset, false),
                       keyset.limit - 1);
}

std::optional<std::string> combine_filters(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
    if (a && b) return fmt::format("({}) AND ({})", *a, *b);
    // One filter alone is returned as given, without parentheses.
    if (a) return a;
    return b;
}

}  // namespace brindlepot::source
