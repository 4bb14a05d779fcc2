#include "engine/source/bigquery/row_decoder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "engine/bigquery/types.hpp"
#include "engine/core/civil.hpp"
#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/core/wall_clock.hpp"
#include "engine/source/bigquery/wire_decimal.hpp"
#include "engine/source/held_text.hpp"
#include "engine/source/null_notes.hpp"
#include "platform/arrow/error.hpp"

namespace brindlepot::source::bigquery {

namespace bq = types::bigquery;
using arrow::int128;
using arrow::Type;

struct BigQueryBatcher::Column {
    using Reader = void (*)(Column&, const arrow::Array&, std::int64_t, std::int64_t);
    // How a session array can stand as the column's array unchanged: as it is, or once every
    // value is known to lie in the destination's date window (days or microseconds).
    enum class Pass : std::uint8_t { No, AsIs, Days, Micros };

    std::string name;
    std::uint8_t kind = 0;
    arrow::AnyBuilder builder;
    Type builder_type = Type::Boolean;
    Reader read = nullptr;
    int source = -1;  // the session field it reads
    int source_width = 0;
    std::int32_t source_scale = 0;
    std::int32_t precision = 0;
    std::int32_t scale = 0;
    // Bytes a row counts for this column: fixed, or the value's length for variable-width data
    // (taken from the offsets), or the length of the text a value stands for (computed).
    std::uint32_t row_bytes = 0;
    bool variable = false;
    bool computed = false;
    std::int64_t time_divisor = 1;  // TIME: the session's unit to microseconds
    // Why the column's values cannot be read (builder and value kind do not pair, or the session
    // serves a type the builder cannot take); reported with the first row, when non-empty.
    std::string unreadable;
    std::uint64_t coerced = 0;  // values stored as NULL because they are out of range
    bool counts_dates = false;
    // A date or timestamp column's window, in its unit: [first, first + reach].
    std::int64_t first = 0;
    std::uint64_t reach = 0;
    DateRange range = DateRange::Destination;  // whose window that is
    Pass pass = Pass::No;
    bool nullable = true;
    NullNotes nulls;
    // What the destination column makes of instants, and the texts it holds (ValueFit); the
    // texts it does not hold and the wall clocks its zone skips, stored as NULL.
    InstantForm instant;
    HeldText held;
    std::uint64_t texts = 0;
    std::uint64_t wall_gaps = 0;

    decimal::TextForm text_form;  // a NUMERIC or BIGNUMERIC read as its text: held to this
};

namespace {

using Column = BigQueryBatcher::Column;

EtlError conv_err(const std::string& message) {
    return EtlError::internal(fmt::format("bigquery row decode error: {}", message));
}

template <class B>
B& out_of(Column& c) {
    return *std::get_if<B>(&c.builder);
}

// Int64, Float64 and Date32 values without a range rule: copied as they are.
template <class B, class T>
void read_plain(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<B>(c);
    const T* v = a.values<T>();
    if (a.null_count() == 0) {
        out.append_values(v + begin, end - begin);
        return;
    }
    out.reserve(end - begin);
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
        } else {
            out.unchecked_append(v[i]);
        }
    }
}

void read_bool(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<arrow::BooleanBuilder>(c);
    out.reserve(end - begin);
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
        } else {
            out.append(a.bool_value(i));
        }
    }
}

// Appends a text or bytes value that the column holds (`kHeld`: checked to be one a UUID or
// FixedString(N) column holds, else stored as NULL and counted).
template <bool kHeld, class B>
void append_text(Column& c, B& out, std::string_view value) {
    const std::optional<NullKind> why = kHeld ? c.held.refuses(value) : std::nullopt;
    if (!why) {
        out.append(value);
        return;
    }
    out.append_null();
    ++c.texts;
    if (c.nulls.wants()) c.nulls.note(c.builder, *why, value);
}

template <class B, bool kHeld = false>
void read_bytes(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<B>(c);
    out.reserve(end - begin);
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
        } else {
            append_text<kHeld>(c, out, a.string_value(i));
        }
    }
}

