// The BigQuery client: what a configuration holds (the two token sources and the endpoints) and
// the opened client (REST, Storage Read and Storage Write).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/google/auth.hpp"
#include "platform/google/credentials.hpp"
#include "platform/google/rest.hpp"
#include "platform/google/storage.hpp"

namespace brindlepot::google {

struct ClientConfig {
    std::shared_ptr<TokenSource> rest_tokens;
    std::shared_ptr<TokenSource> storage_tokens;
    std::string rest_url = rest_base_url();
    std::string storage_url = google::storage_url();
};

// Token sources for a credentials document (REST scopes; Storage audience and scopes). Throws
// GoogleError{Auth} when the document's key cannot be used.
ClientConfig client_config(const CredentialsFile& creds);

struct DefaultClientConfig {
    ClientConfig config;
    std::optional<std::string> project;
};
// From the default-credentials search (find_default_credentials).
DefaultClientConfig default_client_config();

class BigQueryClient {
  public:
    // Throws GoogleError{Invalid} for a bad Storage URL.
    explicit BigQueryClient(const ClientConfig& config);

    RestClient& rest() { return rest_; }
    StorageClient& storage() { return storage_; }

  private:
    RestClient rest_;
    StorageClient storage_;
};

}  // namespace brindlepot::google
