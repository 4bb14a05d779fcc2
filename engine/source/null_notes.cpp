/*
 * Builds the message that fails a batch when a NOT NULL destination column receives a NULL. A
 * NullNotes is built per column from its ColumnType: it records whether the column is watched, why
 * it is NOT NULL, and what a decimal is held to. While wants() holds, the decoder calls note on
 * its first NULL branch, which keeps the row, the kind and a cut copy of the source text. failure
 * later finds the array's first NULL and names the noted cause only when that NULL is the noted
 * row. date_text and instant_text render days and microseconds for these messages.
 */
#include "engine/source/null_notes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/core/civil.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source {
namespace {

// Enough of a value to recognise it (a BIGNUMERIC's 78 characters whole); an API text may be a
// whole document, a PostgreSQL numeric 100,000 digits.
constexpr std::size_t kValueBytes = 96;

// How a column is NOT NULL in the destination, and why.
std::string_view why_not_null(NotNullCause cause) {
    // Source has no case of its own. It breaks out of the switch to the generic phrase below, as
    // does any value not listed here.
    switch (cause) {
        case NotNullCause::Key:
            return "NOT NULL in the destination (a `key` column)";
        case NotNullCause::SortKey:
            return "NOT NULL in the destination (a sort key column (`order_by`))";
        case NotNullCause::PrimaryKey:
            return "NOT NULL in the destination (a primary key column (`primary_key`))";
        case NotNullCause::Listed:
            return "NOT NULL in the destination (listed in `not_null`)";
        case NotNullCause::Watermark:
            return "NOT NULL in the destination (the watermark of a ReplacingMergeTree table)";
        case NotNullCause::Destination:
            return "NOT NULL in the destination table";
        case NotNullCause::Source:
            break;
    }
    return "NOT NULL in the destination (as in the source)";
}

// What a text that did not convert failed to be.
std::string_view type_phrase(const arrow::DataType& type) {
    // Only the listed type ids get a phrase of their own; every other type gets the generic
    // wording.
    switch (type.id()) {
        case arrow::Type::Boolean:
            return "a boolean";
        case arrow::Type::Int64:
            return "an integer";
        case arrow::Type::Float64:
            return "a number";
        case arrow::Type::Binary:
            return "base64 text";
        case arrow::Type::Date32:
            return "a date";
        case arrow::Type::Timestamp:
            return "a date and time";
        case arrow::Type::Decimal128:
            return "a decimal";
        default:
            return "a value of the column's type";
    }
}

// What made the value NULL; `holder` is what a decimal is held to, `max_bytes` and `zone` the
// column's FixedString(N) and time zone.
std::string what_made_null(NullKind kind, const std::string& value, const arrow::DataType& type,
                           const DateWindow& window, const std::string& holder,
                           std::uint32_t max_bytes, const std::string& zone) {
    // SourceNull breaks out to the plain "is NULL" text at the end. Every other kind returns its
    // own sentence, and all but Empty quote the noted text. For Missing, that text is the field's
    // path.
    switch (kind) {
        case NullKind::SourceNull:
            break;
        case NullKind::Missing:
            return fmt::format("the record has no field '{}'", value);
        case NullKind::Empty:
            return "the source value is an empty text";
        case NullKind::DateRange:
            // A window that carries its own first and last texts is named with its holder.
            // Otherwise the range is given as whole years: first_year 1900 and last_year 2299 read
            // "1900-01-01 to 2299-12-31".
            if (!window.first_text.empty())
                return fmt::format("the source value '{}' is outside {} range {} to {}", value,
                                   window.holder, window.first_text, window.last_text);
            return fmt::format(
                "the source value '{}' is outside the destination's date range {:04}-01-01 to "
                "{:04}-12-31",
                value, window.first_year, window.last_year);
        case NullKind::NotADate:
            return fmt::format("the source value '{}' is not a calendar date", value);
        case NullKind::NotANumber:
            return fmt::format("the source value '{}' is not a number", value);
        case NullKind::Infinite:
            return fmt::format("the source value '{}' is infinite", value);
        case NullKind::DecimalRange:
            return fmt::format("the source value '{}' does not fit {}", value, holder);
        case NullKind::DoubleRange:
            return fmt::format("the source value '{}' is beyond the range of a double", value);
        case NullKind::Unparsed:
            return fmt::format("the source value '{}' is not {}", value, type_phrase(type));
        case NullKind::NotAUuid:
            return fmt::format("the source value '{}' is not a UUID", value);
        case NullKind::TooLong:
            return fmt::format(
                "the source value '{}' is longer than the destination's FixedString({}) holds",
                value, max_bytes);
        case NullKind::WallClockGap:
            return fmt::format(
                "the source value '{}' never shows on the clocks of the destination column's time "
                "zone '{}' (skipped when they go forward)",
                value, zone);
    }
    return "the source value is NULL";
}

// The date of a day, and " BC" for a year before 1 (PostgreSQL counts no year 0).
std::string day_text(std::int64_t days, std::string& era) {
    // civil_from_days counts from 1970-01-01. Years below 1 print as 1 - year, so year 0 shows as
    // 0001 BC and year -43 as 0044 BC.
    const CivilDate d = civil_from_days(days);
    era = d.year < 1 ? " BC" : "";
    return fmt::format("{:04}-{:02}-{:02}", d.year < 1 ? 1 - d.year : d.year, d.month, d.day);
}

}  // namespace

