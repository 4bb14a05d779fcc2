#include "engine/source/postgres/copy_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/core/civil.hpp"
#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/source/postgres/types.hpp"
#include "platform/arrow/error.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::postgres {
namespace {

using arrow::int128;

constexpr unsigned char kSignature[11] = {'P',  'G',  'C',  'O',  'P', 'Y',
                                          0x0A, 0xFF, 0x0D, 0x0A, 0x00};
constexpr std::size_t kHeaderFixed = 19;  // signature, flags, extension length

// Days and microseconds between 1970-01-01 and 2000-01-01, PostgreSQL's epoch.
constexpr std::int64_t kPgEpochDays = 10957;
constexpr std::int64_t kPgEpochMicros = 946684800000000LL;

inline std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline std::uint64_t be64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

[[noreturn]] void width_error(std::int32_t expected, std::int32_t got) {
    const char* what = expected == 2   ? "a 2-byte int2"
                       : expected == 4 ? "a 4-byte int4"
                       : expected == 8 ? "an 8-byte int8"
                       : expected == 1 ? "a 1-byte bool"
                                       : "a 16-byte uuid";
    throw EtlError::decode(fmt::format("expected {} field, got {} byte(s)", what, got));
}

inline void need(std::int32_t len, std::int32_t width) {
    if (len != width) [[unlikely]]
        width_error(width, len);
}

struct NumericHeader {
    std::int16_t ndigits;
    std::int16_t weight;
    std::uint16_t sign;
    std::uint16_t dscale;  // digits after the point the value displays
};

constexpr std::uint16_t kNumericNeg = 0x4000;
constexpr std::uint16_t kNumericNaN = 0xC000;
constexpr std::uint16_t kNumericPInf = 0xD000;
constexpr std::uint16_t kNumericNInf = 0xF000;

NumericHeader numeric_header(const unsigned char* p, std::int32_t len) {
    if (len < 8) {
        throw EtlError::internal(
            fmt::format("truncated numeric header: expected at least 8 bytes, got {}", len));
    }
    NumericHeader h{static_cast<std::int16_t>(be16(p)), static_cast<std::int16_t>(be16(p + 2)),
                    be16(p + 4), static_cast<std::uint16_t>(be16(p + 6) & 0x3FFF)};
    if (h.ndigits < 0) {
        throw EtlError::decode(fmt::format("invalid numeric digit count {}", h.ndigits));
    }
    const std::int64_t needed = 8 + 2 * static_cast<std::int64_t>(h.ndigits);
    if (len < needed) {
        throw EtlError::internal(
            fmt::format("truncated numeric digits: expected {} more byte(s), got {}", needed, len));
    }
    return h;
}

[[noreturn, gnu::cold, gnu::noinline]] void invalid_numeric_digit(unsigned d) {
    throw EtlError::decode(fmt::format("invalid numeric digit {}", d));
}

// A base-10000 digit of the wire form; PostgreSQL never sends one above 9999.
unsigned numeric_digit(const unsigned char* digits, int i) {
    const unsigned d = be16(digits + 2 * i);
    if (d > 9999) [[unlikely]]
        invalid_numeric_digit(d);
    return d;
}

// Sets `out` to the magnitude when that takes one exact multiplication or division (the common
// case: every digit in a mantissa of at most 2^53, and a power of ten of at most 10^22); answers
// whether it did.
bool short_numeric(const NumericHeader& h, const unsigned char* digits, double& out) {
    constexpr std::uint64_t kMax = std::uint64_t{1} << 53;
    if (h.ndigits == 0) {
        out = 0.0;
        return true;
    }
    const int last = h.ndigits - 1;
    std::uint64_t m = 0;
    for (int i = 0; i < last; ++i) {
        if (m >= kMax / 10000) return false;
        m = m * 10000 + numeric_digit(digits, i);
    }
    const unsigned d = numeric_digit(digits, last);
    const int exp10 = 4 * (h.weight - last);  // the last digit's weight
    if (m < kMax / 10000 && decimal::exact_double(m * 10000 + d, exp10, out)) return true;
    // A longer mantissa may still fit without the zeros that pad the last digit to four places.
    static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000};
    unsigned kept = d;
    int width = 4;
    while (width > 0 && kept % 10 == 0) {
        kept /= 10;
        --width;
    }
    const unsigned __int128 whole = static_cast<unsigned __int128>(m) * kPow10[width] + kept;
    return whole <= kMax &&
           decimal::exact_double(static_cast<std::uint64_t>(whole), exp10 + 4 - width, out);
}

