/*
 * Builds a ClientConfig either from one credentials document or from the default-credentials
 * search, and opens a BigQueryClient whose REST and Storage clients each take their own token
 * source and endpoint from that configuration.
 */
#include "platform/google/client.hpp"

namespace brindlepot::google {

ClientConfig client_config(const CredentialsFile& creds) {
    ClientConfig c;
    c.rest_tokens = token_source(creds, rest_token_request());
    c.storage_tokens = token_source(creds, storage_token_request());
    return c;
}

DefaultClientConfig default_client_config() {
    DefaultCredentials found = find_default_credentials();
    DefaultClientConfig out;
    if (auto* creds = std::get_if<CredentialsFile>(&found.source)) {
        out.config = client_config(*creds);
    } else {
        // The search's source has only two alternatives, so anything that is not a CredentialsFile
        // is a MetadataServer and this std::get cannot throw.
        const auto& server = std::get<MetadataServer>(found.source);
        // The metadata server hands out OAuth tokens only: no audience there.
        TokenRequest storage = storage_token_request();
        storage.audience.clear();
        out.config.rest_tokens = token_source(server, rest_token_request());
        out.config.storage_tokens = token_source(server, storage);
    }
    // Both branches take the project from the search result, not from the configuration.
    out.project = std::move(found.project);
    return out;
}

BigQueryClient::BigQueryClient(const ClientConfig& config)
    : rest_(config.rest_url, config.rest_tokens),
      storage_(config.storage_url, config.storage_tokens) {}

}  // namespace brindlepot::google
