// The MySQL protocol column types the engine reads and their mapping to the column model.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/types.hpp"

namespace brindlepot::source::mysql {

// MySQL protocol column type code (a MYSQL_TYPE_* value); `is_binary` = character set 63. None =
// unsupported.
std::optional<types::MappedType> map_mysql_type(uint8_t code, bool is_unsigned, bool as_bool,
                                                bool is_binary);

}  // namespace brindlepot::source::mysql