// The magnitude correctly rounded from its digits as text. The first 800 digits decide the
// rounding of every value whose later digits are zero; a nonzero digit past them only has to be
// known (a double's halfway points need at most 767 significant digits), so a longer value keeps
// a 1 in their place and the buffer stays small.
[[gnu::noinline]] double long_numeric(const NumericHeader& h, const unsigned char* digits) {
    constexpr int kKeptGroups = 200;
    char text[4 * kKeptGroups + 24];
    char* out = text;
    int first = 0;
    while (first < h.ndigits && numeric_digit(digits, first) == 0) ++first;
    const int last = std::min<int>(h.ndigits, first + kKeptGroups);
    for (int k = first; k < last; ++k) {
        const unsigned d = numeric_digit(digits, k);
        out[0] = static_cast<char>('0' + d / 1000);
        out[1] = static_cast<char>('0' + d / 100 % 10);
        out[2] = static_cast<char>('0' + d / 10 % 10);
        out[3] = static_cast<char>('0' + d % 10);
        out += 4;
    }
    if (first == last) return 0.0;
    bool more = false;
    for (int k = last; k < h.ndigits; ++k) more = numeric_digit(digits, k) != 0 || more;
    // Digit k weighs 10000^(weight - k): the last one written fixes the exponent.
    std::int64_t exp10 = 4 * (std::int64_t{h.weight} - last + 1);
    if (more) {
        *out++ = '1';
        --exp10;
    }
    *out++ = 'e';
    out = std::to_chars(out, text + sizeof text, exp10).ptr;
    return *decimal::nearest_double(std::string_view(text, static_cast<std::size_t>(out - text)));
}

// The nearest double to the numeric's value.
double numeric_to_double(const unsigned char* p, std::int32_t len) {
    const NumericHeader h = numeric_header(p, len);
    if (h.sign == kNumericNaN) return std::numeric_limits<double>::quiet_NaN();
    if (h.sign == kNumericPInf) return std::numeric_limits<double>::infinity();
    if (h.sign == kNumericNInf) return -std::numeric_limits<double>::infinity();
    const unsigned char* digits = p + 8;
    double v;
    if (!short_numeric(h, digits, v)) v = long_numeric(h, digits);
    return h.sign == kNumericNeg ? -v : v;
}

// The decimal value at the column's scale, or none when it cannot be represented.
std::optional<int128> numeric_to_decimal(const unsigned char* p, std::int32_t len,
                                         std::int32_t precision, std::int32_t scale) {
    const NumericHeader h = numeric_header(p, len);
    if (h.sign == kNumericNaN || h.sign == kNumericPInf || h.sign == kNumericNInf) {
        return std::nullopt;
    }
    const unsigned char* digits = p + 8;
    const auto v = decimal::base10000_at_scale(
        h.ndigits, h.weight, [digits](int i) -> unsigned { return be16(digits + 2 * i); },
        precision, scale);
    if (!v) return std::nullopt;
    return h.sign == kNumericNeg ? -*v : *v;
}

