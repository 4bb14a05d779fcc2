#include "engine/source/postgres/types.hpp"

namespace brindlepot::source::postgres {

namespace {
using arrow::DataType;
using types::MappedType;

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

}  // namespace brindlepot::source::postgres