template <class B>
void note_out_of_range(Column& c, std::int64_t x) {
    if constexpr (std::is_same_v<B, arrow::Date32Builder>) {
        c.nulls.note(c.builder, NullKind::DateRange, date_text(x));
    } else {
        c.nulls.note(c.builder, NullKind::DateRange, instant_text(x));
    }
}

// Dates and instants outside the column's window are stored as NULL and counted. `kFitted`: for a
// column that shows its instants in a zone of its own (a DATETIME's wall clock placed in it, NULL
// where the zone skips it) or holds coarser ones (floored to them).
template <class B, class T, bool kFitted = false>
void read_ranged(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<B>(c);
    const T* v = a.values<T>();
    out.reserve(end - begin);
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
            continue;
        }
        std::int64_t x = v[i];
        if constexpr (kFitted) {
            const std::optional<std::int64_t> at = c.instant.placed(x);
            if (!at) {
                out.append_null();
                ++c.wall_gaps;
                if (c.nulls.wants())
                    c.nulls.note(c.builder, NullKind::WallClockGap, instant_text(x));
                continue;
            }
            x = *at;
        }
        if (static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(c.first) <= c.reach) {
            out.unchecked_append(static_cast<T>(kFitted ? floor_to(x, c.instant.step) : x));
        } else {
            out.append_null();
            ++c.coerced;
            if (c.nulls.wants()) note_out_of_range<B>(c, v[i]);
        }
    }
}

// "HH:MM:SS", with ".ffffff" when the microseconds are not 0.
std::size_t time_text(std::int64_t micros, char* out) {
    if (micros < 0) micros = 0;
    const auto two = [&](std::int64_t v, char* p) {
        p[0] = static_cast<char>('0' + v / 10 % 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    const std::int64_t secs = micros / 1000000;
    two(secs / 3600, out);
    out[2] = ':';
    two(secs / 60 % 60, out + 3);
    out[5] = ':';
    two(secs % 60, out + 6);
    std::int64_t frac = micros % 1000000;
    if (frac == 0) return 8;
    out[8] = '.';
    for (int k = 14; k > 8; --k) {
        out[k] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    return 15;
}

// TIME as text; `kDivisor` brings the session's unit to microseconds (truncating). `kHeld`: the
// text is checked against what the column holds.
template <std::int64_t kDivisor, bool kHeld = false>
void read_time(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<arrow::StringBuilder>(c);
    const std::int64_t* v = a.values<std::int64_t>();
    out.reserve(end - begin, (end - begin) * 15);
    char buf[16];
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
        } else {
            append_text<kHeld>(c, out, std::string_view(buf, time_text(v[i] / kDivisor, buf)));
        }
    }
}

// ---------- decimals ----------

// The value at the column's scale, or none when it does not fit the column.
std::optional<int128> rescaled(const Column& c, const std::uint8_t* bytes) {
    bool negative = false;
    U256 m = magnitude(bytes, c.source_width, negative);
    std::int32_t from = c.source_scale;
    if (c.scale < from && !m.to_int128()) {
        drop_digits(m, from - c.scale);
        from = c.scale;
    }
    const auto small = m.to_int128();
    if (!small) return std::nullopt;
    const auto scaled = decimal::rescale_mantissa(*small, from, c.scale);
    if (!scaled || c.precision > 38 || !decimal::fits_precision(*scaled, c.precision)) {
        return std::nullopt;
    }
    return negative ? -*scaled : *scaled;
}

void note_decimal(Column& c, const std::uint8_t* bytes) {
    char text[96];
    const std::size_t n = decimal_text(bytes, c.source_width, c.source_scale, text);
    c.nulls.note(c.builder, NullKind::DecimalRange, std::string_view(text, n));
}

void read_decimal(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<arrow::Decimal128Builder>(c);
    const auto* v = a.buffers()[1].data();
    out.reserve(end - begin);
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
            continue;
        }
        if (auto value = rescaled(c, v + i * c.source_width)) {
            out.unchecked_append(*value);
        } else {
            out.append_null();
            ++c.coerced;
            if (c.nulls.wants()) note_decimal(c, v + i * c.source_width);
        }
    }
}

