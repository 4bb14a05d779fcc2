// A destination column type that someone named — a `type_overrides` entry, `numeric_as_decimal`,
// a `column_transform_types` declaration, or the existing table's own column — read into its
// family, and what a source column's values are read as for it: in the form the column holds, or
// refused before anything is created, so that no conversion that could change a value is left to
// the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/civil.hpp"
#include "engine/core/types.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::named {

enum class Family : std::uint8_t {
    Bool,
    Integer,      // bits, is_signed
    Float,        // bits (32, 64)
    Decimal,      // precision, scale; BigQuery's BIGNUMERIC has no fixed scale (scale -1)
    Text,         // ClickHouse String, BigQuery STRING
    Bytes,        // BigQuery BYTES (a ClickHouse String takes bytes too)
    FixedString,  // bytes (its length)
    Uuid,
    Json,       // BigQuery JSON: a text it parses
    TimeOfDay,  // BigQuery TIME: a text it parses
    Date,       // ClickHouse Date (narrow), Date32; BigQuery DATE
    Timestamp,  // ClickHouse DateTime (precision 0), DateTime64(P); BigQuery DATETIME, TIMESTAMP
    Other,      // a type no source value is read as (Array, Map, Enum, JSON, TIME, ...)
};

// A named type, read. `text` is the type as named (trimmed), without its Nullable(...) and
// LowCardinality(...) wrappers.
struct NamedType {
    Family family = Family::Other;
    std::string text;
    int bits = 0;
    bool is_signed = true;
    int precision = 0;
    int scale = 0;
    // BigQuery: NUMERIC and BIGNUMERIC as BigQuery knows them (their own bounds and scale; a bare
    // BIGNUMERIC has precision 0, a BIGNUMERIC(P, S) P as given, up to 76).
    bool bigquery_numeric = false;
    bool bigquery_bignumeric = false;
    // Timestamp: whether it shows instants in a zone (DateTime('zone'), DateTime64(P, 'zone'),
    // BigQuery TIMESTAMP) and which one; none for a naive one (BigQuery DATETIME) or a ClickHouse
    // column without a zone, which shows the server's.
    std::optional<std::string> zone;
    bool naive = false;  // BigQuery DATETIME: a wall clock, no zone at all
    // The dates it holds where fewer than the destination's (ClickHouse Date, DateTime,
    // DateTime64(9)).
    DateRange dates = DateRange::Destination;
    bool nullable = false;         // given as Nullable(T)
    bool low_cardinality = false;  // given as LowCardinality(T)
    // Why a name the destination knows is not a type here (its parameters out of bounds); empty
    // otherwise.
    std::string fault;
};

// A ClickHouse type text as ClickHouse reads it (its canonical names, their SQL aliases in any
// letter case, the Decimal family's spellings). Never fails: a type it does not read is Other.
NamedType clickhouse_type(std::string_view text);
// A BigQuery type name, any letter case, with NUMERIC/BIGNUMERIC's (P, S). Never fails.
NamedType bigquery_type(std::string_view text);

// How a source column's values are read for a named type.
struct Reading {
    arrow::DataType data_type;
    DateRange dates = DateRange::Destination;
    ValueFit fit = {};
    // A decimal read as its text (data_type Utf8): what the text is held to.
    decimal::TextForm decimal_text = {};
};

// What a named type makes of a source column: a reading, or why it cannot hold the column's
// values (a sentence to follow "which cannot hold every value of ...: ").
using Verdict = std::variant<Reading, std::string>;

// The reading of `source` (a column as its source's type mapping resolved it) for `named`, in a
// destination of `is_bigquery`. Into BigQuery a decimal is read as its text for a STRING (every
// digit) and for a BIGNUMERIC that holds more than a Decimal128 (a bare BIGNUMERIC: 38 decimals
// and its range; BIGNUMERIC(P, S) with P above 38: S decimals and P - S integer digits); both
// writers send decimals as text.
Verdict read_as(const ColumnType& source, const NamedType& named, bool is_bigquery);

// The source's type as messages name it: its own name where the set-up gave one ("PostgreSQL
// bigint"), else the type it is read as.
std::string source_type_text(const ColumnType& source);

}  // namespace brindlepot::named
