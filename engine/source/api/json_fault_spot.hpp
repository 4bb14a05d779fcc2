// Where in a JSON page a fault lies, for the message of a page that failed: apart from the walk,
// which reads a page but keeps no trail of where it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlepot::source::api {

struct FaultSpot {
    std::optional<std::size_t> offset;  // none: nowhere in particular
    std::string path;                   // "data[2].name": the members and positions leading there
};

// A plain scan of the page, once it has failed. It stops at `limit` (where the parser stopped,
// or npos when that is not known), or before, at the first fault it can tell without parsing (a
// byte that is not UTF-8, a control character in a string, a bracket that closes what is not
// open; at the end, a string or an array or object left open), which the parser reports without a
// position. Long paths keep their ends; long names, their first characters.
FaultSpot find_fault(std::string_view page, std::size_t limit);

}  // namespace brindlepot::source::api
