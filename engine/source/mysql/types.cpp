#include "engine/source/mysql/types.hpp"

#include <mysql.h>

namespace brindlepot::source::mysql {

using arrow::DataType;
using types::MappedType;

std::optional<MappedType> map_mysql_type(uint8_t code, bool is_unsigned, bool as_bool,
                                         bool is_binary) {
    switch (static_cast<enum_field_types>(code)) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_NEWDECIMAL:
            return MappedType{DataType::float64(), "Float64"};
        case MYSQL_TYPE_TINY:
            if (as_bool) return MappedType{DataType::boolean(), "Bool"};
            return is_unsigned ? MappedType{DataType::uint8(), "UInt8"}
                               : MappedType{DataType::int8(), "Int8"};
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_YEAR:
            return is_unsigned ? MappedType{DataType::uint16(), "UInt16"}
                               : MappedType{DataType::int16(), "Int16"};
        case MYSQL_TYPE_LONG:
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
            return MappedType{DataType::timestamp_us("UTC"), "DateTime64(6, 'UTC')"};
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return MappedType{DataType::date32(), "Date32"};
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2:
            return MappedType{DataType::utf8(), "String"};
        case MYSQL_TYPE_BIT:
            return MappedType{DataType::binary(), "String"};
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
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
            return MappedType{DataType::utf8(), "String"};
        default:
            return std::nullopt;
    }
}

}  // namespace brindlepot::source::mysql
