// The column type model and the mappers from each source's own type identifiers to the Arrow type
// the readers build and the ClickHouse type text of the destination column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/arrow/type.hpp"

namespace brindlepot {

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

    friend bool operator==(const ColumnType&, const ColumnType&) = default;
};

namespace types {

struct MappedType {
    arrow::DataType data_type;
    std::string clickhouse_type;
    friend bool operator==(const MappedType&, const MappedType&) = default;
};

// The PostgreSQL type OIDs (pg_type.oid) the engine maps and decodes.
enum class PgOid : uint32_t {
    Bool = 16,
    Bytea = 17,
    Name = 19,
    Int8 = 20,
    Int2 = 21,
    Int4 = 23,
    Text = 25,
    Oid = 26,
    Json = 114,
    Float4 = 700,
    Float8 = 701,
    Bpchar = 1042,
    Varchar = 1043,
    Date = 1082,
    Time = 1083,
    Timestamp = 1114,
    Timestamptz = 1184,
    Numeric = 1700,
    Uuid = 2950,
    Jsonb = 3802,
};

// Whether a column's source type code is this OID.
constexpr bool is_pg_type(uint32_t code, PgOid oid) { return code == static_cast<uint32_t>(oid); }

// PostgreSQL type OID; none = unsupported.
std::optional<MappedType> map_oid(uint32_t oid);

namespace mysql {
// MySQL protocol column type code; `is_binary` = character set 63. None = unsupported.
std::optional<MappedType> map_mysql_type(uint8_t code, bool is_unsigned, bool as_bool,
                                         bool is_binary);
}  // namespace mysql

namespace bigquery {

// Field types as the BigQuery REST schema reports them (aliases are types of their own there).
enum class FieldType {
    String,
    Bytes,
    Integer,
    Int64,
    Float,
    Float64,
    Boolean,
    Bool,
    Timestamp,
    Date,
    Time,
    Datetime,
    Numeric,
    Decimal,
    Bignumeric,
    Bigdecimal,
    Json,
    Geography,
    Record,
    Struct,
    Interval,
    Range,
};

// Value kinds: how the BigQuery row decoder reads a value (kept as source_type_code).
inline constexpr uint8_t kKindString = 1, kKindBytes = 2, kKindInt64 = 3, kKindFloat64 = 4,
                         kKindBool = 5, kKindTimestamp = 6, kKindDate = 7, kKindTime = 8,
                         kKindDatetime = 9, kKindNumeric = 10, kKindBigNumeric = 11;

// The upper-case name: "STRING", "INTEGER", "INT64", ...; for the types a declared name parses to,
// this is the canonical name stored as a type override.
std::string_view field_type_name(FieldType type);
// A REST schema field type text, matched exactly; none for a type this engine does not know.
std::optional<FieldType> field_type_from_rest(std::string_view name);

// A declared type name (trimmed, ASCII-upper-cased); throws EtlError (Config) when unknown.
FieldType parse_bq_type_name(std::string_view column, std::string_view type_name);

struct MappedBqType {
    arrow::DataType data_type;
    uint8_t value_kind = 0;
    std::string clickhouse_type;
    friend bool operator==(const MappedBqType&, const MappedBqType&) = default;
};

// None for RECORD, STRUCT, INTERVAL (and the other types without a column mapping).
std::optional<MappedBqType> map_type(FieldType type);

}  // namespace bigquery
}  // namespace types
}  // namespace brindlepot
