// The incremental predicate in MySQL's dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.hpp"

namespace brindlepot::source {

// MySQL predicate; its lookback literal is a DATETIME whatever the column. Throws a configuration
// error for a lookback whose bound MySQL could not compute (see the source).
std::optional<std::string> build_watermark_filter_mysql(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds);

// The name of the watermark's type (a MYSQL_TYPE_* code) when `value` is not written as a value
// of its class (integer, decimal, date, date and time) is: MySQL would read the text as far as it
// goes and compare what it got ('2024-01-03' as the integer 2024). None when it is, and for types
// of other classes, whose values any text can be compared with.
std::optional<std::string> mysql_watermark_misfit(std::uint32_t type_code, std::string_view value);

}  // namespace brindlepot::source
