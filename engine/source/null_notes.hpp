// The NULLs that reach a NOT NULL destination column: what made a value NULL on its way, noted
// for a column's first such value, and the error that fails the batch holding it before it leaves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/civil.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::source {

// What made a value NULL; the value noted with it is its source text, where there is one.
enum class NullKind : std::uint8_t {
    SourceNull,    // NULL in the source (no value)
    Missing,       // an API record without the column's field (the value is its path)
    Empty,         // an empty text, which a column of a type other than text reads as NULL
    DateRange,     // a date or instant outside the destination's window
    NotADate,      // no calendar date (MySQL's zero date, a zero month or day)
    NotANumber,    // a numeric NaN
    Infinite,      // a numeric infinity
    DecimalRange,  // a decimal that what it is held to does not hold (decimal_holder)
    DoubleRange,   // a number beyond the range of a double, for a Float64 column
    Unparsed,      // a text that does not convert to the column's type
    NotAUuid,      // a text that is no UUID, for a UUID column
    TooLong,       // a text or bytes longer than the column's FixedString(N)
    WallClockGap,  // a wall clock that the column's time zone skips
};

// The NULLs of one decoder column. A column whose destination column is NOT NULL is watched: the
// decoder notes what made its first value NULL, on its NULL branches only (nothing on the value
// path). A NULL without a note was NULL in the source.
class NullNotes {
  public:
    NullNotes() = default;
    // `window`: the dates the destination holds, which a DateRange note names.
    NullNotes(const ColumnType& column, const DateWindow& window);

    // Whether a NULL the decoder makes now is to be noted.
    bool wants() const { return watched_ && !noted_; }
    // Notes the NULL just appended to `builder` as its last value, with its source text (cut).
    void note(const arrow::AnyBuilder& builder, NullKind kind, std::string_view value = {});

    // The error (Decode) for a batch whose array of this column, `values`, holds a NULL.
    EtlError failure(const arrow::Field& field, const arrow::Array& values) const;

    // A decimal column's decimal_holder (empty for another column), which the decoders count a
    // decimal they store as NULL against (Coercions::count_decimal).
    const std::string& decimal_holder() const { return decimal_holder_; }

  private:
    bool watched_ = false;
    bool noted_ = false;
    NotNullCause cause_ = NotNullCause::Source;
    DateWindow window_;
    std::uint32_t max_bytes_ = 0;  // the column's FixedString(N)
    std::string zone_;             // the column's time zone
    NullKind kind_ = NullKind::SourceNull;
    std::int64_t row_ = 0;  // of the noted NULL, in the batch being built
    std::string value_;
    std::string decimal_holder_;
};

// What a decimal source column's values are held to, as messages name it: its Decimal(P, S) ("the
// destination's Decimal(10, 2)"), BIGNUMERIC's bounds for a text held to them ("the destination's
// BIGNUMERIC", "the destination's BIGNUMERIC(48, 10)"), and else the source's own type, which an
// HTTP source declares ("a declared NUMERIC").
std::string decimal_holder(const ColumnType& column);

// The text of a day or an instant for a note, as PostgreSQL writes them: "2400-02-29",
// "2400-02-29 10:00:00.5", "0044-03-15 BC". `days` count from 1970-01-01; `micros` from the day
// `epoch_days` after it.
std::string date_text(std::int64_t days);
std::string instant_text(std::int64_t micros, std::int64_t epoch_days = 0);

}  // namespace brindlepot::source