// The text PostgreSQL gives a numeric ("-12.50", "NaN", "Infinity"): every digit of its display
// scale.
std::string numeric_text(const NumericHeader& h, const unsigned char* p) {
    if (h.sign == kNumericNaN) return "NaN";
    if (h.sign == kNumericPInf) return "Infinity";
    if (h.sign == kNumericNInf) return "-Infinity";
    // Base-10000 digits; digit i weighs 10000^(weight - i).
    const auto digit = [&](int i) {
        return i >= 0 && i < h.ndigits ? static_cast<std::int16_t>(be16(p + 8 + 2 * i)) : 0;
    };
    std::string out = h.sign == kNumericNeg ? "-" : "";
    out += h.weight < 0 ? "0" : std::to_string(digit(0));
    for (int i = 1; i <= h.weight; ++i) out += fmt::format("{:04}", digit(i));
    const std::size_t dscale = h.dscale;
    if (dscale > 0) {
        std::string fraction;
        for (int i = h.weight + 1; fraction.size() < dscale; ++i) {
            fraction += fmt::format("{:04}", digit(i));
        }
        out += "." + fraction.substr(0, dscale);
    }
    return out;
}

// Writes the time-of-day text to `out` (room for 48 bytes); returns its length.
std::size_t time_of_day_chars(std::int64_t micros, char* out) {
    if (micros < 0) micros = 0;
    const auto hours = static_cast<long long>(micros / 3600000000LL);
    const auto minutes = static_cast<long long>((micros / 1000000 % 3600) / 60);
    const auto seconds = static_cast<long long>(micros / 1000000 % 60);
    const auto frac = static_cast<long long>(micros % 1000000);
    const int n =
        frac != 0
            ? std::snprintf(out, 48, "%02lld:%02lld:%02lld.%06lld", hours, minutes, seconds, frac)
            : std::snprintf(out, 48, "%02lld:%02lld:%02lld", hours, minutes, seconds);
    return static_cast<std::size_t>(n);
}

// The canonical lower-case text of a 16-byte UUID (36 characters written to `out`).
void uuid_chars(const unsigned char* b, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = hex[b[i] >> 4];
        *out++ = hex[b[i] & 15];
    }
}

// --- one reader per wire type, chosen once per column ---

using copy_detail::Coercions;
using copy_detail::Column;
using copy_detail::FieldReader;

template <class B>
B& builder_of(Column& c) {
    return *std::get_if<B>(&c.builder);
}

// A big-endian integer or IEEE value of sizeof(T) bytes.
template <class T>
T load(const unsigned char* p) {
    if constexpr (sizeof(T) == 2) return static_cast<T>(be16(p));
    if constexpr (sizeof(T) == 4) return std::bit_cast<T>(be32(p));
    if constexpr (sizeof(T) == 8) return std::bit_cast<T>(be64(p));
}

template <class Builder, class T>
void read_number(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    need(len, sizeof(T));
    builder_of<Builder>(c).append(load<T>(p));
}

void read_bool(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    need(len, 1);
    builder_of<arrow::BooleanBuilder>(c).append(p[0] != 0);
}

// A finite numeric beyond the double range has no double to land as: NULL, counted, rather than
// an infinity the source never held.
void read_numeric_float(Column& c, const unsigned char* p, std::int32_t len, Coercions& coerced) {
    const double v = numeric_to_double(p, len);
    auto& b = builder_of<arrow::Float64Builder>(c);
    if (std::isinf(v)) [[unlikely]] {
        const NumericHeader h = numeric_header(p, len);
        if (h.sign != kNumericPInf && h.sign != kNumericNInf) {
            b.append_null();
            ++coerced.scalars;
            if (c.nulls.wants()) c.nulls.note(c.builder, NullKind::DoubleRange, numeric_text(h, p));
            return;
        }
    }
    b.append(v);
}

void append_text(Column& c, std::string_view text) {
    if (auto fault = text::utf8_fault(text))
        throw EtlError::decode(fmt::format("invalid utf8: {}", *fault));
    builder_of<arrow::StringBuilder>(c).append(text);
}

void read_text(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    append_text(c,
                std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len)));
}

