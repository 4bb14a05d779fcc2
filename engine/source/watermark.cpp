/*
 * Checks the watermark column against the source's resolved columns, builds the configuration
 * errors and warnings about watermark values, and turns a lower bound's text into seconds so a
 * lookback can be checked against a dialect's earliest value. ensure_watermark_column must run
 * first: the nullable and lookback checks treat a missing column as an internal error.
 * parse_bound_time feeds BoundTime::seconds, whose result goes to ensure_lookback_above_floor.
 * build_watermark_filter then joins the bounds into the predicate.
 */
#include "engine/source/watermark.hpp"

#include <fmt/format.h>

#include "engine/core/civil.hpp"
#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source {
// Linear scan; the first exact, case-sensitive match wins when names repeat.
const ColumnType* find_column(const std::string& name, const std::vector<ColumnType>& columns) {
    for (const auto& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

void ensure_watermark_column(const std::string& column, const std::vector<ColumnType>& columns) {
    if (find_column(column, columns)) return;
    // Lists every source column, comma-separated, so the error shows what could have been meant;
    // an empty column list leaves the list blank.
    std::string names;
    for (const auto& c : columns) {
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    throw EtlError::config(fmt::format(
        "watermark column '{}' not found in source; available columns: {}", column, names));
}

bool watermark_column_nullable(const std::string& column, const std::vector<ColumnType>& columns) {
    const ColumnType* c = find_column(column, columns);
    if (!c) {
        throw EtlError::internal(
            fmt::format("watermark column '{}' was not checked before use", column));
    }
    return c->nullable;
}

void ensure_lookback_compatible(const std::string& column, std::uint64_t lookback_seconds,
                                const std::vector<ColumnType>& columns) {
    // With no lookback the column is not looked up at all, so a missing column is not reported
    // here.
    if (lookback_seconds == 0) return;
    const ColumnType* c = find_column(column, columns);
    if (!c) {
        throw EtlError::internal(
            fmt::format("watermark column '{}' was not checked before use", column));
    }
    const auto id = c->data_type.id();
    // Only these two Arrow types pass; any other type, integers included, is refused.
    if (id == arrow::Type::Timestamp || id == arrow::Type::Date32) return;
    throw EtlError::config(fmt::format(
        "lookback_seconds requires the watermark column '{}' to be a date or timestamp type "
        "(resolved as {})",
        column, c->data_type.to_string()));
}

// Returns the error rather than throwing it, so the caller decides where it is raised.
EtlError endless_watermark(const std::string& column, const std::string& value) {
    // Past infinity or NaN no later row is read. A later row would pass -infinity, but as the
    // largest value it says the column holds nothing else (max() skips NULLs).
    const std::string why =
        value.starts_with('-')
            ? fmt::format(
                  "the column holds nothing but '{0}' and NULL, and '{0}', below every "
                  "value, marks no point the reads have reached",
                  value)
            : std::string("past 'infinity' or 'NaN' no later row would ever be read");
    return EtlError::config(fmt::format(
        "the largest value of watermark column '{}' is '{}', which is not a finite value and "
        "cannot be stored as the watermark: {}. Leave those rows out with source_query (and "
        "state_key naming this transfer's state row), read the watermark through "
        "watermark_source_expr, or choose another watermark column; the stored watermark is "
        "unchanged",
        column, value, why));
}

void warn_on_null_watermark(const std::string& column, std::int64_t null_rows) {
    // Zero or a negative count logs nothing.
    if (null_rows <= 0) return;
    BP_LOG_WARN(log_targets::kSync,
                "watermark column '{0}' is nullable and {1} row(s) currently have a NULL value "
                "there; a `WHERE {0} > x` predicate never matches NULL, so these rows are silently "
                "excluded from this and every future incremental run on this pipeline (this run "
                "will still report success). If they need to be synced, backfill them separately "
                "— e.g. a source_query scoped to `{0} IS NULL`, or a one-off mode=\"full\" load.",
                column, null_rows);
}

namespace {

// Reads exactly `width` digits at text[pos].
bool digits(std::string_view text, std::size_t& pos, std::size_t width, unsigned& out) {
    // A run that would pass the end of the text fails before any digit is read; on any failure pos
    // is left where it was.
    if (pos + width > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    pos += width;
    return true;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<BoundTime> parse_bound_time(std::string_view text, bool four_digit_year) {
    std::size_t pos = 0;
    std::int64_t year = 0;
    // Takes at most nine year digits; a tenth digit then fails the '-' check below.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos < 9) {
        year = year * 10 + (text[pos++] - '0');
    }
    // At least four year digits are required, so "999-01-01" is refused; with four_digit_year set,
    // "20240-01-01" is refused too.
    if (pos < 4 || (four_digit_year && pos != 4)) return std::nullopt;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool has_time = false;
    if (!literal(text, pos, '-') || !digits(text, pos, 2, month) || !literal(text, pos, '-') ||
        !digits(text, pos, 2, day) || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month)) {
        return std::nullopt;
    }
    // The time is read only when the separator is followed by a digit, so "2024-03-05 UTC" keeps
    // has_time false and rest " UTC".
    if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T') && pos + 1 < text.size() &&
        text[pos + 1] >= '0' && text[pos + 1] <= '9') {
        ++pos;
        has_time = true;
        if (!digits(text, pos, 2, hour) || !literal(text, pos, ':') ||
            !digits(text, pos, 2, minute) || !literal(text, pos, ':') ||
            !digits(text, pos, 2, second) || hour > 23 || minute > 59 || second > 59) {
            return std::nullopt;
        }
    }
    // For "2024-03-05 10:20:30.5" time_of_day is 10*3600 + 20*60 + 30 = 37230 and rest is ".5".
    return BoundTime{year,     month,
                     day,      std::int64_t{hour} * 3600 + minute * 60 + second,
                     has_time, text.substr(pos)};
}

std::int64_t BoundTime::seconds() const {
    return days_from_civil(year, month, day) * 86400 + time_of_day;
}

void ensure_lookback_above_floor(std::string_view bound, std::int64_t bound_seconds,
                                 std::uint64_t lookback_seconds, const LookbackFloor& floor) {
    // bound_seconds is compared with the floor first so the subtraction cast to unsigned cannot
    // wrap. A bound already below the floor throws even when lookback_seconds is 0. With the bound
    // 100 seconds above the floor, a lookback of 100 lands on the floor and passes; 101 throws.
    if (bound_seconds >= floor.seconds &&
        static_cast<std::uint64_t>(bound_seconds - floor.seconds) >= lookback_seconds) {
        return;
    }
    throw EtlError::config(
        fmt::format("lookback_seconds={} moves the lower watermark bound {} back before {}; "
                    "choose a smaller lookback_seconds",
                    lookback_seconds, text::debug_quote(bound), floor.text));
}

std::optional<std::string> build_watermark_filter(const std::string& expr,
                                                  const std::optional<std::string>& lower,
                                                  const std::optional<std::string>& upper) {
    // The lower bound is exclusive and the upper inclusive, so the windows (a, b] and (b, c] share
    // no row. The bounds are inserted as given, so they must already be literals of the source's
    // SQL; expr "id" with bounds "5" and "9" gives "id > 5 AND id <= 9".
    if (lower && upper) return fmt::format("{0} > {1} AND {0} <= {2}", expr, *lower, *upper);
    if (lower) return fmt::format("{} > {}", expr, *lower);
    if (upper) return fmt::format("{} <= {}", expr, *upper);
    return std::nullopt;
}

}  // namespace brindlepot::source
