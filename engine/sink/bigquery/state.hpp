// The BigQuery state table: an append-only watermark history, newest run_ts wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/config.hpp"

namespace brindlepot::sink::bigquery {

// state_key, else source_table, else source_query, else "".
std::string state_row_key(const TransferConfig& config);
std::string build_read_watermark_sql(std::string_view project, std::string_view dataset,
                                     std::string_view state_table, std::string_view key,
                                     std::string_view dest_table);
std::string build_persist_watermark_sql(std::string_view project, std::string_view dataset,
                                        std::string_view state_table, std::string_view key,
                                        std::string_view dest_table, std::string_view watermark,
                                        uint64_t rows);

}  // namespace brindlepot::sink::bigquery
