/*
 * Keeps the watermark history of incremental transfers in a table of the sink's own dataset.
 * ensure_state_table creates the five-column table with tables.insert when table_exists finds it
 * absent. persist_watermark appends one row per run through a query job, and read_last_watermark
 * selects the newest row for the same key and destination table. Both build their key with
 * state_row_key, so a read and a later write for one config always address the same rows.
 */
#include "engine/sink/bigquery/state.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/google/error.hpp"

namespace brindlepot::sink::bigquery {

using nlohmann::json;

// Because state_key wins, a config that sets it keeps a history of its own even when another
// config reads the same source_table into the same dest_table.
std::string state_row_key(const TransferConfig& config) {
    if (config.state_key) return *config.state_key;
    if (config.source_table) return *config.source_table;
    if (config.source_query) return *config.source_query;
    return {};
}

std::string build_read_watermark_sql(std::string_view project, std::string_view dataset,
                                     std::string_view state_table, std::string_view key,
                                     std::string_view dest_table) {
    // ORDER BY run_ts DESC LIMIT 1 picks the newest row, so older rows of the append-only history
    // are ignored, never deleted; key and destination table are escaped as string literals.
    return fmt::format(
        "SELECT last_watermark FROM {} WHERE source_table = '{}' AND dest_table = '{}' ORDER BY "
        "run_ts DESC LIMIT 1",
        table_path(project, dataset, state_table), escape_bigquery_string(key),
        escape_bigquery_string(dest_table));
}

std::string build_persist_watermark_sql(std::string_view project, std::string_view dataset,
                                        std::string_view state_table, std::string_view key,
                                        std::string_view dest_table, std::string_view watermark,
                                        uint64_t rows) {
    // The rows column is backquoted as an identifier and its count written as a bare number;
    // run_ts comes from the server's CURRENT_TIMESTAMP, which is what the read's ordering relies
    // on.
    return fmt::format(
        "INSERT INTO {} (source_table, dest_table, last_watermark, `rows`, run_ts) VALUES ('{}', "
        "'{}', '{}', {}, CURRENT_TIMESTAMP())",
        table_path(project, dataset, state_table), escape_bigquery_string(key),
        escape_bigquery_string(dest_table), escape_bigquery_string(watermark), rows);
}

void BigQuerySink::ensure_state_table(const std::string& state_table, std::stop_token stop) {
    // An existing table is left as it is, so calling this once per run is harmless.
    if (table_exists(state_table, stop)) return;
    auto field = [](const char* name, const char* type) {
        // Every column is REQUIRED, so the persist statement must supply all five values.
        return json{{"name", name}, {"type", type}, {"mode", "REQUIRED"}};
    };
    const json resource = {
        {"tableReference",
         {{"projectId", project_id_}, {"datasetId", dataset_}, {"tableId", state_table}}},
        {"schema",
         {{"fields",
           {field("source_table", "STRING"), field("dest_table", "STRING"),
            field("last_watermark", "STRING"), field("rows", "INTEGER"),
            field("run_ts", "TIMESTAMP")}}}}};
    try {
        // A failure is not retried here; it becomes EtlError::other carrying the client's message.
        client_->rest().tables_insert(project_id_, dataset_, resource, stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery state table create error: {}", e.what()));
    }
}

std::optional<std::string> BigQuerySink::read_last_watermark(const TransferConfig& config,
                                                             std::stop_token stop) {
    // With no state table there is no history yet: nullopt means no watermark, and no query is
    // run.
    if (!table_exists(config.state_table_name, stop)) return std::nullopt;
    auto row = query_first_row(
        build_read_watermark_sql(project_id_, dataset_, config.state_table_name,
                                 state_row_key(config), config.dest_table),
        "bigquery query error: {}", "bigquery row error: {}", "bigquery column error: {}", stop);
    if (!row) return std::nullopt;
    // A row without columns, or with a NULL last_watermark, throws instead of passing as an absent
    // watermark.
    if (row->empty() || !(*row)[0]) {
        throw EtlError::other(fmt::format("bigquery column error: {}", "NULL last_watermark"));
    }
    // An empty one is a watermark set aside: nothing is stored.
    if ((*row)[0]->empty()) return std::nullopt;
    return *(*row)[0];
}

void BigQuerySink::persist_watermark(const TransferConfig& config, const std::string& watermark,
                                     uint64_t rows, std::stop_token stop) {
    // run_statement_job inserts the query job and waits for it, so the watermark row is written
    // once this returns.
    run_statement_job(
        "persist_watermark", config.dest_table,
        build_persist_watermark_sql(project_id_, dataset_, config.state_table_name,
                                    state_row_key(config), config.dest_table, watermark, rows),
        "bigquery persist_watermark job error: {}", stop);
}

}  // namespace brindlepot::sink::bigquery
