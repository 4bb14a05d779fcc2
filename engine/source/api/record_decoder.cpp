#include "engine/source/api/record_decoder.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"
#include "engine/source/api/calendar.hpp"
#include "engine/source/batch_cut.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/error.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source::api {
namespace {

using arrow::int128;

// ---------------------------------------------------------------------------------------------
// Text conversions. Each answers the converted value or none; none means "did not convert".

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
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc()) return v;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Overflow reads as infinity and underflow as zero (or the subnormal strtod finds).
    std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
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

// Reads exactly `width` digits at s[pos].
[[gnu::always_inline]] inline bool fixed_digits(std::string_view s, std::size_t& pos,
                                                std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
}

// Reads 1 or 2 digits at s[pos].
bool short_digits(std::string_view s, std::size_t& pos, int& out) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    out = s[pos++] - '0';
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') out = out * 10 + (s[pos++] - '0');
    return true;
}

bool valid_civil(std::int64_t y, int m, int d) {
    return m >= 1 && m <= 12 && d >= 1 &&
           static_cast<unsigned>(d) <= days_in_month(y, static_cast<unsigned>(m)) &&
           y >= kMinYear && y <= kMaxYear;
}

bool valid_clock(int h, int mi, int sec) { return h <= 23 && mi <= 59 && sec <= 60; }

// "%Y%m%d" of the first 8 digits.
std::optional<std::int64_t> compact_day(std::string_view s) {
    std::size_t pos = 0;
    int y = 0, m = 0, d = 0;
    fixed_digits(s, pos, 4, y);
    fixed_digits(s, pos, 2, m);
    fixed_digits(s, pos, 2, d);
    if (!valid_civil(y, m, d)) return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::optional<std::int32_t> parse_date(std::string_view s) {
    const ParsedDay p = parse_ymd(s);
    if (p.fault == DateFault::None) return static_cast<std::int32_t>(p.days);
    if ((s.size() == 8 || s.size() == 14) && all_digits(s)) {
        if (auto d = compact_day(s)) return static_cast<std::int32_t>(*d);
        return std::nullopt;
    }
    auto secs = parse_int64(s);
    if (!secs) return std::nullopt;
    std::int64_t days = *secs / 86400;
    if (*secs % 86400 < 0) --days;
    if (days < std::numeric_limits<std::int32_t>::min() ||
        days > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(days);
}

std::optional<std::int64_t> to_micros(std::int64_t days, int h, int mi, int sec,
                                      std::int64_t offset_secs, std::int64_t frac_micros) {
    const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_secs;
    std::int64_t micros = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1000000}, &micros) ||
        __builtin_add_overflow(micros, frac_micros, &micros)) {
        return std::nullopt;
    }
    return micros;
}

// RFC 3339: YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM).
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    int y, m, d, h, mi, sec;
    if (!fixed_digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' ||
        !fixed_digits(s, pos, 2, m) || pos >= s.size() || s[pos++] != '-' ||
        !fixed_digits(s, pos, 2, d) || pos >= s.size()) {
        return std::nullopt;
    }
    const char sep = s[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!fixed_digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' ||
        !fixed_digits(s, pos, 2, mi) || pos >= s.size() || s[pos++] != ':' ||
        !fixed_digits(s, pos, 2, sec)) {
        return std::nullopt;
    }
    std::int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 6) frac = frac * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t i = digits; i < 6; ++i) frac *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    const char z = s[pos++];
    if (z == '+' || z == '-') {
        int oh, om;
        if (!fixed_digits(s, pos, 2, oh) || pos >= s.size() || s[pos++] != ':' ||
            !fixed_digits(s, pos, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    } else if (z != 'Z' && z != 'z') {
        return std::nullopt;
    }
    if (pos != s.size() || !valid_civil(y, m, d) || !valid_clock(h, mi, sec)) return std::nullopt;
    return to_micros(days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)), h, mi,
                     sec, offset, frac);
}

// "%Y-%m-%d %H:%M:%S" as UTC.
std::optional<std::int64_t> parse_space_datetime(std::string_view s) {
    const auto space = s.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const ParsedDay day = parse_ymd(s.substr(0, space));
    if (day.fault != DateFault::None) return std::nullopt;
    std::size_t pos = space + 1;
    int h, mi, sec;
    if (!short_digits(s, pos, h) || pos >= s.size() || s[pos++] != ':' ||
        !short_digits(s, pos, mi) || pos >= s.size() || s[pos++] != ':' ||
        !short_digits(s, pos, sec) || pos != s.size() || !valid_clock(h, mi, sec)) {
        return std::nullopt;
    }
    return to_micros(day.days, h, mi, sec, 0, 0);
}

