// MySQL identifier and literal quoting: the one place MySQL SQL text escapes caller values.
#pragma once

#include <string>
#include <string_view>

namespace brindlepot::source::mysql {

// `name` with every backtick doubled.
std::string quote_my_ident(std::string_view name);

// 'value' with every backslash doubled first, then every single quote doubled, so a value ending
// in a backslash cannot end the literal early.
std::string quote_my_literal(std::string_view value);

}  // namespace brindlepot::source::mysql
