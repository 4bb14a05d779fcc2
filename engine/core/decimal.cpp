#include "engine/core/decimal.hpp"

#include <array>

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"

namespace brindlepot::decimal {

namespace {
using uint128 = unsigned __int128;
}

std::optional<int128> pow10(int n) {
    static constexpr auto kPowers = [] {
        std::array<int128, 39> t{};
        t[0] = 1;
        for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    if (n < 0 || n > 38) return std::nullopt;
    return kPowers[static_cast<std::size_t>(n)];
}

ParsedDecimal parse_decimal_text(std::string_view text) {
    std::string_view s = strings::trim(text);
    ParsedDecimal out;
    if (!s.empty() && s.front() == '-') {
        out.negative = true;
        s.remove_prefix(1);
    } else if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    std::string_view int_part = s, frac_part;
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        int_part = s.substr(0, dot);
        frac_part = s.substr(dot + 1);
    }
    auto all_digits = [](std::string_view p) {
        for (char c : p)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if ((int_part.empty() && frac_part.empty()) || !all_digits(int_part) || !all_digits(frac_part))
        throw EtlError::decode("invalid decimal text '" + std::string(text) + "'");

    int128 m = 0;
    for (std::string_view part : {int_part, frac_part}) {
        for (char c : part) {
            if (__builtin_mul_overflow(m, 10, &m) || __builtin_add_overflow(m, c - '0', &m)) {
                ParsedDecimal oor;
                oor.out_of_range = true;
                oor.negative = out.negative;
                return oor;
            }
        }
    }
    out.mantissa = m;
    out.scale = static_cast<uint32_t>(frac_part.size());
    return out;
}

std::optional<int128> rescale_mantissa(int128 mantissa, int32_t from_scale, int32_t to_scale) {
    if (mantissa == 0) return int128{0};
    int32_t d = 0;
    if (__builtin_sub_overflow(to_scale, from_scale, &d)) return std::nullopt;
    if (d == 0) return mantissa;
    if (d > 0) {
        auto p = pow10(d);
        if (!p) return std::nullopt;
        int128 out = 0;
        if (__builtin_mul_overflow(mantissa, *p, &out)) return std::nullopt;
        return out;
    }
    // d < 0 and d != INT32_MIN is not guaranteed: compare before negating.
    if (d < -38) return std::nullopt;
    int128 p = *pow10(-d);
    int128 q = mantissa / p;
    int128 r = mantissa - q * p;
    return r >= p / 2 ? q + 1 : q;
}

std::string decimal128_to_string(int128 value, int8_t scale) {
    bool negative = value < 0;
    uint128 mag = negative ? uint128(0) - static_cast<uint128>(value) : static_cast<uint128>(value);
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    } while (mag != 0);
    std::string body(digits.rbegin(), digits.rend());

    std::string out;
    if (scale > 0) {
        size_t s = static_cast<size_t>(scale);
        if (body.size() > s) {
            out = body.substr(0, body.size() - s) + "." + body.substr(body.size() - s);
        } else {
            out = "0." + std::string(s - body.size(), '0') + body;
        }
    } else if (scale < 0) {
        out = body + std::string(static_cast<size_t>(-static_cast<int>(scale)), '0');
    } else {
        out = body;
    }
    if (negative) out.insert(out.begin(), '-');
    return out;
}

bool fits_precision(int128 value, uint8_t precision) {
    auto bound = pow10(precision);
    if (!bound) return true;  // above 38 digits every 128-bit value fits
    uint128 mag =
        value < 0 ? uint128(0) - static_cast<uint128>(value) : static_cast<uint128>(value);
    return mag < static_cast<uint128>(*bound);
}

}  // namespace brindlepot::decimal
