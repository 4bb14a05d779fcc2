/*
 * Sets up a BigQuery source: it connects, finds the table a transfer reads (directly by
 * tables.get, or as the destination table of a finished query job) with its columns, reads a
 * watermark column's current maximum through a one-row query, and builds the typed SQL filter for
 * watermark bounds. Both query paths share run_to_completion, which sends jobs.query once and then
 * polls jobs.getQueryResults on that same job until it reports complete. Failures from the Google
 * client are rethrown as EtlError::other, with a prefix that names the call that failed.
 */
#include "engine/source/bigquery/setup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/bigquery/client.hpp"
#include "engine/bigquery/sql.hpp"
#include "engine/bigquery/types.hpp"
#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/source/watermark.hpp"
#include "platform/google/error.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source::bigquery {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;
// How long one jobs.getQueryResults call may wait for the job on the service's side, and the
// pause before asking again when it answers early.
constexpr std::uint64_t kPollWaitMs = 10000;
// Slept only after a poll answers incomplete, so one loop pass lasts at most about the 10 s
// service-side wait plus 200 ms.
constexpr auto kPollPause = std::chrono::milliseconds(200);

using nlohmann::json;

// Gives the "bigquery query error: " prefix used for jobs.query failures and for a finished answer
// that cannot be read.
EtlError query_error(const std::exception& e) {
    return EtlError::other(fmt::format("bigquery query error: {}", e.what()));
}

// A finished query: its last response (schema and first rows) and its job reference.
struct FinishedQuery {
    google::Answer response;
    google::QueryProgress progress;
};

// jobs.query once; while the job is not complete, jobs.getQueryResults on the same job (it
// waits on the service's side). Sending the text again would start, and bill, another job. A
// failing jobs.query is a query error; a failing poll reads with `poll_error` ("{}": the cause).
FinishedQuery run_to_completion(google::RestClient& rest, const std::string& project,
                                const std::string& sql, std::optional<std::uint64_t> max_rows,
                                std::string_view poll_error) {
    json request = {{"query", sql}, {"useLegacySql", false}};
    // run_query passes 0 and max_watermark passes 1; the same cap is also sent with each poll
    // below.
    if (max_rows) request["maxResults"] = *max_rows;
    // Declared outside the try so the first answer outlives it; a throw inside leaves the
    // function, so the loop only ever sees it filled.
    std::optional<FinishedQuery> done;
    try {
        google::Answer response = rest.jobs_query(project, request);
        google::QueryProgress progress = google::query_progress(response);
        done.emplace(FinishedQuery{std::move(response), std::move(progress)});
    } catch (const google::GoogleError& e) {
        throw query_error(e);
    }
    // Every poll reuses the location and job id from the first answer; only `complete` is
    // refreshed.
    while (!done->progress.complete) {
        google::QueryResultsOptions options;
        options.location = done->progress.location;
        options.timeout_ms = kPollWaitMs;
        options.max_results = max_rows;
        try {
            // Each poll replaces the stored answer, so the answer returned is the one that
            // reported the job complete.
            done->response = rest.jobs_get_query_results(project, done->progress.job_id, options);
            // The job stays the one jobs.query started, whatever a poll's answer names.
            done->progress.complete = google::query_progress(done->response).complete;
        } catch (const google::GoogleError& e) {
            // poll_error is used as a runtime format string and must hold exactly one "{}" for the
            // cause; fmt throws format_error when an argument is missing.
            throw EtlError::other(fmt::format(fmt::runtime(poll_error), e.what()));
        }
        if (!done->progress.complete) std::this_thread::sleep_for(kPollPause);
    }
    return std::move(*done);
}

// BigQuery type names of literals, by the column's Arrow type; a NUMERIC or BIGNUMERIC (read as
// a double unless numeric_as_decimal) keeps its own type, as a double would merge neighbours.
std::optional<std::string_view> literal_type(const std::string& column,
                                             const std::vector<ColumnType>& columns) {
    namespace bq = types::bigquery;
    // The first column with a matching name decides; a name that matches no column gives none, so
    // the caller writes plain quoted literals.
    for (const auto& c : columns) {
        if (c.name != column) continue;
        // The source kind is checked before data_type, so a NUMERIC column planned as a double
        // still gets NUMERIC literals.
        if (c.source_type_code == bq::kKindNumeric) return "NUMERIC";
        if (c.source_type_code == bq::kKindBigNumeric) return "BIGNUMERIC";
        const auto names = bq::type_names(c.data_type);
        // A data type with no BigQuery name gives none, meaning an untyped literal.
        if (!names) return std::nullopt;
        return names->sql;
    }
    return std::nullopt;
}

}  // namespace

