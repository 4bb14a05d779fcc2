#include "engine/core/wall_clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "engine/core/civil.hpp"
#include "engine/core/error.hpp"

namespace brindlepot {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

// Microseconds since 1970-01-01 of a wall clock (or of a UTC instant).
std::int64_t at(std::int64_t y, unsigned mo, unsigned d, int h, int mi, int s = 0,
                std::int64_t us = 0) {
    return days_from_civil(y, mo, d) * kMicrosPerDay + (h * 3600 + mi * 60 + s) * kSecond + us;
}

// Zones are tz database names the destination knows too; a name that would read another file,
// or this machine's own zone, is none.
TEST(WallClock, KnownZones) {
    for (const char* name : {"UTC", "Etc/UTC", "Asia/Kolkata", "Europe/Berlin",
                             "America/Argentina/Buenos_Aires", "Etc/GMT-5", "EST"}) {
        EXPECT_TRUE(known_zone(name)) << name;
    }
    for (const char* name :
         {"Mars/Olympus", "utc", "asia/kolkata", "", "localtime", "/usr/share/zoneinfo/UTC",
          "../zoneinfo/UTC", "Fixed/UTC+05:30:00", "UTC+5", "Europe/Berlin "}) {
        EXPECT_FALSE(known_zone(name)) << name;
    }
}

// A wall clock is the instant at which the zone's clocks show it: none where they skip it, the
// earlier instant where they show it twice; the fraction is kept.
TEST(WallClock, PlacesWallClocksInTheirZone) {
    struct Case {
        const char* zone;
        std::int64_t wall;
        std::optional<std::int64_t> instant;
    };
    const Case cases[] = {
        {"Asia/Kolkata", at(2024, 1, 1, 10, 0), at(2024, 1, 1, 4, 30)},
        {"Asia/Kolkata", at(1969, 12, 31, 23, 59, 59, 999999),
         at(1969, 12, 31, 18, 29, 59, 999999)},
        {"Europe/Berlin", at(2024, 7, 1, 12, 0, 0, 5), at(2024, 7, 1, 10, 0, 0, 5)},
        {"Europe/Berlin", at(2024, 3, 31, 2, 30), std::nullopt},  // clocks went 02:00 -> 03:00
        {"Europe/Berlin", at(2024, 3, 31, 3, 0), at(2024, 3, 31, 1, 0)},
        {"Europe/Berlin", at(2024, 10, 27, 2, 30), at(2024, 10, 27, 0, 30)},  // shown twice
        {"America/New_York", at(1900, 1, 1, 0, 0), at(1900, 1, 1, 5, 0)},
        {"UTC", at(2299, 12, 31, 23, 59, 59, 999999), at(2299, 12, 31, 23, 59, 59, 999999)},
    };
    for (const Case& c : cases) {
        const auto clock = WallClock::in_zone(c.zone);
        ASSERT_TRUE(clock) << c.zone;
        EXPECT_EQ(clock->instant(c.wall), c.instant) << c.zone << " " << c.wall;
    }
    const auto far =
        WallClock::in_zone("Asia/Kolkata")->instant(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(far, std::numeric_limits<std::int64_t>::min());
}

// A column's form: a naive source's wall clocks placed in its zone (none for UTC's, or for
// instants), floored to its step.
TEST(WallClock, InstantForms) {
    ValueFit fit;
    EXPECT_TRUE(InstantForm::of(fit, true).plain());
    fit.zone = "Etc/UTC";
    EXPECT_TRUE(InstantForm::of(fit, true).plain());
    fit.zone = "Asia/Kolkata";
    EXPECT_FALSE(InstantForm::of(fit, true).plain());
    EXPECT_TRUE(InstantForm::of(fit, false).plain());
    fit.micros_step = 1000;
    const InstantForm form = InstantForm::of(fit, false);
    EXPECT_FALSE(form.plain());
    EXPECT_EQ(form.step, 1000);
    fit.zone = "Mars/Olympus";
    EXPECT_THROW(InstantForm::of(fit, true), EtlError);
    // Floored toward the past, as a clock shows an instant: 1969-12-31 23:59:59.999999 is
    // 23:59:59.999 to a millisecond clock, not 1970-01-01 00:00:00.000.
    EXPECT_EQ(floor_to(at(1969, 12, 31, 23, 59, 59, 999999), 1000),
              at(1969, 12, 31, 23, 59, 59, 999000));
    EXPECT_EQ(floor_to(at(1969, 12, 31, 23, 59, 59, 999999), kSecond),
              at(1969, 12, 31, 23, 59, 59));
    EXPECT_EQ(floor_to(at(2024, 1, 1, 0, 0, 0, 999999), 10), at(2024, 1, 1, 0, 0, 0, 999990));
    EXPECT_EQ(floor_to(-1, 100000), -100000);
}

}  // namespace
}  // namespace brindlepot
