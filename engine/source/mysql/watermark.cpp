#include "engine/source/mysql/watermark.hpp"

#include <fmt/format.h>

#include "engine/core/civil.hpp"
#include "engine/core/error.hpp"
#include "engine/source/mysql/quote.hpp"
#include "engine/source/watermark.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source {
namespace {

// The first day of the DATETIME range MySQL and MariaDB document; date arithmetic below it is
// not promised (MariaDB answers NULL before year 1).
constexpr LookbackFloor kDatetimeFloor{days_from_civil(1000, 1, 1) * 86400,
                                       "1000-01-01 00:00:00, the earliest MySQL DATETIME"};

// MySQL turns a lookback bound it cannot compute (a text CAST cannot read, or a date moved out
// of range) into NULL, and `w > NULL` reads no row while the run still stores its new watermark:
// such a bound is refused before anything is read.
void ensure_lookback_bound(const std::string& lower, std::uint64_t lookback_seconds) {
    const auto bound = parse_bound_time(lower, true);
    // After the time, only a fraction of a second may follow.
    const bool readable =
        bound && (bound->rest.empty() ||
                  (bound->has_time && bound->rest.size() > 1 && bound->rest.front() == '.' &&
                   bound->rest.find_first_not_of("0123456789", 1) == std::string_view::npos));
    if (!readable) {
        throw EtlError::config(fmt::format(
            "lookback_seconds needs the lower watermark bound written YYYY-MM-DD or YYYY-MM-DD "
            "HH:MM:SS[.ffffff], which MySQL can move back; {} is not (MySQL would compute no "
            "bound and read no row)",
            text::debug_quote(lower)));
    }
    ensure_lookback_above_floor(lower, bound->seconds(), lookback_seconds, kDatetimeFloor);
}

}  // namespace

std::optional<std::string> build_watermark_filter_mysql(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds) {
    using mysql::quote_my_literal;
    const std::string expr = source_expr ? *source_expr : mysql::quote_my_ident(column);
    std::optional<std::string> lo;
    if (lower && lookback_seconds > 0) {
        ensure_lookback_bound(*lower, lookback_seconds);
        lo = fmt::format("(CAST({} AS DATETIME) - INTERVAL {} SECOND)", quote_my_literal(*lower),
                         lookback_seconds);
    } else if (lower) {
        lo = quote_my_literal(*lower);
    }
    std::optional<std::string> hi;
    if (upper) hi = quote_my_literal(*upper);
    return build_watermark_filter(expr, lo, hi);
}

}  // namespace brindlepot::source
