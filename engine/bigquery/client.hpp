// BigQuery client set-up shared by the BigQuery source and destination: credentials resolved into
// a client configuration, the project rule, and the opened client. Each side opens its own client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/google/client.hpp"

namespace brindlepot {

struct ResolvedBqClientConfig {
    google::ClientConfig config;
    // The project the credentials name (for default credentials, the one they resolve to).
    std::optional<std::string> project;
};

// First match wins: inline JSON, then the file (never opened when inline JSON is given), then
// the default-credentials search. Throws EtlError::Other with "bigquery credentials (inline
// JSON) error: {}", "bigquery credentials error: {}" or "bigquery auth error: {}".
ResolvedBqClientConfig resolve_bq_client_config(const std::optional<std::string>& credentials_json,
                                                const std::optional<std::string>& credentials_file);

// Opens the client; throws EtlError::Other "bigquery client error: {}".
std::unique_ptr<google::BigQueryClient> open_bq_client(const google::ClientConfig& config);

struct BqConnection {
    std::unique_ptr<google::BigQueryClient> client;
    std::string project;
};

// Credentials, then the project (`project_id` when given, else the credentials' project; with
// neither EtlError::Config, before any request), then the client.
BqConnection connect_bq(const std::optional<std::string>& credentials_json,
                        const std::optional<std::string>& credentials_file,
                        const std::optional<std::string>& project_id);

}  // namespace brindlepot
