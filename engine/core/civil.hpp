// Proleptic Gregorian dates as day numbers since 1970-01-01, for the sources and destinations
// that read or write dates as year, month and day, and the window of dates each destination holds.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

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

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Which dates a column keeps to: the destination's window, or the narrower range of its own type
// (ClickHouse's Date, DateTime and DateTime64(9)).
enum class DateRange : std::uint8_t {
    Destination,
    ClickHouseDate,
    ClickHouseDateTime,
    ClickHouseDateTime64Nanos
};

// The dates and instants a destination (or one column's type) holds: whole years, from
// first_year-01-01 to the last microsecond of last_year-12-31, or a range of days and of instants
// of its own. The decoders store a value outside it as NULL and count it, and the warning names
// the window; the plan carries the destination's, and a column's own range narrows it. As
// inclusive ranges of days and of microseconds since 1970-01-01, each a first value and its
// distance to the last, so that a check is one unsigned compare.
struct DateWindow {
    std::string_view holder;  // whose window: "ClickHouse", "BigQuery"; empty for none
    std::int64_t first_year = 0;
    std::int64_t last_year = 0;
    std::int64_t first_day = 0;
    std::uint64_t day_reach = 0;
    std::int64_t first_micros = 0;
    std::uint64_t micro_reach = 0;
    std::string_view outside;  // a date beyond it, for the warning
    DateRange range = DateRange::Destination;
    // A column type's range, as messages name it; empty for a window of whole years.
    std::string_view first_text;
    std::string_view last_text;

    constexpr bool holds_day(std::int64_t days) const {
        return static_cast<std::uint64_t>(days) - static_cast<std::uint64_t>(first_day) <=
               day_reach;
    }
    constexpr bool holds_micros(std::int64_t micros) const {
        return static_cast<std::uint64_t>(micros) - static_cast<std::uint64_t>(first_micros) <=
               micro_reach;
    }

    static constexpr DateWindow years(std::string_view holder, std::int64_t first,
                                      std::int64_t last, std::string_view outside) {
        const std::int64_t first_day = days_from_civil(first, 1, 1);
        const std::int64_t end_day = days_from_civil(last + 1, 1, 1);
        return {holder,
                first,
                last,
                first_day,
                static_cast<std::uint64_t>(end_day - 1 - first_day),
                first_day * kMicrosPerDay,
                static_cast<std::uint64_t>((end_day - first_day) * kMicrosPerDay - 1),
                outside,
                DateRange::Destination,
                {},
                {}};
    }

    // A type that holds the days [first_day, last_day] and the instants [first_micros,
    // last_micros] (from 1970-01-01).
    static constexpr DateWindow between(std::string_view holder, DateRange range,
                                        std::int64_t first_day, std::int64_t last_day,
                                        std::int64_t first_micros, std::int64_t last_micros,
                                        std::string_view first_text, std::string_view last_text,
                                        std::string_view outside) {
        return {holder,
                0,
                0,
                first_day,
                static_cast<std::uint64_t>(last_day - first_day),
                first_micros,
                static_cast<std::uint64_t>(last_micros - first_micros),
                outside,
                range,
                first_text,
                last_text};
    }
};

// ClickHouse's Date32 and DateTime64 hold 1900 to 2299; BigQuery's DATE, DATETIME and TIMESTAMP
// hold 0001 to 9999.
inline constexpr DateWindow kClickHouseDates =
    DateWindow::years("ClickHouse", 1900, 2299, "9999-12-31");
inline constexpr DateWindow kBigQueryDates = DateWindow::years("BigQuery", 1, 9999, "10000-01-01");
// No window: every day and instant an Arrow column holds.
inline constexpr DateWindow kEveryDate = {{},
                                          0,
                                          0,
                                          std::numeric_limits<std::int64_t>::min(),
                                          ~std::uint64_t{0},
                                          std::numeric_limits<std::int64_t>::min(),
                                          ~std::uint64_t{0},
                                          {},
                                          DateRange::Destination,
                                          {},
                                          {}};