std::optional<std::int64_t> parse_timestamp(std::string_view s) {
    if (auto v = parse_rfc3339(s)) return v;
    if (auto v = parse_space_datetime(s)) return v;
    if (s.size() == 14 && all_digits(s)) {
        std::size_t pos = 8;
        int h, mi, sec;
        fixed_digits(s, pos, 2, h);
        fixed_digits(s, pos, 2, mi);
        fixed_digits(s, pos, 2, sec);
        auto day = compact_day(s);
        if (!day || !valid_clock(h, mi, sec)) return std::nullopt;
        return to_micros(*day, h, mi, sec, 0, 0);
    }
    auto secs = parse_int64(s);
    if (!secs) return std::nullopt;
    std::int64_t micros = 0;
    if (__builtin_mul_overflow(*secs, std::int64_t{1000000}, &micros)) return std::nullopt;
    return micros;
}

// A JSON number in exponent form as plain decimal text (exact; the digits are only moved).
bool expand_exponent(std::string_view s, std::string& out) {
    const auto e = s.find_first_of("eE");
    if (e == std::string_view::npos) return false;
    std::string_view mant = s.substr(0, e);
    auto exp = parse_int64(s.substr(e + 1));
    if (!exp || *exp > 100 || *exp < -100) return false;
    out.clear();
    if (!mant.empty() && (mant.front() == '-' || mant.front() == '+')) {
        if (mant.front() == '-') out.push_back('-');
        mant.remove_prefix(1);
    }
    std::string digits;
    std::int64_t point = static_cast<std::int64_t>(mant.size());
    for (std::size_t i = 0; i < mant.size(); ++i) {
        if (mant[i] == '.') {
            point = static_cast<std::int64_t>(i);
        } else {
            digits.push_back(mant[i]);
        }
    }
    point += *exp;
    const auto n = static_cast<std::int64_t>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return true;
}

// The plain decimal syntax parse_decimal_text takes: [+-]digits[.digits], a digit somewhere.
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

