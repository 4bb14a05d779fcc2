// Wall clocks (a naive time stamp: a date and a time of day, no zone) as the instants at which a
// time zone's clocks show them, for a destination column that shows its instants in a zone; and
// the form a column gives each instant it receives. Zones come from the system's tz database
// (Debian's tzdata), read by cctz.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "engine/core/types.hpp"

namespace brindlepot {

// Whether wall clocks can be placed in zone `name`: a tz database name (letters, digits, '/',
// '_', '-', '+'; not an absolute path, and not "localtime", which would be this machine's zone
// rather than the destination's) that loads.
bool known_zone(std::string_view name);

// A zone's wall clocks, as instants.
class WallClock {
  public:
    // The clocks of `name`; none for a zone known_zone refuses.
    static std::optional<WallClock> in_zone(std::string_view name);

    // The instant (microseconds since 1970-01-01 UTC) at which the zone's clocks show `wall`
    // (microseconds since 1970-01-01 of a wall clock); none for a wall clock the zone skips (its
    // clocks going forward). A wall clock shown twice (its clocks going back) is the earlier of
    // the two instants: both show it. An instant past the 64-bit range is held at its end.
    std::optional<std::int64_t> instant(std::int64_t wall) const;
    // Whether every wall clock is the instant of the same UTC wall clock: the zone has no offset
    // and never changes it.
    bool is_utc() const { return utc_; }
    const std::string& name() const { return name_; }

  private:
    WallClock(cctz::time_zone zone, std::string name, bool utc)
        : zone_(zone), name_(std::move(name)), utc_(utc) {}
    cctz::time_zone zone_;
    std::string name_;
    bool utc_;
};

// What a column makes of each instant it receives, resolved once per column from its ValueFit:
// a wall clock placed in its zone (none where the values are instants already, or wall clocks of
// UTC), then floored to its step. The window check comes in between, on the instant.
struct InstantForm {
    std::int64_t step = 1;
    std::optional<WallClock> wall;

    // Whether every instant is taken as it comes.
    bool plain() const { return step == 1 && !wall; }
    // The instant a value stands for: a wall clock placed in the zone (none where the zone skips
    // it), else the value itself. Flooring comes after the window check.
    std::optional<std::int64_t> placed(std::int64_t micros) const {
        return wall ? wall->instant(micros) : micros;
    }
    // The form of a column whose values are instants (`naive`: wall clocks) fitted by `fit`.
    // Throws EtlError (Internal) for a zone that does not load: the plan checked it.
    static InstantForm of(const ValueFit& fit, bool naive);
};

// `micros` floored to a multiple of `step` (toward the past, as a clock shows it).
constexpr std::int64_t floor_to(std::int64_t micros, std::int64_t step) {
    const std::int64_t rest = micros % step;
    return micros - (rest < 0 ? rest + step : rest);
}

static_assert(floor_to(-1, 1000) == -1000 && floor_to(1999, 1000) == 1000 &&
              floor_to(-1000, 1000) == -1000 && floor_to(7, 1) == 7);

}  // namespace brindlepot
