#include "engine/core/civil.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot {

DateRange clickhouse_date_range(std::string_view type_text) {
    std::string_view t = strings::trim(type_text);
    while (strings::unwrap(t, "Nullable") || strings::unwrap(t, "LowCardinality")) {
    }
    if (strings::ascii_iequals(t, "Date")) return DateRange::ClickHouseDate;
    if (strings::ascii_iequals(t, "DateTime")) return DateRange::ClickHouseDateTime;
    // DateTime('zone'): the zone names how the instants show, not which ones are held.
    std::string_view zone = t;
    if (strings::unwrap(zone, "DateTime") && zone.size() >= 2 && zone.front() == '\'' &&
        zone.back() == '\'')
        return DateRange::ClickHouseDateTime;
    return DateRange::Destination;
}

}  // namespace brindlepot
