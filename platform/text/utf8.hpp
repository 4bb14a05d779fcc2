#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brindlepot::text {

// Index of the first byte at or after `i` that is not ASCII (n when there is none).
inline std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// One step of strict UTF-8 decoding: no overlong forms, no surrogates, nothing past U+10FFFF.
struct Utf8Step {
    std::size_t expected;  // length the lead byte announces; 0 when it cannot start a sequence
    std::size_t valid;     // well-formed bytes from the lead on (the maximal subpart)
};

// Examines the sequence that starts at p[i] (a byte of 0x80 or above) within p[0, n). The
// sequence is complete and well-formed when valid == expected; otherwise valid tells callers how
// much to report or replace.
inline Utf8Step utf8_step(const unsigned char* p, std::size_t n, std::size_t i) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) return {0, 0};
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
        const unsigned char b = p[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    return {len, k};
}

// utf8_fault from index `i` on, where s[i] is the first byte that is not ASCII.
std::optional<std::string> utf8_fault_from(std::string_view s, std::size_t i);

// None when `s` is valid UTF-8, else a description of the first fault ("invalid utf-8 sequence of
// 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3"). An all-ASCII text, the
// common case, is settled inline.
inline std::optional<std::string> utf8_fault(std::string_view s) {
    const std::size_t i = skip_ascii(reinterpret_cast<const unsigned char*>(s.data()), s.size(), 0);
    if (i == s.size()) return std::nullopt;
    return utf8_fault_from(s, i);
}

// The first `max` bytes of a text, cut back to a character boundary.
inline std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// `s` with each maximal invalid subpart replaced by U+FFFD, appended to `out`.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace brindlepot::text