BigQuerySource BigQuerySource::connect(const BigQuerySourceConfig& settings) {
    auto connected =
        connect_bq(settings.credentials_json, settings.credentials_file, settings.project_id);
    // The project kept is the one connect_bq resolved, not necessarily settings.project_id.
    BigQuerySource source{std::move(connected.client), std::move(connected.project)};
    BP_LOG_INFO(kTarget, "authenticated with bigquery, project_id={}", source.project);
    return source;
}

ResolvedTable BigQuerySource::resolve_table(const std::string& reference,
                                            const TransferConfig& config) const {
    // parse_table_ref fills a missing project with the source's project; columns and skipped stay
    // empty until the schema is read.
    ResolvedTable out{parse_table_ref(reference, project), {}, {}};
    std::optional<std::vector<google::SchemaField>> fields;
    try {
        fields = google::schema_fields(
            client->rest().tables_get(out.table.project, out.table.dataset, out.table.table));
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery tables.get error: {}", e.what()));
    }
    // An answer that arrives but carries no schema is its own error, separate from a failed
    // tables.get.
    if (!fields) {
        throw EtlError::other(fmt::format("BigQuery table '{}' has no schema", out.table.table));
    }
    SchemaColumns schema = columns_from_schema(*fields, config);
    out.columns = std::move(schema.columns);
    out.skipped = std::move(schema.skipped);
    return out;
}

ResolvedTable BigQuerySource::run_query(const std::string& sql,
                                        const TransferConfig& config) const {
    BP_LOG_INFO(kTarget, "running bigquery query job to resolve source_query...");
    FinishedQuery done =
        run_to_completion(client->rest(), project, sql, 0, "bigquery query error: {}");
    std::optional<std::vector<google::SchemaField>> fields;
    // The job jobs.query started; its own settings name the table its result went to.
    std::string job_id = done.progress.job_id;
    try {
        fields = google::schema_fields(done.response);
        // A complete first answer need not name its job: then its missing reference is the error.
        if (job_id.empty()) {
            // required_object and required_text throw GoogleError when the field is absent, which
            // the catch below reports as a query error.
            job_id = done.response.root().required_object("jobReference").required_text("jobId");
        }
    } catch (const google::GoogleError& e) {
        throw query_error(e);
    }
    if (!fields) throw EtlError::other("BigQuery query returned no schema");
    ResolvedTable out;
    SchemaColumns schema = columns_from_schema(*fields, config);
    out.columns = std::move(schema.columns);
    out.skipped = std::move(schema.skipped);

    try {
        // The job's own project, else the source's, together with the job's location.
        const google::Answer job = client->rest().jobs_get(done.progress.project.value_or(project),
                                                           job_id, done.progress.location);
        // This local shadows the TransferConfig parameter, which is not used after this point.
        const auto config = job.root().object("configuration");
        if (auto q = config ? config->object("query") : std::nullopt) {
            const auto dest = q->object("destinationTable");
            // A query job whose configuration has no destinationTable is refused, so out.table is
            // always set on success.
            if (!dest) {
                throw EtlError::other(
                    "BigQuery query job has no destination table (script jobs aren't supported)");
            }
            // A missing id field throws GoogleError and is reported as a jobs.get error.
            out.table = {dest->required_text("projectId"), dest->required_text("datasetId"),
                         dest->required_text("tableId")};
        } else {
            throw EtlError::other("BigQuery job is not a query job");
        }
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery jobs.get error: {}", e.what()));
    }
    BP_LOG_INFO(kTarget, "query job complete: destination table {}.{}.{}", out.table.project,
                out.table.dataset, out.table.table);
    return out;
}

