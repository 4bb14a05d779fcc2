/*
 * Loads tz database zones through cctz and turns wall clocks into instants. zone_name_form first
 * refuses paths and "localtime". in_zone marks a zone as UTC when it has no offset at the epoch
 * and no transition at all. InstantForm::of drops such a zone, so its values pass through
 * unchanged.
 */
#include "engine/core/wall_clock.hpp"

#include <chrono>
#include <limits>

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include "engine/core/error.hpp"

namespace brindlepot {
namespace {

// A tz database name: no path of its own (cctz reads a name as a file under the zone directory,
// or as an absolute path).
bool zone_name_form(std::string_view name) {
    // A leading '/' would make cctz read an absolute path, and the allowed characters exclude '.',
    // so no name can step out of the zone directory.
    if (name.empty() || name.size() > 64 || name.front() == '/' || name == "localtime") {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

constexpr std::int64_t kMicros = 1'000'000;

}  // namespace

bool known_zone(std::string_view name) { return WallClock::in_zone(name).has_value(); }

std::optional<WallClock> WallClock::in_zone(std::string_view name) {
    if (!zone_name_form(name)) return std::nullopt;
    cctz::time_zone zone;
    if (!cctz::load_time_zone(std::string(name), &zone)) return std::nullopt;
    using Seconds = cctz::time_point<cctz::seconds>;
    cctz::time_zone::civil_transition ignored;
    // Finding no transition from the earliest representable time means the offset never changes.
    const bool utc =
        zone.lookup(Seconds()).offset == 0 && !zone.next_transition(Seconds::min(), &ignored);
    (void)ignored;
    return WallClock(zone, std::string(name), utc);
}

std::optional<std::int64_t> WallClock::instant(std::int64_t wall) const {
    std::int64_t secs = wall / kMicros;
    std::int64_t frac = wall % kMicros;
    // This is floor division: a wall of -1 gives secs -1 and frac 999999, not secs 0 and frac -1.
    if (frac < 0) {
        frac += kMicros;
        --secs;
    }
    const cctz::civil_second civil = cctz::civil_second(1970, 1, 1, 0, 0, 0) + secs;
    const cctz::time_zone::civil_lookup found = zone_.lookup(civil);
    if (found.kind == cctz::time_zone::civil_lookup::SKIPPED) return std::nullopt;
    // For a wall clock shown twice, pre is the earlier of the two instants; for a wall clock shown
    // once it is the only instant.
    const std::int64_t at = found.pre.time_since_epoch().count();
    std::int64_t micros;
    if (__builtin_mul_overflow(at, kMicros, &micros) ||
        __builtin_add_overflow(micros, frac, &micros)) {
        // On overflow the result saturates toward the sign of the seconds.
        return at < 0 ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
    }
    return micros;
}

InstantForm InstantForm::of(const ValueFit& fit, bool naive) {
    // A step of 0 or less is treated as 1, so flooring never divides by zero.
    InstantForm form{fit.micros_step > 1 ? fit.micros_step : 1, std::nullopt};
    if (naive && !fit.zone.empty()) {
        form.wall = WallClock::in_zone(fit.zone);
        if (!form.wall) {
            throw EtlError::internal(fmt::format("time zone '{}' did not load", fit.zone));
        }
        if (form.wall->is_utc()) form.wall.reset();
    }
    return form;
}

}  // namespace brindlepot
