/*
 * Fetches and caches OAuth2 access tokens for each credential kind. token_source picks a
 * TokenSource subclass from the credentials and the TokenRequest. TokenSource::token keeps the
 * cache under a mutex and calls the subclass's fetch only when no token is cached or the cached
 * one is due for renewal. Three of the fetches send a request through request_token, which retries
 * with kTokenRetry, reads the answer with token_answer and turns final failures into Auth
 * GoogleErrors. The self-signed service-account fetch signs a JWT locally and sends nothing, and
 * all requests share one process-wide http::Client.
 */
#include "platform/google/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/google/error.hpp"
#include "platform/google/jwt.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/json.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::google {

namespace {

constexpr std::string_view kScopePrefix = "https://www.googleapis.com/auth/";

// Prefixes each short scope name with the common scope prefix, keeping the order of the names.
std::vector<std::string> scopes(std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    for (auto n : names) out.push_back(std::string(kScopePrefix) + std::string(n));
    return out;
}

// The separator goes only between parts, so an empty vector gives "" and one part gives that part
// unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Wall-clock seconds since the epoch, used for the JWT time claims; the cache itself uses
// steady_clock.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void auth_fail(const std::string& message) {
    throw GoogleError(ErrorKind::Auth, message);
}

struct TokenAnswer {
    std::string token;
    std::chrono::seconds lifetime;
};

// Token requests: 3 attempts, 200 ms more wait after each failure.
constexpr rt::RetryPolicy kTokenRetry{
    3, {std::chrono::milliseconds(200), rt::Backoff::Growth::Linear}};

// The token and its lifetime from a successful answer.
TokenAnswer token_answer(const http::Response& resp, const std::string& where) {
    // A body that is not a JSON object leaves tok at end(), so it fails with the same "no
    // access_token" message as a missing or empty token.
    nlohmann::json doc = text::parse_json_or_discarded(resp.body);
    auto tok = doc.is_object() ? doc.find("access_token") : doc.end();
    if (tok == doc.end() || !tok->is_string() || tok->get_ref<const std::string&>().empty()) {
        auth_fail(
            fmt::format("token request to {} failed: the answer holds no access_token", where));
    }
    // The token goes into an HTTP or gRPC header: refuse what a header cannot carry (without
    // echoing it).
    for (unsigned char c : tok->get_ref<const std::string&>()) {
        // Only visible ASCII from '!' to '~' passes; spaces and control characters are refused, as
        // are bytes of 0x80 and above.
        if (c < 0x21 || c > 0x7e) {
            auth_fail(
                fmt::format("token request to {} failed: the access_token holds characters a "
                            "header cannot carry",
                            where));
        }
    }
    // When expires_in is missing or not an integer, the lifetime is one hour. A negative value is
    // clamped to 0, which makes the next token() call fetch again.
    int64_t secs = 3600;
    if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer()) {
        secs = std::max<int64_t>(0, it->get<int64_t>());
    }
    return {tok->get<std::string>(), std::chrono::seconds(secs)};
}

// What an error answer says: its status and, in OAuth error answers, the short error code (and
// a description); both are the server's words about the request, not a secret.
std::string answer_failure(const http::Response& resp) {
    // A 400 answer with {"error":"invalid_grant","error_description":"x"} gives the status text
    // followed by ": invalid_grant (x)". The description is added only when an error string is
    // present.
    std::string failure = http::status_text(resp.status);
    nlohmann::json doc = text::parse_json_or_discarded(resp.body);
    if (doc.is_object()) {
        if (auto it = doc.find("error"); it != doc.end() && it->is_string()) {
            failure += ": " + it->get<std::string>();
            auto d = doc.find("error_description");
            if (d != doc.end() && d->is_string()) failure += " (" + d->get<std::string>() + ")";
        }
    }
    return failure;
}

