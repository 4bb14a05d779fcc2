/*
 * Maps BigQuery field types to engine column types, and Arrow types back to BigQuery type names.
 * kRestNames pairs REST type names with FieldType in both directions. parse_bq_type_name folds
 * user-declared names into a smaller canonical set, or rejects them. column_type gives the Arrow
 * type, ClickHouse type text and kind code for a FieldType, and type_names picks the BigQuery
 * names for an Arrow type.
 */
#include "engine/bigquery/types.hpp"

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"

namespace brindlepot::types::bigquery {

namespace {
using arrow::DataType;

struct NameEntry {
    std::string_view name;
    FieldType type;
};
// Each name and each FieldType appears once, so the linear scans below find a unique match either
// way.
constexpr NameEntry kRestNames[] = {
    {"STRING", FieldType::String},
    {"BYTES", FieldType::Bytes},
    {"INTEGER", FieldType::Integer},
    {"INT64", FieldType::Int64},
    {"FLOAT", FieldType::Float},
    {"FLOAT64", FieldType::Float64},
    {"BOOLEAN", FieldType::Boolean},
    {"BOOL", FieldType::Bool},
    {"TIMESTAMP", FieldType::Timestamp},
    {"DATE", FieldType::Date},
    {"TIME", FieldType::Time},
    {"DATETIME", FieldType::Datetime},
    {"NUMERIC", FieldType::Numeric},
    {"DECIMAL", FieldType::Decimal},
    {"BIGNUMERIC", FieldType::Bignumeric},
    {"BIGDECIMAL", FieldType::Bigdecimal},
    {"JSON", FieldType::Json},
    {"GEOGRAPHY", FieldType::Geography},
    {"RECORD", FieldType::Record},
    {"STRUCT", FieldType::Struct},
    {"INTERVAL", FieldType::Interval},
    {"RANGE", FieldType::Range},
};
}  // namespace

// A type not found in the table yields "STRING".
std::string_view field_type_name(FieldType type) {
    for (const auto& e : kRestNames)
        if (e.type == type) return e.name;
    return "STRING";
}

// Matching is exact and case-sensitive, so "int64" gives nullopt.
std::optional<FieldType> field_type_from_rest(std::string_view name) {
    for (const auto& e : kRestNames)
        if (e.name == name) return e.type;
    return std::nullopt;
}

FieldType parse_bq_type_name(std::string_view column, std::string_view type_name) {
    // Trimming and upper-casing first lets " int64 " match INT64.
    std::string upper = strings::ascii_upper(strings::trim(type_name));

    // Aliases fold to one value each: INT64 to Integer, FLOAT64 to Float, BOOL to Boolean, DECIMAL
    // to Numeric and BIGDECIMAL to Bignumeric. GEOGRAPHY, RECORD, STRUCT, INTERVAL and RANGE are
    // absent, so they throw.
    static constexpr NameEntry kDeclared[] = {
        {"STRING", FieldType::String},
        {"BYTES", FieldType::Bytes},
        {"INTEGER", FieldType::Integer},
        {"INT64", FieldType::Integer},
        {"FLOAT", FieldType::Float},
        {"FLOAT64", FieldType::Float},
        {"BOOLEAN", FieldType::Boolean},
        {"BOOL", FieldType::Boolean},
        {"TIMESTAMP", FieldType::Timestamp},
        {"DATE", FieldType::Date},
        {"TIME", FieldType::Time},
        {"DATETIME", FieldType::Datetime},
        {"NUMERIC", FieldType::Numeric},
        {"DECIMAL", FieldType::Numeric},
        {"BIGNUMERIC", FieldType::Bignumeric},
        {"BIGDECIMAL", FieldType::Bignumeric},
        {"JSON", FieldType::Json},
    };
    for (const auto& e : kDeclared)
        if (e.name == upper) return e.type;
    throw EtlError::config("column '" + std::string(column) +
                           "': unsupported declared BigQuery type '" + upper +
                           "'; expected one of STRING, BYTES, INTEGER, FLOAT, BOOLEAN, TIMESTAMP, "
                           "DATE, TIME, DATETIME, NUMERIC, BIGNUMERIC, JSON");
}

std::optional<ColumnType> column_type(std::string name, FieldType type, bool nullable) {
    // m moves name into the result, so each path calls it exactly once. source_type keeps the REST
    // name of the given type, so Int64 records "INT64" while Integer records "INTEGER".
    auto m = [&](DataType t, uint8_t kind, const char* text) {
        return ColumnType{.name = std::move(name),
                          .clickhouse_type = text,
                          .data_type = std::move(t),
                          .source_type_code = kind,
                          .nullable = nullable,
                          .source_is_decimal = kind == kKindNumeric || kind == kKindBigNumeric,
                          .source_type = std::string(field_type_name(type))};
    };
    switch (type) {
        case FieldType::String:
        // JSON is carried as UTF-8 text, like STRING.
        case FieldType::Json:
            return m(DataType::utf8(), kKindString, "String");
        case FieldType::Bytes:
            return m(DataType::binary(), kKindBytes, "String");
        case FieldType::Integer:
        case FieldType::Int64:
            return m(DataType::int64(), kKindInt64, "Int64");
        case FieldType::Float:
        case FieldType::Float64:
            return m(DataType::float64(), kKindFloat64, "Float64");
        case FieldType::Boolean:
        case FieldType::Bool:
            return m(DataType::boolean(), kKindBool, "Bool");
        case FieldType::Timestamp:
            return m(DataType::timestamp_us("UTC"), kKindTimestamp, "DateTime64(6, 'UTC')");
        case FieldType::Date:
            return m(DataType::date32(), kKindDate, "Date32");
        // TIME has no temporal column here and travels as text.
        case FieldType::Time:
            return m(DataType::utf8(), kKindTime, "String");
        // DATETIME gets a zone-less Arrow timestamp, but the same ClickHouse text as TIMESTAMP.
        case FieldType::Datetime:
            return m(DataType::timestamp_us(), kKindDatetime, "DateTime64(6, 'UTC')");
        // NUMERIC values are carried as Float64; source_is_decimal, set through the kind, still
        // marks them as decimal at the source.
        case FieldType::Numeric:
            return m(DataType::float64(), kKindNumeric, "Float64");
        case FieldType::Decimal:
        case FieldType::Bignumeric:
        case FieldType::Bigdecimal:
            return m(DataType::float64(), kKindBigNumeric, "Float64");
        // These types have no column mapping, and nullopt leaves the choice to the caller.
        case FieldType::Geography:
        case FieldType::Record:
        case FieldType::Struct:
        case FieldType::Interval:
        case FieldType::Range:
            return std::nullopt;
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

std::optional<TypeNames> type_names(const arrow::DataType& type) {
    switch (type.id()) {
        case arrow::Type::Boolean:
            return TypeNames{"BOOLEAN", "BOOL"};
        case arrow::Type::Int8:
        case arrow::Type::Int16:
        case arrow::Type::Int32:
        case arrow::Type::Int64:
        case arrow::Type::UInt8:
        case arrow::Type::UInt16:
        case arrow::Type::UInt32:
        case arrow::Type::UInt64:
            // Every integer width, unsigned included, maps to BigQuery's single 64-bit integer
            // type.
            return TypeNames{"INTEGER", "INT64"};
        case arrow::Type::Float32:
        case arrow::Type::Float64:
            return TypeNames{"FLOAT", "FLOAT64"};
        case arrow::Type::Timestamp:
            // Only microsecond timestamps map: with a zone they become TIMESTAMP, without one
            // DATETIME.
            if (type.unit() != arrow::TimeUnit::Microsecond) return std::nullopt;
            return type.timezone() ? TypeNames{"TIMESTAMP", "TIMESTAMP"}
                                   : TypeNames{"DATETIME", "DATETIME"};
        case arrow::Type::Date32:
            return TypeNames{"DATE", "DATE"};
        case arrow::Type::Binary:
            return TypeNames{"BYTES", "BYTES"};
        case arrow::Type::Utf8:
            return TypeNames{"STRING", "STRING"};
        case arrow::Type::Decimal128:
            // NUMERIC holds 29 integer digits and 9 decimals; BIGNUMERIC holds 38 of each.
            if (type.scale() > kNumericScale ||
                type.precision() - type.scale() > kNumericIntegerDigits) {
                return TypeNames{"BIGNUMERIC", "BIGNUMERIC"};
            }
            return TypeNames{"NUMERIC", "NUMERIC"};
        // Every other Arrow type has no BigQuery name.
        default:
            return std::nullopt;
    }
}

}  // namespace brindlepot::types::bigquery
