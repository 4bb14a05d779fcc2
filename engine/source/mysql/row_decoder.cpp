/*
 * Turns rows of a MySQL prepared statement into Arrow record batches. with_batch_bytes (or
 * for_plan) builds one Column per destination column, with its Arrow builder, date window, null
 * notes and text or instant form. bind must then run against the statement's result fields: it
 * gives each column a wire kind and a reader and fills the MYSQL_BIND array, whose buffers point
 * into the Column objects. After each fetched row, append_row runs every column's reader, which
 * appends to its builder and returns an estimated size, and cut_ decides when the rows so far are
 * flushed into a batch. regrow enlarges one bytes buffer the client reported as too small.
 */
#include "engine/source/mysql/row_decoder.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "engine/core/civil.hpp"
#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/source/mysql/types.hpp"
#include "platform/arrow/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::mysql {
namespace {

using Column = MySqlBatcher::Column;
using Wire = MySqlBatcher::Wire;

// Bytes columns start with room for this much (or the column's declared width when smaller)
// and grow to the longest value seen.
constexpr std::size_t kInitialBytes = 256;

// All integer widths, YEAR included, share one 64-bit wire kind, and only the UNSIGNED flag splits
// them into Int and UInt.
Wire wire_of(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
            return (f.flags & UNSIGNED_FLAG) ? Wire::UInt : Wire::Int;
        case MYSQL_TYPE_FLOAT:
            return Wire::Float;
        case MYSQL_TYPE_DOUBLE:
            return Wire::Double;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_NEWDATE:
        case MYSQL_TYPE_TIMESTAMP2:
        case MYSQL_TYPE_DATETIME2:
            return Wire::DateTime;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2:
            return Wire::Time;
        default:
            // DECIMAL text, strings, blobs, JSON, ENUM, SET, BIT, GEOMETRY, NULL.
            return Wire::Bytes;
    }
}

// The buffer type requested from the client for a column.
enum_field_types buffer_type_of(const MYSQL_FIELD& f, Wire wire) {
    // Every integer is requested as LONGLONG, so the one fixed.i64/u64 slot holds any width; bytes
    // columns are requested as strings.
    switch (wire) {
        case Wire::Int:
        case Wire::UInt:
            return MYSQL_TYPE_LONGLONG;
        case Wire::Float:
            return MYSQL_TYPE_FLOAT;
        case Wire::Double:
            return MYSQL_TYPE_DOUBLE;
        case Wire::DateTime:
            // DATE and TIMESTAMP are requested as they are, and every other date-time kind is
            // requested as DATETIME.
            return f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_TIMESTAMP
                       ? f.type
                       : MYSQL_TYPE_DATETIME;
        case Wire::Time:
            return MYSQL_TYPE_TIME;
        case Wire::Bytes:
            break;
    }
    return MYSQL_TYPE_STRING;
}

// Estimated bytes of one value, for the batch byte limit.
constexpr std::uint64_t kIntBytes = 8, kFloatBytes = 4, kDoubleBytes = 8, kDateTimeBytes = 7,
                        kTimeBytes = 8;

// Gives the fetched value as text for the internal error that unexpected raises.
std::string debug_value(const Column& c) {
    switch (c.wire) {
        case Wire::Int:
            return fmt::format("Int({})", c.fixed.i64);
        case Wire::UInt:
            return fmt::format("UInt({})", c.fixed.u64);
        case Wire::Float:
            return fmt::format("Float({})", c.fixed.f32);
        case Wire::Double:
            return fmt::format("Double({})", c.fixed.f64);
        case Wire::DateTime: {
            const MYSQL_TIME& t = c.fixed.time;
            return fmt::format("Date({}, {}, {}, {}, {}, {}, {})", t.year, t.month, t.day, t.hour,
                               t.minute, t.second, t.second_part);
        }
        case Wire::Time: {
            const MYSQL_TIME& t = c.fixed.time;
            return fmt::format("Time({}, {}, {}, {}, {}, {})", t.neg != 0, t.day, t.hour, t.minute,
                               t.second, t.second_part);
        }
        case Wire::Bytes:
            break;
    }
    return fmt::format("Bytes({})", text::debug_quote(c.value_bytes()));
}

