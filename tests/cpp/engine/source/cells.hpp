// Cells of decoded record batches as text, for comparing decoder output with expected tables.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/arrow/array.hpp"

namespace brindlepot::testing {

inline std::string fmt_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip form
    return std::string(buf, res.ptr);
}

// Digits are collected lowest first and then reversed, since std::to_string has no __int128
// overload.
inline std::string i128_text(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    std::string s;
    while (v != 0) {
        // For negative v the remainder is zero or negative (-123 % 10 is -3), so it is negated per
        // digit rather than negating v, which would overflow at the minimum value.
        int d = static_cast<int>(v % 10);
        s.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    // Appended last, the sign lands in front after the reversal.
    if (neg) s.push_back('-');
    return {s.rbegin(), s.rend()};
}

// One cell as text; "null" for a null, binary values as 0x followed by hex digits.
inline std::string cell(const arrow::Array& a, int64_t i) {
    if (a.is_null(i)) return "null";
    using arrow::Type;
    switch (a.type().id()) {
        case Type::Boolean:
            return a.bool_value(i) ? "true" : "false";
        case Type::Int8:
            return std::to_string(a.value<int8_t>(i));
        case Type::Int16:
            return std::to_string(a.value<int16_t>(i));
        case Type::Int32:
        // Date32 and Timestamp print their stored integers, not calendar text.
        case Type::Date32:
            return std::to_string(a.value<int32_t>(i));
        case Type::Int64:
        case Type::Timestamp:
            return std::to_string(a.value<int64_t>(i));
        case Type::UInt8:
            return std::to_string(a.value<uint8_t>(i));
        case Type::UInt16:
            return std::to_string(a.value<uint16_t>(i));
        case Type::UInt32:
            return std::to_string(a.value<uint32_t>(i));
        case Type::UInt64:
            return std::to_string(a.value<uint64_t>(i));
        case Type::Float32:
            return fmt_double(a.value<float>(i));
        case Type::Float64:
            return fmt_double(a.value<double>(i));
        case Type::Utf8:
            return std::string(a.string_value(i));
        case Type::Binary: {
            std::string out = "0x";
            // Reading as unsigned char keeps the shift from sign-extending; byte 0xA5 gives "a5",
            // and an empty value gives just "0x".
            for (unsigned char c : a.string_value(i)) {
                static const char* hex = "0123456789abcdef";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            return out;
        }
        case Type::Decimal128:
            // The unscaled integer is printed, with no decimal point applied.
            return i128_text(a.value<__int128>(i));
        default:
            return "?";
    }
}

}  // namespace brindlepot::testing
