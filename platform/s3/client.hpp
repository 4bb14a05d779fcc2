#pragma once
// S3 object-store client over the HTTP layer: SigV4-signed single PUTs and multipart uploads.
//
// Addressing: with an endpoint, path style ({endpoint}/{bucket}/{key}) and plain HTTP allowed;
// without one, AWS itself over HTTPS only. Credentials come from the first source that has them:
// explicit settings, the environment, the shared credentials file, then the instance metadata
// service (IMDSv2). Error texts carry the operation, the object URL, the status and S3's error
// code and message — never a credential or a signature.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/s3/sigv4.hpp"

namespace brindlepot::s3 {

class S3Error : public std::runtime_error {
  public:
    explicit S3Error(const std::string& what) : std::runtime_error(what) {}
};

struct ClientConfig {
    std::string bucket;
    std::optional<std::string> region;
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
    std::optional<std::string> endpoint;
    // Plain http:// endpoints are refused unless this is set.
    bool allow_http = false;
    // Shared credentials file and profile (defaults: ~/.aws/credentials, "default").
    std::optional<std::string> shared_credentials_file;
    std::optional<std::string> profile;
    // Instance metadata service base URL (default http://169.254.169.254); disabled skips it.
    std::optional<std::string> imds_endpoint;
    bool imds_disabled = false;

    // Settings read from AWS_* variables: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
    // AWS_SESSION_TOKEN, AWS_REGION / AWS_DEFAULT_REGION, AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL,
    // AWS_ALLOW_HTTP, AWS_SHARED_CREDENTIALS_FILE, AWS_PROFILE, AWS_EC2_METADATA_SERVICE_ENDPOINT,
    // AWS_EC2_METADATA_DISABLED. The bucket is left empty.
    static ClientConfig from_env();
};

// Resolves and caches credentials; thread-safe. Instance-metadata credentials are refreshed
// shortly before they expire.
class CredentialProvider {
  public:
    CredentialProvider(const ClientConfig& config, std::shared_ptr<http::Client> http);
    Credentials get(std::stop_token stop = {});

  private:
    Credentials from_imds(std::stop_token stop);

    std::shared_ptr<http::Client> http_;
    std::optional<Credentials> fixed_;
    std::string imds_endpoint_;
    bool imds_disabled_ = false;
    std::mutex mu_;
    std::optional<Credentials> cached_;
    std::chrono::system_clock::time_point expires_{};
};

class Client {
  public:
    // Validates the configuration (bucket, endpoint URL and scheme, credential pair); contacts
    // nothing. Throws S3Error.
    explicit Client(ClientConfig config);

    const std::string& bucket() const { return bucket_; }
    const std::string& region() const { return region_; }

    // `path` is an object path as object_path() forms it; `key` is the readable key for messages.
    void put_object(const std::string& path, std::span<const uint8_t> body,
                    std::stop_token stop = {}) const;
    std::string create_multipart_upload(const std::string& path, std::stop_token stop = {}) const;
    // Returns the part's ETag.
    std::string upload_part(const std::string& path, const std::string& upload_id, int part_number,
                            std::span<const uint8_t> body, std::stop_token stop = {}) const;
    void complete_multipart_upload(const std::string& path, const std::string& upload_id,
                                   const std::vector<std::string>& etags,
                                   std::stop_token stop = {}) const;
    void abort_multipart_upload(const std::string& path, const std::string& upload_id,
                                std::stop_token stop = {}) const;
    // Whole object (used by tests and tools); throws S3Error on any non-2xx answer.
    std::string get_object(const std::string& path, std::stop_token stop = {}) const;

  private:
    http::Response send(const char* op, const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& query,
                        std::span<const uint8_t> body, std::stop_token stop,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
    std::string display(const std::string& path) const;

    std::string bucket_;
    std::string region_;
    std::string scheme_;
    std::string host_;       // authority as sent in the Host header
    std::string base_path_;  // path before the object path ("" or "/bucket" or "/prefix/bucket")
    std::shared_ptr<http::Client> http_;
    std::unique_ptr<CredentialProvider> credentials_;
};

// An object key as a request path: split at every "/", empty segments dropped, each segment
// percent-encoded ("." and ".." as "%2E" and "%2E%2E" so no client or server folds them).
std::string object_path(std::string_view key);

// The text of <tag> in a small XML document (first occurrence, entities decoded), or none.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag);

}  // namespace brindlepot::s3
