// The MySQL protocol column types the engine reads and their mapping to the column model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/types.hpp"

namespace brindlepot::source::mysql {

// MySQL protocol column type code (a MYSQL_TYPE_* value); `is_binary` = character set 63. None =
// unsupported.
std::optional<types::MappedType> map_mysql_type(uint8_t code, bool is_unsigned, bool as_bool,
                                                bool is_binary);

// "MYSQL_TYPE_NEWDECIMAL"; "MYSQL_TYPE_UNKNOWN({})" for a code without a name.
std::string type_debug_name(unsigned code);

// The column's type as messages name it, in SQL's words: "MySQL BIGINT UNSIGNED", "MySQL
// DECIMAL(38, 20)", "MySQL VARBINARY"; the protocol's name for a type without one here.
std::string display_type(unsigned code, bool is_unsigned, bool is_binary, unsigned decimals,
                         unsigned long length);

}  // namespace brindlepot::source::mysql
