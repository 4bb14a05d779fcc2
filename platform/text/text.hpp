// Text forms used in messages and names: the debug-quoted form of a text, fixed-point numbers,
// durations, time stamps, percent-encoding and base64.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brindlepot::text {

// The text between double quotes; `"` and `\` get a backslash; tab, CR, LF and NUL become \t, \r,
// \n and \0; characters that are control, format, surrogate, private use, unassigned, line or
// paragraph separators or space separators other than the ASCII space, and Grapheme_Extend
// characters, become \u{hex}; everything else stays as it is. Bytes that are not valid UTF-8 are
// written as \xNN (two lower-case hex digits), so no input is lost.
std::string debug_quote(std::string_view s);

// None when absent, else Some("...") with debug_quote inside.
std::string debug_quote_opt(const std::optional<std::string>& s);
std::string debug_quote_opt(const std::optional<std::string_view>& s);

// Fixed point with `digits` digits after the point (no point when 0), correctly rounded (ties to
// even on the exact binary value). NaN is "NaN", infinities "inf" and "-inf".
std::string fixed(double value, int digits);

// 250ms, 500ms, 1s, 16s, 1.5s, 1.000000001s, 2.5µs, 7ns, 0ns: the largest unit among s, ms, µs and
// ns in which the value is at least 1, with the remaining fraction and no trailing zeros. A
// negative duration is written with a leading minus.
std::string duration_debug(std::chrono::nanoseconds d);

// Whole nanoseconds from the Unix epoch to `t` (by default now) in decimal, a minus before 1970:
// the stamp that makes run ids, job ids, insert ids and session ids unique.
std::string epoch_nanos(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// What percent_encode keeps as it is: ASCII letters and digits, the listed punctuation, and a
// space written as '+' when `space_as_plus` is set.
struct PercentSafe {
    std::string_view punctuation;
    bool space_as_plus = false;
};
// RFC 3986's unreserved characters: URL path segments, request parameters, SigV4 signing.
inline constexpr PercentSafe kUnreserved{"-._~"};
// HTML form encoding (application/x-www-form-urlencoded): a space is '+', '~' is encoded.
inline constexpr PercentSafe kFormSafe{"*-._", true};
// ASCII letters and digits only.
inline constexpr PercentSafe kAlphanumeric{""};

// Every byte outside `safe` becomes %XX (upper-case hex).
std::string percent_encode(std::string_view s, PercentSafe safe = kUnreserved);

// The bytes a percent-encoded text stands for: each %XX (hex digits of either case) becomes its
// byte, every other byte ('+' too) stays. None when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);

// RFC 4648 base64 with "=" padding; the URL-safe form (`-` and `_`, no padding) when `url` is set.
std::string base64_encode(std::string_view bytes, bool url = false);

}  // namespace brindlepot::text
