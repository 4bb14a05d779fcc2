#include "engine/source/api/record_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/bigquery/types.hpp"
#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/core/wall_clock.hpp"
#include "engine/source/api/scalar_text.hpp"
#include "engine/source/api/temporal_text.hpp"
#include "engine/source/batch_cut.hpp"
#include "engine/source/held_text.hpp"
#include "engine/source/null_notes.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/error.hpp"

namespace brindlepot::source::api {
namespace {

using namespace value_text;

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

std::vector<std::string> split_dotted_path(const std::string& path) {
    std::vector<std::string> keys;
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
        NullNotes nulls;
        DateWindow window;  // the dates and instants the column holds
        // What the destination column makes of instants, and the texts it holds (ValueFit).
        InstantForm instant;
        HeldText held;
        // A NUMERIC or BIGNUMERIC read as its text: the form its declared type holds it to, then
        // the column's.
        decimal::TextForm declared_form, text_form;
    };

    std::vector<Column> columns;
    std::vector<ColumnType> declared;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> path_keys;
    arrow::SchemaPtr schema;
    BatchCut cut;
    std::uint64_t rows_total = 0;
    Coercions coerced;    // its window: the dates the destination holds
    std::string scratch;  // base64 output, expanded exponents
    std::string text;     // a decimal's text as it is held

    template <class B>
    static B& as(Column& c) {
        return *std::get_if<B>(&c.builder);
    }

    // A scalar that did not convert: NULL, counted, charged its text's length.
    static std::uint64_t scalar_failed(Impl& b, Column& c, std::string_view text,
                                       NullKind kind = NullKind::Unparsed) {
        arrow::append_null(c.builder);
        ++b.coerced.scalars;
        if (c.nulls.wants()) c.nulls.note(c.builder, kind, text);
        return text.size();
    }

    static std::uint64_t append_utf8(Impl&, Column& c, const ApiValue& v) {
        as<arrow::StringBuilder>(c).append(v.text);
        return v.text.size();
    }

    static std::uint64_t append_binary(Impl& b, Column& c, const ApiValue& v) {
        if (!decode_base64(v.text, b.scratch)) return scalar_failed(b, c, v.text);
        if (const auto why = c.held.refuses(b.scratch)) return text_not_held(b, c, *why, v.text);
        as<arrow::BinaryBuilder>(c).append(b.scratch);
        return v.text.size();
    }

    // A value the destination column does not hold: NULL, counted with the texts.
    static std::uint64_t text_not_held(Impl& b, Column& c, NullKind kind, std::string_view text) {
        arrow::append_null(c.builder);
        ++b.coerced.texts;
        if (c.nulls.wants()) c.nulls.note(c.builder, kind, text);
        return text.size();
    }

    // A text for a UUID or FixedString(N) column, which holds only a UUID or N bytes.
    static std::uint64_t append_held_utf8(Impl& b, Column& c, const ApiValue& v) {
        if (const auto why = c.held.refuses(v.text)) return text_not_held(b, c, *why, v.text);
        return append_utf8(b, c, v);
    }

    static std::uint64_t append_bool(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (auto x = parse_bool(t)) {
            as<arrow::BooleanBuilder>(c).append(*x);
            return 1;
        }
        return scalar_failed(b, c, v.text);
    }

    static std::uint64_t append_int64(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (auto x = parse_int64(t)) {
            as<arrow::Int64Builder>(c).append(*x);
            return 8;
        }
        return scalar_failed(b, c, v.text);
    }

    static std::uint64_t append_float64(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (auto x = parse_float64(t)) {
            as<arrow::Float64Builder>(c).append(*x);
            return 8;
        }
        // A number past the double's range ("1e309") is a number all the same.
        const auto beyond = decimal::nearest_double(t);
        return scalar_failed(
            b, c, v.text,
            beyond && std::isinf(*beyond) ? NullKind::DoubleRange : NullKind::Unparsed);
    }

    // A date or time text that did not parse: NULL, counted with the values that could not be
    // read, and in the column's own statistics.
    static std::uint64_t temporal_failed(Impl& b, Column& c, std::string_view text) {
        arrow::append_null(c.builder);
        ++b.coerced.scalars;
        ++c.coerced;
        if (!c.sample) c.sample = first_chars(text, 64);
        if (c.nulls.wants()) c.nulls.note(c.builder, NullKind::Unparsed, text);
        return text.size();
    }

    // A date or time the destination does not hold: NULL, counted with the dates.
    static std::uint64_t outside_window(Impl& b, Column& c, std::string_view text,
                                        std::uint64_t width) {
        arrow::append_null(c.builder);
        ++b.coerced.dates_outside(c.window);
        if (c.nulls.wants()) c.nulls.note(c.builder, NullKind::DateRange, trimmed(text));
        return width;
    }