// Days since 1970-01-01 of the first of every month of the years 1900 to 2299, where nearly every
// date falls, then of the day after them: such a date is checked and numbered by two lookups.
constexpr unsigned kTableFirstYear = 1900;
constexpr unsigned kTableLastYear = 2299;
// 400 years of 12 month starts (4800 entries), plus 2300-01-01 at the end, so December 2299 still
// has a next entry to measure its length against.
constexpr auto kMonthStarts = [] {
    std::array<std::int32_t, (kTableLastYear - kTableFirstYear + 1) * 12 + 1> starts{};
    std::size_t i = 0;
    for (unsigned y = kTableFirstYear; y <= kTableLastYear; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            starts[i++] = static_cast<std::int32_t>(days_from_civil(y, m, 1));
        }
    }
    starts[i] = static_cast<std::int32_t>(days_from_civil(kTableLastYear + 1, 1, 1));
    return starts;
}();
static_assert(kMonthStarts[(2000 - kTableFirstYear) * 12 + 2] == 11017);  // 2000-03-01
static_assert(kMonthStarts.back() == 120530);                             // 2300-01-01

// Days since 1970-01-01 of a valid calendar date that `window` holds.
bool civil_days(const MYSQL_TIME& t, const DateWindow& window, std::int32_t& days) {
    if (t.month < 1 || t.month > 12 || t.day < 1) return false;
    // The unsigned subtraction wraps for a year before 1900, so this one comparison bounds both
    // ends; for example, year 1899 gives a huge value and takes the slow path.
    if (t.year - kTableFirstYear <= kTableLastYear - kTableFirstYear) {
        const std::size_t i = (t.year - kTableFirstYear) * 12 + t.month - 1;
        const std::int32_t first = kMonthStarts[i];
        // A month's length is the gap between two adjacent starts: February 2000 has 11017 - 10988
        // = 29 days, so day 30 is refused.
        if (t.day > static_cast<unsigned>(kMonthStarts[i + 1] - first)) return false;
        // For example, 2000-03-15 is 11017 + 14 = 11031.
        days = first + static_cast<std::int32_t>(t.day) - 1;
        return window.holds_day(days);
    }
    // Outside the table the date is checked and numbered directly, and days == d refuses a day
    // count that does not fit in 32 bits.
    if (t.day > days_in_month(t.year, t.month)) return false;
    const std::int64_t d = days_from_civil(t.year, t.month, t.day);
    days = static_cast<std::int32_t>(d);
    return days == d && window.holds_day(d);
}

// A date-time's fields as microseconds since 1970-01-01 (a UTC wall clock: the session's time zone
// is pinned to UTC); none for a day outside `window`, or a time of day out of its fields' ranges.
std::optional<std::int64_t> datetime_micros(const MYSQL_TIME& t, const DateWindow& window) {
    std::int32_t days;
    // A second of 60 is refused, as is an hour above 23.
    if (!civil_days(t, window, days) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
        t.second_part >= 1000000) {
        return std::nullopt;
    }
    // For example, 1970-01-02 01:00:00.5 gives 90000 s, so 90000500000 µs.
    const std::int64_t secs = std::int64_t{days} * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return secs * 1000000 + static_cast<std::int64_t>(t.second_part);
}

// Notes a date or date-time that became NULL, as MySQL writes it ("0000-00-00 00:00:00").
void note_datetime(Column& c, bool with_time) {
    // A date that is on the calendar but outside the window, such as 1500-01-01, is noted as
    // DateRange, while 0000-00-00 (month 0) is noted as NotADate.
    const MYSQL_TIME& t = c.fixed.time;
    std::string text = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    if (with_time) {
        text += fmt::format(" {:02}:{:02}:{:02}", t.hour, t.minute, t.second);
        if (t.second_part != 0) text += fmt::format(".{:06}", t.second_part);
    }
    const bool calendar = t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                          t.day <= days_in_month(t.year, t.month) && t.hour <= 23 &&
                          t.minute <= 59 && t.second <= 59;
    c.nulls.note(c.builder, calendar ? NullKind::DateRange : NullKind::NotADate, text);
}

// Invalid UTF-8 is a decode error raised here, before any parse sees the text.
std::string_view checked_decimal_text(const Column& c) {
    const std::string_view text = c.value_bytes();
    if (auto fault = text::utf8_fault(text)) {
        throw EtlError::decode(fmt::format("invalid decimal bytes: {}", *fault));
    }
    return text;
}

