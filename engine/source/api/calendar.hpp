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
inline constexpr std::int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
inline constexpr std::int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

// Why a "%Y-%m-%d" text was refused.
enum class DateFault { None, Invalid, TooShort, TooLong, OutOfRange, Impossible };

// The reason text of a fault ("input contains invalid characters", "trailing input", ...).
std::string_view date_fault_text(DateFault fault);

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

}  // namespace brindlepot::source::api