// jsonb: a format version byte, then the text.
void read_jsonb(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    if (!text.empty()) text.remove_prefix(1);
    append_text(c, text);
}

void read_time(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    need(len, 8);
    char text[48];
    const std::size_t n = time_of_day_chars(static_cast<std::int64_t>(be64(p)), text);
    builder_of<arrow::StringBuilder>(c).append(text, n);
}

void read_uuid(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    need(len, 16);
    char text[36];
    uuid_chars(p, text);
    builder_of<arrow::StringBuilder>(c).append(text, sizeof text);
}

void read_binary(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    builder_of<arrow::BinaryBuilder>(c).append(p, static_cast<std::size_t>(len));
}

// A uuid as its 16 bytes (for a FixedString(16)).
void read_uuid_bytes(Column& c, const unsigned char* p, std::int32_t len, Coercions&) {
    need(len, 16);
    builder_of<arrow::BinaryBuilder>(c).append(p, 16);
}

// A value the destination column does not hold: NULL, counted with the texts.
void text_not_held(Column& c, NullKind kind, std::string_view value, Coercions& coerced) {
    arrow::append_null(c.builder);
    ++coerced.texts;
    if (c.nulls.wants()) c.nulls.note(c.builder, kind, value);
}

// Bytes for a FixedString(N): longer ones are not held.
void read_held_bytes(Column& c, const unsigned char* p, std::int32_t len, Coercions& coerced) {
    const std::string_view bytes(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    if (const auto why = c.held.refuses(bytes)) return text_not_held(c, *why, bytes, coerced);
    builder_of<arrow::BinaryBuilder>(c).append(bytes);
}

// A text (of any type read as one) for a UUID or FixedString(N) column, which holds only a UUID
// or N bytes.
void read_held_text(Column& c, const unsigned char* p, std::int32_t len, Coercions& coerced) {
    std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    char buf[48];
    if (is_pg_type(c.oid, PgOid::Jsonb)) {
        if (!text.empty()) text.remove_prefix(1);
    } else if (is_pg_type(c.oid, PgOid::Time)) {
        need(len, 8);
        text = std::string_view(buf, time_of_day_chars(static_cast<std::int64_t>(be64(p)), buf));
    } else if (is_pg_type(c.oid, PgOid::Uuid)) {
        need(len, 16);
        uuid_chars(p, buf);
        text = std::string_view(buf, 36);
    }
    if (const auto why = c.held.refuses(text)) return text_not_held(c, *why, text, coerced);
    append_text(c, text);
}

// PostgreSQL's infinite dates and timestamps: the largest and the smallest value.
template <class T>
std::optional<std::string> infinity_text(T raw) {
    if (raw == std::numeric_limits<T>::max()) return "infinity";
    if (raw == std::numeric_limits<T>::min()) return "-infinity";
    return std::nullopt;
}

void note_date(Column& c, std::int32_t raw) {
    c.nulls.note(c.builder, NullKind::DateRange,
                 infinity_text(raw).value_or(date_text(std::int64_t{raw} + kPgEpochDays)));
}

void note_timestamp(Column& c, std::int64_t raw) {
    c.nulls.note(c.builder, NullKind::DateRange,
                 infinity_text(raw).value_or(instant_text(raw, kPgEpochDays)));
}

void note_numeric(Column& c, const unsigned char* p, std::int32_t len) {
    const NumericHeader h = numeric_header(p, len);
    const NullKind kind = h.sign == kNumericNaN ? NullKind::NotANumber
                          : h.sign == kNumericPInf || h.sign == kNumericNInf
                              ? NullKind::Infinite
                              : NullKind::DecimalRange;
    c.nulls.note(c.builder, kind, numeric_text(h, p));
}

void read_date(Column& c, const unsigned char* p, std::int32_t len, Coercions& coerced) {
    need(len, 4);
    const std::int64_t days =
        std::min<std::int64_t>(static_cast<std::int32_t>(be32(p)) + kPgEpochDays,
                               std::numeric_limits<std::int32_t>::max());
    auto& b = builder_of<arrow::Date32Builder>(c);
    if (c.window.holds_day(days)) {
        b.append(static_cast<std::int32_t>(days));
    } else {
        b.append_null();
        ++coerced.dates_outside(c.window);
        if (c.nulls.wants()) note_date(c, static_cast<std::int32_t>(be32(p)));
    }
}

// A time stamp's microseconds since 2000-01-01 as microseconds since 1970-01-01; one past the
// 64-bit range (PostgreSQL's infinity) is held at its end, outside every window.
std::int64_t unix_micros(std::int64_t pg_micros) {
    std::int64_t micros;
    if (__builtin_add_overflow(pg_micros, kPgEpochMicros, &micros)) {
        micros = std::numeric_limits<std::int64_t>::max();
    }
    return micros;
}

void read_timestamp(Column& c, const unsigned char* p, std::int32_t len, Coercions& coerced) {
    need(len, 8);
    const std::int64_t micros = unix_micros(static_cast<std::int64_t>(be64(p)));
    auto& b = builder_of<arrow::TimestampBuilder>(c);
    if (c.window.holds_micros(micros)) {
        b.append(micros);
    } else {
        b.append_null();
        ++coerced.dates_outside(c.window);
        if (c.nulls.wants()) note_timestamp(c, static_cast<std::int64_t>(be64(p)));
    }
}

// A time stamp for a column that shows its instants in a zone of its own (a `timestamp`'s wall
// clock placed in it) or holds coarser ones (floored to them).
void read_timestamp_fitted(Column& c, const unsigned char* p, std::int32_t len,
                           Coercions& coerced) {
    need(len, 8);
    const auto raw = static_cast<std::int64_t>(be64(p));
    auto& b = builder_of<arrow::TimestampBuilder>(c);
    const std::optional<std::int64_t> at = c.instant.placed(unix_micros(raw));
    if (at && c.window.holds_micros(*at)) {
        b.append(floor_to(*at, c.instant.step));
        return;
    }
    b.append_null();
    if (!at) {
        ++coerced.wall_gaps;
        if (c.nulls.wants()) {
            c.nulls.note(c.builder, NullKind::WallClockGap, instant_text(raw, kPgEpochDays));
        }
        return;
    }
    ++coerced.dates_outside(c.window);
    if (c.nulls.wants()) note_timestamp(c, raw);
}

void read_decimal(Column& c, const unsigned char* p, std::int32_t len, Coercions& coerced) {
    auto& b = builder_of<arrow::Decimal128Builder>(c);
    if (auto v = numeric_to_decimal(p, len, c.precision, c.scale)) {
        b.append(*v);
    } else {
        b.append_null();
        coerced.count_decimal(c.nulls.decimal_holder());
        if (c.nulls.wants()) note_numeric(c, p, len);
    }
}

// A numeric as its text, held to the column's form: the integer digits, then the fraction's to its
// display scale, every digit PostgreSQL shows. NaN and the infinities are their words where the
// column keeps every digit, and else NULL and counted, as a value the form does not hold.
void read_numeric_text(Column& c, const unsigned char* p, std::int32_t len, Coercions& coerced) {
    const NumericHeader h = numeric_header(p, len);
    auto& b = builder_of<arrow::StringBuilder>(c);
    const bool special = h.sign == kNumericNaN || h.sign == kNumericPInf || h.sign == kNumericNInf;
    if (special && !c.text_form.bounds()) {
        b.append(numeric_text(h, p));
        return;
    }
    bool held = false;
    if (!special) {
        // Digit i weighs 10000^(weight - i); those past ndigits are zero.
        const unsigned char* digits = p + 8;
        const auto group = [&](int i) {
            return i >= 0 && i < h.ndigits ? numeric_digit(digits, i) : 0u;
        };
        const auto put = [&](unsigned d) {
            const char four[4] = {
                static_cast<char>('0' + d / 1000), static_cast<char>('0' + d / 100 % 10),
                static_cast<char>('0' + d / 10 % 10), static_cast<char>('0' + d % 10)};
            c.digits.append(four, 4);
        };
        c.digits.clear();
        for (int i = 0; i <= h.weight; ++i) put(group(i));
        const std::size_t whole = c.digits.size();
        for (int i = h.weight + 1; c.digits.size() - whole < h.dscale; ++i) put(group(i));
        const std::string_view all = c.digits;
        c.text.clear();
        held = decimal::append_decimal_text(c.text, h.sign == kNumericNeg, all.substr(0, whole),
                                            all.substr(whole, h.dscale), c.text_form);
    }
    if (held) {
        b.append(c.text);
        return;
    }
    b.append_null();
    coerced.count_decimal(c.nulls.decimal_holder());
    if (c.nulls.wants()) note_numeric(c, p, len);
}

// A column whose source type's values cannot be read as its Arrow type. Only a transformed column
// gets here before its statement is described (its type code is still the source column's), and
// the reader refuses such a pair then (reads_type), before any value is read.
void read_unreadable(Column& c, const unsigned char*, std::int32_t, Coercions&) {
    throw EtlError::internal(
        fmt::format("PostgreSQL oid {} values cannot be read as the column's type", c.oid));
}

// Whether `code` is one of these PostgreSQL types.
bool is_one_of(std::uint32_t code, std::initializer_list<PgOid> oids) {
    for (PgOid oid : oids) {
        if (is_pg_type(code, oid)) return true;
    }
    return false;
}

// The reader of a column's values from the binary form of its source type (its source type code),
// in the form the destination column holds; read_unreadable for a pair that cannot be read so,
// null for a type without a builder.
FieldReader reader_for(const ColumnType& column) {
    using O = PgOid;
    const std::uint32_t code = column.source_type_code;
    const auto from = [code](std::initializer_list<PgOid> oids) { return is_one_of(code, oids); };
    const ValueFit& fit = column.fit;
    switch (column.data_type.id()) {
        case arrow::Type::Boolean:
            return from({O::Bool}) ? read_bool : read_unreadable;
        // A declared type wider than the source's takes its values whole (Int64 for an int4,
        // Float64 for a real).
        case arrow::Type::Int16:
            return from({O::Int2}) ? read_number<arrow::Int16Builder, std::int16_t>
                                   : read_unreadable;
        case arrow::Type::Int32:
            if (from({O::Int2})) return read_number<arrow::Int32Builder, std::int16_t>;
            return from({O::Int4}) ? read_number<arrow::Int32Builder, std::int32_t>
                                   : read_unreadable;
        case arrow::Type::Int64:
            if (from({O::Int2})) return read_number<arrow::Int64Builder, std::int16_t>;
            if (from({O::Int4})) return read_number<arrow::Int64Builder, std::int32_t>;
            if (from({O::Oid})) return read_number<arrow::Int64Builder, std::uint32_t>;
            return from({O::Int8}) ? read_number<arrow::Int64Builder, std::int64_t>
                                   : read_unreadable;
        case arrow::Type::UInt32:
            return from({O::Oid}) ? read_number<arrow::UInt32Builder, std::uint32_t>
                                  : read_unreadable;
        case arrow::Type::Float32:
            if (from({O::Int2})) return read_number<arrow::Float32Builder, std::int16_t>;
            return from({O::Float4}) ? read_number<arrow::Float32Builder, float> : read_unreadable;
        case arrow::Type::Float64:
            if (from({O::Numeric})) return read_numeric_float;
            if (from({O::Int2})) return read_number<arrow::Float64Builder, std::int16_t>;
            if (from({O::Int4})) return read_number<arrow::Float64Builder, std::int32_t>;
            if (from({O::Oid})) return read_number<arrow::Float64Builder, std::uint32_t>;
            if (from({O::Float4})) return read_number<arrow::Float64Builder, float>;
            return from({O::Float8}) ? read_number<arrow::Float64Builder, double> : read_unreadable;
        case arrow::Type::Utf8: {
            if (from({O::Numeric})) return read_numeric_text;
            const bool text = from({O::Text, O::Varchar, O::Bpchar, O::Name, O::Json});
            if (!text && !from({O::Jsonb, O::Time, O::Uuid})) return read_unreadable;
            if (HeldText::of(fit).checked()) return read_held_text;
            if (from({O::Jsonb})) return read_jsonb;
            if (from({O::Time})) return read_time;
            if (from({O::Uuid})) return read_uuid;
            return read_text;
        }
        case arrow::Type::Binary:
            // Bytes are a bytea's or a text's own; another type's would be its wire form.
            if (from({O::Uuid})) return read_uuid_bytes;
            if (!from({O::Bytea, O::Text, O::Varchar, O::Bpchar, O::Name, O::Json})) {
                return read_unreadable;
            }
            return HeldText::of(fit).checked() ? read_held_bytes : read_binary;
        case arrow::Type::Date32:
            return from({O::Date}) ? read_date : read_unreadable;
        case arrow::Type::Timestamp:
            if (column.data_type.unit() != arrow::TimeUnit::Microsecond) return nullptr;
            if (!from({O::Timestamp, O::Timestamptz})) return read_unreadable;
            return InstantForm::of(fit, from({O::Timestamp})).plain() ? read_timestamp
                                                                      : read_timestamp_fitted;
        case arrow::Type::Decimal128:
            return from({O::Numeric}) ? read_decimal : read_unreadable;
        default:
            return nullptr;
    }
}

}  // namespace