// Sends a token request, retrying transport failures (not an answer past its size limit) and
// 5xx/429 answers a few times. The request body holds an assertion or a refresh token: no part of
// it reaches an error text.
TokenAnswer request_token(const http::Client& client, const http::Request& req,
                          std::stop_token stop) {
    // The endpoint appears in error texts through display_url rather than as the raw request URL.
    std::string where = http::display_url(req.url);
    using Verdict = rt::Verdict<TokenAnswer, std::string>;
    const auto attempt = [&](std::uint32_t) {
        http::Response resp;
        try {
            resp = client.send(req, stop);
        } catch (const http::HttpError& e) {
            // A stop request becomes rt::Cancelled, so a cancellation is never reported as an auth
            // failure.
            if (e.kind() == http::ErrorKind::Aborted) throw rt::Cancelled();
            if (e.kind() == http::ErrorKind::TooLarge) return Verdict::fail(e.what());
            return Verdict::retry(e.what());
        }
        // Only status 200 is read for a token; any other non-retryable status fails with the
        // server's words.
        if (resp.status == 200) return Verdict::done(token_answer(resp, where));
        if (http::retryable_status(resp.status)) return Verdict::retry(answer_failure(resp));
        return Verdict::fail(answer_failure(resp));
    };
    // The last failure text is wrapped into an Auth GoogleError that names the endpoint.
    return rt::retry(kTokenRetry, stop, attempt,
                     {.give_up = [&](std::string failure, std::uint32_t, bool) {
                         auth_fail(fmt::format("token request to {} failed: {}", where, failure));
                     }});
}

// A function-local static is initialized once, even under concurrent first calls, and each token
// source keeps its own reference to it.
std::shared_ptr<http::Client> shared_http() {
    // One curl handle pool for every token fetch of the process: tokens are fetched rarely.
    static auto client = std::make_shared<http::Client>();
    return client;
}

// Builds a form-encoded POST with a 10 s connect timeout and a 30 s overall timeout.
http::Request token_post(const std::string& uri, std::string body) {
    http::Request req;
    req.method = "POST";
    req.url = uri;
    req.header("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(body);
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = std::chrono::seconds(30);
    return req;
}

// The signer is built once from the key in the constructor and reused for every fetch.
class ServiceAccountExchange : public TokenSource {
  public:
    ServiceAccountExchange(const ServiceAccountKey& key, const TokenRequest& req)
        : key_(key), signer_(key.private_key), scope_(join(req.scopes, " ")) {}

  protected:
    Fetched fetch(std::stop_token stop) override {
        int64_t now = unix_now();
        // The assertion claims carry the client email, the space-joined scopes, the key's
        // token_uri and an empty string, and are valid for one hour from now.
        JwtClaims claims{key_.client_email, scope_, key_.token_uri, "", now, now + 3600};
        std::string assertion = sign_jwt(claims, key_.private_key_id, signer_);
        auto req = token_post(
            key_.token_uri,
            http::form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                               {"assertion", std::move(assertion)}}));
        auto ans = request_token(*http_, req, stop);
        return {std::move(ans.token), ans.lifetime};
    }

  private:
    ServiceAccountKey key_;
    RsaSigner signer_;
    std::string scope_;
    std::shared_ptr<http::Client> http_ = shared_http();
};

class ServiceAccountSelfSigned : public TokenSource {
  public:
    ServiceAccountSelfSigned(const ServiceAccountKey& key, const TokenRequest& req)
        : key_(key),
          signer_(key.private_key),
          scope_(join(req.scopes, " ")),
          audience_(req.audience) {}

  protected:
    Fetched fetch(std::stop_token) override {
        int64_t now = unix_now();
        // This flow has no exchange, so the client email fills two claims and the requested
        // audience replaces token_uri. The reported lifetime of 3600 s matches the exp claim, so
        // token() renews after 3600 - 240 = 3356 s.
        JwtClaims claims{key_.client_email, scope_, audience_, key_.client_email, now, now + 3600};
        return {sign_jwt(claims, key_.private_key_id, signer_), std::chrono::seconds(3600)};
    }