    static std::uint64_t append_date(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        ++c.non_empty;
        if (auto d = parse_date(t)) {
            if (!c.window.holds_day(*d)) return outside_window(b, c, v.text, 4);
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
            if (!c.window.holds_micros(*micros)) return outside_window(b, c, v.text, 8);
            as<arrow::TimestampBuilder>(c).append(*micros);
            return 8;
        }
        return temporal_failed(b, c, v.text);
    }

    // For a column that shows its instants in a zone of its own (a DATETIME's wall clock placed
    // in it) or holds coarser ones (floored to them).
    static std::uint64_t append_fitted_timestamp(Impl& b, Column& c, const ApiValue& v) {
        const std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        ++c.non_empty;
        const auto micros = parse_timestamp(t);
        if (!micros) return temporal_failed(b, c, v.text);
        const std::optional<std::int64_t> at = c.instant.placed(*micros);
        if (!at) {
            arrow::append_null(c.builder);
            ++b.coerced.wall_gaps;
            if (c.nulls.wants()) c.nulls.note(c.builder, NullKind::WallClockGap, t);
            return 8;
        }
        if (!c.window.holds_micros(*at)) return outside_window(b, c, v.text, 8);
        as<arrow::TimestampBuilder>(c).append(floor_to(*at, c.instant.step));
        return 8;
    }

    static std::uint64_t append_decimal(Impl& b, Column& c, const ApiValue& v) {
        std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        // A number and a text with the same digits and exponent are the same value.
        if (expand_exponent(t, b.scratch)) t = b.scratch;
        std::optional<int128> value = short_decimal(t, c.scale);
        bool is_decimal = value.has_value();
        if (value && !decimal::fits_precision(*value, static_cast<std::uint8_t>(c.precision))) {
            value.reset();  // too wide at any length: the general path would refuse it too
        } else if (!value && plain_decimal(t)) {
            is_decimal = true;
            value = decimal::decimal_text_at_scale(t, c.precision, c.scale);
        }
        if (!value) return decimal_failed(b, c, v.text, t, is_decimal);
        as<arrow::Decimal128Builder>(c).append(*value);
        return v.text.size();
    }

    // A decimal that the column cannot hold, or NaN or an infinity, is NULL counted with the
    // decimals; any other text is no number, NULL counted with the values not read.
    static std::uint64_t decimal_failed(Impl& b, Column& c, std::string_view given,
                                        std::string_view t, bool is_decimal) {
        arrow::append_null(c.builder);
        const std::optional<double> number =
            is_decimal ? std::optional<double>() : parse_float64(t);
        if (is_decimal || (number && !std::isfinite(*number))) {
            b.coerced.count_decimal(c.nulls.decimal_holder());
        } else {
            ++b.coerced.scalars;
        }
        if (c.nulls.wants()) {
            c.nulls.note(c.builder, is_decimal ? NullKind::DecimalRange : NullKind::Unparsed,
                         given);
        }
        return given.size();
    }

    // A NUMERIC as its declared type holds it (9 decimals, 29 integer digits), then as the double
    // nearest to that: the digits past the ninth decimal never reach the double.
    static std::uint64_t append_numeric_double(Impl& b, Column& c, const ApiValue& v) {
        std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (expand_exponent(t, b.scratch)) t = b.scratch;
        constexpr std::int32_t kScale = types::bigquery::kNumericScale;
        constexpr std::int32_t kPrecision = kScale + types::bigquery::kNumericIntegerDigits;
        std::optional<int128> value = short_decimal(t, kScale);
        const bool is_decimal = value.has_value() || plain_decimal(t);
        if (!value && is_decimal) value = decimal::decimal_text_at_scale(t, kPrecision, kScale);
        if (value && !decimal::fits_precision(*value, kPrecision)) value.reset();
        if (!value) return decimal_failed(b, c, v.text, t, is_decimal);
        as<arrow::Float64Builder>(c).append(decimal::decimal128_to_double(*value, kScale));
        return 8;
    }

    // A NUMERIC or BIGNUMERIC as its text (into a STRING, or a BIGNUMERIC that holds more than a
    // Decimal128): held to its declared type first, then to the column's form.
    static std::uint64_t append_decimal_text(Impl& b, Column& c, const ApiValue& v) {
        std::string_view t = trimmed(v.text);
        if (t.empty()) return empty(c);
        if (expand_exponent(t, b.scratch)) t = b.scratch;
        if (!plain_decimal(t)) return decimal_failed(b, c, v.text, t, false);
        b.text.clear();
        bool held = decimal::append_decimal_text(b.text, t, c.declared_form);
        if (held && c.text_form.bounds() && c.text_form != c.declared_form) {
            b.scratch.assign(b.text);
            b.text.clear();
            held = decimal::append_decimal_text(b.text, b.scratch, c.text_form);
        }
        if (!held) return decimal_failed(b, c, v.text, t, true);
        as<arrow::StringBuilder>(c).append(b.text);
        return v.text.size();
    }

