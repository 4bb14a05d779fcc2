// Set-up of a BigQuery source: the connected client, the one table a transfer reads (the named
// table or a query job's result table) with its columns, the source's current maximum watermark,
// and the Storage Read row restriction built from the watermark bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/types.hpp"
#include "engine/source/bigquery/client.hpp"

namespace brindlepot::source::bigquery {

// The table a transfer reads and its columns in schema order (as columns_from_schema gives them).
struct ResolvedTable {
    TableRef table;
    std::vector<ColumnType> columns;
    std::vector<std::string> skipped;
};

// The open client and the project the source works in (the resolved project). Every call
// blocks and throws EtlError.
struct BigQuerySource {
    std::unique_ptr<google::BigQueryClient> client;
    std::string project;

    // Credentials, the project (project_id, else the credentials' project) and the client.
    static BigQuerySource connect(const BigQuerySourceConfig& settings);

    // tables.get of the reference ("dataset.table" in the resolved project, or
    // "project.dataset.table") and its columns, for `config`'s selection.
    ResolvedTable resolve_table(const std::string& reference, const TransferConfig& config) const;

    // Runs the query once, waits for its job and resolves the job's destination table; the
    // columns come from the finished query's schema.
    ResolvedTable run_query(const std::string& sql, const TransferConfig& config) const;

    // Runs build_max_watermark_sql; none for an empty table or a NULL maximum.
    std::optional<std::string> max_watermark(const std::string& column,
                                             const std::string& qualified_table) const;
};

// "SELECT CAST(MAX({}) AS STRING) AS mx FROM {}" with the quoted column and `qualified_table` (a
// quoted table path).
std::string build_max_watermark_sql(std::string_view column, std::string_view qualified_table);

// "CAST('{}' AS {})" with a type name, else "'{}'"; the value escaped.
std::string bigquery_typed_upper_bound(std::string_view value,
                                       const std::optional<std::string_view>& type_name);

// "`col` > lower AND `col` <= upper" (the column quoted) with either half optional (none without
// bounds); a lookback moves the lower bound back by TIMESTAMP_SUB / DATETIME_SUB (seconds) or
// DATE_SUB (whole days, rounded up).
std::optional<std::string> build_watermark_filter_bigquery(const std::string& column,
                                                           const std::optional<std::string>& lower,
                                                           const std::optional<std::string>& upper,
                                                           std::uint64_t lookback_seconds,
                                                           const std::vector<ColumnType>& columns);

}  // namespace brindlepot::source::bigquery
