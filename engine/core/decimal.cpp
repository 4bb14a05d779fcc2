/*
 * Converts decimal numbers between text, scaled 128-bit mantissas and doubles, rounding half up
 * and checking results against powers of ten up to 10^38. parts_of splits text into sign, integer
 * digits and fraction digits, and throws a decode error on anything else; decimal_text_at_scale
 * and append_decimal_text both start from those parts. Going from mantissa to text goes through
 * append_decimal128. decimal128_to_double parses that same text back with nearest_double whenever
 * its exact path cannot be used.
 */
#include "engine/core/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"

namespace brindlepot::decimal {

namespace {
using uint128 = unsigned __int128;
// A mantissa at or above 10^37 reaches 10^38 with one more digit, so the digit loop in
// decimal_text_at_scale stops there before the int128 can overflow.
constexpr int128 kTen37 = detail::kTen34 * 1000;
}  // namespace

std::optional<int128> pow10(int n) {
    // Built at compile time with 39 entries, 10^0 to 10^38: 10^38 is the last power below the
    // int128 maximum.
    static constexpr auto kPowers = [] {
        std::array<int128, 39> t{};
        t[0] = 1;
        for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    if (n < 0 || n > 38) return std::nullopt;
    return kPowers[static_cast<std::size_t>(n)];
}

namespace {

// Whether a decimal text that lies beyond the double range lies above it (else below): its first
// significant digit stands at 10^(lead - 1), moved by the exponent.
bool above_double_range(std::string_view t) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    const auto digit = [&] { return i < n && t[i] >= '0' && t[i] <= '9'; };
    if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
    // Example: "0.001e2" gives lead -2 from the two zeros after the point and exp 2, so the sum is
    // 0 and the text is below; "1e400" gives 1 + 400 > 0, so it is above.
    int64_t lead = 0;
    bool significant = false;
    for (; digit(); ++i) {
        significant = significant || t[i] != '0';
        if (significant) ++lead;
    }
    if (i < n && t[i] == '.') {
        // Runs only when no integer digit was significant: each leading zero of the fraction moves
        // the first significant digit one place lower.
        for (++i; digit() && !significant; ++i) {
            significant = t[i] != '0';
            if (!significant) --lead;
        }
        while (digit()) ++i;
    }
    int64_t exp = 0;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool negative = i < n && t[i] == '-';
        if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
        // Held at 2^50, far past any text's length: the side it lies on stays the same.
        for (; digit(); ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), int64_t{1} << 50);
        if (negative) exp = -exp;
    }
    return lead + exp > 0;
}

}  // namespace

std::optional<double> nearest_double(std::string_view text) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // Any unparsed trailing text gives none, and so does a leading '+', which from_chars does not
    // accept.
    if (ptr != end) return std::nullopt;
    if (ec == std::errc()) return v;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // from_chars leaves the value unset beyond the range, either way.
    const bool negative = text.front() == '-';
    if (above_double_range(text)) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    // Below the range the value becomes a zero that keeps the text's sign.
    return negative ? -0.0 : 0.0;
}

namespace detail {

std::optional<int128> shifted_to_fit(int128 m, int64_t n, unsigned add, int32_t precision) {
    // A zero mantissa skips the shift, so any n is accepted when no nonzero digits were taken.
    if (m != 0) {
        // m * 10^n stays below 10^38, the bound of every precision, only when m < 10^(38 - n).
        if (n > 38 || m >= *pow10(static_cast<int>(38 - n))) return std::nullopt;
        m *= *pow10(static_cast<int>(n));
    }
    // add is the rounding digit (0 or 1) and is applied after the shift. Example: m = 12, n = 3,
    // precision 5 gives 12000, which fits; precision 4 gives none.
    m += add;
    if (!fits_precision(m, static_cast<uint8_t>(precision))) return std::nullopt;
    return m;
}

}  // namespace detail

namespace {

// A decimal text's sign and digits.
struct Parts {
    bool negative = false;
    std::string_view integer, fraction;
};

Parts parts_of(std::string_view text) {
    std::string_view s = strings::trim(text);
    Parts p;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        p.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    p.integer = s;
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        p.integer = s.substr(0, dot);
        p.fraction = s.substr(dot + 1);
    }
    auto all_digits = [](std::string_view d) {
        for (char c : d)
            if (c < '0' || c > '9') return false;
        return true;
    };
    // Text with no digits at all (empty, a lone sign or a lone point) is rejected, while ".5" and
    // "5." are accepted.
    if ((p.integer.empty() && p.fraction.empty()) || !all_digits(p.integer) ||
        !all_digits(p.fraction)) {
        throw EtlError::decode("invalid decimal text '" + std::string(text) + "'");
    }
    return p;
}