// The double nearest to a plain decimal text ("-123.45") of at most 15 digits, none for any other
// text. Both the digits and the power of ten are exact doubles, so one division rounds exactly as
// parsing the text would.
std::optional<double> short_decimal_value(std::string_view text) {
    // Fifteen digits stay below 2^53, so the digits convert to a double exactly.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::size_t i = 0;
    // Trace of "-123.45": negative, digits 12345, count 5, before_point 3, so 12345 / 1e2 =
    // 123.45, then negated.
    const bool negative = !text.empty() && text[0] == '-';
    i += negative;
    std::uint64_t digits = 0;
    unsigned count = 0, before_point = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch >= '0' && ch <= '9') {
            digits = digits * 10 + static_cast<unsigned>(ch - '0');
            if (++count > 15) return std::nullopt;
        } else if (ch == '.' && !point && count > 0) {
            point = true;
            before_point = count;
        } else {
            return std::nullopt;
        }
    }
    // Refuses "" and "123.", which has no digit after its point.
    if (count == 0 || (point && count == before_point)) return std::nullopt;
    const double v = static_cast<double>(digits) / kPow10[point ? count - before_point : 0];
    return negative ? -v : v;
}

}  // namespace

// One reader per (builder, wire) pair. Each appends the column's fetched value (or its null) and
// returns the value's estimated bytes.
struct Readers {
    // The cast is valid only because bind set typed to the builder alternative that choose matched
    // to B.
    template <class B>
    static B& out(Column& c) {
        return *static_cast<B*>(c.typed);
    }

    template <class B, bool kUnsigned>
    static std::uint64_t integer(MySqlBatcher&, Column& c) {
        auto& b = out<B>(c);
        // The comma expression appends the null and returns 0 as the null's estimated size.
        if (c.is_null) return b.append_null(), 0;
        // The low bits, read as the builder's type (no range check).
        if constexpr (kUnsigned) {
            b.append(static_cast<typename B::value_type>(c.fixed.u64));
        } else {
            b.append(static_cast<typename B::value_type>(c.fixed.i64));
        }
        return kIntBytes;
    }

    // Signed values are read through their unsigned bits: -1 is neither 0 nor 1 either way.
    static std::uint64_t bool_of_int(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::BooleanBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        const bool zero = c.fixed.u64 == 0;
        // Any value other than 0 or 1 is stored as true and counted in collapsed_bools_; for
        // example, 2 becomes true and adds one to the count.
        if (!zero && c.fixed.u64 != 1) ++m.collapsed_bools_;
        b.append(!zero);
        return kIntBytes;
    }

    // Only the first byte decides: 0x00 is false, 0x01 is true, and any higher byte is true and
    // counted; an empty value is false and is not counted.
    static std::uint64_t bool_of_bytes(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::BooleanBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        const std::string_view v = c.value_bytes();
        const auto first = v.empty() ? 0u : static_cast<unsigned char>(v.front());
        if (first >= 2) ++m.collapsed_bools_;
        b.append(first != 0);
        return v.size();
    }

    // T selects which union member is read (f32 for a Float wire, f64 for a Double wire), and the
    // value is then converted to the builder's type, which narrows a double into Float32.
    template <class B, class T, std::uint64_t kBytes>
    static std::uint64_t floating(MySqlBatcher&, Column& c) {
        auto& b = out<B>(c);
        if (c.is_null) return b.append_null(), 0;
        T v;
        if constexpr (std::is_same_v<T, float>) {
            v = c.fixed.f32;
        } else {
            v = c.fixed.f64;
        }
        b.append(static_cast<typename B::value_type>(v));
        return kBytes;
    }

    static std::uint64_t double_of_decimal(MySqlBatcher&, Column& c) {
        auto& b = out<arrow::Float64Builder>(c);
        if (c.is_null) return b.append_null(), 0;
        // The short form is plain ASCII digits, so it needs no UTF-8 check.
        if (const auto quick = short_decimal_value(c.value_bytes())) {
            b.append(*quick);
            return c.value_bytes().size();
        }
        const std::string_view text = checked_decimal_text(c);
        const auto v = decimal::nearest_double(text);
        if (!v) {
            throw EtlError::decode(
                fmt::format("invalid decimal '{}': {}", text, "invalid float literal"));
        }
        b.append(*v);
        return text.size();
    }