std::string time_of_day_text(std::int64_t micros) {
    char buf[48];
    return std::string(buf, time_of_day_chars(micros, buf));
}

bool reads_type(const ColumnType& column, std::uint32_t oid) {
    if (!map_oid(oid)) return true;
    ColumnType read = column;
    read.source_type_code = oid;
    const FieldReader reader = reader_for(read);
    // A numeric is read as its text only for a decimal column named so.
    if (reader == read_numeric_text && !column.source_is_decimal) return false;
    return reader != nullptr && reader != read_unreadable;
}

CopyDecoder CopyDecoder::with_batch_bytes(const std::vector<ColumnType>& columns,
                                          std::uint64_t batch_rows, std::uint64_t batch_bytes,
                                          const DateWindow& window) {
    CopyDecoder d;
    d.coerced_.window = window;
    d.cut_.batch_rows = batch_rows;
    d.cut_.batch_bytes = batch_bytes;
    d.pending_.reserve(65536);
    std::vector<arrow::Field> fields;
    fields.reserve(columns.size());
    d.columns_.reserve(columns.size());
    for (const auto& c : columns) {
        const auto& t = c.data_type;
        const FieldReader read = reader_for(c);
        if (!read) {
            throw EtlError::internal(
                fmt::format("no column builder for Arrow type {}", t.to_string()));
        }
        const DateWindow& held = window_of(c.dates, window);
        try {
            d.columns_.push_back(Column{
                read, arrow::make_builder(t), t.precision(), t.scale(), NullNotes(c, held), held,
                InstantForm::of(c.fit, is_pg_type(c.source_type_code, PgOid::Timestamp)),
                c.source_type_code, HeldText::of(c.fit), c.decimal_text});
        } catch (const arrow::ArrowError& e) {
            throw EtlError::arrow(e.what());
        }
        fields.push_back(arrow::Field{c.name, t, c.nullable, {}});
    }
    d.schema_ = arrow::make_schema(std::move(fields));
    d.field_offsets_.resize(columns.size());
    return d;
}

