/*
 * Translates PostgreSQL type OIDs into the engine's column model and into the names that messages
 * show. map_oid gives each listed OID an Arrow type and a ClickHouse type; setup treats an OID it
 * does not list as unsupported. display_type and type_name_of both name a type for messages, the
 * first from a fixed table and the second by asking the server's catalog. is_endless reads the
 * server's text form of a maximum and flags values that cannot bound a watermark.
 */
#include "engine/source/postgres/types.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/core/error.hpp"
#include "engine/source/postgres/connection.hpp"

namespace brindlepot::source::postgres {

using arrow::DataType;
using types::MappedType;

// Switches on the raw OID. Any value outside the enum falls through to the default branch.
std::optional<MappedType> map_oid(uint32_t oid) {
    switch (static_cast<PgOid>(oid)) {
        case PgOid::Bool:
            return MappedType{DataType::boolean(), "Bool"};
        case PgOid::Bytea:
            return MappedType{DataType::binary(), "String"};
        case PgOid::Name:
        // Every text-like type, JSON and JSONB included, is read as UTF-8 text and stored as a
        // ClickHouse String.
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
        // Float8 and Numeric share one mapping. Setup marks a Numeric column separately through
        // its numeric flag.
        case PgOid::Numeric:
            return MappedType{DataType::float64(), "Float64"};
        case PgOid::Date:
            return MappedType{DataType::date32(), "Date32"};
        // Time of day has no Arrow or ClickHouse counterpart in this mapping, so it travels as
        // text.
        case PgOid::Time:
            return MappedType{DataType::utf8(), "String"};
        case PgOid::Timestamp:
            return MappedType{DataType::timestamp_us(), "DateTime64(6, 'UTC')"};
        case PgOid::Timestamptz:
            // Timestamp and timestamptz share one ClickHouse type. Only the Arrow side of
            // timestamptz carries the UTC zone.
            return MappedType{DataType::timestamp_us("UTC"), "DateTime64(6, 'UTC')"};
        case PgOid::Uuid:
            // The value travels as UTF-8 text but lands in a ClickHouse UUID column.
            return MappedType{DataType::utf8(), "UUID"};
        default:
            return std::nullopt;
    }
}

// Finds the OID by a linear scan of the table. The name is prefixed with "PostgreSQL" so that
// messages say which source type is meant.
std::string display_type(uint32_t oid, int32_t typmod) {
    static constexpr std::pair<PgOid, std::string_view> kNames[] = {
        {PgOid::Bool, "bool"},
        {PgOid::Bytea, "bytea"},
        {PgOid::Name, "name"},
        {PgOid::Int8, "int8"},
        {PgOid::Int2, "int2"},
        {PgOid::Int4, "int4"},
        {PgOid::Text, "text"},
        {PgOid::Oid, "oid"},
        {PgOid::Json, "json"},
        {PgOid::Float4, "float4"},
        {PgOid::Float8, "float8"},
        {PgOid::Bpchar, "bpchar"},
        {PgOid::Varchar, "varchar"},
        {PgOid::Date, "date"},
        {PgOid::Time, "time"},
        {PgOid::Timestamp, "timestamp"},
        {PgOid::Timestamptz, "timestamptz"},
        {PgOid::Numeric, "numeric"},
        {PgOid::Uuid, "uuid"},
        {PgOid::Jsonb, "jsonb"}};
    for (const auto& [known, name] : kNames) {
        if (!is_pg_type(oid, known)) continue;
        // A typmod of -1, the default, means nothing is declared. Only a typmod of at least 4
        // carries a precision and scale.
        if (known == PgOid::Numeric && typmod >= 4) {
            // Precision sits in the high 16 bits and scale in the low 16 bits after the 4 is taken
            // off. For example, 2490392 - 4 = 2490388 = 38 << 16 | 20, giving "numeric(38, 20)".
            const int32_t declared = typmod - 4;
            return fmt::format("PostgreSQL numeric({}, {})", (declared >> 16) & 0xffff,
                               declared & 0xffff);
        }
        return fmt::format("PostgreSQL {}", name);
    }
    // An OID outside the table is shown by its number.
    return fmt::format("PostgreSQL oid {}", oid);
}

// Compares against the server's exact spellings, which differ by type. Dates and timestamps print
// lower-case infinities, while floats and numeric print capitalised ones and NaN.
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
            // Every other type, including text that happens to read "infinity", is never endless.
            return false;
    }
}

// Any EtlError from the lookup is swallowed. So is any result other than exactly one row. Both
// cases fall back to the "oid N" form.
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