  private:
    ServiceAccountKey key_;
    RsaSigner signer_;
    std::string scope_;
    std::string audience_;
};

class AuthorizedUserRefresh : public TokenSource {
  public:
    explicit AuthorizedUserRefresh(const AuthorizedUser& user) : user_(user) {}

  protected:
    // The refresh token and client secret travel only in the form body; request_token keeps them
    // out of error texts.
    Fetched fetch(std::stop_token stop) override {
        auto req = token_post(user_.token_uri,
                              http::form_encode({{"grant_type", "refresh_token"},
                                                 {"client_id", user_.client_id},
                                                 {"client_secret", user_.client_secret},
                                                 {"refresh_token", user_.refresh_token}}));
        auto ans = request_token(*http_, req, stop);
        return {std::move(ans.token), ans.lifetime};
    }

  private:
    AuthorizedUser user_;
    std::shared_ptr<http::Client> http_ = shared_http();
};

class MetadataTokens : public TokenSource {
  public:
    // The URL is built once, with the scopes comma-joined into the query string.
    MetadataTokens(const MetadataServer& server, const TokenRequest& req)
        : url_(http::append_query(
              fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/token",
                          server.host),
              {{"scopes", join(req.scopes, ",")}})) {}

  protected:
    Fetched fetch(std::stop_token stop) override {
        http::Request req;
        req.url = url_;
        // The metadata server is local, so its timeouts are shorter than token_post's: 2 s to
        // connect and 10 s overall.
        req.header("Metadata-Flavor", "Google");
        req.connect_timeout = std::chrono::seconds(2);
        req.timeout = std::chrono::seconds(10);
        auto ans = request_token(*http_, req, stop);
        return {std::move(ans.token), ans.lifetime};
    }

  private:
    std::string url_;
    std::shared_ptr<http::Client> http_ = shared_http();
};

}  // namespace

// The empty audience makes token_source choose the exchange flow for service-account keys.
TokenRequest rest_token_request() {
    return {scopes({"bigquery", "bigquery.insertdata", "cloud-platform", "cloud-platform.read-only",
                    "devstorage.full_control", "devstorage.read_only", "devstorage.read_write"}),
            ""};
}

// The non-empty audience makes token_source choose the self-signed flow for service-account keys.
TokenRequest storage_token_request() {
    return {scopes({"bigquery", "bigquery.insertdata", "cloud-platform"}),
            "https://bigquerystorage.googleapis.com/"};
}

// Holding the lock across fetch makes concurrent callers wait for one fetch, and if fetch throws
// the cache stays as it was. now is taken before the fetch, so the time spent fetching counts
// against the lifetime. For example, a lifetime of 3600 s gives a margin of min(240, 900) = 240 s
// and renewal 3360 s later, while 600 s gives a margin of 150 s and renewal after 450 s.
std::string TokenSource::token(std::stop_token stop) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!cached_.empty() && now < refresh_at_) return cached_;
    Fetched f = fetch(stop);
    auto margin = std::min<std::chrono::seconds>(std::chrono::minutes(4), f.lifetime / 4);
    cached_ = std::move(f.token);
    refresh_at_ = now + f.lifetime - margin;
    return cached_;
}

// Anything other than a ServiceAccountKey is read with std::get as AuthorizedUser, which throws
// std::bad_variant_access for any other alternative.
std::shared_ptr<TokenSource> token_source(const CredentialsFile& creds, const TokenRequest& req) {
    if (auto* sa = std::get_if<ServiceAccountKey>(&creds)) {
        if (!req.audience.empty()) return std::make_shared<ServiceAccountSelfSigned>(*sa, req);
        return std::make_shared<ServiceAccountExchange>(*sa, req);
    }
    return std::make_shared<AuthorizedUserRefresh>(std::get<AuthorizedUser>(creds));
}

std::shared_ptr<TokenSource> token_source(const MetadataServer& server, const TokenRequest& req) {
    return std::make_shared<MetadataTokens>(server, req);
}

}  // namespace brindlepot::google
