// Statement jobs of the BigQuery destination: naming, the swap statement, and the job answer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/types.hpp"
#include "platform/google/answer.hpp"

namespace brindlepot::sink::bigquery {

// A statement job as a jobs.insert or jobs.get answer describes it.
struct JobState {
    std::string id;
    std::optional<std::string> location;
    bool done = false;
    // Set when the job is done with an error result (whatever its shape): what it says, or
    // "unknown error".
    std::optional<std::string> failure;
};
// Throws GoogleError for an answer that cannot be read; a running job must name its id.
JobState read_job(const google::Answer& answer);

// "brindlepot_{kind}_{table}_{nanos}"; every character of the table name that is not an ASCII
// letter or digit (each UTF-8 character, whatever its length) becomes one "_".
std::string unique_job_id(std::string_view kind, std::string_view table);
std::string build_swap_sql(std::string_view project, std::string_view dataset,
                           std::string_view destination, std::string_view staging,
                           std::span<const ColumnType> columns);
std::string build_clone_sql(std::string_view project, std::string_view dataset,
                            std::string_view new_table, std::string_view source_table);

}  // namespace brindlepot::sink::bigquery
