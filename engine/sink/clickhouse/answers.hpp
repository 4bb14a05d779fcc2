// Reading ClickHouse's text answers: the scalar and column forms of the request layer, counts,
// and TabSeparated unescaping for values that were stored as free text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlepot::sink::clickhouse {

// Trimmed of Unicode white space at both ends; none when nothing is left.
std::optional<std::string> scalar_answer(std::string_view text);

// Split at every line feed; empty pieces dropped, the others kept verbatim.
std::vector<std::string> column_answer(std::string_view text);

// An unsigned 64-bit decimal (one optional leading '+'), after trimming; none otherwise.
std::optional<uint64_t> parse_count(std::string_view text);

// One TabSeparated field with ClickHouse's escapes (\t \n \r \0 \b \f \a \v \\ \' \xHH ...)
// turned back into the bytes they stand for. An unknown escape keeps the escaped character.
std::string tsv_unescape(std::string_view field);

}  // namespace brindlepot::sink::clickhouse
