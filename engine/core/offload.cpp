/*
 * Emits the coercion warnings a reader logs once a read or keyset chunk is done, and builds the
 * error for a COPY decode task that failed. Coercions::absorb folds one decoder's counts into
 * another and zeroes them at the source, so absorbing the same decoder twice adds nothing more.
 * warn_coerced then walks the merged counts in a fixed order, and each helper logs one WARN on the
 * sync target only when its count is above zero.
 */
#include "engine/core/offload.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "engine/core/log_targets.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {

EtlError decode_task_failed(std::exception_ptr failure) {
    return EtlError::other("COPY decode task failed: " + describe_task_failure(failure));
}

// std::exchange reads each count and leaves 0 in `other` in one step; `other` stays usable as an
// empty tally.
void Coercions::absorb(Coercions& other) {
    scalars += std::exchange(other.scalars, 0);
    dates += std::exchange(other.dates, 0);
    decimals += std::exchange(other.decimals, 0);
    // Holders are merged without duplicates and in first-seen order: {"A"} absorbing {"B","A"}
    // gives {"A","B"}.
    for (const std::string& holder : other.decimal_holders) {
        if (std::find(decimal_holders.begin(), decimal_holders.end(), holder) ==
            decimal_holders.end()) {
            decimal_holders.push_back(holder);
        }
    }
    other.decimal_holders.clear();
    bools += std::exchange(other.bools, 0);
    texts += std::exchange(other.texts, 0);
    wall_gaps += std::exchange(other.wall_gaps, 0);
    // The narrow counts line up by index with dates_outside: slot 0 Date, slot 1 DateTime, slot 2
    // DateTime64(9).
    for (std::size_t i = 0; i < std::size(narrow_dates); ++i)
        narrow_dates[i] += std::exchange(other.narrow_dates[i], 0);
}

namespace {

// One WARN of `count` values the read stored as NULL, `what` saying which; none for 0.
void warn_set_to_null(std::string_view label, uint64_t count, std::string_view what) {
    if (count == 0) return;
    BP_LOG_WARN(log_targets::kSync, "{}: {} {} set to NULL", label, count, what);
}

}  // namespace

// Only the main date count uses the merged `window`; each narrow count is reported against its
// fixed ClickHouse range.
void warn_coerced(std::string_view label, const Coercions& coerced) {
    warn_coerced_scalars(label, coerced.scalars);
    warn_coerced_dates(label, coerced.dates, coerced.window);
    warn_coerced_dates(label, coerced.narrow_dates[0], kClickHouseDate);
    warn_coerced_dates(label, coerced.narrow_dates[1], kClickHouseDateTime);
    warn_coerced_dates(label, coerced.narrow_dates[2], kClickHouseDateTime64Nanos);
    warn_set_to_null(label, coerced.wall_gaps,
                     "date and time value(s) that never show on the clocks of their destination "
                     "column's time zone (skipped when its clocks go forward)");
    warn_coerced_decimals(label, coerced.decimals, coerced.decimal_holders);
    warn_set_to_null(label, coerced.texts,
                     "text value(s) their destination column cannot hold (not a UUID, for a UUID "
                     "column; longer than its N bytes, for a FixedString(N))");
    warn_collapsed_bools(label, coerced.bools);
}

void warn_coerced_dates(std::string_view label, uint64_t count, const DateWindow& window) {
    if (count == 0) return;
    std::string years;
    // A window with range texts is named by them; otherwise a named holder is named by its years,
    // and a window with neither adds no suffix.
    if (!window.first_text.empty()) {
        years = fmt::format(", or values outside {} range {} to {} like '{}'", window.holder,
                            window.first_text, window.last_text, window.outside);
    } else if (!window.holder.empty()) {
        // {:04} pads the first year to four digits, so a window starting at year 1 reads "0001".
        years = fmt::format(", or years outside {}'s {:04}\u2013{} window like '{}'", window.holder,
                            window.first_year, window.last_year, window.outside);
    }
    BP_LOG_WARN(log_targets::kSync,
                "{}: {} unrepresentable or out-of-range date/datetime value(s) (zero-dates like "
                "'0000-00-00'{}) coerced to NULL",
                label, count, years);
}

void warn_coerced_scalars(std::string_view label, uint64_t count) {
    if (count == 0) return;
    BP_LOG_WARN(log_targets::kSync,
                "{}: {} value(s) couldn't be parsed to their declared type and were set to NULL",
                label, count);
}

void warn_collapsed_bools(std::string_view label, uint64_t count) {
    if (count == 0) return;
    // The doubled braces print a literal "{0, 1}" instead of a format field.
    BP_LOG_WARN(
        log_targets::kSync,
        "{}: {} tinyint(1) value(s) outside {{0, 1}} were flattened to a boolean 0/1, "
        "losing their original value. MySQL's BOOL is an alias for tinyint(1), so this "
        "column was mapped to Bool from its display width \u2014 if it actually holds small "
        "integers, pass tinyint1_as_bool=False to read it as an integer instead (note: rows "
        "already written keep the flattened value; re-sync to repair them)",
        label, count);
}

void warn_coerced_decimals(std::string_view label, uint64_t count,
                           std::span<const std::string> holders) {
    if (count == 0) return;
    // With holders {"Decimal(10, 2)", "NUMERIC"} the message reads "did not fit Decimal(10, 2) or
    // NUMERIC"; with no holders it falls back to the generic phrase.
    const std::string held = holders.empty() ? std::string("its column's type")
                                             : fmt::format("{}", fmt::join(holders, " or "));
    BP_LOG_WARN(log_targets::kSync,
                "{}: {} decimal value(s) coerced to NULL (value did not fit {}, or was "
                "NaN/Infinity)",
                label, count, held);
}

}  // namespace brindlepot
