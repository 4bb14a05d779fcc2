// Statement texts of the state table (watermarks and keyset chunk cursors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"

namespace brindlepot::sink::clickhouse::sql {

// state_key when set, else source_table, else source_query, else "".
std::string state_key(const TransferConfig& config);

std::string create_state_table(std::string_view db, std::string_view state_table);
std::string upgrade_state_table(std::string_view db, std::string_view state_table);
std::string read_watermark(std::string_view db, std::string_view state_table, std::string_view key,
                           std::string_view dest_table);
// Reads the chunk columns among `present` (the state table's columns); one it lacks reads as ''.
std::string read_chunk_state(std::string_view db, std::string_view state_table,
                             std::string_view key, std::string_view dest_table,
                             const std::vector<std::string>& present);
std::string write_state_row(std::string_view db, std::string_view state_table, std::string_view key,
                            std::string_view dest_table, std::string_view watermark, uint64_t rows,
                            const StoredChunk& chunk);

}  // namespace brindlepot::sink::clickhouse::sql

namespace brindlepot::sink::clickhouse {

// The cursor, upper bound and keyset column of the first answer line: its fields split at tabs,
// each TabSeparated-unescaped (a missing one empty); none when there is no line or the cursor is
// empty.
std::optional<StoredChunk> chunk_state_answer(const std::vector<std::string>& lines);

// The watermark of a one-value answer: its final line break removed, unescaped, otherwise kept as
// it is; none when nothing or only white space is left.
std::optional<std::string> watermark_answer(std::string_view answer);

}  // namespace brindlepot::sink::clickhouse