    // Invalid UTF-8 is repaired into the batcher's shared scratch_, which is cleared first; the
    // estimate is the length of the bytes as fetched, not of the repaired text.
    static std::uint64_t utf8_of_bytes(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::StringBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        const std::string_view v = c.value_bytes();
        if (!text::utf8_fault(v)) {
            b.append(v);
        } else {
            m.scratch_.clear();
            text::append_utf8_lossy(m.scratch_, v);
            b.append(m.scratch_);
        }
        return v.size();
    }

    // A value the destination column does not hold: NULL, counted with the texts.
    static std::uint64_t text_not_held(MySqlBatcher& m, Column& c, NullKind kind,
                                       std::string_view value) {
        arrow::append_null(c.builder);
        ++m.coerced_.texts;
        if (c.nulls.wants()) c.nulls.note(c.builder, kind, value);
        return value.size();
    }

    // A text for a UUID or FixedString(N) column, which holds only a UUID or N bytes.
    static std::uint64_t held_utf8(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::StringBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        std::string time;
        std::string_view v;
        if (c.wire == Wire::Time) {
            time = mysql_time_text(c.fixed.time);
            v = time;
        } else {
            v = c.value_bytes();
            if (text::utf8_fault(v)) {
                m.scratch_.clear();
                text::append_utf8_lossy(m.scratch_, v);
                v = m.scratch_;
            }
        }
        // A refused value becomes a null, and its NullKind comes from the refusal.
        if (const auto why = c.held.refuses(v)) return text_not_held(m, c, *why, v);
        b.append(v);
        return v.size();
    }

    // Bytes for a FixedString(N): longer ones are not held.
    static std::uint64_t held_binary(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::BinaryBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        const std::string_view v = c.value_bytes();
        if (const auto why = c.held.refuses(v)) return text_not_held(m, c, *why, v);
        b.append(v);
        return v.size();
    }

    // Uses mysql_time_text, so an interval over a day shows as hours above 23.
    static std::uint64_t utf8_of_time(MySqlBatcher&, Column& c) {
        auto& b = out<arrow::StringBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        b.append(mysql_time_text(c.fixed.time));
        return kTimeBytes;
    }

    static std::uint64_t binary_of_bytes(MySqlBatcher&, Column& c) {
        auto& b = out<arrow::BinaryBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        const std::string_view v = c.value_bytes();
        b.append(v);
        return v.size();
    }

    // A date that is not valid, or that lies outside the column's window, becomes null and is
    // counted against that window; only the date part is noted.
    static std::uint64_t date_of_datetime(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::Date32Builder>(c);
        if (c.is_null) return b.append_null(), 0;
        std::int32_t days;
        if (civil_days(c.fixed.time, c.window, days)) {
            b.append(days);
        } else {
            b.append_null();
            ++m.coerced_.dates_outside(c.window);
            if (c.nulls.wants()) note_datetime(c, false);
        }
        return kDateTimeBytes;
    }

    // civil_days checks the day against the window and holds_micros checks the instant, so a
    // window ending partway through a day cuts at the exact microsecond.
    static std::uint64_t timestamp_of_datetime(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::TimestampBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        // A window that ends within a day (DateTime's) is checked on the instant too.
        const std::optional<std::int64_t> micros = datetime_micros(c.fixed.time, c.window);
        if (micros && c.window.holds_micros(*micros)) {
            b.append(*micros);
            return kDateTimeBytes;
        }
        b.append_null();
        ++m.coerced_.dates_outside(c.window);
        if (c.nulls.wants()) note_datetime(c, true);
        return kDateTimeBytes;
    }

    // A date-time for a column that holds coarser instants (floored to them) or shows them in a
    // zone of its own.
    static std::uint64_t fitted_timestamp_of_datetime(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::TimestampBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        // The window is checked on the instant the zone places the wall clock at.
        if (const std::optional<std::int64_t> wall = datetime_micros(c.fixed.time, kEveryDate)) {
            const std::optional<std::int64_t> at = c.instant.placed(*wall);
            if (!at) {
                b.append_null();
                ++m.coerced_.wall_gaps;
                if (c.nulls.wants()) {
                    c.nulls.note(c.builder, NullKind::WallClockGap, instant_text(*wall));
                }
                return kDateTimeBytes;
            }
            if (c.window.holds_micros(*at)) {
                b.append(floor_to(*at, c.instant.step));
                return kDateTimeBytes;
            }
        }
        b.append_null();
        ++m.coerced_.dates_outside(c.window);
        if (c.nulls.wants()) note_datetime(c, true);
        return kDateTimeBytes;
    }

