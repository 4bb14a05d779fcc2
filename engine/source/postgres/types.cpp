#include "engine/source/postgres/types.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/source/postgres/connection.hpp"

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

bool is_endless(uint32_t oid, std::string_view text) {
    switch (static_cast<PgOid>(oid)) {
        case PgOid::Date:
        case PgOid::Timestamp:
        case PgOid::Timestamptz:
            return text == "infinity" || text == "-infinity";
        case PgOid::Float4:
        case PgOid::Float8:
        case PgOid::Numeric:
            return text == "Infinity" || text == "-Infinity" || text == "NaN";
        default:
            return false;
    }
}

std::string type_name_of(PgConn& conn, uint32_t oid) {
    try {
        auto r = conn.query("SELECT typname::text FROM pg_type WHERE oid = $1::oid",
                            {std::to_string(oid)});
        if (PQntuples(r.get()) == 1) return PQgetvalue(r.get(), 0, 0);
    } catch (const EtlError&) {
    }
    return fmt::format("oid {}", oid);
}

}  // namespace brindlepot::source::postgres
