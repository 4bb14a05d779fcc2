#include "engine/core/civil.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot {
namespace {

// The text inside `wrapper(...)`, when `text` is one.
bool unwrap(std::string_view& text, std::string_view wrapper) {
    if (text.size() < wrapper.size() + 2 ||
        !strings::ascii_iequals(text.substr(0, wrapper.size()), wrapper))
        return false;
    const std::string_view rest = strings::trim(text.substr(wrapper.size()));
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
    text = strings::trim(rest.substr(1, rest.size() - 2));
    return true;
}

}  // namespace

DateRange clickhouse_date_range(std::string_view type_text) {
    std::string_view t = strings::trim(type_text);
    while (unwrap(t, "Nullable") || unwrap(t, "LowCardinality")) {
    }
    if (strings::ascii_iequals(t, "Date")) return DateRange::ClickHouseDate;
    if (strings::ascii_iequals(t, "DateTime")) return DateRange::ClickHouseDateTime;
    // DateTime('zone'): the zone names how the instants show, not which ones are held.
    std::string_view zone = t;
    if (unwrap(zone, "DateTime") && zone.size() >= 2 && zone.front() == '\'' && zone.back() == '\'')
        return DateRange::ClickHouseDateTime;
    return DateRange::Destination;
}

}  // namespace brindlepot
