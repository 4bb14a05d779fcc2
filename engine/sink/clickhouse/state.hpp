// Statement texts of the state table (watermarks and keyset chunk cursors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"

namespace brindlepot::sink::clickhouse::sql {

// state_key when set, else source_table, else source_query, else "".
std::string state_key(const TransferConfig& config);

std::string create_state_table(std::string_view db, std::string_view state_table);
std::string upgrade_state_table(std::string_view db, std::string_view state_table);
std::string read_watermark(std::string_view db, std::string_view state_table, std::string_view key,
                           std::string_view dest_table);
std::string read_chunk_state(std::string_view db, std::string_view state_table,
                             std::string_view key, std::string_view dest_table);
std::string write_state_row(std::string_view db, std::string_view state_table, std::string_view key,
                            std::string_view dest_table, std::string_view watermark, uint64_t rows,
                            std::string_view cursor, std::string_view upper_bound);

}  // namespace brindlepot::sink::clickhouse::sql

namespace brindlepot::sink::clickhouse {

// The (cursor, upper bound) of the first answer line: split at its first tab, each field
// TabSeparated-unescaped; none when there is no line or the cursor is empty.
std::optional<std::pair<std::string, std::string>> chunk_state_answer(
    const std::vector<std::string>& lines);

// The watermark of a one-value answer: its final line break removed, unescaped, otherwise kept as
// it is; none when nothing or only white space is left.
std::optional<std::string> watermark_answer(std::string_view answer);

}  // namespace brindlepot::sink::clickhouse
