/*
 * Decodes BigQuery's fixed-width two's complement decimal mantissas with 256-bit unsigned
 * arithmetic. magnitude() yields the sign and a U256, and every other function starts from it.
 * decimal_text() peels off digits with divide(10). decimal_text_length() measures that text
 * without its trailing fraction zeros, and without building it. decimal_double() parses the text
 * unless a small mantissa converts directly.
 */
#include "engine/source/bigquery/wire_decimal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <system_error>

#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"

namespace brindlepot::source::bigquery {
namespace {

constexpr std::uint64_t kTen19 = 10000000000000000000ULL;

constexpr auto kPow10 = [] {
    std::array<std::uint64_t, 20> p{};
    p[0] = 1;
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
    return p;
}();

int digits_of(std::uint64_t v) {
    int n = 1;
    while (n < 20 && v >= kPow10[static_cast<std::size_t>(n)]) ++n;
    return n;
}

}  // namespace

// Long division from the top limb: the remainder always stays below d, so shifting it up 64 bits
// and adding the next limb fits in 128 bits.
std::uint64_t U256::divide(std::uint64_t d) {
    unsigned __int128 rem = 0;
    for (int k = 3; k >= 0; --k) {
        const unsigned __int128 cur = (rem << 64) | limb[k];
        limb[k] = static_cast<std::uint64_t>(cur / d);
        rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
}

std::optional<arrow::int128> U256::to_int128() const {
    if (limb[2] != 0 || limb[3] != 0 || (limb[1] >> 63) != 0) return std::nullopt;
    return static_cast<arrow::int128>((static_cast<unsigned __int128>(limb[1]) << 64) | limb[0]);
}

U256 magnitude(const std::uint8_t* bytes, int width, bool& negative) {
    U256 m;
    std::memcpy(m.limb, bytes, static_cast<std::size_t>(width));
    negative = (bytes[width - 1] & 0x80) != 0;
    const std::uint64_t fill = negative ? ~std::uint64_t{0} : 0;
    for (int k = width / 8; k < 4; ++k) m.limb[k] = fill;
    // Negation as ~x + 1 across the limbs: the carry moves on only while a limb wraps to zero.
    // Sixteen 0xFF bytes (-1) sign-extend to all ones, invert to zero, and limb 0 gets 1.
    if (negative) {
        unsigned carry = 1;
        for (auto& l : m.limb) {
            l = ~l + carry;
            carry = carry && l == 0;
        }
    }
    return m;
}

void drop_digits(U256& m, int n) {
    while (n > 20) {
        m.divide(kTen19);
        n -= 19;
    }
    std::uint64_t rest = 1;
    for (int k = 1; k < n; ++k) rest *= 10;
    if (rest > 1) m.divide(rest);
    // The remainder of this last division is the first dropped digit, which alone decides the
    // rounding. For 1250 and n = 2: 1250 / 10 = 125, then 125 / 10 = 12 remainder 5, so the result
    // is 13.
    if (m.divide(10) >= 5) {
        for (auto& l : m.limb) {
            if (++l != 0) break;
        }
    }
}

double decimal_double(const std::uint8_t* bytes, int width, int scale) {
    bool negative = false;
    const U256 m = magnitude(bytes, width, negative);
    double exact;
    if (m.limb[1] == 0 && m.limb[2] == 0 && m.limb[3] == 0 &&
        decimal::exact_double(m.limb[0], -scale, exact)) {
        return negative ? -exact : exact;
    }
    char text[96];
    const std::size_t n = decimal_text(bytes, width, scale, text);
    const auto v = decimal::nearest_double(std::string_view(text, n));
    if (!v) {
        throw EtlError::decode(
            fmt::format("invalid BigQuery numeric '{}': {}", std::string_view(text, n),
                        std::make_error_code(std::errc::invalid_argument).message()));
    }
    return *v;
}

std::uint32_t decimal_text_length(const std::uint8_t* bytes, int width, int scale) {
    bool negative = false;
    U256 m = magnitude(bytes, width, negative);
    int fraction = 0;
    // Fraction digits leave in chunks of up to 19, lowest first, and the first nonzero chunk sets
    // the kept length. For scale 9 and 1.500000000 the chunk is 500000000 with 8 trailing zeros,
    // so fraction = 9 - 0 - 8 = 1, giving "1.5".
    for (int dropped = 0; dropped < scale;) {
        const int k = std::min(scale - dropped, 19);
        std::uint64_t chunk = m.divide(kPow10[static_cast<std::size_t>(k)]);
        if (fraction == 0 && chunk != 0) {
            int zeros = 0;
            while (chunk % 10 == 0) {
                chunk /= 10;
                ++zeros;
            }
            fraction = scale - dropped - zeros;
        }
        dropped += k;
    }
    int integer = 0;
    while (m.limb[1] != 0 || m.limb[2] != 0 || m.limb[3] != 0) {
        m.divide(kTen19);
        integer += 19;
    }
    integer += digits_of(m.limb[0]);
    return static_cast<std::uint32_t>(negative) + static_cast<std::uint32_t>(integer) +
           (fraction > 0 ? 1 + static_cast<std::uint32_t>(fraction) : 0);
}

std::size_t decimal_text(const std::uint8_t* bytes, int width, int scale, char* out) {
    bool negative = false;
    U256 m = magnitude(bytes, width, negative);
    char digits[80];
    int n = 0;
    // Digits come out lowest first, and going on until scale + 1 digits exist gives a leading
    // zero: scale 3 and mantissa 5 yield 5,0,0,0, written "0.005".
    while (!m.is_zero() || n <= scale) {
        digits[n++] = static_cast<char>('0' + m.divide(10));
    }
    std::size_t len = 0;
    if (negative) out[len++] = '-';
    for (int k = n - 1; k >= 0; --k) {
        out[len++] = digits[k];
        if (k == scale && scale > 0) out[len++] = '.';
    }
    return len;
}

}  // namespace brindlepot::source::bigquery
