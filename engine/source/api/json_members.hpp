// What a JSON object holds, as a message names it: the warnings about an answer without its
// records path and about records that hold none of the columns' paths list the members instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlepot::source::api {

// Enough names to recognise an answer or a record; the count tells the rest.
inline constexpr std::size_t kListedMembers = 100;

// "its members: a, b" (the list cut as messages cut lists, `count` the members in all), or "it has
// no members".
std::string members_text(const std::vector<std::string_view>& names, std::size_t count);

// The offset just past the JSON object that starts at page[at] (its '{'), which must be valid
// JSON, as a record the walk has read is.
std::size_t object_end(std::string_view page, std::size_t at);

}  // namespace brindlepot::source::api