    // The text must fit the column's precision at its scale; otherwise it becomes null and is
    // counted against the column's decimal holder.
    static std::uint64_t decimal_of_text(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::Decimal128Builder>(c);
        if (c.is_null) return b.append_null(), 0;
        const std::string_view text = checked_decimal_text(c);
        if (const auto v = decimal::decimal_text_at_scale(text, c.precision, c.scale)) {
            b.append(*v);
        } else {
            b.append_null();
            m.coerced_.count_decimal(c.nulls.decimal_holder());
            if (c.nulls.wants()) c.nulls.note(c.builder, NullKind::DecimalRange, text);
        }
        return text.size();
    }

    // A DECIMAL's text, as MySQL writes it at the column's scale, held to the column's form.
    static std::uint64_t decimal_text_of_bytes(MySqlBatcher& m, Column& c) {
        auto& b = out<arrow::StringBuilder>(c);
        if (c.is_null) return b.append_null(), 0;
        const std::string_view text = checked_decimal_text(c);
        m.scratch_.clear();
        if (decimal::append_decimal_text(m.scratch_, text, *c.text_form)) {
            b.append(m.scratch_);
        } else {
            b.append_null();
            m.coerced_.count_decimal(c.nulls.decimal_holder());
            if (c.nulls.wants()) c.nulls.note(c.builder, NullKind::DecimalRange, text);
        }
        return text.size();
    }

    // A value kind the column's builder does not take: an engine fault, unless the value is NULL.
    static std::uint64_t unexpected(MySqlBatcher&, Column& c) {
        if (c.is_null) return arrow::append_null(c.builder), 0;
        throw EtlError::internal(
            fmt::format("unexpected MySQL value {} for this column's builder", debug_value(c)));
    }

    // Every integer builder takes both integer wire kinds; any other wire kind gets unexpected.
    template <class B>
    static MySqlBatcher::Reader int_reader(Wire w) {
        if (w == Wire::Int) return &integer<B, false>;
        if (w == Wire::UInt) return &integer<B, true>;
        return &unexpected;
    }

    // Picks the reader for one builder type and wire kind. Any pair not listed falls to
    // unexpected, which bind then treats as a changed type for a transformed column. For Utf8, a
    // held check takes precedence over the plain text readers.
    static MySqlBatcher::Reader choose(arrow::Type type, Wire w, const Column& c) {
        using T = arrow::Type;
        switch (type) {
            case T::Boolean:
                if (w == Wire::Int || w == Wire::UInt) return &bool_of_int;
                if (w == Wire::Bytes) return &bool_of_bytes;
                break;
            case T::Int8:
                return int_reader<arrow::Int8Builder>(w);
            case T::Int16:
                return int_reader<arrow::Int16Builder>(w);
            case T::Int32:
                return int_reader<arrow::Int32Builder>(w);
            case T::Int64:
                return int_reader<arrow::Int64Builder>(w);
            case T::UInt8:
                return int_reader<arrow::UInt8Builder>(w);
            case T::UInt16:
                return int_reader<arrow::UInt16Builder>(w);
            case T::UInt32:
                return int_reader<arrow::UInt32Builder>(w);
            case T::UInt64:
                return int_reader<arrow::UInt64Builder>(w);
            case T::Float32:
                if (w == Wire::Float) return &floating<arrow::Float32Builder, float, kFloatBytes>;
                if (w == Wire::Double) {
                    return &floating<arrow::Float32Builder, double, kDoubleBytes>;
                }
                break;
            case T::Float64:
                if (w == Wire::Double) {
                    return &floating<arrow::Float64Builder, double, kDoubleBytes>;
                }
                if (w == Wire::Float) return &floating<arrow::Float64Builder, float, kFloatBytes>;
                if (w == Wire::Bytes) return &double_of_decimal;
                break;
            case T::Utf8:
                if (c.held.checked() && (w == Wire::Bytes || w == Wire::Time)) {
                    return &held_utf8;
                }
                if (w == Wire::Bytes) return &utf8_of_bytes;
                if (w == Wire::Time) return &utf8_of_time;
                break;
            case T::Binary:
                if (w == Wire::Bytes) return c.held.checked() ? &held_binary : &binary_of_bytes;
                break;
            case T::Date32:
                if (w == Wire::DateTime) return &date_of_datetime;
                break;
            case T::Timestamp:
                if (w == Wire::DateTime) {
                    return c.instant.plain() ? &timestamp_of_datetime
                                             : &fitted_timestamp_of_datetime;
                }
                break;
            case T::Decimal128:
                if (w == Wire::Bytes) return &decimal_of_text;
                break;
            default:
                break;
        }
        return &unexpected;
    }
};

