#include "engine/source/postgres/watermark.hpp"

#include <fmt/format.h>

#include "engine/source/postgres/query.hpp"
#include "engine/source/postgres/types.hpp"
#include "engine/source/watermark.hpp"

namespace brindlepot::source {

std::optional<std::string> build_watermark_filter_pg(const std::string& column,
                                                     const std::optional<std::string>& source_expr,
                                                     const std::optional<std::string>& lower,
                                                     const std::optional<std::string>& upper,
                                                     std::uint64_t lookback_seconds,
                                                     const std::vector<ColumnType>& columns) {
    using postgres::quote_pg_literal;
    const std::string expr = source_expr ? *source_expr : postgres::quote_pg_ident(column);
    std::optional<std::string> lo;
    if (lower && lookback_seconds > 0) {
        // A timestamptz literal keeps its stored offset whatever the session time zone.
        const ColumnType* c = find_column(column, columns);
        const bool tz =
            c && postgres::is_pg_type(c->source_type_code, postgres::PgOid::Timestamptz);
        lo = fmt::format("({}::{} - interval '{} seconds')", quote_pg_literal(*lower),
                         tz ? "timestamptz" : "timestamp", lookback_seconds);
    } else if (lower) {
        lo = quote_pg_literal(*lower);
    }
    std::optional<std::string> hi;
    if (upper) hi = quote_pg_literal(*upper);
    return build_watermark_filter(expr, lo, hi);
}

}  // namespace brindlepot::source
