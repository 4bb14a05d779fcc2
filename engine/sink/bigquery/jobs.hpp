// Statement jobs of the BigQuery destination: naming, the swap statement, and the query helper.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/core/types.hpp"

namespace brindlepot::sink::bigquery {

// "brindlepot_{kind}_{table}_{nanos}"; every character of the table name that is not an ASCII
// letter or digit (each UTF-8 character, whatever its length) becomes one "_".
std::string unique_job_id(std::string_view kind, std::string_view table);
std::string build_swap_sql(std::string_view project, std::string_view dataset,
                           std::string_view destination, std::string_view staging,
                           std::span<const ColumnType> columns);
std::string build_clone_sql(std::string_view project, std::string_view dataset,
                            std::string_view new_table, std::string_view source_table);

}  // namespace brindlepot::sink::bigquery