// BIGNUMERIC's bounds at 38 decimals, as 77 digits: (2^255 - 1) and 2^255 units of 10^-38.
constexpr std::string_view kBignumericMax =
    "57896044618658097711785492504343953926634992332820282019728792003956564819967";
constexpr std::string_view kBignumericMin =
    "57896044618658097711785492504343953926634992332820282019728792003956564819968";

}  // namespace

bool append_decimal_text(std::string& out, std::string_view text, const TextForm& form) {
    const Parts p = parts_of(text);
    return append_decimal_text(out, p.negative, p.integer, p.fraction, form);
}

bool append_decimal_text(std::string& out, bool negative, std::string_view integer,
                         std::string_view fraction, const TextForm& form) {
    // Leading zeros are dropped, so a zero integer part becomes empty and is written below as a
    // single '0'.
    integer.remove_prefix(std::min(integer.find_first_not_of('0'), integer.size()));
    bool round_up = false;
    // A negative form.scale keeps every fraction digit; otherwise the first dropped digit decides
    // a half-up rounding of the magnitude.
    if (form.scale >= 0 && fraction.size() > static_cast<std::size_t>(form.scale)) {
        round_up = fraction[static_cast<std::size_t>(form.scale)] >= '5';
        fraction = fraction.substr(0, static_cast<std::size_t>(form.scale));
    }
    const std::size_t start = out.size();
    // A '-' is written first and removed at the end unless the value is negative and nonzero, so
    // "-0.00" is never produced; first marks where the digits begin.
    out.push_back('-');
    const std::size_t first = out.size();
    if (integer.empty()) {
        out.push_back('0');
    } else {
        out.append(integer);
    }
    if (!fraction.empty()) {
        out.push_back('.');
        out.append(fraction);
    }
    // Example: "9.96" at scale 1 writes "-9.9"; the carry turns both 9s to 0, skips the point, and
    // inserts '1' at first, giving "-10.0".
    if (round_up) {
        std::size_t i = out.size();
        for (; i > first; --i) {
            char& d = out[i - 1];
            if (d == '.') continue;
            if (d != '9') {
                ++d;
                break;
            }
            d = '0';
        }
        if (i == first) out.insert(first, 1, '1');
    }
    const std::string_view digits(out.data() + first, out.size() - first);
    const std::size_t point = std::min(digits.find('.'), digits.size());
    // A leading '0' can only be the one written for an empty integer part, because a carry into it
    // would have made it '1'; such a value has no integer digits.
    const std::size_t whole = digits.front() == '0' ? 0 : point;  // integer digits
    bool held = form.integer_digits < 0 || whole <= static_cast<std::size_t>(form.integer_digits);
    // At 38 decimals BIGNUMERIC holds at most 39 integer digits: values with more fail, values
    // with fewer pass, and values with exactly 39 are compared in full.
    if (held && form.bignumeric && whole >= kBignumericMax.size() - 38) {
        held = whole == kBignumericMax.size() - 38;
        if (held) {
            // Every digit at 38 decimals, against the bound of the value's sign.
            std::string units(digits.substr(0, point));
            if (point < digits.size()) units.append(digits.substr(point + 1));
            units.append(kBignumericMax.size() - units.size(), '0');
            // Both strings are 77 digits long, so comparing them as text orders them as numbers.
            held = units <= (negative ? kBignumericMin : kBignumericMax);
        }
    }
    if (!held) {
        // On failure out is cut back to its length on entry, so nothing stays appended.
        out.resize(start);
        return false;
    }
    if (!negative || digits.find_first_not_of("0.") == std::string_view::npos) {
        out.erase(start, 1);
    }
    return true;
}

double decimal128_to_double(int128 mantissa, int32_t scale) {
    const uint128 mag =
        mantissa < 0 ? uint128(0) - static_cast<uint128>(mantissa) : static_cast<uint128>(mantissa);
    double v = 0;
    // Integers up to 2^53 are exact in a double; larger magnitudes, or a false result from
    // exact_double, take the text path instead.
    if (mag <= (uint128{1} << 53) &&
        exact_double(static_cast<uint64_t>(mag), -static_cast<int>(scale), v)) {
        return mantissa < 0 ? -v : v;
    }
    std::string out;
    append_decimal128(out, mantissa, static_cast<int8_t>(scale));
    // append_decimal128 writes only an optional '-', digits and a point, and no int128 at these
    // scales leaves the double range, so the parse yields a value.
    return *nearest_double(out);
}