// ClickHouse's Date holds the days 1970-01-01 to 2149-06-06 (65535 days on); its DateTime the
// seconds 1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC (2^32 - 1 seconds on), a fraction cut.
inline constexpr DateWindow kClickHouseDate =
    DateWindow::between("ClickHouse's Date", DateRange::ClickHouseDate, 0, 65535, 0,
                        65536 * kMicrosPerDay - 1, "1970-01-01", "2149-06-06", "2149-06-07");
inline constexpr DateWindow kClickHouseDateTime = DateWindow::between(
    "ClickHouse's DateTime", DateRange::ClickHouseDateTime, 0, 49710, 0, 4294967295999999,
    "1970-01-01 00:00:00", "2106-02-07 06:28:15 UTC", "2106-02-07 06:28:16");
// DateTime64(9) counts nanoseconds in 64 bits: from 1900-01-01 as every DateTime64, but only to
// 2^63 - 1 nanoseconds after 1970-01-01, 2262-04-11 23:47:16.854775807 UTC (the microseconds the
// engine sends end at .854775).
inline constexpr DateWindow kClickHouseDateTime64Nanos = DateWindow::between(
    "ClickHouse's DateTime64(9)", DateRange::ClickHouseDateTime64Nanos, days_from_civil(1900, 1, 1),
    days_from_civil(2262, 4, 11), days_from_civil(1900, 1, 1) * kMicrosPerDay, 9223372036854775,
    "1900-01-01 00:00:00", "2262-04-11 23:47:16.854775807 UTC", "2262-04-11 23:47:16.854776");

// The window of a destination: BigQuery's, else ClickHouse's.
constexpr const DateWindow& date_window_of(bool is_bigquery) {
    return is_bigquery ? kBigQueryDates : kClickHouseDates;
}

// The window a column of `range` keeps to, in a destination that holds `destination`.
constexpr const DateWindow& window_of(DateRange range, const DateWindow& destination) {
    switch (range) {
        case DateRange::ClickHouseDate:
            return kClickHouseDate;
        case DateRange::ClickHouseDateTime:
            return kClickHouseDateTime;
        case DateRange::ClickHouseDateTime64Nanos:
            return kClickHouseDateTime64Nanos;
        case DateRange::Destination:
            break;
    }
    return destination;
}

static_assert(days_from_civil(2149, 6, 6) == 65535 && days_from_civil(2106, 2, 7) == 49710);
static_assert(kClickHouseDate.holds_day(0) && kClickHouseDate.holds_day(65535) &&
              !kClickHouseDate.holds_day(-1) && !kClickHouseDate.holds_day(65536));
static_assert(kClickHouseDateTime.holds_micros(4294967295999999) &&
              !kClickHouseDateTime.holds_micros(4294967296000000) &&
              !kClickHouseDateTime.holds_micros(-1) && !kClickHouseDateTime.holds_day(49711));
static_assert(kClickHouseDateTime64Nanos.holds_micros(9223372036854775) &&
              !kClickHouseDateTime64Nanos.holds_micros(9223372036854776) &&
              kClickHouseDateTime64Nanos.holds_micros(-2208988800000000) &&
              !kClickHouseDateTime64Nanos.holds_micros(-2208988800000001) &&
              kClickHouseDateTime64Nanos.holds_day(106751) &&
              !kClickHouseDateTime64Nanos.holds_day(106752));
static_assert(kClickHouseDates.first_day == -25567 && kClickHouseDates.day_reach == 146096);
static_assert(kClickHouseDates.holds_micros(10413791999999999) &&
              !kClickHouseDates.holds_micros(10413792000000000));
static_assert(kBigQueryDates.first_day == -719162 && kBigQueryDates.holds_day(2932896) &&
              !kBigQueryDates.holds_day(2932897));
static_assert(kBigQueryDates.holds_micros(253402300799999999) &&
              !kBigQueryDates.holds_micros(253402300800000000) &&
              !kBigQueryDates.holds_micros(-62135596800000001));
static_assert(kEveryDate.holds_micros(std::numeric_limits<std::int64_t>::max()) &&
              kEveryDate.holds_day(std::numeric_limits<std::int32_t>::min()));

}  // namespace brindlepot
