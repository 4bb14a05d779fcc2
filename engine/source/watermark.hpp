// Watermark column checks and the dialect-free form of the incremental predicate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.hpp"

namespace brindlepot::source {

// The column of exactly this name, or null.
const ColumnType* find_column(const std::string& name, const std::vector<ColumnType>& columns);
// Throws a configuration error when no column has exactly this name.
void ensure_watermark_column(const std::string& column, const std::vector<ColumnType>& columns);

// The nullable flag of the named column (which must exist).
bool watermark_column_nullable(const std::string& column, const std::vector<ColumnType>& columns);

// Throws a configuration error when lookback_seconds > 0 and the column is not a date/timestamp.
void ensure_lookback_compatible(const std::string& column, std::uint64_t lookback_seconds,
                                const std::vector<ColumnType>& columns);

// Warns when null_rows > 0.
void warn_on_null_watermark(const std::string& column, std::int64_t null_rows);

// "{expr} > {lower} AND {expr} <= {upper}" with either part optional; none without bounds.
std::optional<std::string> build_watermark_filter(const std::string& expr,
                                                  const std::optional<std::string>& lower,
                                                  const std::optional<std::string>& upper);

}  // namespace brindlepot::source
