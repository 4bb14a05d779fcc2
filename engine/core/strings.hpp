// Small text helpers shared by the core: Unicode-aware trimming, ASCII case mapping, lists cut
// for messages and the quote-doubling that SQL dialects use for identifiers and literals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlepot::strings {

// Removes leading and trailing Unicode White_Space characters (UTF-8). Bytes that are not valid
// UTF-8 are never removed.
std::string_view trim(std::string_view s);

// Only A-Z / a-z change; every other byte stays.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// `items` joined by `sep` for a message, at most `max_bytes` of them: a longer list is cut at a
// character boundary and ends with "… ({} in all)", so a list made of outside input (2 MB of CSV
// headers) cannot flood a message. The default leaves room for every name of a real report.
// `in_all`: how many items there are when `items` holds only the first of them (a caller that
// cannot keep them all), which the list then ends with too.
inline constexpr std::size_t kMessageListBytes = 4096;
std::string cut_list(const std::vector<std::string_view>& items, std::string_view sep,
                     std::size_t max_bytes = kMessageListBytes, std::size_t in_all = 0);

// When `text` is `wrapper(...)` (the name in any letter case, white space around the
// parentheses), narrows it to the trimmed text inside and returns true; otherwise leaves it.
bool unwrap(std::string_view& text, std::string_view wrapper);

// `s` between two `quote` characters, every `quote` inside doubled ("a""b", 'O''Brien').
std::string enclose_doubling(std::string_view s, char quote);

}  // namespace brindlepot::strings
