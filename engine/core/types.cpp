#include "engine/core/types.hpp"

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"

namespace brindlepot::types {

namespace {
using arrow::DataType;

MappedType mapped(DataType type, const char* text) { return MappedType{std::move(type), text}; }
}  // namespace

std::optional<MappedType> map_oid(uint32_t oid) {
    switch (static_cast<PgOid>(oid)) {
        case PgOid::Bool:
            return mapped(DataType::boolean(), "Bool");
        case PgOid::Bytea:
            return mapped(DataType::binary(), "String");
        case PgOid::Name:
        case PgOid::Text:
        case PgOid::Json:
        case PgOid::Bpchar:
        case PgOid::Varchar:
        case PgOid::Jsonb:
            return mapped(DataType::utf8(), "String");
        case PgOid::Int8:
            return mapped(DataType::int64(), "Int64");
        case PgOid::Int2:
            return mapped(DataType::int16(), "Int16");
        case PgOid::Int4:
            return mapped(DataType::int32(), "Int32");
        case PgOid::Oid:
            return mapped(DataType::uint32(), "UInt32");
        case PgOid::Float4:
            return mapped(DataType::float32(), "Float32");
        case PgOid::Float8:
        case PgOid::Numeric:
            return mapped(DataType::float64(), "Float64");
        case PgOid::Date:
            return mapped(DataType::date32(), "Date32");
        case PgOid::Time:
            return mapped(DataType::utf8(), "String");
        case PgOid::Timestamp:
            return mapped(DataType::timestamp_us(), "DateTime64(6)");
        case PgOid::Timestamptz:
            return mapped(DataType::timestamp_us("UTC"), "DateTime64(6, 'UTC')");
        case PgOid::Uuid:
            return mapped(DataType::utf8(), "UUID");
        default:
            return std::nullopt;
    }
}

namespace mysql {

std::optional<MappedType> map_mysql_type(uint8_t code, bool is_unsigned, bool as_bool,
                                         bool is_binary) {
    switch (code) {
        case 0:
        case 5:
        case 246:
            return mapped(DataType::float64(), "Float64");
        case 1:
            if (as_bool) return mapped(DataType::boolean(), "Bool");
            return is_unsigned ? mapped(DataType::uint8(), "UInt8")
                               : mapped(DataType::int8(), "Int8");
        case 2:
        case 13:
            return is_unsigned ? mapped(DataType::uint16(), "UInt16")
                               : mapped(DataType::int16(), "Int16");
        case 3:
        case 9:
            return is_unsigned ? mapped(DataType::uint32(), "UInt32")
                               : mapped(DataType::int32(), "Int32");
        case 8:
            return is_unsigned ? mapped(DataType::uint64(), "UInt64")
                               : mapped(DataType::int64(), "Int64");
        case 4:
            return mapped(DataType::float32(), "Float32");
        case 7:
        case 12:
        case 17:
        case 18:
            return mapped(DataType::timestamp_us("UTC"), "DateTime64(6, 'UTC')");
        case 10:
        case 14:
            return mapped(DataType::date32(), "Date32");
        case 11:
        case 19:
            return mapped(DataType::utf8(), "String");
        case 16:
            return mapped(DataType::binary(), "String");
        case 249:
        case 250:
        case 251:
        case 252:
            return mapped(is_binary ? DataType::binary() : DataType::utf8(), "String");
        // VARBINARY / BINARY arrive as VAR_STRING / STRING (and VARCHAR) with the binary
        // character set: their bytes are not text, so they travel as Binary like the BLOBs.
        case 15:
        case 253:
        case 254:
            return mapped(is_binary ? DataType::binary() : DataType::utf8(), "String");
        case 245:
        case 247:
        case 248:
            return mapped(DataType::utf8(), "String");
        default:
            return std::nullopt;
    }
}

}  // namespace mysql

namespace bigquery {

namespace {
struct NameEntry {
    std::string_view name;
    FieldType type;
};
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

std::string_view field_type_name(FieldType type) {
    for (const auto& e : kRestNames)
        if (e.type == type) return e.name;
    return "STRING";
}

std::optional<FieldType> field_type_from_rest(std::string_view name) {
    for (const auto& e : kRestNames)
        if (e.name == name) return e.type;
    return std::nullopt;
}

FieldType parse_bq_type_name(std::string_view column, std::string_view type_name) {
    std::string upper = strings::ascii_upper(strings::trim(type_name));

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

std::optional<MappedBqType> map_type(FieldType type) {
    auto m = [](DataType t, uint8_t kind, const char* text) {
        return MappedBqType{std::move(t), kind, text};
    };
    switch (type) {
        case FieldType::String:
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
        case FieldType::Time:
            return m(DataType::utf8(), kKindTime, "String");
        case FieldType::Datetime:
            return m(DataType::timestamp_us(), kKindDatetime, "DateTime64(6)");
        case FieldType::Numeric:
            return m(DataType::float64(), kKindNumeric, "Float64");
        case FieldType::Decimal:
        case FieldType::Bignumeric:
        case FieldType::Bigdecimal:
            return m(DataType::float64(), kKindBigNumeric, "Float64");
        case FieldType::Geography:
        case FieldType::Record:
        case FieldType::Struct:
        case FieldType::Interval:
        case FieldType::Range:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace bigquery
}  // namespace brindlepot::types
