// OAuth2 access tokens for Google APIs: the token sources of each credential kind, cached and
// fetched anew shortly before they expire.
//
//   - service account, scopes: a signed assertion exchanged at the key's token_uri;
//   - service account, audience: a self-signed token for that service (no exchange);
//   - authorized user: the refresh token exchanged at its token_uri;
//   - metadata server: the instance's default service account.
// No token, assertion, refresh token or secret is ever put in a log or an error text.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/google/credentials.hpp"

namespace brindlepot::http {
class Client;
}

namespace brindlepot::google {

// What a token is for: OAuth scopes, and for service-account keys optionally the audience of a
// self-signed token (the service's address) in place of an exchange.
struct TokenRequest {
    std::vector<std::string> scopes;
    std::string audience;
};

// BigQuery REST: bigquery, bigquery.insertdata, cloud-platform, cloud-platform.read-only,
// devstorage.full_control, devstorage.read_only, devstorage.read_write.
TokenRequest rest_token_request();
// BigQuery Storage: audience https://bigquerystorage.googleapis.com/ and the scopes bigquery,
// bigquery.insertdata, cloud-platform.
TokenRequest storage_token_request();

class TokenSource {
  public:
    virtual ~TokenSource() = default;
    // A current access token; fetches one when none is cached or the cached one ends within the
    // refresh margin (a quarter of its lifetime, at most four minutes). Thread-safe: concurrent
    // callers wait for one fetch. Throws GoogleError{Auth}, or rt::Cancelled.
    std::string token(std::stop_token stop = {});

  protected:
    struct Fetched {
        std::string token;
        std::chrono::seconds lifetime;
    };
    virtual Fetched fetch(std::stop_token stop) = 0;

  private:
    std::mutex mu_;
    std::string cached_;
    std::chrono::steady_clock::time_point refresh_at_{};
};

// Token source for a credentials document. Checks what can be checked without a request (the
// private key must load); throws GoogleError{Auth} otherwise.
std::shared_ptr<TokenSource> token_source(const CredentialsFile& creds, const TokenRequest& req);
std::shared_ptr<TokenSource> token_source(const MetadataServer& server, const TokenRequest& req);

}  // namespace brindlepot::google