    // An empty text in a non-text column: NULL, not counted, nothing charged.
    static std::uint64_t empty(Column& c) {
        arrow::append_null(c.builder);
        if (c.nulls.wants()) c.nulls.note(c.builder, NullKind::Empty);
        return 0;
    }

    // The appender of an Arrow type; none for a type the API columns do not take.
    static Appender appender_for(const arrow::DataType& t) {
        switch (t.id()) {
            case arrow::Type::Boolean:
                return &append_bool;
            case arrow::Type::Int64:
                return &append_int64;
            case arrow::Type::Float64:
                return &append_float64;
            case arrow::Type::Utf8:
                return &append_utf8;
            case arrow::Type::Binary:
                return &append_binary;
            case arrow::Type::Date32:
                return &append_date;
            case arrow::Type::Timestamp:
                return t.unit() == arrow::TimeUnit::Microsecond ? &append_timestamp : nullptr;
            case arrow::Type::Decimal128:
                return &append_decimal;
            default:
                return nullptr;
        }
    }

    // An empty column of the declared type with its appender and builder.
    static Column make_column(const ColumnType& declared, const DateWindow& window) {
        const arrow::DataType& t = declared.data_type;
        Column col;
        col.append = appender_for(t);
        namespace bq = types::bigquery;
        const std::uint32_t kind = declared.source_type_code;
        if (declared.source_is_decimal && t.id() == arrow::Type::Utf8) {
            col.append = &append_decimal_text;
            col.declared_form =
                kind == bq::kKindNumeric
                    ? decimal::TextForm{bq::kNumericScale, bq::kNumericIntegerDigits, false}
                    : decimal::kBignumericText;
            col.text_form = declared.decimal_text;
        } else if (kind == bq::kKindNumeric && t.id() == arrow::Type::Float64) {
            col.append = &append_numeric_double;
        }
        if (!col.append) {
            throw EtlError::internal("no API column builder for Arrow type " + t.to_string());
        }
        try {
            col.builder = arrow::make_builder(t);
        } catch (const arrow::ArrowError& e) {
            throw EtlError::arrow(e.what());
        }
        col.name = declared.name;
        col.window = window_of(declared.dates, window);
        col.nulls = NullNotes(declared, col.window);
        col.instant =
            InstantForm::of(declared.fit, t.id() == arrow::Type::Timestamp && !t.timezone());
        col.held = HeldText::of(declared.fit);
        if (t.id() == arrow::Type::Timestamp && !col.instant.plain()) {
            col.append = &append_fitted_timestamp;
        }
        if (t.id() == arrow::Type::Utf8 && col.held.checked()) {
            col.append = &append_held_utf8;
        }
        col.temporal = t.id() == arrow::Type::Date32 || t.id() == arrow::Type::Timestamp;
        if (t.id() == arrow::Type::Decimal128) {
            col.precision = t.precision();
            col.scale = t.scale();
        }
        return col;
    }
};

ApiBatcher::ApiBatcher(const std::vector<ColumnType>& columns,
                       const std::vector<std::string>& paths, std::uint64_t batch_rows,
                       std::uint64_t batch_bytes, const DateWindow& window)
    : impl_(std::make_unique<Impl>()) {
    if (paths.size() != columns.size()) {
        throw EtlError::internal("API batcher: one path per column expected");
    }
    Impl& b = *impl_;
    b.cut.batch_rows = batch_rows;
    b.cut.batch_bytes = batch_bytes;
    b.declared = columns;
    b.paths = paths;
    b.coerced.window = window;
    b.columns.reserve(columns.size());
    std::vector<arrow::Field> fields;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        b.columns.push_back(Impl::make_column(columns[i], window));
        fields.push_back(
            arrow::Field{columns[i].name, columns[i].data_type, columns[i].nullable, {}});
        b.path_keys.push_back(split_dotted_path(paths[i]));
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
            if (c.nulls.wants()) [[unlikely]] {
                c.nulls.note(c.builder, v.text.empty() ? NullKind::Missing : NullKind::SourceNull,
                             b.paths[i]);
            }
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
    return ApiBatcher(impl_->declared, impl_->paths, impl_->cut.batch_rows, impl_->cut.batch_bytes,
                      impl_->coerced.window);
}

void ApiBatcher::absorb_counts(ApiBatcher& other) {
    Impl& b = *impl_;
    Impl& o = *other.impl_;
    b.rows_total += std::exchange(o.rows_total, 0);
    b.coerced.absorb(o.coerced);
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
std::uint64_t ApiBatcher::coerced_scalars() const { return impl_->coerced.scalars; }
std::uint64_t ApiBatcher::coerced_dates() const { return impl_->coerced.dates; }
std::uint64_t ApiBatcher::coerced_decimals() const { return impl_->coerced.decimals; }
Coercions ApiBatcher::coercions() const { return impl_->coerced; }

}  // namespace brindlepot::source::api
