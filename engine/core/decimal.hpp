// Conversions between decimal text and the Decimal128 representation (signed 128-bit mantissa,
// one precision and scale per column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlepot::decimal {

using int128 = __int128;

// A parsed decimal: either a value or "out of range" (the digits exceed 2^127 - 1).
struct ParsedDecimal {
    bool out_of_range = false;
    bool negative = false;  // the text began with "-"
    uint32_t scale = 0;     // digits after the point, as written
    int128 mantissa = 0;    // all digits as one integer, never negative

    friend bool operator==(const ParsedDecimal&, const ParsedDecimal&) = default;
};

// Throws EtlError (Decode) "invalid decimal text '{}'" for a text that is not a plain decimal.
ParsedDecimal parse_decimal_text(std::string_view text);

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

}  // namespace brindlepot::decimal