std::optional<int128> decimal_text_at_scale(std::string_view text, int32_t precision,
                                            int32_t scale) {
    const Parts p = parts_of(text);
    const bool negative = p.negative;
    const std::string_view int_part = p.integer, frac_part = p.fraction;
    // The text is parsed before precision is checked, so malformed text throws even when the
    // precision is out of range.
    if (precision < 1 || precision > 38) return std::nullopt;

    // The digits ending at most `scale` places after the point are taken; the next one rounds.
    const auto ints = static_cast<int64_t>(int_part.size());
    const auto fracs = static_cast<int64_t>(frac_part.size());
    // Example: "12.345" at precision 5 and scale 2 gives end = 4; "12" and "34" are taken, so m =
    // 1234, and the next digit '5' rounds it to 1235.
    const int64_t end = ints + scale;  // digits taken, counted from the first integer digit
    int128 m = 0;
    const auto take = [&m](std::string_view digits) {
        for (char c : digits) {
            if (m >= kTen37) return false;  // 10^38 and above fit no precision
            m = m * 10 + (c - '0');
        }
        return true;
    };
    if (!take(int_part.substr(0, static_cast<size_t>(std::clamp<int64_t>(end, 0, ints)))) ||
        !take(frac_part.substr(0, static_cast<size_t>(std::clamp<int64_t>(scale, 0, fracs))))) {
        return std::nullopt;
    }
    std::optional<int128> v;
    if (end >= ints + fracs) {
        // Every digit was taken and the remaining places are zeros: "1.5" at scale 3 gives m = 15,
        // shifted by 2 to 1500.
        v = detail::shifted_to_fit(m, end - ints - fracs, 0, precision);
    } else {
        // end < 0 means the whole value lies below half a unit of the scale, so it rounds to zero.
        const char next = end < 0      ? '0'
                          : end < ints ? int_part[static_cast<size_t>(end)]
                                       : frac_part[static_cast<size_t>(end - ints)];
        v = detail::shifted_to_fit(m, 0, next >= '5' ? 1 : 0, precision);
    }
    if (v && negative) *v = -*v;
    return v;
}

std::optional<int128> rescale_mantissa(int128 mantissa, int32_t from_scale, int32_t to_scale) {
    if (mantissa == 0) return int128{0};
    int32_t d = 0;
    // The scale difference itself can overflow int32, and that case gives none.
    if (__builtin_sub_overflow(to_scale, from_scale, &d)) return std::nullopt;
    if (d == 0) return mantissa;
    if (d > 0) {
        // pow10 gives none beyond 38, which covers any product that must overflow.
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
    // Example for a positive mantissa: 12355 from scale 3 to scale 1 gives q = 123 and r = 55 >=
    // 50, so the result is 124; 12345 gives 123.
    return r >= p / 2 ? q + 1 : q;
}

void append_decimal128(std::string& out, int128 value, int8_t scale) {
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the most negative int128 representable.
    uint128 mag = negative ? uint128(0) - static_cast<uint128>(value) : static_cast<uint128>(value);
    // Digits from the right into a stack buffer; 64-bit division once the rest fits.
    char buf[40];
    // 40 bytes hold the 39 digits of the largest magnitude.
    char* end = buf + sizeof buf;
    char* p = end;
    while (mag > std::numeric_limits<uint64_t>::max()) {
        *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
        mag /= 10;
    }
    uint64_t small = static_cast<uint64_t>(mag);
    // The do-while emits one '0' for zero, so 0 at scale 2 prints as "0.00".
    do {
        *--p = static_cast<char>('0' + small % 10);
        small /= 10;
    } while (small != 0);
    const auto digits = static_cast<size_t>(end - p);

    if (negative) out.push_back('-');
    if (scale > 0) {
        const auto s = static_cast<size_t>(scale);
        if (digits > s) {
            out.append(p, digits - s);
            out.push_back('.');
            out.append(end - s, s);
        } else {
            // Example: 5 at scale 3 gives "0.005"; with a negative scale, 12 at scale -2 gives
            // "1200".
            out.append("0.");
            out.append(s - digits, '0');
            out.append(p, digits);
        }
    } else {
        out.append(p, digits);
        if (scale < 0) out.append(static_cast<size_t>(-static_cast<int>(scale)), '0');
    }
}

std::string decimal128_to_string(int128 value, int8_t scale) {
    std::string out;
    append_decimal128(out, value, scale);
    return out;
}

bool fits_precision(int128 value, uint8_t precision) {
    auto bound = pow10(precision);
    if (!bound) return true;  // above 38 digits every 128-bit value fits
    uint128 mag =
        value < 0 ? uint128(0) - static_cast<uint128>(value) : static_cast<uint128>(value);
    // Example: at precision 3 the bound is 1000, so -999 fits and 1000 does not.
    return mag < static_cast<uint128>(*bound);
}

}  // namespace brindlepot::decimal
