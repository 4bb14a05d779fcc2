// Watermark column checks and the dialect-free form of the incremental predicate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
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

// The configuration error for a largest watermark value that is an infinity or NaN of its type:
// stored as infinity or NaN it would let no later row be read; a largest value of -infinity means
// the column holds nothing else, so it would mark no point the reads have reached.
EtlError endless_watermark(const std::string& column, const std::string& value);

// Warns when null_rows > 0.
void warn_on_null_watermark(const std::string& column, std::int64_t null_rows);

// A lower watermark bound read as a civil date-time: "Y-MM-DD", optionally followed by " HH:MM:SS"
// (or "THH:MM:SS"); `rest` is what follows. None when the text does not begin so or names no
// real day or time; `four_digit_year` refuses years written with more than four digits.
struct BoundTime {
    std::int64_t year;
    unsigned month, day;
    std::int64_t time_of_day;  // seconds
    bool has_time;
    std::string_view rest;

    // Seconds since 1970-01-01 00:00:00 of the proleptic Gregorian calendar, with `year` counted
    // astronomically (1 BC is year 0).
    std::int64_t seconds() const;
};
std::optional<BoundTime> parse_bound_time(std::string_view text, bool four_digit_year);

// The earliest value a dialect's lookback arithmetic reaches, as seconds since 1970 and as text.
struct LookbackFloor {
    std::int64_t seconds;
    const char* text;  // "1000-01-01 00:00:00, the earliest MySQL DATETIME"
};

// Throws a configuration error naming lookback_seconds when `bound_seconds` (the parsed `bound`)
// moved back by lookback_seconds falls before the floor.
void ensure_lookback_above_floor(std::string_view bound, std::int64_t bound_seconds,
                                 std::uint64_t lookback_seconds, const LookbackFloor& floor);

// "{expr} > {lower} AND {expr} <= {upper}" with either part optional; none without bounds.
std::optional<std::string> build_watermark_filter(const std::string& expr,
                                                  const std::optional<std::string>& lower,
                                                  const std::optional<std::string>& upper);

}  // namespace brindlepot::source
