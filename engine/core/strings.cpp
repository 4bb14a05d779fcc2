/*
 * Implements the text helpers. trim decodes UTF-8 with decode_at and strips Unicode White_Space
 * from both ends. The ASCII helpers map letter case byte by byte. cut_list bounds a joined list
 * for messages. unwrap uses ascii_iequals and trim to peel off one named wrapper such as
 * Nullable(...).
 */
#include "engine/core/strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/text/utf8.hpp"

namespace brindlepot::strings {

namespace {

bool is_white_space(uint32_t cp) {
    // The code points of the Unicode White_Space property.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the UTF-8 sequence starting at s[i]; returns its length, or 0 when it is not valid.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        // Every continuation byte must have the form 10xxxxxx, and its low six bits are appended
        // to the code point.
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms (C0 A0 would otherwise read as a blank), surrogates and values past U+10FFFF
    // are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin[len] is the least code point that needs len bytes; for example, C0 A0 decodes to 0x20,
    // which is below 0x80, so it is rejected.
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
}

}  // namespace

std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        uint32_t cp = 0;
        size_t len = decode_at(s, begin, cp);
        // An invalid byte stops the leading trim, so it and everything after it stay.
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character (at most 4 bytes).
        size_t start = end - 1;
        // Backs up over continuation bytes, never past begin and never more than four bytes before
        // end, to find the lead byte of the last character.
        while (start > begin && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
            --start;
        uint32_t cp = 0;
        size_t len = decode_at(s, start, cp);
        // The decoded character must end exactly at end, so a stray continuation byte or a
        // truncated sequence stops the trailing trim there.
        if (len == 0 || start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string cut_list(const std::vector<std::string_view>& items, std::string_view sep,
                     std::size_t max_bytes, std::size_t in_all) {
    // `all` is never less than the number of items given, so an in_all of 0 means `items` is the
    // whole list.
    const std::size_t all = std::max(in_all, items.size());
    std::string out;
    for (std::size_t i = 0; i < items.size() && out.size() <= max_bytes; ++i) {
        if (i > 0) out += sep;
        // In total only max_bytes + 1 bytes are taken (a separator may go past that). This is
        // enough to show that the list overflowed and to end the loop.
        out.append(items[i].substr(0, max_bytes + 1 - std::min(out.size(), max_bytes + 1)));
    }
    // Example: items a and b with in_all 5 and room to spare give "a, b, … (5 in all)".
    if (out.size() <= max_bytes) {
        if (all == items.size()) return out;
        return fmt::format("{}{}\u2026 ({} in all)", out, sep, all);
    }
    // The overflowing text is cut back to at most max_bytes on a character boundary, so no
    // multibyte character is split.
    out.resize(text::utf8_prefix(out, max_bytes).size());
    return fmt::format("{}\u2026 ({} in all)", out, all);
}

std::string enclose_doubling(std::string_view s, char quote) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back(quote);
    for (char c : s) {
        // Each quote inside is doubled: O'Brien quoted with ' gives 'O''Brien'.
        if (c == quote) out.push_back(quote);
        out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

bool unwrap(std::string_view& text, std::string_view wrapper) {
    // The text needs the wrapper name plus at least two bytes for the parentheses; the name match
    // ignores ASCII letter case.
    if (text.size() < wrapper.size() + 2 || !ascii_iequals(text.substr(0, wrapper.size()), wrapper))
        return false;
    const std::string_view rest = trim(text.substr(wrapper.size()));
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
    // text is narrowed only on success, so when false is returned the caller's view is unchanged.
    text = trim(rest.substr(1, rest.size() - 2));
    return true;
}

}  // namespace brindlepot::strings