std::optional<std::string> BigQuerySource::max_watermark(const std::string& column,
                                                         const std::string& qualified) const {
    const std::string sql = build_max_watermark_sql(column, qualified);
    // Waiting for the result is part of reading its row.
    const FinishedQuery done =
        run_to_completion(client->rest(), project, sql, 1, "bigquery row error: {}");
    // Kept outside the try so that a failure reading "v" gets the column-error prefix instead of
    // the row-error one.
    std::optional<google::AnswerValue> cell;
    try {
        const auto rows = done.response.root().array("rows");
        // A result with no rows array, or an empty one, means there is no maximum.
        if (!rows || rows->empty()) return std::nullopt;
        const auto cells = rows->front().array("f");
        if (!cells) {
            throw EtlError::other(fmt::format("bigquery row error: {}", "the row has no fields"));
        }
        if (cells->empty()) {
            throw EtlError::other(
                fmt::format("bigquery column error: {}", "the row has no column 0"));
        }
        cell = cells->front();
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery row error: {}", e.what()));
    }
    std::optional<google::AnswerValue> v;
    try {
        v = cell->member("v");
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery column error: {}", e.what()));
    }
    // An absent "v" means a NULL maximum; any present value that is not a JSON string is an error.
    if (!v) return std::nullopt;
    if (!v->raw().is_string()) {
        throw EtlError::other(
            fmt::format("bigquery column error: {}", "column 0 is not a text value"));
    }
    return v->raw().get<std::string>();
}

std::string build_max_watermark_sql(std::string_view column, std::string_view qualified_table) {
    // CAST to STRING makes the maximum of any column type come back as text, which max_watermark
    // requires.
    return fmt::format("SELECT CAST(MAX({}) AS STRING) AS mx FROM {}",
                       bigquery_sql::quote_ident(column), qualified_table);
}

std::string bigquery_typed_upper_bound(std::string_view value,
                                       const std::optional<std::string_view>& type_name) {
    // The type name is inserted as given (it comes from literal_type); only the value is escaped.
    if (type_name)
        return fmt::format("CAST('{}' AS {})", bigquery_sql::escape_bigquery_string(value),
                           *type_name);
    return fmt::format("'{}'", bigquery_sql::escape_bigquery_string(value));
}

std::optional<std::string> build_watermark_filter_bigquery(const std::string& column,
                                                           const std::optional<std::string>& lower,
                                                           const std::optional<std::string>& upper,
                                                           std::uint64_t lookback_seconds,
                                                           const std::vector<ColumnType>& columns) {
    const auto type = literal_type(column, columns);
    std::optional<std::string> low;
    // With no lookback, the lower bound is the same typed literal form as the upper bound.
    if (lower && lookback_seconds == 0) {
        low = bigquery_typed_upper_bound(*lower, type);
    } else if (lower) {
        const std::string v = bigquery_sql::escape_bigquery_string(*lower);
        // Comparing with an optional makes a column without a type name fail both checks and fall
        // through to TIMESTAMP_SUB.
        if (type == std::optional<std::string_view>("DATE")) {
            // Seconds are rounded up to whole days: 1 s gives 1 day, 86400 s gives 1, and 90000 s
            // gives (90000 + 86399) / 86400 = 2.
            const std::uint64_t days = (lookback_seconds + 86399) / 86400;
            low = fmt::format("DATE_SUB(DATE '{}', INTERVAL {} DAY)", v, days);
        } else if (type == std::optional<std::string_view>("DATETIME")) {
            low =
                fmt::format("DATETIME_SUB(DATETIME '{}', INTERVAL {} SECOND)", v, lookback_seconds);
        } else {
            // Every other case, including NUMERIC and columns with no type name, subtracts from a
            // TIMESTAMP literal.
            low = fmt::format("TIMESTAMP_SUB(TIMESTAMP '{}', INTERVAL {} SECOND)", v,
                              lookback_seconds);
        }
    }
    std::optional<std::string> high;
    if (upper) high = bigquery_typed_upper_bound(*upper, type);
    // The column is quoted once here; build_watermark_filter joins whichever bounds are present
    // and gives none when neither is.
    return build_watermark_filter(bigquery_sql::quote_ident(column), low, high);
}

}  // namespace brindlepot::source::bigquery
