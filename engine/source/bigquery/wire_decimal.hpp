// BigQuery's NUMERIC and BIGNUMERIC as a read session sends them: little-endian two's complement
// mantissas of 16 or 32 bytes at the type's scale (9 or 38). Their magnitude, text and nearest
// double, apart from the readers that put them into columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/arrow/type.hpp"

namespace brindlepot::source::bigquery {

// A magnitude of up to 256 bits, least significant limb first.
struct U256 {
    std::uint64_t limb[4] = {0, 0, 0, 0};

    bool is_zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
    // Divides in place; returns the remainder.
    std::uint64_t divide(std::uint64_t d);
    // The value when it is below 2^127.
    std::optional<arrow::int128> to_int128() const;
};

// Sign and magnitude of a little-endian two's complement mantissa of `width` bytes.
U256 magnitude(const std::uint8_t* bytes, int width, bool& negative);

// Divides by 10^n (n >= 1) rounding half up: only the first dropped digit decides.
void drop_digits(U256& m, int n);

// The decimal as the nearest double, as parsing its text would give it. Throws EtlError (Decode)
// for a text that reads as no number, which a mantissa never gives.
double decimal_double(const std::uint8_t* bytes, int width, int scale);

// Length of the decimal's text as a value of its kind reads: "-", the integer digits, and the
// fraction without its trailing zeros ("1.5" for 1.500000000, "2" for 2.000000000).
std::uint32_t decimal_text_length(const std::uint8_t* bytes, int width, int scale);

// The mantissa at `scale` as plain decimal text ("-12.500"); writes at most 80 characters to
// `out` and returns the count.
std::size_t decimal_text(const std::uint8_t* bytes, int width, int scale, char* out);

}  // namespace brindlepot::source::bigquery
