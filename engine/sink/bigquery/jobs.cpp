// Statement jobs: created with jobs.insert, followed with jobs.get every 500 ms until DONE.
#include "engine/sink/bigquery/jobs.hpp"

#include <fmt/format.h>

#include <chrono>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/google/error.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::bigquery {

using nlohmann::json;

namespace {

// The wait between jobs.get calls in poll_job_until_done.
constexpr std::chrono::milliseconds kPollInterval{500};

// An ASCII-only test that, unlike isalnum, does not depend on the locale.
bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What a finished job's error result says: its message, or the result itself when the service
// sent a bare text; whatever its shape, the result fails the job.
std::string error_result_text(const json& result) {
    // A non-object result is taken as the text itself; an object gives its "message" member, or
    // nothing if it has none.
    const json* text = &result;
    if (result.is_object()) {
        auto it = result.find("message");
        text = it != result.end() ? &*it : nullptr;
    }
    // A missing, non-string or empty text gives "unknown error"; {"reason": "x"} without a message
    // is one such case.
    if (text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        return text->get<std::string>();
    }
    return "unknown error";
}

}  // namespace

JobState read_job(const google::Answer& answer) {
    const google::AnswerValue root = answer.root();
    const auto ref = root.object("jobReference");
    const auto status = root.object("status");
    JobState job;
    // A job counts as done only when status.state is exactly "DONE"; an answer without a status
    // reads as running.
    job.done = status && status->text("state") == "DONE";
    // A running job is followed by its id; a finished one only names it in its error.
    job.id = job.done ? (ref ? ref->text("jobId").value_or("") : "")
                      : root.required_object("jobReference").required_text("jobId");
    // The location, when given, is passed back to jobs.get while polling.
    if (ref) job.location = ref->text("location");
    if (job.done) {
        // Any errorResult member, whatever its shape, marks the job as failed.
        if (auto result = status->member("errorResult")) {
            job.failure = error_result_text(result->raw());
        }
    }
    return job;
}