// The first 64 characters of a text.
std::string first_chars(std::string_view s, std::size_t count) {
    std::size_t pos = 0, n = 0;
    while (pos < s.size() && n < count) {
        const auto c = static_cast<unsigned char>(s[pos]);
        pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++n;
    }
    return std::string(s.substr(0, std::min(pos, s.size())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The batcher: one typed appender per column, chosen when the batcher is built.

struct ApiBatcher::Impl {
    struct Column;
    // Appends one non-null value; answers the bytes the record is charged for it.
    using Appender = std::uint64_t (*)(Impl&, Column&, const ApiValue&);

    struct Column {
        Appender append = nullptr;
        arrow::AnyBuilder builder;
        std::string name;
        std::int32_t precision = 0;
        std::int32_t scale = 0;
        bool temporal = false;
        std::uint64_t non_empty = 0;
        std::uint64_t coerced = 0;
        std::optional<std::string> sample;
    };

    std::vector<Column> columns;
    std::vector<ColumnType> declared;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> path_keys;
    arrow::SchemaPtr schema;
    BatchCut cut;
    std::uint64_t rows_total = 0;
    std::uint64_t coerced_scalars = 0;
    std::uint64_t coerced_dates = 0;
    std::uint64_t coerced_decimals = 0;
    std::string scratch;  // base64 output, expanded exponents

    template <class B>
    static B& as(Column& c) {
        return *std::get_if<B>(&c.builder);
    }

    // A scalar that did not convert: NULL, counted, charged its text's length.
    static std::uint64_t scalar_failed(Impl& b, arrow::AnyBuilder& builder, std::string_view text) {
        arrow::append_null(builder);
        ++b.coerced_scalars;
        return text.size();
    }

    static std::uint64_t append_utf8(Impl&, Column& c, const ApiValue& v) {
        as<arrow::StringBuilder>(c).append(v.text);
        return v.text.size();
    }

    static std::uint64_t append_binary(Impl& b, Column& c, const ApiValue& v) {
        if (!decode_base64(v.text, b.scratch)) return scalar_failed(b, c.builder, v.text);
        as<arrow::BinaryBuilder>(c).append(b.scratch);
        return v.text.size();
    }

    static std::uint64_t append_bool(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (auto x = parse_bool(t)) {
            as<arrow::BooleanBuilder>(c).append(*x);
            return 1;
        }
        return scalar_failed(b, c.builder, v.text);
    }

    static std::uint64_t append_int64(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (auto x = parse_int64(t)) {
            as<arrow::Int64Builder>(c).append(*x);
            return 8;
        }
        return scalar_failed(b, c.builder, v.text);
    }

    static std::uint64_t append_float64(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (auto x = parse_float64(t)) {
            as<arrow::Float64Builder>(c).append(*x);
            return 8;
        }
        return scalar_failed(b, c.builder, v.text);
    }

    static std::uint64_t temporal_failed(Impl& b, Column& c, std::string_view text) {
        arrow::append_null(c.builder);
        ++b.coerced_dates;
        ++c.coerced;
        if (!c.sample) c.sample = first_chars(text, 64);
        return text.size();
    }

    static std::uint64_t append_date(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        ++c.non_empty;
        if (auto d = parse_date(t)) {
            as<arrow::Date32Builder>(c).append(*d);
            return 4;
        }
        return temporal_failed(b, c, v.text);
    }

    static std::uint64_t append_timestamp(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        ++c.non_empty;
        if (auto micros = parse_timestamp(t)) {
            as<arrow::TimestampBuilder>(c).append(*micros);
            return 8;
        }
        return temporal_failed(b, c, v.text);
    }

    static std::uint64_t append_decimal(Impl& b, Column& c, const ApiValue& v) {
        std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (v.kind == ApiValue::Kind::Number && expand_exponent(t, b.scratch)) t = b.scratch;
        std::optional<int128> value = short_decimal(t, c.scale);
        if (value && !decimal::fits_precision(*value, static_cast<std::uint8_t>(c.precision))) {
            value.reset();
            t = {};  // too wide at any length: the general path would refuse it too
        }
        if (!value && !t.empty() && plain_decimal(t)) {
            const decimal::ParsedDecimal p = decimal::parse_decimal_text(t);
            if (!p.out_of_range) {
                value = decimal::rescale_mantissa(p.mantissa, static_cast<std::int32_t>(p.scale),
                                                  c.scale);
                if (value &&
                    !decimal::fits_precision(*value, static_cast<std::uint8_t>(c.precision))) {
                    value.reset();
                }
                if (value && p.negative) *value = -*value;
            }
        }
        if (!value) {
            arrow::append_null(c.builder);
            ++b.coerced_decimals;
            return v.text.size();
        }
        as<arrow::Decimal128Builder>(c).append(*value);
        return v.text.size();
    }

    // An empty text in a non-text column: NULL, not counted, nothing charged.
    static std::uint64_t empty(Column& c) {
        arrow::append_null(c.builder);
        return 0;
    }
};

ApiBatcher::ApiBatcher(const std::vector<ColumnType>& columns,
                       const std::vector<std::string>& paths, std::uint64_t batch_rows,
                       std::uint64_t batch_bytes)
    : impl_(std::make_unique<Impl>()) {
    if (paths.size() != columns.size()) {
        throw EtlError::internal("API batcher: one path per column expected");
    }
    Impl& b = *impl_;
    b.cut.batch_rows = batch_rows;
    b.cut.batch_bytes = batch_bytes;
    b.declared = columns;
    b.paths = paths;
    b.columns.reserve(columns.size());
    std::vector<arrow::Field> fields;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const arrow::DataType& t = columns[i].data_type;
        Impl::Appender append = nullptr;
        switch (t.id()) {
            case arrow::Type::Boolean:
                append = &Impl::append_bool;
                break;
            case arrow::Type::Int64:
                append = &Impl::append_int64;
                break;
            case arrow::Type::Float64:
                append = &Impl::append_float64;
                break;
            case arrow::Type::Utf8:
                append = &Impl::append_utf8;
                break;
            case arrow::Type::Binary:
                append = &Impl::append_binary;
                break;
            case arrow::Type::Date32:
                append = &Impl::append_date;
                break;
            case arrow::Type::Timestamp:
                if (t.unit() == arrow::TimeUnit::Microsecond) append = &Impl::append_timestamp;
                break;
            case arrow::Type::Decimal128:
                append = &Impl::append_decimal;
                break;
            default:
                break;
        }
        if (!append) {
            throw EtlError::internal("no API column builder for Arrow type " + t.to_string());
        }
        Impl::Column col;
        col.append = append;
        try {
            col.builder = arrow::make_builder(t);
        } catch (const arrow::ArrowError& e) {
            throw EtlError::arrow(e.what());
        }
        col.name = columns[i].name;
        col.temporal = t.id() == arrow::Type::Date32 || t.id() == arrow::Type::Timestamp;
        if (t.id() == arrow::Type::Decimal128) {
            col.precision = t.precision();
            col.scale = t.scale();
        }
        b.columns.push_back(std::move(col));
        fields.push_back(arrow::Field{columns[i].name, t, true, {}});

        std::vector<std::string> keys;
        std::size_t start = 0;
        const std::string& p = paths[i];
        while (true) {
            const auto dot = p.find('.', start);
            keys.push_back(
                p.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        b.path_keys.push_back(std::move(keys));
    }
    b.schema = arrow::make_schema(std::move(fields));
}

ApiBatcher::~ApiBatcher() = default;
ApiBatcher::ApiBatcher(ApiBatcher&&) noexcept = default;
ApiBatcher& ApiBatcher::operator=(ApiBatcher&&) noexcept = default;

std::optional<arrow::RecordBatch> ApiBatcher::append_values(std::span<const ApiValue> values) {
    Impl& b = *impl_;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < b.columns.size(); ++i) {
        Impl::Column& c = b.columns[i];
        const ApiValue& v = values[i];
        if (v.kind == ApiValue::Kind::Null) {
            arrow::append_null(c.builder);
        } else {
            bytes += c.append(b, c, v);
        }
    }
    ++b.rows_total;
    if (b.cut.add_row(bytes)) return flush_batch();
    return std::nullopt;
}

arrow::RecordBatch ApiBatcher::flush_batch() {
    return impl_->cut.close(impl_->schema, impl_->columns);
}

std::vector<CoercedTemporal> ApiBatcher::fully_coerced_temporal_columns() const {
    std::vector<CoercedTemporal> out;
    for (const auto& c : impl_->columns) {
        if (c.temporal && c.non_empty != 0 && c.non_empty == c.coerced) {
            out.push_back(CoercedTemporal{c.name, c.coerced, c.sample.value_or("")});
        }
    }
    return out;
}

ApiBatcher ApiBatcher::sibling() const {
    return ApiBatcher(impl_->declared, impl_->paths, impl_->cut.batch_rows, impl_->cut.batch_bytes);
}

void ApiBatcher::absorb_counts(ApiBatcher& other) {
    Impl& b = *impl_;
    Impl& o = *other.impl_;
    b.rows_total += std::exchange(o.rows_total, 0);
    b.coerced_scalars += std::exchange(o.coerced_scalars, 0);
    b.coerced_dates += std::exchange(o.coerced_dates, 0);
    b.coerced_decimals += std::exchange(o.coerced_decimals, 0);
    for (std::size_t i = 0; i < b.columns.size(); ++i) {
        Impl::Column& c = b.columns[i];
        Impl::Column& oc = o.columns[i];
        c.non_empty += std::exchange(oc.non_empty, 0);
        c.coerced += std::exchange(oc.coerced, 0);
        if (!c.sample) c.sample = std::move(oc.sample);  // the first failure in reading order
        oc.sample.reset();
    }
}

const arrow::SchemaPtr& ApiBatcher::schema() const { return impl_->schema; }
std::size_t ApiBatcher::num_columns() const { return impl_->columns.size(); }
const std::vector<std::string>& ApiBatcher::paths() const { return impl_->paths; }
const std::vector<std::vector<std::string>>& ApiBatcher::path_keys() const {
    return impl_->path_keys;
}
std::uint64_t ApiBatcher::rows_in_batch() const { return impl_->cut.rows; }
std::uint64_t ApiBatcher::bytes_in_batch() const { return impl_->cut.bytes; }
std::uint64_t ApiBatcher::rows_total() const { return impl_->rows_total; }
std::uint64_t ApiBatcher::coerced_scalars() const { return impl_->coerced_scalars; }
std::uint64_t ApiBatcher::coerced_dates() const { return impl_->coerced_dates; }
std::uint64_t ApiBatcher::coerced_decimals() const { return impl_->coerced_decimals; }

// ---------------------------------------------------------------------------------------------
// JSON pages.

namespace {

namespace od = simdjson::ondemand;

// A node of a path trie: the members below it, the columns whose path ends here, and for page
// paths the role of the value found here.
struct Node {
    std::string key;
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> columns;
    int records = 0;  // 1: records here, 2: records here when an array
    int capture = -1;
    // Member name met at each position of the last object walked here, and the child it named
    // (-1: none): records of one source mostly repeat their key order.
    std::vector<std::pair<std::string, int>> seen;
};

class Trie {
  public:
    static constexpr int kUnseen = -2;

    Trie() : nodes_(1) {}

    std::uint32_t add(const std::vector<std::string>& keys) {
        std::uint32_t at = 0;
        for (const auto& k : keys) {
            int found = -1;
            for (std::uint32_t c : nodes_[at].children)
                if (nodes_[c].key == k) found = static_cast<int>(c);
            if (found < 0) {
                found = static_cast<int>(nodes_.size());
                nodes_.push_back(Node{k, {}, {}, 0, -1, {}});
                nodes_[at].children.push_back(static_cast<std::uint32_t>(found));
            }
            at = static_cast<std::uint32_t>(found);
        }
        return at;
    }

    Node& node(std::uint32_t i) { return nodes_[i]; }
    Node* root() { return &nodes_[0]; }

    // The child of `n` named `key` (the member at `position` of the object being walked).
    Node* child(Node* n, std::size_t position, std::string_view key) {
        if (n->children.empty()) return nullptr;
        if (position < n->seen.size() && n->seen[position].second != kUnseen &&
            n->seen[position].first == key) {
            const int c = n->seen[position].second;
            return c < 0 ? nullptr : &nodes_[static_cast<std::size_t>(c)];
        }
        int found = -1;
        for (std::uint32_t c : n->children) {
            if (nodes_[c].key == key) {
                found = static_cast<int>(c);
                break;
            }
        }
        if (position < 64) {
            if (n->seen.size() <= position) n->seen.resize(position + 1, {std::string(), kUnseen});
            n->seen[position].first.assign(key);
            n->seen[position].second = found;
        }
        return found < 0 ? nullptr : &nodes_[static_cast<std::size_t>(found)];
    }

  private:
    std::vector<Node> nodes_;
};

[[noreturn]] void syntax(simdjson::error_code e) {
    throw JsonSyntaxError(simdjson::error_message(e));
}

template <class T>
T get(simdjson::simdjson_result<T>&& r) {
    T v;
    if (auto e = std::move(r).get(v)) syntax(e);
    return v;
}

void write_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// The closing quote of a JSON string whose content starts at `p`, or null when a backslash
// comes first. Eight bytes at a time: stage 1 found the closing quote, and the page has the
// parser's padding behind it, so no read leaves the buffer.
const char* plain_string_end(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    while (true) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t q = w ^ (kOnes * '"');
        const std::uint64_t b = w ^ (kOnes * '\\');
        // The lowest flagged byte is the first quote or backslash (only bytes above a true match
        // can be flagged falsely).
        const std::uint64_t hit = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
        if (hit != 0) {
            p += __builtin_ctzll(hit) / 8;
            return *p == '"' ? p : nullptr;
        }
        p += 8;
    }
}

// A member name: its bytes in the page when it holds no escape, else unescaped.
std::string_view key_of(od::field& field) {
    const char* begin = field.key().raw();
    if (const char* quote = plain_string_end(begin)) {
        return std::string_view(begin, static_cast<std::size_t>(quote - begin));
    }
    return get(field.unescaped_key());
}

// A string value's content: its bytes in the page when it holds no escape, else unescaped (which
// also checks the escapes). The page was checked for UTF-8 and raw control characters as a whole.
std::string_view string_of(od::value& v) {
    const char* begin = v.raw_json_token().data() + 1;
    if (const char* quote = plain_string_end(begin)) {
        return std::string_view(begin, static_cast<std::size_t>(quote - begin));
    }
    return get(v.get_string());
}

// Checks a number token against the JSON grammar; one with an exponent is parsed too, so that a
// value beyond the double range is refused as the parser refuses it.
void check_number(od::value& v, std::string_view t) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto digits = [&] {
        const std::size_t start = i;
        while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && t[i] == '-') ++i;
    if (i < n && t[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        syntax(simdjson::NUMBER_ERROR);
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (digits() == 0) syntax(simdjson::NUMBER_ERROR);
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        (void)get(v.get_double());
        return;
    }
    if (i != n) syntax(simdjson::NUMBER_ERROR);
}

std::string_view trim_token(std::string_view t) {
    while (!t.empty() &&
           (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
        t.remove_suffix(1);
    return t;
}

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The page object's last member, read from the page's end alone, when it is named `key` and holds
// a string without escapes, an integer, null, true or false: in a valid page that member belongs to
// the page object itself and is the one of repeated names a walk keeps, so this answers what the
// walk would find there without reading the rest. None when the end does not look so. Checks
// nothing else.
std::optional<PageCapture> last_member(std::string_view page, std::string_view key) {
    std::size_t i = page.size();
    const auto skip_space = [&] {
        while (i > 0 && json_space(page[i - 1])) --i;
    };
    // The quoted text ending just before i, without quotes or backslashes in it.
    const auto plain_string = [&]() -> std::optional<std::string_view> {
        if (i < 2 || page[i - 1] != '"') return std::nullopt;
        const std::size_t open = page.rfind('"', i - 2);
        if (open == std::string_view::npos) return std::nullopt;
        const std::string_view text = page.substr(open + 1, i - 2 - open);
        if (text.find('\\') != std::string_view::npos) return std::nullopt;
        i = open;
        return text;
    };
    skip_space();
    if (i == 0 || page[i - 1] != '}') return std::nullopt;
    --i;
    skip_space();
    PageCapture found;
    const auto literal = [&](std::string_view word) {
        if (i < word.size() || page.substr(i - word.size(), word.size()) != word) return false;
        i -= word.size();
        return true;
    };
    if (const auto text = plain_string()) {
        found.kind = PageCapture::Kind::String;
        found.text.assign(*text);
    } else if (literal("null")) {
        found.kind = PageCapture::Kind::Null;
    } else if (literal("true") || literal("false")) {
        found.kind = PageCapture::Kind::Bool;
        found.text = page[i] == 't' ? "true" : "false";
    } else {
        const std::size_t end = i;
        while (i > 0 && page[i - 1] >= '0' && page[i - 1] <= '9') --i;
        const std::size_t digits = end - i;
        if (digits == 0 || (digits > 1 && page[i] == '0')) return std::nullopt;
        if (i > 0 && page[i - 1] == '-') --i;
        found.kind = PageCapture::Kind::Number;
        found.text.assign(page.substr(i, end - i));
    }
    skip_space();
    if (i == 0 || page[i - 1] != ':') return std::nullopt;
    --i;
    skip_space();
    if (plain_string() != key) return std::nullopt;
    skip_space();
    if (i == 0 || (page[i - 1] != ',' && page[i - 1] != '{')) return std::nullopt;
    return found;
}

}  // namespace

struct JsonPageReader::Impl {
    // A column's value in the record being walked; composite texts live in `scratch`.
    struct Slot {
        ApiValue::Kind kind = ApiValue::Kind::Null;
        bool in_scratch = false;
        const char* data = nullptr;
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    PageLayout layout;
    od::parser parser;
    Trie columns;  // record paths
    Trie page;     // records and capture paths
    std::vector<Slot> slots;
    std::vector<ApiValue> values;
    std::string scratch;
    std::vector<PageCapture> captures;
    ApiBatcher* batcher = nullptr;
    std::vector<arrow::RecordBatch>* out = nullptr;
    const std::function<void(std::vector<arrow::RecordBatch>&)>* early = nullptr;
    bool in_record = false;
    bool skip_records = false;  // the look-ahead pass: records are passed over unread
    bool look_ahead = false;    // the captures lie outside the records, so that pass finds them
    // The one capture's name when it is a member of the page object: the page's end may hold it.
    std::optional<std::string> last_member_key;

    static std::vector<std::string> split_page_path(const std::string& path) {
        std::vector<std::string> keys;
        if (path.empty()) return keys;  // the page itself
        std::size_t start = 0;
        while (true) {
            const auto dot = path.find('.', start);
            keys.push_back(
                path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return keys;
    }

    void set(Node* col, ApiValue::Kind kind, std::string_view text) {
        for (std::uint32_t c : col->columns)
            slots[c] = Slot{kind, false, text.data(), 0, text.size()};
    }
    void set_scratch(Node* col, std::size_t offset) {
        for (std::uint32_t c : col->columns) {
            slots[c] = Slot{ApiValue::Kind::Text, true, nullptr, offset, scratch.size() - offset};
        }
    }
    void capture(Node* p, PageCapture::Kind kind, std::string_view text = {}) {
        if (p && p->capture >= 0) {
            auto& c = captures[static_cast<std::size_t>(p->capture)];
            c.kind = kind;
            c.text.assign(text);
        }
    }

    // Walks one value. `col`: the record path node it stands at (or null); `pg`: the page path node
    // (or null); `write`: an enclosing column wants the compact text of this value.
    void walk(od::value& v, Node* col, Node* pg, bool write) {
        if (pg && pg->records && !in_record) {
            if (!skip_records) records(v, pg);
            return;
        }
        const od::json_type type = get(v.type());
        switch (type) {
            case od::json_type::object: {
                const bool leaf = col && !col->columns.empty();
                const bool w = write || leaf;
                const std::size_t start = scratch.size();
                if (w) scratch.push_back('{');
                od::object obj = get(v.get_object());
                std::size_t position = 0;
                for (auto field_result : obj) {
                    // Taken in place: copying the field out of its result costs a store-forwarding
                    // stall per member.
                    if (auto e = field_result.error()) syntax(e);
                    auto&& field = std::move(field_result).value_unsafe();
                    const std::string_view key = key_of(field);
                    if (w) {
                        if (position != 0) scratch.push_back(',');
                        write_json_string(scratch, key);
                        scratch.push_back(':');
                    }
                    Node* cc = col ? columns.child(col, position, key) : nullptr;
                    Node* pc = pg ? page.child(pg, position, key) : nullptr;
                    ++position;
                    walk(field.value(), cc, pc, w);
                }
                if (w) scratch.push_back('}');
                if (leaf) set_scratch(col, start);
                capture(pg, PageCapture::Kind::Object);
                return;
            }
            case od::json_type::array: {
                const bool leaf = col && !col->columns.empty();
                const bool w = write || leaf;
                const std::size_t start = scratch.size();
                if (w) scratch.push_back('[');
                od::array arr = get(v.get_array());
                bool first = true;
                for (auto element : arr) {
                    if (auto err = element.error()) syntax(err);
                    auto&& e = std::move(element).value_unsafe();
                    if (w && !first) scratch.push_back(',');
                    first = false;
                    walk(e, nullptr, nullptr, w);
                }
                if (w) scratch.push_back(']');
                if (leaf) set_scratch(col, start);
                capture(pg, PageCapture::Kind::Array);
                return;
            }
            case od::json_type::string: {
                const bool leaf = col && !col->columns.empty();
                const bool wanted = write || leaf || (pg && pg->capture >= 0);
                if (!wanted) {
                    (void)string_of(v);  // validates its escapes, if any
                    return;
                }
                const std::string_view s = string_of(v);
                if (write) write_json_string(scratch, s);
                if (leaf) set(col, ApiValue::Kind::Text, s);
                capture(pg, PageCapture::Kind::String, s);
                return;
            }
            case od::json_type::number: {
                const std::string_view token = trim_token(v.raw_json_token());
                check_number(v, token);
                if (write) scratch.append(token);
                if (col && !col->columns.empty()) set(col, ApiValue::Kind::Number, token);
                capture(pg, PageCapture::Kind::Number, token);
                return;
            }
            case od::json_type::boolean: {
                const bool b = get(v.get_bool());
                const std::string_view text = b ? "true" : "false";
                if (write) scratch.append(text);
                if (col && !col->columns.empty()) set(col, ApiValue::Kind::Text, text);
                capture(pg, PageCapture::Kind::Bool, text);
                return;
            }
            case od::json_type::null: {
                if (!get(v.is_null())) syntax(simdjson::N_ATOM_ERROR);
                if (write) scratch.append("null");
                if (col && !col->columns.empty()) set(col, ApiValue::Kind::Null, {});
                capture(pg, PageCapture::Kind::Null);
                return;
            }
        }
    }

    void begin_record() {
        for (auto& s : slots) s = Slot{};
        scratch.clear();
        in_record = true;
    }

    void end_record() {
        in_record = false;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            values[i].kind = s.kind;
            values[i].text =
                std::string_view(s.in_scratch ? scratch.data() + s.offset : s.data, s.size);
        }
        if (auto batch = batcher->append_values(values)) {
            out->push_back(std::move(*batch));
            if (early) (*early)(*out);
        }
    }

    void record(od::value& v, Node* pg) {
        begin_record();
        walk(v, columns.root(), pg, false);
        end_record();
    }

    // The value at the records path.
    void records(od::value& v, Node* pg) {
        const od::json_type type = get(v.type());
        if (type == od::json_type::array) {
            od::array arr = get(v.get_array());
            for (auto element : arr) {
                if (auto e = element.error()) syntax(e);
                auto&& v_element = std::move(element).value_unsafe();
                record(v_element, nullptr);
            }
            return;
        }
        if (pg->records == 2 || type == od::json_type::null) {
            in_record = true;  // walk it only to validate (and for captures below it)
            walk(v, nullptr, pg, false);
            in_record = false;
            return;
        }
        record(v, pg);
    }

    // Finds the captures outside the records without reading the records. False when the page
    // does not get through that pass: the full walk then reports the fault as it meets it.
    bool capture_pass(od::document& doc, Node* root) {
        skip_records = true;
        try {
            od::value v = get(doc.get_value());
            walk(v, nullptr, root, false);
        } catch (const JsonSyntaxError&) {
            skip_records = false;
            return false;
        }
        skip_records = false;
        return true;
    }

    // A page that is a single scalar.
    void scalar_page(od::document& doc, Node* root) {
        const od::json_type type = get(doc.type());
        std::string_view text;
        PageCapture::Kind kind = PageCapture::Kind::Null;
        switch (type) {
            case od::json_type::string:
                text = get(doc.get_string());
                kind = PageCapture::Kind::String;
                break;
            case od::json_type::number:
                text = trim_token(get(doc.raw_json_token()));
                (void)get(doc.get_double());
                kind = PageCapture::Kind::Number;
                break;
            case od::json_type::boolean:
                text = get(doc.get_bool()) ? "true" : "false";
                kind = PageCapture::Kind::Bool;
                break;
            default:
                if (!get(doc.is_null())) syntax(simdjson::N_ATOM_ERROR);
                break;
        }
        capture(root, kind, text);
        if (root->records == 1 && kind != PageCapture::Kind::Null) {
            begin_record();
            end_record();
        }
    }
};

JsonPageReader::JsonPageReader(PageLayout layout, const ApiBatcher& batcher)
    : impl_(std::make_unique<Impl>()) {
    // This file is built for the AVX2 generation of x86-64 (simdjson's on-demand parser picks its
    // kernels at compile time); refuse plainly rather than fault on an older processor.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
        !__builtin_cpu_supports("pclmul")) {
        throw EtlError::other("reading JSON pages needs a processor with AVX2, BMI1 and PCLMUL");
    }
    Impl& r = *impl_;
    r.layout = std::move(layout);
    const auto& keys = batcher.path_keys();
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
        r.columns.node(r.columns.add(keys[i])).columns.push_back(i);
    }
    r.slots.resize(keys.size());
    r.values.resize(keys.size());
    const auto records = Impl::split_page_path(r.layout.records_path.value_or(""));
    r.page.node(r.page.add(records)).records = r.layout.records_array_only ? 2 : 1;
    for (std::size_t i = 0; i < r.layout.captures.size(); ++i) {
        r.page.node(r.page.add(Impl::split_page_path(r.layout.captures[i]))).capture =
            static_cast<int>(i);
    }
    const Node& at = r.page.node(r.page.add(records));
    r.look_ahead = !records.empty() && at.children.empty() && at.capture < 0;
    if (r.look_ahead && r.layout.captures.size() == 1) {
        auto keys = Impl::split_page_path(r.layout.captures[0]);
        if (keys.size() == 1) r.last_member_key = std::move(keys[0]);
    }
}

JsonPageReader::~JsonPageReader() = default;
JsonPageReader::JsonPageReader(JsonPageReader&&) noexcept = default;

namespace {

// Pads the page for the parser, and gives the parser room for it. The pages of one read tend to
// grow by a few bytes each (longer ids, say); sized to the byte, the parser would make and fault
// in fresh buffers for nearly every page, so it gets a quarter more.
simdjson::padded_string_view prepare(od::parser& parser, std::string& body) {
    const std::size_t size = body.size();
    if (body.capacity() < size + simdjson::SIMDJSON_PADDING)
        body.reserve(size + simdjson::SIMDJSON_PADDING);
    if (parser.capacity() < size) {
        const std::size_t roomy = std::max(size, std::min(size + size / 4, parser.max_capacity()));
        if (auto e = parser.allocate(roomy, parser.max_depth())) syntax(e);
    }
    return simdjson::padded_string_view(body.data(), size, body.capacity());
}

}  // namespace

std::vector<PageCapture> JsonPageReader::read(
    std::string& body, ApiBatcher& batcher, std::vector<arrow::RecordBatch>& out,
    const std::function<void(std::vector<arrow::RecordBatch>&)>* early) {
    Impl& r = *impl_;
    r.captures.assign(r.layout.captures.size(), PageCapture{});
    r.batcher = &batcher;
    r.out = &out;
    r.early = early;
    r.in_record = false;
    od::document doc = get(r.parser.iterate(prepare(r.parser, body)));
    Node* root = r.page.root();
    bool scalar = false;
    if (auto e = doc.is_scalar().get(scalar)) syntax(e);
    if (scalar) {
        r.scalar_page(doc, root);
    } else {
        od::value v = get(doc.get_value());
        r.walk(v, nullptr, root, false);
    }
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) syntax(simdjson::TRAILING_CONTENT);
    return r.captures;
}

std::optional<std::vector<PageCapture>> JsonPageReader::look_ahead(std::string& body) {
    Impl& r = *impl_;
    if (!r.look_ahead) return std::nullopt;
    // Mostly the cursor closes the page: then the page need not be parsed here at all.
    if (r.last_member_key) {
        if (auto found = last_member(body, *r.last_member_key)) {
            return std::vector<PageCapture>{std::move(*found)};
        }
    }
    r.captures.assign(r.layout.captures.size(), PageCapture{});
    r.in_record = false;
    od::document doc;
    try {
        if (r.parser.iterate(prepare(r.parser, body)).get(doc) != simdjson::SUCCESS)
            return std::nullopt;
    } catch (const JsonSyntaxError&) {
        return std::nullopt;
    }
    bool scalar = false;
    if (doc.is_scalar().get(scalar) != simdjson::SUCCESS || scalar) return std::nullopt;
    if (!r.capture_pass(doc, r.page.root())) return std::nullopt;
    return r.captures;
}

}  // namespace brindlepot::source::api
