// Google credential documents and the default-credentials search.
//
// Two document types are understood: "service_account" keys (signed assertions) and
// "authorized_user" refresh tokens. A parse failure names the kind of fault and a byte offset,
// never any of the input: the document holds a private key or a refresh token.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindlepot::google {

inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

struct ServiceAccountKey {
    std::string client_email;
    std::string private_key;  // PEM
    std::string private_key_id;
    std::string token_uri;
    std::optional<std::string> project_id;
};

struct AuthorizedUser {
    std::string client_id;
    std::string client_secret;
    std::string refresh_token;
    std::string token_uri;
    std::optional<std::string> quota_project_id;
};

using CredentialsFile = std::variant<ServiceAccountKey, AuthorizedUser>;

// Parses one credentials document. The whole text must be one JSON object; only JSON whitespace
// may follow it. Throws GoogleError{Credentials}.
CredentialsFile parse_credentials(std::string_view text);

// A key file is a few KiB; anything past this is not one.
inline constexpr std::size_t kMaxCredentialsBytes = std::size_t{1} << 20;

// Reads a whole regular file of at most kMaxCredentialsBytes; throws GoogleError{Credentials}
// naming the path and the reason (the system's, a directory or other non-regular file such as a
// FIFO, too large).
std::string read_credentials_file(const std::string& path);

// The project a credentials document names (service account: project_id; authorized user:
// quota_project_id), if any.
std::optional<std::string> credentials_project(const CredentialsFile& creds);

// Where the default-credentials search found credentials.
struct MetadataServer {
    std::string host;  // host[:port] of the metadata server
};

struct DefaultCredentials {
    std::variant<CredentialsFile, MetadataServer> source;
    std::optional<std::string> project;
};

// The default-credentials search, first match wins:
//   1. GOOGLE_APPLICATION_CREDENTIALS names a file: that file (a read or parse failure is an
//      error, the search does not go on);
//   2. GOOGLE_APPLICATION_CREDENTIALS_JSON holds a credentials document itself (a parse failure
//      is an error, as for a named file);
//   3. the well-known file application_default_credentials.json in $CLOUDSDK_CONFIG, or else in
//      $HOME/.config/gcloud, when it exists;
//   4. the metadata server (GCE_METADATA_HOST, default metadata.google.internal), when a probe
//      with short timeouts answers as one; its project id is asked for as well.
// Throws GoogleError{Credentials} when a named file or the variable's document is bad,
// GoogleError{Auth} when nothing is found.
DefaultCredentials find_default_credentials();

// The metadata server's host[:port]: GCE_METADATA_HOST when set, else metadata.google.internal.
std::string metadata_host();

}  // namespace brindlepot::google
