// BigQuerySink: the BigQuery destination. Tables through the REST API, statements as query jobs
// (jobs), the watermark history (state), the staged MERGE (merge) and two row writers: insertAll
// (insert_all) and the Storage Write API (storage_write, row_proto).
//
// One object per transfer attempt, shared by its tasks; every field is fixed at construction but
// the batch counter, an atomic. The client's calls may run concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bigquery/sql.hpp"
#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/sink.hpp"
#include "engine/sink/bigquery/row_proto.hpp"
#include "platform/google/client.hpp"
#include "platform/google/error.hpp"
#include "platform/runtime/retry.hpp"

namespace brindlepot::sink::bigquery {

struct JobState;
class StagingBounds;

inline constexpr std::string_view kLogTarget = log_targets::kBigQuerySink;

// Statements quote names and literals by the shared BigQuery dialect.
using bigquery_sql::escape_bigquery_string;
using bigquery_sql::quote_ident;
using bigquery_sql::table_path;

// BigQuery type of one column: the type override when there is one (one of the known names),
// else by Arrow type. Throws EtlError::Config / EtlError::UnsupportedType.
std::string bq_field_data_type(const ColumnType& column);
// The tables.insert resource of create_table.
nlohmann::json build_table(std::string_view project, std::string_view dataset,
                           std::string_view table, std::span<const ColumnType> columns,
                           const TransferConfig& config);
// The existing fields followed by one NULLABLE field per missing column; `added` receives their
// names. Existing names are matched ASCII case-insensitively.
nlohmann::json build_evolved_fields(const nlohmann::json& existing_fields,
                                    std::span<const ColumnType> columns,
                                    std::vector<std::string>& added);

// The UInt64 fields of `fields` that have a table column (matched by name ASCII
// case-insensitively, as BigQuery matches column names), with its type: the writers send their
// values into a column that holds_uint64_text as digit texts, and refuse a value above 2^63-1
// only into the other columns.
std::vector<FieldColumn> uint64_columns(const std::vector<arrow::Field>& fields,
                                        std::span<const google::SchemaField> table_fields);

// A REST failure as one attempt's verdict: an error status that http::retryable_status names, or
// a transport failure, is worth another attempt; the error is "{context}: {client error}".
rt::Verdict<void, EtlError> classify_bq_error(const google::GoogleError& e,
                                              std::string_view context);

class BigQuerySink final : public Sink {
  public:
    // `sleep` makes the waits between a row write's attempts and between a job's polls
    // (rt::sleep_for when empty; tests replace it).
    BigQuerySink(std::string project_id, std::string dataset,
                 std::unique_ptr<google::BigQueryClient> client, bool use_storage_write,
                 rt::Sleep sleep = {});

    const std::string& project_id() const { return project_id_; }
    const std::string& dataset() const { return dataset_; }
    google::BigQueryClient& client() const { return *client_; }

    // --- statement jobs (jobs.cpp) ---
    // jobs.insert of a standard-SQL query job named after `kind` and `table`, then waits for it.
    void run_statement_job(std::string_view kind, std::string_view table,
                           const std::string& statement, std::string_view insert_error_template,
                           std::stop_token stop) const;
    // Follows the job with jobs.get until it is done; fails when it ends with an error result.
    void poll_job_until_done(JobState job, std::stop_token stop) const;

    // --- Sink (contracts in engine/core/sink.hpp); read_chunk_state, persist_chunk_cursor and
    // insert_select keep the defaults ---
    bool table_exists(const std::string& table, std::stop_token stop = {}) override;
    void create_table(const std::string& table, std::span<const ColumnType> columns,
                      const TransferConfig& config, std::stop_token stop = {}) override;
    void clone_table_structure(const std::string& new_table, const std::string& source_table,
                               std::stop_token stop = {}) override;
    uint64_t insert_batches(const std::string& table, arrow::SchemaPtr schema,
                            const std::vector<arrow::RecordBatch>& batches,
                            std::stop_token stop = {}) override;
    void atomic_swap(const std::string& dest_table, const std::string& staging_table,
                     std::span<const ColumnType> columns, std::stop_token stop = {}) override;
    std::optional<uint64_t> current_row_count(const std::string& table,
                                              std::stop_token stop = {}) override;
    void drop_table(const std::string& table, std::stop_token stop = {}) override;
    void ensure_state_table(const std::string& state_table, std::stop_token stop = {}) override;
    std::optional<std::string> read_last_watermark(const TransferConfig& config,
                                                   std::stop_token stop = {}) override;
    void persist_watermark(const TransferConfig& config, const std::string& watermark,
                           uint64_t rows, std::stop_token stop = {}) override;
    std::vector<std::string> add_missing_columns(const std::string& table,
                                                 std::span<const ColumnType> columns,
                                                 const TransferConfig& config,
                                                 std::stop_token stop = {}) override;
    std::optional<std::vector<TableColumn>> table_columns(const std::string& table,
                                                          std::stop_token stop = {}) override;
    bool is_bigquery() const override { return true; }
    std::string_view namespace_name() const override { return dataset_; }
    bool requires_staging_for_incremental() const override { return true; }
    bool requires_destination_evolution_for_full() const override { return true; }
    void merge_into(const std::string& dest_table, const std::string& staging_table,
                    std::span<const std::string> keys, std::span<const ColumnType> columns,
                    const MergeOptions& options, std::stop_token stop = {}) override;

    // The two row writers behind insert_batches, which calls them only with rows to send;
    // `field_columns`: the table column types of the fields that have one to follow.
    uint64_t insert_batches_insert_all(const std::string& table,
                                       const std::vector<arrow::RecordBatch>& batches,
                                       std::span<const FieldColumn> field_columns,
                                       std::stop_token stop);
    uint64_t insert_batches_storage_write(const std::string& table, const arrow::SchemaPtr& schema,
                                          const std::vector<arrow::RecordBatch>& batches,
                                          std::span<const FieldColumn> field_columns,
                                          std::stop_token stop);

  private:
    // The UInt64 columns of `schema` with the types of their columns in the table
    // (uint64_columns); the table's schema is read only when `schema` has a UInt64 column, its
    // tables.get retried as an upload request is.
    std::vector<FieldColumn> uint64_columns_of(const std::string& table,
                                               const arrow::Schema& schema,
                                               std::stop_token stop) const;
    // The first row of a jobs.query answer, each column as optional text; nullopt without rows.
    // Errors are EtlError::Other with the three templates given (run, row, column).
    std::optional<std::vector<std::optional<std::string>>> query_first_row(
        const std::string& statement, std::string_view run_error, std::string_view row_error,
        std::string_view column_error, std::stop_token stop) const;
    // Each bounded column's staged (minimum, maximum); a column without a usable range has none.
    StagingBounds probe_staging_bounds(const std::string& staging_table,
                                       std::span<const std::string> bounded,
                                       std::stop_token stop) const;

    std::string project_id_;
    std::string dataset_;
    std::string insert_id_prefix_;
    std::unique_ptr<google::BigQueryClient> client_;
    std::shared_ptr<std::atomic<uint64_t>> batch_seq_;
    bool use_storage_write_;
    rt::Sleep sleep_;
    // Each table's STRING fields, as this run created, cloned or looked the table up (no request
    // more): an integer, a float, a date or a time stamp bound for one goes as its text. Set
    // before any row is sent.
    std::map<std::string, std::vector<std::string>> string_fields_;
};

}  // namespace brindlepot::sink::bigquery
