/*
 * Parses Google credential JSON into a service-account key or an authorized-user token, and runs
 * the default-credentials search over environment variables, a well-known file and the metadata
 * server. find_default_credentials chains read_credentials_file and parse_credentials and probes
 * the metadata server last. Failures become GoogleError; messages name a field, a byte offset or a
 * path, never document text.
 */
#include "platform/google/credentials.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/google/error.hpp"
#include "platform/http/http.hpp"
#include "platform/text/file.hpp"
#include "platform/text/json.hpp"

namespace brindlepot::google {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& message) {
    throw GoogleError(ErrorKind::Credentials, message);
}

// Absent, non-string and empty all fail. The returned reference points into doc, which must
// outlive it.
const std::string& required_text(const json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        fail(fmt::format("missing or non-text field '{}'", name));
    }
    return it->get_ref<const std::string&>();
}

// Absent, non-string and empty all give nullopt, so callers' value_or defaults also replace an
// empty "token_uri".
std::optional<std::string> optional_text(const json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// An unset variable and one set to "" both come back empty, and every caller treats empty as
// unset.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The error_code overload keeps a permission or lookup failure from throwing; it reads as "no
// file", so the search moves on.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

CredentialsFile parse_credentials(std::string_view text) {
    json doc;
    if (text::json_too_deep(text)) fail(fmt::format("invalid JSON: {}", text::kJsonTooDeep));
    try {
        // Strict: one value, nothing but JSON whitespace after it.
        doc = json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const json::parse_error& e) {
        // nlohmann's own text quotes the last token read, which may be part of a key: name the
        // kind and the offset only.
        // e.byte counts the characters read, so the offending one is at e.byte - 1.
        size_t offset = e.byte > 0 ? e.byte - 1 : 0;
        // An offset at or past the end means the text stopped mid-value, such as an unclosed
        // object; any earlier offset counts as a syntax error.
        const char* kind = offset >= text.size() ? "unexpected end of input" : "syntax error";
        fail(fmt::format("invalid JSON: {} at byte {}", kind, offset));
    }
    if (!doc.is_object()) fail("credentials must be a JSON object");
    auto type = optional_text(doc, "type");
    // optional_text makes an empty "type" fail with the same message as a missing one.
    if (!type) fail("missing or non-text field 'type'");
    if (*type == "service_account") {
        ServiceAccountKey key;
        key.client_email = required_text(doc, "client_email");
        key.private_key = required_text(doc, "private_key");
        key.private_key_id = optional_text(doc, "private_key_id").value_or("");
        key.token_uri = optional_text(doc, "token_uri").value_or(std::string(kDefaultTokenUri));
        key.project_id = optional_text(doc, "project_id");
        return key;
    }
    if (*type == "authorized_user") {
        AuthorizedUser user;
        user.client_id = required_text(doc, "client_id");
        user.client_secret = required_text(doc, "client_secret");
        user.refresh_token = required_text(doc, "refresh_token");
        user.token_uri = optional_text(doc, "token_uri").value_or(std::string(kDefaultTokenUri));
        user.quota_project_id = optional_text(doc, "quota_project_id");
        return user;
    }
    // Any other type string ends here; fail is noreturn, so no return statement is needed.
    fail("unsupported credentials type (expected service_account or authorized_user)");
}

std::string read_credentials_file(const std::string& path) {
    try {
        return text::read_regular_file(path, kMaxCredentialsBytes);
    } catch (const text::FileReadError& e) {
        // The extra clause appears only when the file passed kMaxCredentialsBytes (1 MiB).
        fail(fmt::format("cannot read credentials file {}: {}{}", path, e.what(),
                         e.too_large() ? ", which no credentials file is" : ""));
    }
}

std::optional<std::string> credentials_project(const CredentialsFile& creds) {
    if (auto* sa = std::get_if<ServiceAccountKey>(&creds)) return sa->project_id;
    return std::get<AuthorizedUser>(creds).quota_project_id;
}

std::string metadata_host() {
    std::string host = env("GCE_METADATA_HOST");
    return host.empty() ? std::string("metadata.google.internal") : host;
}

namespace {

// Short timeouts: off Google Cloud the name does not resolve or nothing answers, and the search
// must fail fast.
std::optional<std::string> metadata_get(const http::Client& client, const std::string& host,
                                        std::string_view path) {
    http::Request req;
    req.url = fmt::format("http://{}/computeMetadata/v1/{}", host, path);
    req.header("Metadata-Flavor", "Google");
    req.connect_timeout = std::chrono::milliseconds(500);
    req.timeout = std::chrono::milliseconds(1500);
    try {
        auto resp = client.send(req);
        auto flavor = resp.header("Metadata-Flavor");
        // Only a 200 that echoes Metadata-Flavor: Google counts as a metadata server. Any other
        // answer, or a transport error, gives nullopt instead of throwing.
        if (resp.status != 200 || !flavor || *flavor != "Google") return std::nullopt;
        return std::move(resp.body);
    } catch (const http::HttpError&) {
        return std::nullopt;
    }
}

}  // namespace

DefaultCredentials find_default_credentials() {
    // from_file lets read and parse errors propagate as they are; only the inline-variable path
    // rewraps them.
    auto from_file = [](const std::string& path) {
        CredentialsFile creds = parse_credentials(read_credentials_file(path));
        auto project = credentials_project(creds);
        return DefaultCredentials{std::move(creds), std::move(project)};
    };
    std::string named = env("GOOGLE_APPLICATION_CREDENTIALS");
    if (!named.empty()) return from_file(named);

    std::string inline_json = env("GOOGLE_APPLICATION_CREDENTIALS_JSON");
    if (!inline_json.empty()) {
        CredentialsFile creds;
        try {
            creds = parse_credentials(inline_json);
        } catch (const GoogleError& e) {
            // The prefix names the variable so the message shows where the bad document came from;
            // the kind stays Credentials.
            fail(fmt::format("GOOGLE_APPLICATION_CREDENTIALS_JSON: {}", e.what()));
        }
        auto project = credentials_project(creds);
        return DefaultCredentials{std::move(creds), std::move(project)};
    }

    std::string dir = env("CLOUDSDK_CONFIG");
    if (dir.empty()) {
        std::string home = env("HOME");
        // With neither CLOUDSDK_CONFIG nor HOME set, dir stays empty and the well-known file is
        // never looked for.
        if (!home.empty()) dir = home + "/.config/gcloud";
    }
    if (!dir.empty()) {
        std::string well_known = dir + "/application_default_credentials.json";
        // A missing well-known file falls through to the metadata server; one that exists but
        // cannot be read or parsed throws.
        if (file_exists(well_known)) return from_file(well_known);
    }

    std::string host = metadata_host();
    http::Client client;
    // The empty path probes the metadata root; only when that answers is the project id asked for.
    if (metadata_get(client, host, "")) {
        auto project = metadata_get(client, host, "project/project-id");
        // An empty project-id answer counts as none. A failed second request also leaves the
        // project unset, but the metadata source is still returned.
        if (project && project->empty()) project.reset();
        return DefaultCredentials{MetadataServer{host}, std::move(project)};
    }
    throw GoogleError(ErrorKind::Auth,
                      "no default credentials found: neither GOOGLE_APPLICATION_CREDENTIALS nor "
                      "GOOGLE_APPLICATION_CREDENTIALS_JSON is set, there is no "
                      "application_default_credentials.json and no metadata server answered");
}

}  // namespace brindlepot::google