void read_decimal_float(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<arrow::Float64Builder>(c);
    const auto* v = a.buffers()[1].data();
    out.reserve(end - begin);
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
        } else {
            out.unchecked_append(
                decimal_double(v + i * c.source_width, c.source_width, c.source_scale));
        }
    }
}

// A NUMERIC or BIGNUMERIC as BigQuery writes it ("1.5", "-2"), held to the column's form.
void read_decimal_text(Column& c, const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    auto& out = out_of<arrow::StringBuilder>(c);
    const auto* v = a.buffers()[1].data();
    std::string text;
    char plain[96];
    for (std::int64_t i = begin; i < end; ++i) {
        if (a.is_null(i)) {
            out.append_null();
            continue;
        }
        const std::uint8_t* bytes = v + i * c.source_width;
        std::string_view t(plain, decimal_text(bytes, c.source_width, c.source_scale, plain));
        // Its scale is the type's, not the value's: the trailing zeros are no digits of it.
        if (c.source_scale > 0) {
            t.remove_suffix(t.size() - 1 - t.find_last_not_of('0'));
            if (t.back() == '.') t.remove_suffix(1);
        }
        text.clear();
        if (decimal::append_decimal_text(text, t, c.text_form)) {
            out.append(text);
        } else {
            out.append_null();
            ++c.coerced;
            if (c.nulls.wants()) note_decimal(c, bytes);
        }
    }
}

// ---------- byte counts ----------

// Adds each row's byte count of a computed column to `per_row` (0 for NULL).
void add_value_bytes(const Column& c, const arrow::Array& a, std::vector<std::uint64_t>& per_row) {
    const std::int64_t n = a.length();
    if (c.kind == bq::kKindTime) {
        const std::int64_t* v = a.values<std::int64_t>();
        for (std::int64_t i = 0; i < n; ++i) {
            if (a.is_null(i)) continue;
            const std::int64_t micros = v[i] / c.time_divisor;
            per_row[static_cast<std::size_t>(i)] += micros > 0 && micros % 1000000 != 0 ? 15 : 8;
        }
        return;
    }
    const auto* v = a.buffers()[1].data();
    for (std::int64_t i = 0; i < n; ++i) {
        if (a.is_null(i)) continue;
        per_row[static_cast<std::size_t>(i)] +=
            decimal_text_length(v + i * c.source_width, c.source_width, c.source_scale);
    }
}

// ---------- resolution ----------

bool is_kind(std::uint8_t kind, std::initializer_list<std::uint8_t> kinds) {
    for (auto k : kinds) {
        if (k == kind) return true;
    }
    return false;
}

// Whether the column's builder takes its value kind at all (whatever the session serves).
bool pairs(Type builder, std::uint8_t kind) {
    switch (builder) {
        case Type::Boolean:
            return kind == bq::kKindBool;
        case Type::Int64:
            return kind == bq::kKindInt64;
        case Type::Float64:
            return is_kind(kind, {bq::kKindFloat64, bq::kKindNumeric, bq::kKindBigNumeric});
        case Type::Utf8:
            return is_kind(kind,
                           {bq::kKindString, bq::kKindTime, bq::kKindNumeric, bq::kKindBigNumeric});
        case Type::Binary:
            return kind == bq::kKindBytes;
        case Type::Date32:
            return kind == bq::kKindDate;
        case Type::Timestamp:
            return is_kind(kind, {bq::kKindTimestamp, bq::kKindDatetime});
        case Type::Decimal128:
            return is_kind(kind, {bq::kKindNumeric, bq::kKindBigNumeric});
        default:
            return false;
    }
}

