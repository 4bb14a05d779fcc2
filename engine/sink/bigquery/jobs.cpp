// Statement jobs: created with jobs.insert, followed with jobs.get every 500 ms until DONE.
#include "engine/sink/bigquery/jobs.hpp"

#include <fmt/format.h>

#include <chrono>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/google/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::bigquery {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kPollInterval{500};

bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string json_text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string unique_job_id(std::string_view kind, std::string_view table) {
    std::string name;
    name.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const auto c = static_cast<unsigned char>(table[i]);
        if (ascii_alnum(c)) {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('_');
            // Continuation bytes of a UTF-8 character belong to the same character.
            while (i + 1 < table.size() &&
                   (static_cast<unsigned char>(table[i + 1]) & 0xC0) == 0x80)
                ++i;
        }
    }
    return fmt::format("brindlepot_{}_{}_{}", kind, name, text::epoch_nanos());
}

std::string build_swap_sql(std::string_view project, std::string_view dataset,
                           std::string_view destination, std::string_view staging,
                           std::span<const ColumnType> columns) {
    const std::string dest = table_path(project, dataset, destination);
    const std::string stage = table_path(project, dataset, staging);
    std::string list;
    for (const ColumnType& c : columns) {
        if (!list.empty()) list += ", ";
        list += quote_ident(c.name);
    }
    return fmt::format(
        "BEGIN TRANSACTION; TRUNCATE TABLE {0}; INSERT INTO {0} ({1}) SELECT {1} FROM {2}; "
        "COMMIT TRANSACTION;",
        dest, list, stage);
}

std::string build_clone_sql(std::string_view project, std::string_view dataset,
                            std::string_view new_table, std::string_view source_table) {
    return fmt::format("CREATE TABLE {} LIKE {}", table_path(project, dataset, new_table),
                       table_path(project, dataset, source_table));
}

json BigQuerySink::run_statement_job(std::string_view kind, std::string_view table,
                                     const std::string& statement,
                                     std::string_view insert_error_template,
                                     std::stop_token stop) const {
    const json job = {
        {"jobReference", {{"projectId", project_id_}, {"jobId", unique_job_id(kind, table)}}},
        {"configuration", {{"query", {{"query", statement}, {"useLegacySql", false}}}}}};
    json created;
    try {
        created = client_->rest().jobs_insert(project_id_, job, stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format(fmt::runtime(insert_error_template), e.what()));
    }
    return poll_job_until_done(std::move(created), stop);
}

json BigQuerySink::poll_job_until_done(json job, std::stop_token stop) const {
    for (;;) {
        const json& status = job.contains("status") ? job["status"] : json::object();
        const json& ref = job.contains("jobReference") ? job["jobReference"] : json::object();
        if (json_text(status, "state") == "DONE") {
            if (auto err = status.find("errorResult"); err != status.end() && err->is_object()) {
                std::string message = json_text(*err, "message");
                throw EtlError::other(fmt::format("bigquery job {} failed: {}",
                                                  json_text(ref, "jobId"),
                                                  message.empty() ? "unknown error" : message));
            }
            return job;
        }
        rt::sleep_for(kPollInterval, stop);
        std::optional<std::string> location;
        if (auto l = ref.find("location"); l != ref.end() && l->is_string()) location = *l;
        try {
            job = client_->rest().jobs_get(project_id_, json_text(ref, "jobId"), location, stop);
        } catch (const google::GoogleError& e) {
            throw EtlError::other(fmt::format("bigquery job get error: {}", e.what()));
        }
    }
}

void BigQuerySink::clone_table_structure(const std::string& new_table,
                                         const std::string& source_table, std::stop_token stop) {
    run_statement_job("clone", new_table,
                      build_clone_sql(project_id_, dataset_, new_table, source_table),
                      "bigquery clone-table job error: {}", stop);
}

void BigQuerySink::atomic_swap(const std::string& dest_table, const std::string& staging_table,
                               std::span<const ColumnType> columns, std::stop_token stop) {
    run_statement_job("swap", dest_table,
                      build_swap_sql(project_id_, dataset_, dest_table, staging_table, columns),
                      "bigquery swap job error: {}", stop);
}

std::optional<std::vector<std::optional<std::string>>> BigQuerySink::query_first_row(
    const std::string& statement, std::string_view run_error, std::string_view row_error,
    std::string_view column_error, std::stop_token stop) const {
    json answer;
    try {
        answer = client_->rest().jobs_query(project_id_,
                                            {{"query", statement}, {"useLegacySql", false}}, stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format(fmt::runtime(run_error), e.what()));
    }
    try {
        while (!answer.value("jobComplete", false)) {
            const json& ref = answer.at("jobReference");
            google::QueryResultsOptions options;
            if (auto l = ref.find("location"); l != ref.end() && l->is_string())
                options.location = *l;
            options.max_results = 1;
            options.timeout_ms = 10'000;
            answer = client_->rest().jobs_get_query_results(project_id_, json_text(ref, "jobId"),
                                                            options, stop);
        }
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format(fmt::runtime(row_error), e.what()));
    } catch (const json::exception& e) {
        throw EtlError::other(fmt::format(fmt::runtime(row_error), e.what()));
    }
    auto rows = answer.find("rows");
    if (rows == answer.end() || !rows->is_array() || rows->empty()) return std::nullopt;
    const json& first = (*rows)[0];
    if (!first.contains("f") || !first["f"].is_array()) {
        throw EtlError::other(fmt::format(fmt::runtime(row_error), "row without cells"));
    }
    std::vector<std::optional<std::string>> out;
    for (const json& cell : first["f"]) {
        const json v = cell.is_object() && cell.contains("v") ? cell["v"] : json();
        if (v.is_null()) {
            out.emplace_back();
        } else if (v.is_string()) {
            out.emplace_back(v.get<std::string>());
        } else {
            throw EtlError::other(
                fmt::format(fmt::runtime(column_error), fmt::format("not a text: {}", v.dump())));
        }
    }
    return out;
}

}  // namespace brindlepot::sink::bigquery
