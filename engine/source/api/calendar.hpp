// The calendar of the HTTP-API path: its year range and the fixed-width texts of dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/civil.hpp"

namespace brindlepot::source::api {

// The calendar the window and date columns accept: years -262143 to 262142.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

// Why a "%Y-%m-%d" text was refused.
enum class DateFault { None, Invalid, TooShort, TooLong, OutOfRange, Impossible };

struct ParsedDay {
    std::int64_t days = 0;  // since 1970-01-01
    DateFault fault = DateFault::None;
};

// "%Y-%m-%d": an optionally signed year of 1 or more digits, then 1-2 digit month and day, the
// whole text and nothing more.
ParsedDay parse_ymd(std::string_view text);

// "%Y-%m-%d" of a day number: the year zero-padded to 4 digits, a sign before years outside
// 0..9999.
std::string format_ymd(std::int64_t days);

// Today's date in UTC.
std::int64_t today_utc();

// The forms an HTTP source's window dates are written in (from_date, to_date, seed_watermark and
// the stored watermark): "YYYY-MM-DD"; CleverTap, whose export takes yyyymmdd numbers, also reads
// "YYYY/MM/DD" and "YYYYMMDD".
enum class DateForms { Iso, CleverTap };

// The first day a window may start on: the first a 4-digit year writes.
inline constexpr std::int64_t kFirstWindowDay = days_from_civil(0, 1, 1);

// The day a window date names; none for a text in none of the forms, or a day the calendar lacks
// (2024-02-30).
std::optional<std::int64_t> read_window_date(std::string_view text, DateForms forms);

// The forms, as a message lists them ("YYYY-MM-DD", "YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD").
std::string_view date_forms_text(DateForms forms);

}  // namespace brindlepot::source::api