// The reader for a session type, or none when the session's values cannot be read that way.
Column::Reader reader_for(const Column& c, Type builder, const arrow::DataType& session) {
    const Type s = session.id();
    const bool decimal = s == Type::Decimal128 || s == Type::Decimal256;
    switch (builder) {
        case Type::Boolean:
            return s == Type::Boolean ? read_bool : nullptr;
        case Type::Int64:
            return s == Type::Int64 ? read_plain<arrow::Int64Builder, std::int64_t> : nullptr;
        case Type::Float64:
            if (c.kind == bq::kKindFloat64) {
                return s == Type::Float64 ? read_plain<arrow::Float64Builder, double> : nullptr;
            }
            return decimal ? read_decimal_float : nullptr;
        case Type::Utf8:
            if (c.kind == bq::kKindNumeric || c.kind == bq::kKindBigNumeric) {
                return decimal ? read_decimal_text : nullptr;
            }
            if (c.kind == bq::kKindTime) {
                if (s != Type::Time64) return nullptr;
                const bool nanos = session.unit() == arrow::TimeUnit::Nanosecond;
                if (c.held.checked()) return nanos ? read_time<1000, true> : read_time<1, true>;
                return nanos ? read_time<1000> : read_time<1>;
            }
            if (s != Type::Utf8 && s != Type::LargeUtf8) return nullptr;
            return c.held.checked() ? read_bytes<arrow::StringBuilder, true>
                                    : read_bytes<arrow::StringBuilder>;
        case Type::Binary:
            if (s != Type::Binary && s != Type::LargeBinary) return nullptr;
            return c.held.checked() ? read_bytes<arrow::BinaryBuilder, true>
                                    : read_bytes<arrow::BinaryBuilder>;
        case Type::Date32:
            return s == Type::Date32 ? read_ranged<arrow::Date32Builder, std::int32_t> : nullptr;
        case Type::Timestamp:
            if (s != Type::Timestamp || session.unit() != arrow::TimeUnit::Microsecond) {
                return nullptr;
            }
            return c.instant.plain() ? read_ranged<arrow::TimestampBuilder, std::int64_t>
                                     : read_ranged<arrow::TimestampBuilder, std::int64_t, true>;
        case Type::Decimal128:
            return decimal ? read_decimal : nullptr;
        default:
            return nullptr;
    }
}

// Whether a session array of this type can stand as the column's array without a conversion.
Column::Pass pass_for(const Column& c, Type builder, const arrow::DataType& session) {
    const Type s = session.id();
    if (c.held.checked() || !c.instant.plain()) return Column::Pass::No;
    switch (builder) {
        case Type::Boolean:
        case Type::Int64:
        case Type::Binary:
            return s == builder ? Column::Pass::AsIs : Column::Pass::No;
        case Type::Float64:
            return c.kind == bq::kKindFloat64 && s == Type::Float64 ? Column::Pass::AsIs
                                                                    : Column::Pass::No;
        case Type::Utf8:
            return c.kind == bq::kKindString && s == Type::Utf8 ? Column::Pass::AsIs
                                                                : Column::Pass::No;
        case Type::Date32:
            return s == Type::Date32 ? Column::Pass::Days : Column::Pass::No;
        case Type::Timestamp:
            return s == Type::Timestamp && session.unit() == arrow::TimeUnit::Microsecond
                       ? Column::Pass::Micros
                       : Column::Pass::No;
        default:
            return Column::Pass::No;
    }
}

// Whether every present value lies in the column's window.
template <class T>
bool all_in_window(const Column& c, const arrow::Array& a) {
    const auto first = static_cast<std::uint64_t>(c.first);
    const std::uint64_t reach = c.reach;
    const T* v = a.values<T>();
    const std::int64_t n = a.length();
    if (a.null_count() == 0) {
        bool ok = true;  // no early exit: the loop stays branch-free and vectorises
        for (std::int64_t i = 0; i < n; ++i) {
            ok &= static_cast<std::uint64_t>(std::int64_t{v[i]}) - first <= reach;
        }
        return ok;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (a.is_valid(i) && static_cast<std::uint64_t>(std::int64_t{v[i]}) - first > reach) {
            return false;
        }
    }
    return true;
}

