// The PostgreSQL type OIDs the engine reads and their mapping to the column model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/types.hpp"

namespace brindlepot::source::postgres {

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
std::optional<types::MappedType> map_oid(uint32_t oid);

// The type as messages name it, for the OIDs map_oid maps: "PostgreSQL int8", "PostgreSQL
// numeric(38, 20)" (the typmod's precision and scale where it declares them).
std::string display_type(uint32_t oid, int32_t typmod = -1);

// Whether a value of this type, as the server prints it, is one no watermark can stand on:
// infinity or -infinity (dates, timestamps, numbers) or NaN, which sorts above every number.
bool is_endless(uint32_t oid, std::string_view text);

class PgConn;

// The type's name as the server's pg_type spells it ("int4", or a domain's own name); "oid {oid}"
// when the lookup fails.
std::string type_name_of(PgConn& conn, uint32_t oid);

}  // namespace brindlepot::source::postgres