std::vector<arrow::RecordBatch> CopyDecoder::feed(std::string_view chunk) {
    std::vector<arrow::RecordBatch> out;
    if (pending_.empty()) {
        // Decode straight from the piece; keep only its unconsumed tail.
        const std::size_t used = decode(chunk, out);
        pending_.assign(chunk.substr(used));
    } else {
        pending_.append(chunk);
        const std::size_t used = decode(pending_, out);
        pending_.erase(0, used);
    }
    return out;
}

std::size_t CopyDecoder::read_header(std::string_view data) {
    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < kHeaderFixed) return 0;
    if (std::memcmp(base, kSignature, sizeof kSignature) != 0) {
        throw EtlError::internal(
            "COPY stream did not start with the expected PGCOPY binary signature");
    }
    const auto ext = static_cast<std::int32_t>(be32(base + 15));
    if (ext < 0) {
        throw EtlError::decode(fmt::format("invalid COPY header extension length {}", ext));
    }
    if (data.size() - kHeaderFixed < static_cast<std::size_t>(ext)) return 0;
    header_done_ = true;
    return kHeaderFixed + static_cast<std::size_t>(ext);
}

std::size_t CopyDecoder::locate_fields(const unsigned char* tuple, std::size_t available) {
    std::size_t p = 2;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (available - p < 4) return 0;
        const auto len = static_cast<std::int32_t>(be32(tuple + p));
        field_offsets_[i] = static_cast<std::int32_t>(p);
        p += 4;
        if (len == -1) continue;
        if (len < -1) {
            throw EtlError::context(EtlError::decode(fmt::format("invalid field length {}", len)),
                                    fmt::format("column '{}'", schema_->field(i).name));
        }
        if (available - p < static_cast<std::size_t>(len)) return 0;
        p += static_cast<std::size_t>(len);
    }
    return p;
}

