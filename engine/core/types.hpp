// The column type model: what a source's type mapper resolves a column to (the Arrow type the
// readers build and the ClickHouse type text of the destination column). The mappers themselves
// live beside the source whose type identifiers they read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/civil.hpp"
#include "engine/core/decimal.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot {

// Why a destination column admits no NULL: NOT NULL in the source, made so by the plan for what
// the destination does with it (a key, a sort or primary key, `not_null`, a ReplacingMergeTree's
// watermark), or NOT NULL in the existing destination table.
enum class NotNullCause : std::uint8_t {
    Source,
    Key,
    SortKey,
    PrimaryKey,
    Listed,
    Watermark,
    Destination
};

// How a destination column holds the values of its Arrow type where it holds fewer or coarser ones
// (ClickHouse's DateTime, DateTime64(P), a column's zone, FixedString(N), UUID): resolved once per
// column from its named type, and applied by every reader to each value before its batch leaves.
struct ValueFit {
    // Instants are floored to a multiple of this many microseconds (DateTime: 1000000,
    // DateTime64(3): 1000), toward the past.
    std::int64_t micros_step = 1;
    // Naive wall clocks are read as the instants at which this zone's clocks show them; empty: as
    // UTC's.
    std::string zone;
    // The zone is the destination server's own (a column without one of its own shows its
    // instants in the server's), asked for before the values are read.
    bool server_zone = false;
    // A text or bytes longer than this many bytes is not held (FixedString(N)); 0: no bound.
    std::uint32_t max_bytes = 0;
    // A text that is no UUID is not held.
    bool uuid = false;

    friend bool operator==(const ValueFit&, const ValueFit&) = default;
};

// One resolved column.
struct ColumnType {
    std::string name;
    // ClickHouse type text without the Nullable(...) wrapper, e.g. "Int64", "DateTime64(6, 'UTC')".
    std::string clickhouse_type;
    arrow::DataType data_type;
    // PostgreSQL type OID, MySQL column type code or BigQuery value kind.
    uint32_t source_type_code = 0;
    bool nullable = true;
    // The source type is an exact decimal that the mappers deliver as Float64.
    bool source_is_decimal = false;
    // Read only when `nullable` is false.
    NotNullCause not_null_cause = NotNullCause::Source;
    // The dates the destination column holds when its type holds fewer than the destination.
    DateRange dates = DateRange::Destination;
    // The type text was named by `type_overrides` (the plan's answer; a destination takes it as
    // its own type name rather than mapping the Arrow type).
    bool type_named = false;
    // The source's own name of its type, for messages ("PostgreSQL int8"); empty where the set-up
    // gives none.
    std::string source_type = {};
    // What the destination column holds of the values (the named type's, where one is named).
    ValueFit fit = {};
    // A decimal read as its text (a Utf8 column of a decimal source): the scale and range that
    // text is held to.
    decimal::TextForm decimal_text = {};

    friend bool operator==(const ColumnType&, const ColumnType&) = default;
};

// Column names as a message lists them ("its columns: a, b"): joined by ", " and cut as
// strings::cut_list cuts, so that a wide source cannot flood a line.
std::string listed_names(std::span<const std::string> names);
std::string listed_names(std::span<const ColumnType> columns);

// A ClickHouse type text read as the type and whether it admits NULL: Nullable(T) is T, and
// LowCardinality(Nullable(T)) is LowCardinality(T), both nullable (wrapper names in any letter
// case); any other text is itself, not nullable.
struct ClickHouseNullability {
    std::string type;
    bool nullable = false;
};
ClickHouseNullability clickhouse_nullability(std::string_view text);

// The form of a ClickHouse type that admits NULL: Nullable(T), but LowCardinality(Nullable(T)) for
// a LowCardinality(T), which ClickHouse refuses inside Nullable. A type that admits NULL already is
// kept as it is, never wrapped twice.
std::string clickhouse_nullable(std::string_view type);

namespace types {

// A relational source's mapping of one of its column types.
struct MappedType {
    arrow::DataType data_type;
    std::string clickhouse_type;
    friend bool operator==(const MappedType&, const MappedType&) = default;
};

}  // namespace types
}  // namespace brindlepot
