#include "engine/source/mysql/watermark.hpp"

#include <fmt/format.h>

#include "engine/source/mysql/quote.hpp"
#include "engine/source/watermark.hpp"

namespace brindlepot::source {

std::optional<std::string> build_watermark_filter_mysql(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds) {
    using mysql::quote_my_literal;
    const std::string expr = source_expr ? *source_expr : mysql::quote_my_ident(column);
    std::optional<std::string> lo;
    if (lower && lookback_seconds > 0) {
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
