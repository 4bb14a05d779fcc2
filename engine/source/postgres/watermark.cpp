#include "engine/source/postgres/watermark.hpp"

#include <fmt/format.h>

#include "engine/core/civil.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/query.hpp"
#include "engine/source/postgres/types.hpp"
#include "engine/source/watermark.hpp"

namespace brindlepot::source {
namespace {

// 4714-11-24 00:00:00 BC (year -4713 counted astronomically), the first instant of PostgreSQL's
// timestamp range, less a day: a bound's zone offset (which this check does not read) moves it by
// less than that, and the server refuses what lies between loudly itself.
constexpr LookbackFloor kTimestampFloor{
    (days_from_civil(-4713, 11, 24) - 1) * 86400,
    "4714-11-24 00:00:00 BC, the earliest PostgreSQL timestamp"};

// A bound the server would refuse with "timestamp out of range" is refused up front, as the
// caller's configuration. A text this check cannot read is left to the server, which refuses
// what it cannot read too.
void ensure_lookback_bound(const std::string& lower, std::uint64_t lookback_seconds) {
    auto bound = parse_bound_time(lower, false);
    if (!bound) return;
    const std::string_view rest = bound->rest;
    // Year n BC is year 1 - n counted astronomically.
    if (rest.size() >= 3 && rest.substr(rest.size() - 3) == " BC") bound->year = 1 - bound->year;
    ensure_lookback_above_floor(lower, bound->seconds(), lookback_seconds, kTimestampFloor);
}

}  // namespace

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
        ensure_lookback_bound(*lower, lookback_seconds);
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

std::optional<std::string> pg_watermark_misfit(const PostgresSourceConfig& source,
                                               const TransferConfig& config, std::uint32_t oid,
                                               const std::string& value) {
    postgres::PgConn conn = postgres::PgConn::connect(source, config.application_name, {});
    if (conn.reads_as(value, oid)) return std::nullopt;
    return postgres::type_name_of(conn, oid);
}

}  // namespace brindlepot::source
