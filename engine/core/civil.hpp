// Proleptic Gregorian dates as day numbers since 1970-01-01, for the sources and destinations
// that read or write dates as year, month and day.
#pragma once

#include <cstdint>

namespace brindlepot {

// Days since 1970-01-01 of a civil date (month 1-12, day 1-31; no range check).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// The dates and instants the source decoders keep (ClickHouse's DateTime64 window); others are
// stored as NULL and counted. As years, and as the half-open ranges [first, first + span) of days
// and of microseconds since 1970-01-01.
inline constexpr unsigned kKeptFirstYear = 1900;
inline constexpr unsigned kKeptLastYear = 2299;
inline constexpr std::int64_t kKeptFirstDay = days_from_civil(kKeptFirstYear, 1, 1);
inline constexpr std::uint32_t kKeptDaySpan =
    static_cast<std::uint32_t>(days_from_civil(kKeptLastYear + 1, 1, 1) - kKeptFirstDay);
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kKeptFirstMicros = kKeptFirstDay * kMicrosPerDay;
inline constexpr std::uint64_t kKeptMicroSpan = std::uint64_t{kKeptDaySpan} * kMicrosPerDay;
static_assert(kKeptFirstDay == -25567 && kKeptDaySpan == 146097);  // one 400-year cycle

}  // namespace brindlepot
