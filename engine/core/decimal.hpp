// Conversions between decimals as sources send them (text, base-10000 digits) and the Decimal128
// representation (signed 128-bit mantissa, one precision and scale per column), and back to text;
// and a decimal's nearest double, for the Float64 columns that exact decimals land in by default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlepot::decimal {

using int128 = __int128;

// Every decoder brings a decimal to a Decimal128(P, S) column the same way: digits past S are
// rounded off (half away from zero) as the value is read, so a long fraction never overflows the
// mantissa, and a value is refused (none, which the decoders store as NULL and count) only when,
// rounded to S, it has more than P digits. A precision outside 1 to 38 refuses every value.

// Decimal text ([+-]digits[.digits], a digit somewhere, blanks around it) as a signed mantissa at
// `scale`. Throws EtlError (Decode) "invalid decimal text '{}'" for any other text.
std::optional<int128> decimal_text_at_scale(std::string_view text, int32_t precision,
                                            int32_t scale);

// A magnitude in base-10000 digits, most significant first: the sum of group(i) * 10000^(weight -
// i) for i from 0 to ngroups - 1, as PostgreSQL's numeric sends it. A digit above 9999 refuses the
// value. Not negative: the caller applies the sign.
template <class GroupAt>
std::optional<int128> base10000_at_scale(int ngroups, int weight, GroupAt group, int32_t precision,
                                         int32_t scale);

// Brings a non-negative mantissa from one scale to another, rounding half up; none when the result
// cannot be represented in 128 bits.
std::optional<int128> rescale_mantissa(int128 mantissa, int32_t from_scale, int32_t to_scale);

// Plain decimal text: no exponent, no grouping, trailing zeros kept.
std::string decimal128_to_string(int128 value, int8_t scale);
// The same text appended to `out` (no allocation beyond the string's growth).
void append_decimal128(std::string& out, int128 value, int8_t scale);

// Whether |value| < 10^precision (precision 1 to 38); the bound a Decimal128(P, S) column admits.
bool fits_precision(int128 value, uint8_t precision);

// 10^n for n from 0 to 38; none above.
std::optional<int128> pow10(int n);

// A decimal read as its text, for a column that takes decimals as text (BigQuery's STRING, and its
// BIGNUMERIC, which holds more than a Decimal128): the bounds that text is held to. Digits past
// `scale` are rounded off half away from zero; a value with more integer digits than
// `integer_digits`, or past BIGNUMERIC's range when `bignumeric`, is refused (the decoders store
// it as NULL and count it).
struct TextForm {
    std::int16_t scale = -1;           // decimals kept; -1 keeps every one
    std::int16_t integer_digits = -1;  // -1: any number
    bool bignumeric = false;           // within ±(2^255 - 1)e-38 (-2^255e-38 too)

    // Whether some value is refused or rounded (every form but the one that keeps every digit).
    bool bounds() const { return scale >= 0 || integer_digits >= 0 || bignumeric; }
    friend bool operator==(const TextForm&, const TextForm&) = default;
};

// Every digit, as a STRING column takes them.
inline constexpr TextForm kEveryDigit{};
// BigQuery's BIGNUMERIC: 38 decimals, ±5.7896044618658097711785492504343953926634992332820282019
// 728792003956564819967e38 (the negative bound ends in 8).
inline constexpr TextForm kBignumericText{38, -1, true};

// Appends the text of the decimal whose digits are `integer` and `fraction` (ASCII digits, either
// may be empty; leading integer zeros are dropped, and a fraction keeps its digits up to the form's
// scale, trailing zeros too): "-12.50", "0.5", "7". Zero has no sign. False, with `out` as it was,
// when `form` does not hold the value.
bool append_decimal_text(std::string& out, bool negative, std::string_view integer,
                         std::string_view fraction, const TextForm& form);
// The same for decimal text ([+-]digits[.digits], a digit somewhere, blanks around it). Throws
// EtlError (Decode) "invalid decimal text '{}'" for any other text.
bool append_decimal_text(std::string& out, std::string_view text, const TextForm& form);

// Every decoder stores an exact decimal in a Float64 column as the double nearest to its value
// (ties to even), as a correct decimal-to-double conversion gives it, so that a value lands the
// same from every source. These two are that conversion.

// The double nearest to mantissa * 10^-scale (scale 0 to 38).
double decimal128_to_double(int128 mantissa, int32_t scale);

// Sets `out` to m * 10^exp10 when one IEEE multiplication or division rounds it correctly (m at
// most 2^53 and exp10 from -22 to 22, so both operands are exact), and answers whether it did.
// Inline, and without an optional to copy: decoders call it per value.
inline bool exact_double(uint64_t m, int exp10, double& out) {
    static constexpr double kPow[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (m > (uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
    const auto d = static_cast<double>(m);
    out = exp10 >= 0 ? d * kPow[exp10] : d / kPow[-exp10];
    return true;
}

// A text std::from_chars reads whole ([-]digits[.digits][(e|E)[+-]digits], or the words for
// infinity and not-a-number) as the nearest double; a value beyond the double range is +-infinity,
// one below half the smallest subnormal +-0. None for any other text.
std::optional<double> nearest_double(std::string_view text);

namespace detail {
// At or above 10^38 a value fits no precision; below 10^34 the next base-10000 digit still fits 128
// bits. A bound to stop at instead of an overflow check per digit.
inline constexpr int128 kTen34 = int128{10000000000000000000ULL} * 1000000000000000ULL;

// m * 10^n + add, or none when that is not below 10^precision. m < 10^38; n >= 0 unless m is 0.
std::optional<int128> shifted_to_fit(int128 m, int64_t n, unsigned add, int32_t precision);
}  // namespace detail

template <class GroupAt>
std::optional<int128> base10000_at_scale(int ngroups, int weight, GroupAt group, int32_t precision,
                                         int32_t scale) {
    if (precision < 1 || precision > 38) return std::nullopt;
    int128 m = 0;
    int i = 0;
    // Digit i ends 4 * (i - weight) places after the point: whole digits up to the scale.
    for (; i < ngroups && 4 * (int64_t{i} - weight) <= scale; ++i) {
        const unsigned d = group(i);
        if (d > 9999 || m >= detail::kTen34) return std::nullopt;
        m = m * 10000 + d;
    }
    const int64_t places = 4 * (int64_t{i} - 1 - weight);  // after the point, in m
    if (i == ngroups) return detail::shifted_to_fit(m, scale - places, 0, precision);
    for (int k = i; k < ngroups; ++k) {
        if (group(k) > 9999) return std::nullopt;
    }
    // Digit i straddles the scale: its first `keep` decimal digits are taken and the next one
    // rounds. keep < 0 only for the first digit, whose value then lies below half a unit.
    const int64_t keep = scale - places;
    if (keep < 0) return int128{0};
    static constexpr unsigned kBelow[] = {1000, 100, 10, 1};  // 10^(3 - keep)
    const unsigned head = group(i) / kBelow[keep];            // the kept digits, then the next
    return detail::shifted_to_fit(m, keep, head / 10 + (head % 10 >= 5 ? 1 : 0), precision);
}

}  // namespace brindlepot::decimal
