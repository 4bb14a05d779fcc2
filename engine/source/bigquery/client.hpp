// What the BigQuery source and destination stand on: resolving credentials into a client
// configuration, opening the client, table references and the column list of a table schema.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.hpp"
#include "platform/google/client.hpp"

namespace brindlepot::source::bigquery {

struct ResolvedClientConfig {
    google::ClientConfig config;
    // The project the credentials name (for default credentials, the one they resolve to).
    std::optional<std::string> project;
};

// First match wins: inline JSON, then the file (never opened when inline JSON is given), then
// the default-credentials search. Throws EtlError::Other with "bigquery credentials (inline
// JSON) error: {}", "bigquery credentials error: {}" or "bigquery auth error: {}".
ResolvedClientConfig resolve_bq_client_config(const std::optional<std::string>& credentials_json,
                                              const std::optional<std::string>& credentials_file);

// Opens the client; throws EtlError::Other "bigquery client error: {}".
std::unique_ptr<google::BigQueryClient> open_bq_client(const google::ClientConfig& config);

struct TableRef {
    std::string project;
    std::string dataset;
    std::string table;
    friend bool operator==(const TableRef&, const TableRef&) = default;
};

// "dataset.table" (in `default_project`) or "project.dataset.table"; pieces are kept as they
// are, empty ones included. Throws EtlError::Config otherwise.
TableRef parse_table_ref(std::string_view reference, std::string_view default_project);

// One column per top-level field, in order; throws EtlError::UnsupportedType (kind "BigQuery")
// at the first field whose type has no column mapping.
std::vector<ColumnType> columns_from_schema(const std::vector<google::SchemaField>& fields);

}  // namespace brindlepot::source::bigquery