void CopyDecoder::decode_fields(const unsigned char* tuple) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const unsigned char* f = tuple + field_offsets_[i];
        const auto len = static_cast<std::int32_t>(be32(f));
        Column& col = columns_[i];
        if (len == -1) {
            arrow::append_null(col.builder);
            continue;
        }
        try {
            col.read(col, f + 4, len, coerced_);
        } catch (EtlError& e) {
            throw EtlError::context(std::move(e),
                                    fmt::format("column '{}'", schema_->field(i).name));
        } catch (const arrow::ArrowError& e) {
            throw EtlError::context(EtlError::arrow(e.what()),
                                    fmt::format("column '{}'", schema_->field(i).name));
        }
    }
}

std::size_t CopyDecoder::decode(std::string_view data, std::vector<arrow::RecordBatch>& out) {
    std::size_t pos = 0;
    if (!header_done_) {
        pos = read_header(data);
        if (!header_done_) return 0;
    }
    if (trailer_seen_) return pos;

    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t ncols = columns_.size();
    while (data.size() - pos >= 2) {
        const auto count = static_cast<std::int16_t>(be16(base + pos));
        if (count == -1) {
            trailer_seen_ = true;
            break;
        }
        if (count < 0 || static_cast<std::size_t>(count) != ncols) {
            throw EtlError::internal(fmt::format(
                "row has {} field(s) but the resolved schema has {} column(s)", count, ncols));
        }
        // Every field is located before a builder is touched; an incomplete tuple waits.
        const std::size_t tuple_bytes = locate_fields(base + pos, data.size() - pos);
        if (tuple_bytes == 0) break;
        decode_fields(base + pos);
        pos += tuple_bytes;
        ++rows_total_;
        if (cut_.add_row(tuple_bytes)) out.push_back(cut_.close(schema_, columns_));
    }
    return pos;
}

std::optional<arrow::RecordBatch> CopyDecoder::finish() {
    if (cut_.rows == 0) return std::nullopt;
    return cut_.close(schema_, columns_);
}

}  // namespace brindlepot::source::postgres
