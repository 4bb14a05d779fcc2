// The incremental predicate in MySQL's dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.hpp"

namespace brindlepot::source {

// MySQL predicate; its lookback literal is a DATETIME whatever the column. Throws a configuration
// error for a lookback whose bound MySQL could not compute (see the source).
std::optional<std::string> build_watermark_filter_mysql(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds);

}  // namespace brindlepot::source