// With kind "swap" and table "my-tbl", this gives "brindlepot_swap_my_tbl_" followed by the
// current epoch nanoseconds, which keeps ids from repeated calls apart.
std::string unique_job_id(std::string_view kind, std::string_view table) {
    std::string name;
    name.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const auto c = static_cast<unsigned char>(table[i]);
        if (ascii_alnum(c)) {
            name.push_back(static_cast<char>(c));
        } else {
            // Only the lead byte becomes "_"; the following bytes of the form 10xxxxxx (masked
            // with 0xC0 they equal 0x80) are skipped, so "é" gives a single "_".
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
    // The same column list is used on both sides of the INSERT, so values match by name, not by
    // position. Staging columns not in the list are left out.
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
    // CREATE TABLE ... LIKE copies the source's structure, not its rows.
    return fmt::format("CREATE TABLE {} LIKE {}", table_path(project, dataset, new_table),
                       table_path(project, dataset, source_table));
}

void BigQuerySink::run_statement_job(std::string_view kind, std::string_view table,
                                     const std::string& statement,
                                     std::string_view insert_error_template,
                                     std::stop_token stop) const {
    // The job id is chosen here, so the jobs.insert answer describes this very job.
    const json job = {
        {"jobReference", {{"projectId", project_id_}, {"jobId", unique_job_id(kind, table)}}},
        {"configuration", {{"query", {{"query", statement}, {"useLegacySql", false}}}}}};
    JobState created;
    try {
        created = read_job(client_->rest().jobs_insert(project_id_, job, stop));
    } catch (const google::GoogleError& e) {
        // The template takes exactly one {} for the error text, and fmt::runtime is needed because
        // it is not known at compile time.
        throw EtlError::other(fmt::format(fmt::runtime(insert_error_template), e.what()));
    }
    // A job the insert answer already reports as done skips polling and goes straight to the
    // failure check.
    poll_job_until_done(std::move(created), stop);
}

void BigQuerySink::poll_job_until_done(JobState job, std::stop_token stop) const {
    while (!job.done) {
        // Each get comes after a wait, so the first status check is one interval after creation;
        // the wait is given the stop token.
        rt::wait_between(sleep_, kPollInterval, stop);
        try {
            job = read_job(client_->rest().jobs_get(project_id_, job.id, job.location, stop));
        } catch (const google::GoogleError& e) {
            // A failing get is not retried: it ends polling with an EtlError.
            throw EtlError::other(fmt::format("bigquery job get error: {}", e.what()));
        }
    }
    if (job.failure) {
        throw EtlError::other(fmt::format("bigquery job {} failed: {}", job.id, *job.failure));
    }
}

void BigQuerySink::clone_table_structure(const std::string& new_table,
                                         const std::string& source_table, std::stop_token stop) {
    run_statement_job("clone", new_table,
                      build_clone_sql(project_id_, dataset_, new_table, source_table),
                      "bigquery clone-table job error: {}", stop);
    // The clone takes over the source's entry in string_fields_, if it has one; otherwise nothing
    // is set for the new table.
    if (auto strings = string_fields_.find(source_table); strings != string_fields_.end())
        string_fields_[new_table] = strings->second;
}

void BigQuerySink::atomic_swap(const std::string& dest_table, const std::string& staging_table,
                               std::span<const ColumnType> columns, std::stop_token stop) {
    run_statement_job("swap", dest_table,
                      build_swap_sql(project_id_, dataset_, dest_table, staging_table, columns),
                      "bigquery swap job error: {}", stop);
}

// Runs the statement with jobs.query and, while the answer reports it incomplete, asks
// getQueryResults for at most one row, each call waiting up to ten seconds. It returns nothing
// when there are no rows, and otherwise the first row's cells, where a cell without "v" is empty.
// The three templates tell apart failures of running the query, of reading the row and of reading
// a cell.
std::optional<std::vector<std::optional<std::string>>> BigQuerySink::query_first_row(
    const std::string& statement, std::string_view run_error, std::string_view row_error,
    std::string_view column_error, std::stop_token stop) const {
    std::optional<google::Answer> answer;
    google::QueryProgress progress;
    try {
        answer.emplace(client_->rest().jobs_query(
            project_id_, {{"query", statement}, {"useLegacySql", false}}, stop));
        progress = google::query_progress(*answer);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format(fmt::runtime(run_error), e.what()));
    }
    std::vector<google::AnswerValue> cells;
    try {
        while (!progress.complete) {
            google::QueryResultsOptions options;
            options.location = progress.location;
            options.max_results = 1;
            options.timeout_ms = 10'000;
            answer.emplace(client_->rest().jobs_get_query_results(project_id_, progress.job_id,
                                                                  options, stop));
            progress = google::query_progress(*answer);
        }
        auto rows = answer->root().array("rows");
        // No rows at all returns nullopt, which differs from a row whose cells are empty.
        if (!rows || rows->empty()) return std::nullopt;
        auto first = rows->front().array("f");
        if (!first)
            throw EtlError::other(fmt::format(fmt::runtime(row_error), "row without cells"));
        cells = std::move(*first);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format(fmt::runtime(row_error), e.what()));
    }
    std::vector<std::optional<std::string>> out;
    try {
        for (const google::AnswerValue& cell : cells) {
            auto v = cell.member("v");
            if (!v) {
                out.emplace_back();
            } else if (v->raw().is_string()) {
                out.emplace_back(v->raw().get<std::string>());
            } else {
                // A "v" that is present but not a string throws, with the value dumped into the
                // message.
                throw EtlError::other(fmt::format(fmt::runtime(column_error),
                                                  fmt::format("not a text: {}", v->raw().dump())));
            }
        }
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format(fmt::runtime(column_error), e.what()));
    }
    return out;
}

}  // namespace brindlepot::sink::bigquery
