#pragma once
// AWS Signature Version 4 for requests sent in the Authorization header.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlepot::s3 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

// What the signature covers. `canonical_uri` is the path exactly as sent (already encoded; S3
// paths are not encoded a second time). Query names and values are raw (unencoded).
struct SigningRequest {
    std::string method;
    std::string canonical_uri;
    std::vector<std::pair<std::string, std::string>> query;
    // Headers to sign, including host and the x-amz-* headers the request carries.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload_hash;  // lower-case hex SHA-256 of the body
};

struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;      // lower-case hex
    std::string authorization;  // value of the Authorization header
};

// `amz_date` is the request time as "YYYYMMDDTHHMMSSZ" (also sent as x-amz-date).
Signature sign_v4(const SigningRequest& request, const Credentials& credentials,
                  std::string_view region, std::string_view service, std::string_view amz_date);

// The canonical query string: pairs encoded as SigV4 wants (text::kUnreserved), sorted by name then
// value, joined with '&'.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

std::string sha256_hex(std::span<const uint8_t> data);
inline std::string sha256_hex(std::string_view data) {
    return sha256_hex(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// "YYYYMMDDTHHMMSSZ" for a Unix time in seconds.
std::string amz_date(int64_t unix_seconds);

}  // namespace brindlepot::s3
