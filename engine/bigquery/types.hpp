// BigQuery's type vocabulary: the field types of its table schemas, how each maps to the column
// model, the names a declared column type may use, and the BigQuery type of an Arrow column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/types.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot::types::bigquery {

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

// The largest double a BIGNUMERIC holds, the nearest below (2^255 - 1) * 10^-38; its negative is
// the smallest.
inline constexpr double kBigNumericMaxDouble = 5.7896044618658096e38;

// The upper-case name: "STRING", "INTEGER", "INT64", ...; for the types a declared name parses to,
// this is the canonical name stored as a type override.
std::string_view field_type_name(FieldType type);
// A REST schema field type text, matched exactly; none for a type this engine does not know.
std::optional<FieldType> field_type_from_rest(std::string_view name);

// A declared type name (trimmed, ASCII-upper-cased); throws EtlError (Config) when unknown.
FieldType parse_bq_type_name(std::string_view column, std::string_view type_name);

// The column a BigQuery field of this type becomes (its value kind as source_type_code); none for
// RECORD, STRUCT, INTERVAL (and the other types without a column mapping).
std::optional<ColumnType> column_type(std::string name, FieldType type, bool nullable);

// What a NUMERIC holds: 29 digits before the point and 9 after.
inline constexpr int32_t kNumericIntegerDigits = 29, kNumericScale = 9;

// The BigQuery type of a column of this Arrow type: `schema` as a table schema field names it
// ("BOOLEAN", "INTEGER", "FLOAT", ...) and `sql` as GoogleSQL writes it ("BOOL", "INT64",
// "FLOAT64", ...). None when BigQuery has no column type for it. A decimal is NUMERIC when
// NUMERIC holds every value of it, else BIGNUMERIC.
struct TypeNames {
    std::string_view schema;
    std::string_view sql;
};
std::optional<TypeNames> type_names(const arrow::DataType& type);

}  // namespace brindlepot::types::bigquery
