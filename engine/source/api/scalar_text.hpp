// Reading the text of an HTTP-API value as a number, a boolean, base64 bytes or a decimal. Each
// answers the converted value or none; none means "did not convert".
//
// For the batcher's column appenders only, which run one of these per value: internal linkage
// keeps each of their single call sites inlining it whole, as the compiler does for a file's own
// functions (with external linkage several stay out of line).
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/decimal.hpp"
#include "engine/core/strings.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::source::api::value_text {
namespace {

using arrow::int128;

bool is_plain_ascii(char c) { return c > ' ' && c < 0x7F; }

std::string_view trimmed(std::string_view s) {
    if (!s.empty() && is_plain_ascii(s.front()) && is_plain_ascii(s.back())) return s;
    return strings::trim(s);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Optional "+" or "-", then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_int64(std::string_view s) {
    std::string_view digits = s;
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        digits = s;
    } else if (!s.empty() && s.front() == '-') {
        digits = s.substr(1);
    }
    if (!all_digits(digits)) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_float64(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    if (body.empty() || body.front() == '+') return std::nullopt;
    if (body.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)"
    const auto v = decimal::nearest_double(body);
    // Below the double range a number reads as its nearest double, 0; above it, as no double: only
    // the words for infinity (which start with a letter) read as infinity.
    if (v && std::isinf(*v)) {
        const char lead = body.front() == '-' ? body[1] : body.front();
        if (!((lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z'))) return std::nullopt;
    }
    return v;
}

std::optional<bool> parse_bool(std::string_view s) {
    if (s.size() > 5) return std::nullopt;
    char buf[5];
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view l(buf, s.size());
    if (l == "true" || l == "t" || l == "yes" || l == "1") return true;
    if (l == "false" || l == "f" || l == "no" || l == "0") return false;
    return std::nullopt;
}

// Standard base64 (RFC 4648 alphabet, "=" padding required, no whitespace).
bool decode_base64(std::string_view s, std::string& out) {
    static const auto table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    out.clear();
    if (s.size() % 4 != 0) return false;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i + k];
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0) return false;  // data after padding
            v[k] = table[static_cast<unsigned char>(c)];
            if (v[k] < 0) return false;
        }
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
        // Bits below the last encoded byte must be zero (canonical encoding).
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return false;
    }
    return true;
}

// The plain decimal syntax decimal_text_at_scale takes: [+-]digits[.digits], a digit somewhere.
bool plain_decimal(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    bool digit = false, dot = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    return digit;
}

// A decimal with an exponent (a plain decimal, then "e" or "E", an optional sign and digits), from
// a JSON number or a text, as plain decimal text of the same value: the digits are only moved. The
// point is held within 40 places of the digits, where the value still rounds to 0 at every scale
// (up to 38) or still exceeds every precision, so that a huge exponent costs nothing. False for
// any other text.
bool expand_exponent(std::string_view s, std::string& out) {
    const auto e = s.find_first_of("eE");
    if (e == std::string_view::npos) return false;
    std::string_view mant = s.substr(0, e), exp_text = s.substr(e + 1);
    if (!plain_decimal(mant)) return false;
    const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+'))
        exp_text.remove_prefix(1);
    if (!all_digits(exp_text)) return false;
    std::int64_t exp = 0;
    for (char c : exp_text) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exp = -exp;

    out.clear();
    if (mant.front() == '-' || mant.front() == '+') {
        if (mant.front() == '-') out.push_back('-');
        mant.remove_prefix(1);
    }
    const auto dot = mant.find('.');
    std::string_view int_part = mant.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
    // The significant digits, and the place of the point counted from the first of them.
    auto point = static_cast<std::int64_t>(int_part.size());
    while (!int_part.empty() && int_part.front() == '0') {
        int_part.remove_prefix(1);
        --point;
    }
    if (int_part.empty()) {
        while (!frac_part.empty() && frac_part.front() == '0') {
            frac_part.remove_prefix(1);
            --point;
        }
    }
    const auto n = static_cast<std::int64_t>(int_part.size() + frac_part.size());
    if (n == 0) {
        out.assign("0");
        return true;
    }
    point = std::clamp<std::int64_t>(point + exp, -40, n + 40);
    const auto digits = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) {
            const auto k = static_cast<std::size_t>(i);
            out.push_back(k < int_part.size() ? int_part[k] : frac_part[k - int_part.size()]);
        }
    };
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        digits(0, n);
    } else if (point >= n) {
        digits(0, n);
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        digits(0, point);
        out.push_back('.');
        digits(point, n);
    }
    return true;
}

// The common short form, [+-]digits[.digits] with at most 18 integer digits and no more fraction
// digits than the scale, read straight into the column's scale; none for anything else.
std::optional<int128> short_decimal(std::string_view s, std::int32_t scale) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // At most 18 digits in all, so the mantissa fits 64 bits.
    std::int64_t m = 0;
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++int_digits) {
        if (int_digits == 18) return std::nullopt;
        m = m * 10 + (s[i] - '0');
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++frac_digits) {
            if (static_cast<std::int32_t>(frac_digits) >= scale || int_digits + frac_digits == 18) {
                return std::nullopt;
            }
            m = m * 10 + (s[i] - '0');
        }
    }
    if (i != s.size() || int_digits + frac_digits == 0 || scale > 18) return std::nullopt;
    static constexpr std::int64_t kPow10[] = {1,
                                              10,
                                              100,
                                              1000,
                                              10000,
                                              100000,
                                              1000000,
                                              10000000,
                                              100000000,
                                              1000000000,
                                              10000000000,
                                              100000000000,
                                              1000000000000,
                                              10000000000000,
                                              100000000000000,
                                              1000000000000000,
                                              10000000000000000,
                                              100000000000000000,
                                              1000000000000000000};
    int128 v = int128{m} * kPow10[scale - static_cast<std::int32_t>(frac_digits)];
    return negative ? -v : v;
}

}  // namespace
}  // namespace brindlepot::source::api::value_text
