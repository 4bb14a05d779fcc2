#include "engine/source/postgres/types.hpp"

#include <fmt/format.h>

namespace brindlepot::source::postgres {

using arrow::DataType;
using types::MappedType;

std::optional<MappedType> map_oid(uint32_t oid) {
    switch (static_cast<PgOid>(oid)) {
        case PgOid::Bool:
            return MappedType{DataType::boolean(), "Bool"};
        case PgOid::Bytea:
            return MappedType{DataType::binary(), "String"};
        case PgOid::Name:
        case PgOid::Text:
        case PgOid::Json:
        case PgOid::Bpchar:
        case PgOid::Varchar:
        case PgOid::Jsonb:
            return MappedType{DataType::utf8(), "String"};
        case PgOid::Int8:
            return MappedType{DataType::int64(), "Int64"};
        case PgOid::Int2:
            return MappedType{DataType::int16(), "Int16"};
        case PgOid::Int4:
            return MappedType{DataType::int32(), "Int32"};
        case PgOid::Oid:
            return MappedType{DataType::uint32(), "UInt32"};
        case PgOid::Float4:
            return MappedType{DataType::float32(), "Float32"};
        case PgOid::Float8:
        case PgOid::Numeric:
            return MappedType{DataType::float64(), "Float64"};
        case PgOid::Date:
            return MappedType{DataType::date32(), "Date32"};
        case PgOid::Time:
            return MappedType{DataType::utf8(), "String"};
        case PgOid::Timestamp:
            return MappedType{DataType::timestamp_us(), "DateTime64(6)"};
        case PgOid::Timestamptz:
            return MappedType{DataType::timestamp_us("UTC"), "DateTime64(6, 'UTC')"};
        case PgOid::Uuid:
            return MappedType{DataType::utf8(), "UUID"};
        default:
            return std::nullopt;
    }
}

std::string pg_type_name(uint32_t oid) {
    switch (static_cast<PgOid>(oid)) {
        case PgOid::Bool:
            return "bool";
        case PgOid::Bytea:
            return "bytea";
        case PgOid::Name:
            return "name";
        case PgOid::Int8:
            return "int8";
        case PgOid::Int2:
            return "int2";
        case PgOid::Int4:
            return "int4";
        case PgOid::Text:
            return "text";
        case PgOid::Oid:
            return "oid";
        case PgOid::Json:
            return "json";
        case PgOid::Float4:
            return "float4";
        case PgOid::Float8:
            return "float8";
        case PgOid::Bpchar:
            return "bpchar";
        case PgOid::Varchar:
            return "varchar";
        case PgOid::Date:
            return "date";
        case PgOid::Time:
            return "time";
        case PgOid::Timestamp:
            return "timestamp";
        case PgOid::Timestamptz:
            return "timestamptz";
        case PgOid::Numeric:
            return "numeric";
        case PgOid::Uuid:
            return "uuid";
        case PgOid::Jsonb:
            return "jsonb";
    }
    return fmt::format("type {}", oid);
}

}  // namespace brindlepot::source::postgres