// Value bytes of the rows [begin, end) of a Utf8/Binary (or Large) array.
std::uint64_t value_bytes(const arrow::Array& a, std::int64_t begin, std::int64_t end) {
    if (a.type().id() == Type::LargeUtf8 || a.type().id() == Type::LargeBinary) {
        const auto* off = a.values<std::int64_t>();
        return static_cast<std::uint64_t>(off[end] - off[begin]);
    }
    const auto* off = a.values<std::int32_t>();
    return static_cast<std::uint64_t>(off[end] - off[begin]);
}

EtlError in_column(const std::string& name, EtlError inner) {
    return EtlError::context(std::move(inner), fmt::format("column '{}'", name));
}

std::string joined(const std::vector<std::string>& names) {
    return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

BigQueryBatcher::BigQueryBatcher(BigQueryBatcher&&) noexcept = default;
BigQueryBatcher& BigQueryBatcher::operator=(BigQueryBatcher&&) noexcept = default;
BigQueryBatcher::~BigQueryBatcher() = default;

BigQueryBatcher BigQueryBatcher::with_batch_bytes(const std::vector<ColumnType>& columns,
                                                  std::uint64_t batch_rows,
                                                  std::uint64_t batch_bytes,
                                                  const DateWindow& window) {
    BigQueryBatcher d;
    d.window_ = window;
    d.cut_.batch_rows = batch_rows;
    d.cut_.batch_bytes = batch_bytes;
    std::vector<arrow::Field> fields;
    fields.reserve(columns.size());
    for (const auto& c : columns) {
        const auto& t = c.data_type;
        const bool buildable =
            t.id() == Type::Boolean || t.id() == Type::Int64 || t.id() == Type::Float64 ||
            t.id() == Type::Utf8 || t.id() == Type::Binary || t.id() == Type::Date32 ||
            t.id() == Type::Decimal128 ||
            (t.id() == Type::Timestamp && t.unit() == arrow::TimeUnit::Microsecond);
        if (!buildable) {
            throw EtlError::internal(
                fmt::format("no column builder for Arrow type {}", t.to_string()));
        }
        Column col;
        col.name = c.name;
        col.kind = static_cast<std::uint8_t>(c.source_type_code);
        col.builder_type = t.id();
        col.precision = t.precision();
        col.scale = t.scale();
        const DateWindow& held = window_of(c.dates, window);
        col.nulls = NullNotes(c, held);
        col.text_form = c.decimal_text;
        col.range = held.range;
        col.instant =
            InstantForm::of(c.fit, c.source_type_code == bq::kKindDatetime && !t.timezone());
        col.held = HeldText::of(c.fit);
        if (t.id() == Type::Date32) {
            col.first = held.first_day;
            col.reach = held.day_reach;
        } else if (t.id() == Type::Timestamp) {
            col.first = held.first_micros;
            col.reach = held.micro_reach;
        }
        try {
            col.builder = arrow::make_builder(t);
        } catch (const arrow::ArrowError& e) {
            throw EtlError::arrow(e.what());
        }
        d.columns_.push_back(std::move(col));
        fields.push_back(arrow::Field{c.name, t, c.nullable, {}});
    }
    d.schema_ = arrow::make_schema(std::move(fields));
    return d;
}

void BigQueryBatcher::bind(const arrow::Schema& session, const std::vector<std::string>& selected) {
    std::vector<std::string> served;
    for (const auto& f : session.fields()) served.push_back(f.name);
    bool same = selected.size() == columns_.size() && served.size() == selected.size();
    for (std::size_t i = 0; same && i < selected.size(); ++i) {
        same = session.field_index(selected[i]) >= 0;
    }
    if (!same) {
        throw EtlError::other(
            fmt::format("bigquery read session schema does not match the selected columns: "
                        "selected [{}], the session serves [{}]",
                        joined(selected), joined(served)));
    }
    fixed_row_bytes_ = 0;
    has_computed_ = false;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        const Type builder = c.builder_type;
        c.source = session.field_index(selected[i]);
        const arrow::DataType& served_type = session.field(c.source).type;
        c.nullable = schema_->field(i).nullable;
        // A column that cannot be read fails with its first row, as a value that cannot be read.
        c.read = nullptr;
        c.pass = Column::Pass::No;
        c.computed = c.variable = false;
        c.row_bytes = 0;
        c.unreadable.clear();
        if (!pairs(builder, c.kind)) {
            c.unreadable =
                fmt::format("unexpected BigQuery type_id {} for column index {}", c.kind, i);
            continue;
        }
        c.read = reader_for(c, builder, served_type);
        if (!c.read) {
            c.unreadable =
                conv_err(fmt::format("the session serves {} for a {} column",
                                     served_type.to_string(), schema_->field(i).type.to_string()))
                    .message();
            continue;
        }
        c.source_width = served_type.id() == Type::Decimal256 ? 32 : 16;
        c.source_scale = served_type.scale();
        c.time_divisor =
            served_type.id() == Type::Time64 && served_type.unit() == arrow::TimeUnit::Nanosecond
                ? 1000
                : 1;
        c.counts_dates = builder == Type::Date32 || builder == Type::Timestamp;
        c.pass = pass_for(c, builder, served_type);
        // Texts and bytes count their length, NUMERIC, BIGNUMERIC and TIME the length of their
        // text (nothing for NULL); everything else its width.
        c.computed =
            c.kind == bq::kKindTime || c.kind == bq::kKindNumeric || c.kind == bq::kKindBigNumeric;
        c.variable = !c.computed && (builder == Type::Utf8 || builder == Type::Binary);
        c.row_bytes = c.computed || c.variable   ? 0
                      : builder == Type::Boolean ? 1
                      : builder == Type::Date32  ? 4
                                                 : 8;
        fixed_row_bytes_ += c.row_bytes;
        has_computed_ = has_computed_ || c.computed;
    }
}