std::string mysql_time_text(const MYSQL_TIME& t) {
    // Days are folded into hours: day 1, 2:03:04 gives "26:03:04", and a fraction is shown as six
    // digits only when it is nonzero.
    const std::uint64_t hours = std::uint64_t{t.day} * 24 + t.hour;
    if (t.second_part != 0) {
        return fmt::format("{}{:02}:{:02}:{:02}.{:06}", t.neg ? "-" : "", hours, t.minute, t.second,
                           t.second_part);
    }
    return fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", hours, t.minute, t.second);
}

// Unsupported Arrow types are refused here, before any statement runs, and Timestamp is accepted
// only in microseconds. Columns and schema fields are pushed in the same order, so index i names
// the same column in columns_, the schema and binds_.
MySqlBatcher MySqlBatcher::with_batch_bytes(const std::vector<ColumnType>& columns,
                                            std::uint64_t batch_rows, std::uint64_t batch_bytes,
                                            const DateWindow& window) {
    MySqlBatcher m;
    m.coerced_.window = window;
    m.cut_.batch_rows = batch_rows;
    m.cut_.batch_bytes = batch_bytes;
    m.columns_.reserve(columns.size());
    std::vector<arrow::Field> fields;
    fields.reserve(columns.size());
    for (const auto& c : columns) {
        const auto& t = c.data_type;
        bool supported = false;
        switch (t.id()) {
            case arrow::Type::Boolean:
            case arrow::Type::Int8:
            case arrow::Type::Int16:
            case arrow::Type::Int32:
            case arrow::Type::Int64:
            case arrow::Type::UInt8:
            case arrow::Type::UInt16:
            case arrow::Type::UInt32:
            case arrow::Type::UInt64:
            case arrow::Type::Float32:
            case arrow::Type::Float64:
            case arrow::Type::Utf8:
            case arrow::Type::Binary:
            case arrow::Type::Date32:
            case arrow::Type::Decimal128:
                supported = true;
                break;
            case arrow::Type::Timestamp:
                supported = t.unit() == arrow::TimeUnit::Microsecond;
                break;
            default:
                break;
        }
        if (!supported) {
            throw EtlError::internal(
                fmt::format("no column builder for Arrow type {}", t.to_string()));
        }
        Column col;
        try {
            col.builder = arrow::make_builder(t);
        } catch (const arrow::ArrowError& e) {
            throw EtlError::arrow(e.what());
        }
        col.precision = t.precision();
        col.scale = t.scale();
        col.index = m.columns_.size();
        col.window = window_of(c.dates, window);
        col.nulls = NullNotes(c, col.window);
        // The second argument is true only for a Timestamp without a time zone.
        col.instant = InstantForm::of(c.fit, t.id() == arrow::Type::Timestamp && !t.timezone());
        col.held = HeldText::of(c.fit);
        // A text form is set only when a DECIMAL source is written to a Utf8 column; bind uses it
        // to swap in decimal_text_of_bytes.
        if (c.source_is_decimal && t.id() == arrow::Type::Utf8) col.text_form = c.decimal_text;
        m.columns_.push_back(std::move(col));
        fields.push_back(arrow::Field{c.name, t, c.nullable, {}});
    }
    m.schema_ = arrow::make_schema(std::move(fields));
    return m;
}

MySqlBatcher MySqlBatcher::for_plan(const SelectPlan& plan, std::uint64_t batch_rows,
                                    std::uint64_t batch_bytes) {
    MySqlBatcher m = with_batch_bytes(plan.dest_columns, batch_rows, batch_bytes, plan.date_window);
    // Only a pointer is kept, so the plan must still be alive when bind reads its transforms.
    m.plan_ = &plan;
    return m;
}

