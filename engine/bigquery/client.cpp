/*
 * Turns optional credentials into an opened BigQuery client plus a project name. Each
 * google::GoogleError becomes EtlError::other, with a prefix that names the failing step.
 * resolve_bq_client_config chooses the credentials source, open_bq_client constructs the client,
 * and connect_bq runs both with the project rule between them. The project is checked before
 * open_bq_client, so a missing project fails before any client is built.
 */
#include "engine/bigquery/client.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/core/error.hpp"
#include "platform/google/error.hpp"

namespace brindlepot {

namespace {

// Builds the configuration from a parsed document; key problems are auth errors.
google::ClientConfig config_from(const google::CredentialsFile& creds) {
    // A document that parsed but cannot form a configuration is reported as an auth error, apart
    // from parse errors.
    try {
        return google::client_config(creds);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery auth error: {}", e.what()));
    }
}

}  // namespace

ResolvedBqClientConfig resolve_bq_client_config(
    const std::optional<std::string>& credentials_json,
    const std::optional<std::string>& credentials_file) {
    // Inline JSON is checked first, and a parse error there gets its own prefix so the message
    // shows which source failed.
    if (credentials_json) {
        google::CredentialsFile creds;
        try {
            creds = google::parse_credentials(*credentials_json);
        } catch (const google::GoogleError& e) {
            throw EtlError::other(
                fmt::format("bigquery credentials (inline JSON) error: {}", e.what()));
        }
        return {config_from(creds), google::credentials_project(creds)};
    }
    if (credentials_file) {
        google::CredentialsFile creds;
        try {
            // The read and the parse share one try, so an unreadable file and malformed contents
            // both become a credentials error.
            creds = google::parse_credentials(google::read_credentials_file(*credentials_file));
        } catch (const google::GoogleError& e) {
            throw EtlError::other(fmt::format("bigquery credentials error: {}", e.what()));
        }
        return {config_from(creds), google::credentials_project(creds)};
    }
    // With neither source given, the default search supplies both the configuration and the
    // project.
    try {
        auto found = google::default_client_config();
        return {std::move(found.config), std::move(found.project)};
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery auth error: {}", e.what()));
    }
}

std::unique_ptr<google::BigQueryClient> open_bq_client(const google::ClientConfig& config) {
    try {
        return std::make_unique<google::BigQueryClient>(config);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery client error: {}", e.what()));
    }
}

BqConnection connect_bq(const std::optional<std::string>& credentials_json,
                        const std::optional<std::string>& credentials_file,
                        const std::optional<std::string>& project_id) {
    auto resolved = resolve_bq_client_config(credentials_json, credentials_file);
    // An explicit project_id wins whenever it is present, even as an empty string, and the
    // credentials' project is used only when it is absent.
    std::optional<std::string> project = project_id ? project_id : std::move(resolved.project);
    if (!project) {
        throw EtlError::config(
            "bigquery project_id could not be resolved from credentials; pass project_id "
            "explicitly");
    }
    return {open_bq_client(resolved.config), std::move(*project)};
}

}  // namespace brindlepot