std::uint64_t BigQueryBatcher::bytes_of(const arrow::RecordBatch& rows, std::int64_t begin,
                                        std::int64_t end) const {
    std::uint64_t total = fixed_row_bytes_ * static_cast<std::uint64_t>(end - begin);
    for (const Column& c : columns_) {
        if (c.variable) total += value_bytes(rows.column(c.source), begin, end);
    }
    if (has_computed_) {
        total += computed_bytes_[static_cast<std::size_t>(end)] -
                 computed_bytes_[static_cast<std::size_t>(begin)];
    }
    return total;
}

std::int64_t BigQueryBatcher::rows_that_fit(const arrow::RecordBatch& rows, std::int64_t begin) {
    const std::int64_t n = rows.num_rows();
    const std::int64_t room = static_cast<std::int64_t>(cut_.batch_rows - cut_.rows);
    const std::int64_t end = room < n - begin ? begin + room : n;
    if (cut_.batch_bytes == 0) return end - begin;
    const auto bytes_to = [&](std::int64_t e) { return bytes_of(rows, begin, e); };
    // The batch closes at the first row that brings it to the limit; the count only grows.
    const std::uint64_t need = cut_.batch_bytes - cut_.bytes;
    std::int64_t cut = end;
    if (bytes_to(end) >= need) {
        std::int64_t lo = begin + 1;
        while (lo < cut) {
            const std::int64_t mid = lo + (cut - lo) / 2;
            if (bytes_to(mid) >= need) {
                cut = mid;
            } else {
                lo = mid + 1;
            }
        }
    }
    cut_.bytes += bytes_to(cut);
    return cut - begin;
}