// The binds point at is_null, length, error, fixed and bytes inside columns_, so columns_ must not
// be resized after this call. The returned array is meant to be handed to the statement before any
// row is fetched.
MYSQL_BIND* MySqlBatcher::bind(std::span<const MYSQL_FIELD> fields) {
    if (fields.size() != columns_.size()) {
        throw EtlError::internal(
            fmt::format("row has {} column(s) but the resolved schema has {} column(s)",
                        fields.size(), columns_.size()));
    }
    binds_.assign(columns_.size(), MYSQL_BIND{});
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        const MYSQL_FIELD& f = fields[i];
        c.wire = wire_of(f);
        // typed points at whichever builder alternative the variant holds, for the readers' out<B>
        // cast.
        c.typed = std::visit([](auto& b) -> void* { return &b; }, c.builder);
        c.read = Readers::choose(schema_->field(i).type.id(), c.wire, c);
        // A DECIMAL source written to text overrides the reader choose picked, so the text keeps
        // the column's decimal form.
        if (c.text_form && (f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_DECIMAL)) {
            c.read = &Readers::decimal_text_of_bytes;
        }
        // A transform's values of another type (a NULL literal aside, which any column takes).
        if (c.read == &Readers::unexpected && plan_ && i < plan_->transforms.size() &&
            plan_->transforms[i] && f.type != MYSQL_TYPE_NULL) {
            throw transform::changed_type(*plan_, i, "MySQL " + type_debug_name(f.type));
        }
        MYSQL_BIND& b = binds_[i];
        b.buffer_type = buffer_type_of(f, c.wire);
        b.is_unsigned = c.wire == Wire::UInt;
        b.is_null = &c.is_null;
        b.length = &c.length;
        b.error = &c.error;
        if (c.wire == Wire::Bytes) {
            // A declared length of 0 still gets a 1-byte buffer, and the size is capped at 256: a
            // 20-byte column starts at 20 bytes, a LONGTEXT at 256.
            const std::size_t declared = f.length > 0 ? f.length : 1;
            c.bytes.resize(std::min(declared, kInitialBytes));
            b.buffer = c.bytes.data();
            b.buffer_length = static_cast<unsigned long>(c.bytes.size());
        } else {
            b.buffer = &c.fixed;
            b.buffer_length = sizeof c.fixed;
        }
    }
    return binds_.data();
}

// Returns the column's bind with its new buffer in place.
MYSQL_BIND& MySqlBatcher::regrow(unsigned i) {
    Column& c = columns_[i];
    MYSQL_BIND& b = binds_[i];
    if (c.wire != Wire::Bytes) {
        throw EtlError::context(
            EtlError::internal("a fixed-width value was truncated by the client"),
            fmt::format("column '{}'", schema_->field(i).name));
    }
    // The buffer grows to the full length the client reported, but at least doubles: from 256, a
    // 1000-byte value grows it to 1000, and a 300-byte value to 512.
    c.bytes.resize(std::max<std::size_t>(c.length, c.bytes.size() * 2));
    b.buffer = c.bytes.data();
    b.buffer_length = static_cast<unsigned long>(c.bytes.size());
    // The truncation flag is cleared so that the column's next read is not seen as truncated
    // again.
    c.error = 0;
    return b;
}

// Readers run in column order, and any fault is rethrown naming its column. The summed estimates
// feed cut_, which returns a batch once the row or byte limit is reached; otherwise the function
// returns none.
std::optional<arrow::RecordBatch> MySqlBatcher::append_row() {
    std::uint64_t row_bytes = 0;
    for (Column& c : columns_) {
        try {
            row_bytes += c.read(*this, c);
        } catch (EtlError& e) {
            throw EtlError::context(std::move(e),
                                    fmt::format("column '{}'", schema_->field(c.index).name));
        } catch (const arrow::ArrowError& e) {
            throw EtlError::context(EtlError::arrow(e.what()),
                                    fmt::format("column '{}'", schema_->field(c.index).name));
        }
    }
    ++rows_total_;
    if (cut_.add_row(row_bytes)) return flush_batch();
    return std::nullopt;
}

}  // namespace brindlepot::source::mysql
