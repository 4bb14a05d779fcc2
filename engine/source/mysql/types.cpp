/*
 * Translates MySQL protocol column type codes into the engine's column model and into names for
 * messages. map_mysql_type picks the Arrow type and ClickHouse type name from a code, its unsigned
 * flag, the TINYINT(1)-as-bool choice and whether the character set is binary, returning nothing
 * for codes it does not handle. display_type renders the SQL-style name users see, recovering a
 * DECIMAL's digit count from the field length, and falls back to type_debug_name, which spells out
 * the MYSQL_TYPE_* constant itself. The set-up code calls the first two once per
 * prepared-statement field.
 */
#include "engine/source/mysql/types.hpp"

#include <mysql.h>

#include <fmt/format.h>

namespace brindlepot::source::mysql {

using arrow::DataType;
using types::MappedType;

std::optional<MappedType> map_mysql_type(uint8_t code, bool is_unsigned, bool as_bool,
                                         bool is_binary) {
    // Every code listed here yields a mapping; codes absent from the switch, such as GEOMETRY and
    // NULL, reach the default and are unsupported.
    switch (static_cast<enum_field_types>(code)) {
        case MYSQL_TYPE_DECIMAL:
        // DECIMAL and NEWDECIMAL share DOUBLE's Float64 mapping; the set-up code records the
        // decimal origin separately in the column.
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_NEWDECIMAL:
            return MappedType{DataType::float64(), "Float64"};
        case MYSQL_TYPE_TINY:
            // as_bool is checked before the unsigned flag, so TINYINT(1) UNSIGNED also becomes
            // Bool.
            if (as_bool) return MappedType{DataType::boolean(), "Bool"};
            return is_unsigned ? MappedType{DataType::uint8(), "UInt8"}
                               : MappedType{DataType::int8(), "Int8"};
        case MYSQL_TYPE_SHORT:
        // YEAR shares SMALLINT's 16-bit mapping, its unsigned flag choosing UInt16 or Int16.
        case MYSQL_TYPE_YEAR:
            return is_unsigned ? MappedType{DataType::uint16(), "UInt16"}
                               : MappedType{DataType::int16(), "Int16"};
        case MYSQL_TYPE_LONG:
        // MEDIUMINT's 24-bit values are widened to 32 bits.
        case MYSQL_TYPE_INT24:
            return is_unsigned ? MappedType{DataType::uint32(), "UInt32"}
                               : MappedType{DataType::int32(), "Int32"};
        case MYSQL_TYPE_LONGLONG:
            return is_unsigned ? MappedType{DataType::uint64(), "UInt64"}
                               : MappedType{DataType::int64(), "Int64"};
        case MYSQL_TYPE_FLOAT:
            return MappedType{DataType::float32(), "Float32"};
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP2:
        case MYSQL_TYPE_DATETIME2:
            // All four DATETIME and TIMESTAMP codes become microsecond timestamps labelled UTC.
            return MappedType{DataType::timestamp_us("UTC"), "DateTime64(6, 'UTC')"};
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return MappedType{DataType::date32(), "Date32"};
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2:
            // TIME can be negative or exceed 24 hours (the decoder writes "-26:00:00"), so it
            // travels as text, not as a time of day.
            return MappedType{DataType::utf8(), "String"};
        case MYSQL_TYPE_BIT:
            // BIT values are kept as their raw bytes.
            return MappedType{DataType::binary(), "String"};
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
            // A BLOB code with a text character set is a TEXT column and travels as UTF-8.
            return MappedType{is_binary ? DataType::binary() : DataType::utf8(), "String"};
        // VARBINARY / BINARY arrive as VAR_STRING / STRING (and VARCHAR) with the binary
        // character set: their bytes are not text, so they travel as Binary like the BLOBs.
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
            return MappedType{is_binary ? DataType::binary() : DataType::utf8(), "String"};
        case MYSQL_TYPE_JSON:
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_SET:
            // JSON, ENUM and SET are text whatever the character set flag says.
            return MappedType{DataType::utf8(), "String"};
        default:
            return std::nullopt;
    }
}

std::string display_type(unsigned code, bool is_unsigned, bool is_binary, unsigned decimals,
                         unsigned long length) {
    const auto name = [&]() -> std::string {
        switch (static_cast<enum_field_types>(code)) {
            case MYSQL_TYPE_TINY:
                return "TINYINT";
            case MYSQL_TYPE_SHORT:
                return "SMALLINT";
            case MYSQL_TYPE_INT24:
                return "MEDIUMINT";
            case MYSQL_TYPE_LONG:
                return "INT";
            case MYSQL_TYPE_LONGLONG:
                return "BIGINT";
            case MYSQL_TYPE_YEAR:
                return "YEAR";
            case MYSQL_TYPE_FLOAT:
                return "FLOAT";
            case MYSQL_TYPE_DOUBLE:
                return "DOUBLE";
            case MYSQL_TYPE_DECIMAL:
            case MYSQL_TYPE_NEWDECIMAL: {
                // The length counts the digits, and the sign and point where there are any.
                const unsigned long digits =
                    length - (decimals > 0 ? 1 : 0) - (is_unsigned || length == 0 ? 0 : 1);
                return fmt::format("DECIMAL({}, {})", digits, decimals);
            }
            case MYSQL_TYPE_DATE:
            case MYSQL_TYPE_NEWDATE:
                return "DATE";
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_DATETIME2:
                return "DATETIME";
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_TIMESTAMP2:
                return "TIMESTAMP";
            case MYSQL_TYPE_TIME:
            case MYSQL_TYPE_TIME2:
                return "TIME";
            case MYSQL_TYPE_BIT:
                return "BIT";
            case MYSQL_TYPE_JSON:
                return "JSON";
            case MYSQL_TYPE_ENUM:
                return "ENUM";
            case MYSQL_TYPE_SET:
                return "SET";
            case MYSQL_TYPE_TINY_BLOB:
            case MYSQL_TYPE_MEDIUM_BLOB:
            case MYSQL_TYPE_LONG_BLOB:
            case MYSQL_TYPE_BLOB:
                // The binary character set alone separates BLOB from TEXT, VARBINARY from VARCHAR
                // and BINARY from CHAR.
                return is_binary ? "BLOB" : "TEXT";
            case MYSQL_TYPE_VARCHAR:
            case MYSQL_TYPE_VAR_STRING:
                return is_binary ? "VARBINARY" : "VARCHAR";
            case MYSQL_TYPE_STRING:
                return is_binary ? "BINARY" : "CHAR";
            default:
                // Codes without an SQL name here, such as GEOMETRY, show as the constant, for
                // example "MySQL MYSQL_TYPE_GEOMETRY".
                return type_debug_name(code);
        }
    }();
    // UNSIGNED is appended only to the five integer types; YEAR, DECIMAL and the floats show no
    // suffix even with the flag set, giving "MySQL BIGINT UNSIGNED" but "MySQL DECIMAL(10, 2)".
    const bool integer = code == MYSQL_TYPE_TINY || code == MYSQL_TYPE_SHORT ||
                         code == MYSQL_TYPE_INT24 || code == MYSQL_TYPE_LONG ||
                         code == MYSQL_TYPE_LONGLONG;
    return "MySQL " + name + (integer && is_unsigned ? " UNSIGNED" : "");
}

// Takes the full unsigned code, so a value too wide for map_mysql_type's uint8 is still named,
// through the fallback.
std::string type_debug_name(unsigned code) {
    switch (code) {
        case MYSQL_TYPE_DECIMAL:
            return "MYSQL_TYPE_DECIMAL";
        case MYSQL_TYPE_TINY:
            return "MYSQL_TYPE_TINY";
        case MYSQL_TYPE_SHORT:
            return "MYSQL_TYPE_SHORT";
        case MYSQL_TYPE_LONG:
            return "MYSQL_TYPE_LONG";
        case MYSQL_TYPE_FLOAT:
            return "MYSQL_TYPE_FLOAT";
        case MYSQL_TYPE_DOUBLE:
            return "MYSQL_TYPE_DOUBLE";
        case MYSQL_TYPE_NULL:
            return "MYSQL_TYPE_NULL";
        case MYSQL_TYPE_TIMESTAMP:
            return "MYSQL_TYPE_TIMESTAMP";
        case MYSQL_TYPE_LONGLONG:
            return "MYSQL_TYPE_LONGLONG";
        case MYSQL_TYPE_INT24:
            return "MYSQL_TYPE_INT24";
        case MYSQL_TYPE_DATE:
            return "MYSQL_TYPE_DATE";
        case MYSQL_TYPE_TIME:
            return "MYSQL_TYPE_TIME";
        case MYSQL_TYPE_DATETIME:
            return "MYSQL_TYPE_DATETIME";
        case MYSQL_TYPE_YEAR:
            return "MYSQL_TYPE_YEAR";
        case MYSQL_TYPE_NEWDATE:
            return "MYSQL_TYPE_NEWDATE";
        case MYSQL_TYPE_VARCHAR:
            return "MYSQL_TYPE_VARCHAR";
        case MYSQL_TYPE_BIT:
            return "MYSQL_TYPE_BIT";
        case MYSQL_TYPE_TIMESTAMP2:
            return "MYSQL_TYPE_TIMESTAMP2";
        case MYSQL_TYPE_DATETIME2:
            return "MYSQL_TYPE_DATETIME2";
        case MYSQL_TYPE_TIME2:
            return "MYSQL_TYPE_TIME2";
        case MYSQL_TYPE_JSON:
            return "MYSQL_TYPE_JSON";
        case MYSQL_TYPE_NEWDECIMAL:
            return "MYSQL_TYPE_NEWDECIMAL";
        case MYSQL_TYPE_ENUM:
            return "MYSQL_TYPE_ENUM";
        case MYSQL_TYPE_SET:
            return "MYSQL_TYPE_SET";
        case MYSQL_TYPE_TINY_BLOB:
            return "MYSQL_TYPE_TINY_BLOB";
        case MYSQL_TYPE_MEDIUM_BLOB:
            return "MYSQL_TYPE_MEDIUM_BLOB";
        case MYSQL_TYPE_LONG_BLOB:
            return "MYSQL_TYPE_LONG_BLOB";
        case MYSQL_TYPE_BLOB:
            return "MYSQL_TYPE_BLOB";
        case MYSQL_TYPE_VAR_STRING:
            return "MYSQL_TYPE_VAR_STRING";
        case MYSQL_TYPE_STRING:
            return "MYSQL_TYPE_STRING";
        case MYSQL_TYPE_GEOMETRY:
            return "MYSQL_TYPE_GEOMETRY";
        default:
            // The numeric code is kept in the text so an unknown type can still be identified in a
            // message.
            return fmt::format("MYSQL_TYPE_UNKNOWN({})", code);
    }
}

}  // namespace brindlepot::source::mysql