std::optional<arrow::RecordBatch> BigQueryBatcher::as_is(const arrow::RecordBatch& rows) const {
    const std::int64_t n = rows.num_rows();
    const auto count = static_cast<std::uint64_t>(n);
    if (n == 0 || count > cut_.batch_rows) return std::nullopt;
    for (const Column& c : columns_) {
        if (c.pass == Column::Pass::No) return std::nullopt;
    }
    const std::uint64_t bytes = bytes_of(rows, 0, n);
    if (cut_.batch_bytes != 0 && bytes > cut_.batch_bytes) return std::nullopt;
    // A small session batch is better merged with the next ones than sent alone.
    if (2 * count < cut_.batch_rows && (cut_.batch_bytes == 0 || 2 * bytes < cut_.batch_bytes)) {
        return std::nullopt;
    }
    std::vector<arrow::Array> arrays;
    arrays.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        const arrow::Array& a = rows.column(c.source);
        if (a.length() != n || (!c.nullable && a.null_count() != 0)) return std::nullopt;
        if (c.pass == Column::Pass::Days && !all_in_window<std::int32_t>(c, a)) {
            return std::nullopt;
        }
        if (c.pass == Column::Pass::Micros && !all_in_window<std::int64_t>(c, a)) {
            return std::nullopt;
        }
        auto data = std::make_shared<arrow::ArrayData>(
            arrow::ArrayData{schema_->field(i).type, n, a.null_count(), a.buffers()});
        if (data->null_count == 0 && !data->buffers.empty()) data->buffers[0] = arrow::Buffer();
        arrays.emplace_back(std::move(data));
    }
    try {
        return arrow::RecordBatch::make(schema_, std::move(arrays), n);
    } catch (const arrow::ArrowError& e) {
        throw EtlError::arrow(e.what());
    }
}

void BigQueryBatcher::append(const arrow::RecordBatch& rows, std::vector<arrow::RecordBatch>& out) {
    std::int64_t begin = 0;
    const std::int64_t n = rows.num_rows();
    // A session batch that would make a batch of its own needs no copy: its arrays are ours.
    if (cut_.rows == 0) {
        if (auto whole = as_is(rows)) {
            out.push_back(std::move(*whole));
            rows_total_ += static_cast<std::uint64_t>(n);
            return;
        }
    }
    if (has_computed_ && cut_.batch_bytes != 0) {
        // Byte counts of the computed columns, as running sums over the rows.
        computed_bytes_.assign(static_cast<std::size_t>(n) + 1, 0);
        for (const Column& c : columns_) {
            if (c.computed) add_value_bytes(c, rows.column(c.source), computed_bytes_);
        }
        std::uint64_t sum = 0;
        for (auto& b : computed_bytes_) b = std::exchange(sum, sum + b);
    }
    while (begin < n) {
        const std::int64_t take = rows_that_fit(rows, begin);
        for (Column& c : columns_) {
            if (!c.read) throw in_column(c.name, EtlError::internal(c.unreadable));
            try {
                c.read(c, rows.column(c.source), begin, begin + take);
            } catch (EtlError& e) {
                throw in_column(c.name, std::move(e));
            } catch (const arrow::ArrowError& e) {
                throw in_column(c.name, EtlError::arrow(e.what()));
            }
        }
        begin += take;
        cut_.rows += static_cast<std::uint64_t>(take);
        rows_total_ += static_cast<std::uint64_t>(take);
        if (cut_.due()) out.push_back(flush_batch());
    }
}

arrow::RecordBatch BigQueryBatcher::flush_batch() { return cut_.close(schema_, columns_); }

std::uint64_t BigQueryBatcher::coerced_dates() const {
    std::uint64_t n = 0;
    for (const auto& c : columns_) n += c.counts_dates ? c.coerced : 0;
    return n;
}

Coercions BigQueryBatcher::coercions() const {
    Coercions out{0, 0, 0, 0, window_};
    for (const auto& c : columns_) {
        if (c.counts_dates) {
            out.dates_outside(window_of(c.range, window_)) += c.coerced;
        } else if (c.coerced != 0) {
            out.count_decimal(c.nulls.decimal_holder());
            out.decimals += c.coerced - 1;
        }
        out.texts += c.texts;
        out.wall_gaps += c.wall_gaps;
    }
    return out;
}

std::uint64_t BigQueryBatcher::coerced_decimals() const {
    std::uint64_t n = 0;
    for (const auto& c : columns_) n += c.counts_dates ? 0 : c.coerced;
    return n;
}

}  // namespace brindlepot::source::bigquery
