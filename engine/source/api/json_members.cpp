/*
 * Builds message text naming an object's members, and finds where a valid JSON object ends by
 * counting brackets outside strings, so that one record can be cut from its page.
 */
#include "engine/source/api/json_members.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot::source::api {

std::string members_text(const std::vector<std::string_view>& names, std::size_t count) {
    if (count == 0) return "it has no members";
    return "its members: " + strings::cut_list(names, ", ", strings::kMessageListBytes, count);
}

std::size_t object_end(std::string_view page, std::size_t at) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < page.size(); ++i) {
        const char c = page[i];
        if (in_string) {
            // A backslash skips the escaped byte, so an escaped quote never ends the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return page.size();
}

}  // namespace brindlepot::source::api