// Uses the first description that applies. A Decimal128 destination names its own precision and
// scale. Otherwise a BIGNUMERIC text form is used, or a form with integer_digits of at least 0,
// whose precision adds the scale (clamped at 0) to the integer digits: 38 integer digits and scale
// 10 give BIGNUMERIC(48, 10). Otherwise the source type is used, with a fallback phrase when it is
// empty.
std::string decimal_holder(const ColumnType& column) {
    const arrow::DataType& type = column.data_type;
    if (type.id() == arrow::Type::Decimal128) {
        return fmt::format("the destination's Decimal({}, {})", type.precision(), type.scale());
    }
    const decimal::TextForm& form = column.decimal_text;
    if (form.bignumeric) return "the destination's BIGNUMERIC";
    if (form.integer_digits >= 0) {
        return fmt::format("the destination's BIGNUMERIC({}, {})",
                           form.integer_digits + std::max<int>(form.scale, 0), form.scale);
    }
    if (column.source_type.empty()) return "its column's type";
    return "a " + column.source_type;
}

// A column is watched only when its destination is not nullable. The time zone is kept only for a
// watched column, because only WallClockGap messages use it.
NullNotes::NullNotes(const ColumnType& column, const DateWindow& window)
    : watched_(!column.nullable),
      cause_(column.not_null_cause),
      window_(window),
      max_bytes_(column.fit.max_bytes),
      zone_(watched_ ? column.fit.zone : std::string()) {
    // The holder text is computed once, and only for a decimal source or a Decimal128 column.
    // Other columns keep an empty string, and that is what decimal_holder() returns for them.
    if (column.source_is_decimal || column.data_type.id() == arrow::Type::Decimal128) {
        decimal_holder_ = source::decimal_holder(column);
    }
}

// Must follow the append of the NULL, so the builder's last index is that NULL's row. Setting
// noted_ makes wants() false, so later NULLs of the batch go unnoted.
void NullNotes::note(const arrow::AnyBuilder& builder, NullKind kind, std::string_view value) {
    noted_ = true;
    kind_ = kind;
    row_ = arrow::builder_length(builder) - 1;
    // Keeps at most kValueBytes, cut on a UTF-8 boundary, and marks a cut with an ellipsis.
    const std::string_view kept = text::utf8_prefix(value, kValueBytes);
    value_.assign(kept);
    if (kept.size() < value.size()) value_ += "\u2026";
}

EtlError NullNotes::failure(const arrow::Field& field, const arrow::Array& values) const {
    // Stops at the first NULL, or at values.length() when there is none.
    std::int64_t first = 0;
    while (first < values.length() && values.is_valid(first)) ++first;
    // A NULL before the noted one came as NULL from the source.
    const NullKind kind = noted_ && row_ == first ? kind_ : NullKind::SourceNull;
    return EtlError::decode(fmt::format(
        "column '{}' is {} but a value became NULL: {}", field.name, why_not_null(cause_),
        what_made_null(kind, value_, field.type, window_, decimal_holder_, max_bytes_, zone_)));
}

std::string date_text(std::int64_t days) {
    std::string era;
    return day_text(days, era) + era;
}

// Splits micros into whole days and a time of day, rounding toward the earlier day. For example,
// -1 microsecond gives days = -1 and rest = 86399999999, which prints as 23:59:59.999999 on the
// day before.
std::string instant_text(std::int64_t micros, std::int64_t epoch_days) {
    std::int64_t days = micros / kMicrosPerDay;
    std::int64_t rest = micros % kMicrosPerDay;
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    std::string era;
    const std::int64_t secs = rest / 1'000'000;
    std::string out = fmt::format("{} {:02}:{:02}:{:02}", day_text(days + epoch_days, era),
                                  secs / 3600, secs / 60 % 60, secs % 60);
    // The fraction is printed to six digits with trailing zeros dropped, so 500000 becomes ".5". A
    // zero fraction is left out entirely.
    if (const std::int64_t frac = rest % 1'000'000; frac != 0) {
        std::string digits = fmt::format("{:06}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    // The era goes after the time, as in "0044-03-15 10:00:00 BC".
    return out + era;
}

}  // namespace brindlepot::source
