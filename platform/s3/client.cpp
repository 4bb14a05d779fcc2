/*
 * Builds and sends SigV4-signed S3 requests for single uploads, multipart uploads and whole-object
 * reads. The Client constructor turns a ClientConfig into a scheme, a host and a base path. It
 * then creates one HTTP client that never follows redirects and shares it with a
 * CredentialProvider. Every operation passes through send, which gets credentials, signs the
 * request with sign_v4, streams the body and turns any non-2xx answer into an S3Error. The
 * provider settles on fixed keys once in its constructor; otherwise it fetches instance-metadata
 * credentials under a mutex and caches them until shortly before they expire.
 */
#include "platform/s3/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/text/file.hpp"
#include "platform/text/json.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::s3 {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Only the connection phase of S3 requests is bounded here. Instance-metadata requests use
// kImdsTimeout both for connecting and for the whole exchange.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kImdsTimeout = std::chrono::seconds(3);
// Used as the payload hash when the body is empty, so bodiless requests (create, abort, GET) skip
// hashing.
const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Unset and empty variables both count as absent. For example, AWS_REGION set to an empty value
// falls back to AWS_DEFAULT_REGION.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Lower-cases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips spaces, tabs, CR and LF from both ends, so " a b\r\n" becomes "a b". An all-blank input
// returns an empty string before substr is reached.
std::string trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(a, b - a + 1));
}

// Reads one profile's keys from an AWS shared credentials file (INI: [name] then key = value).
// A file that cannot be read, or is no regular file (a FIFO would block), holds no profile.
std::optional<Credentials> read_profile(const std::string& file, const std::string& profile) {
    std::istringstream in;
    try {
        in.str(text::read_regular_file(file));
    } catch (const text::FileReadError&) {
        return std::nullopt;
    }
    std::string line, section;
    Credentials c;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        // Blank lines and lines starting with # or ; are skipped as comments.
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        // A bracketed line switches the current section. Keys that appear before any header belong
        // to the empty section name.
        if (t.front() == '[' && t.back() == ']') {
            section = trim(std::string_view(t).substr(1, t.size() - 2));
            continue;
        }
        if (section != profile) continue;
        // Lines without '=' are ignored. Only the first '=' splits the line, so a value may itself
        // contain '='.
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // Key names match case-insensitively, while values keep their case. A key repeated within
        // the profile overwrites its earlier value.
        std::string k = lower(trim(std::string_view(t).substr(0, eq)));
        std::string v = trim(std::string_view(t).substr(eq + 1));
        if (k == "aws_access_key_id") c.access_key_id = v;
        if (k == "aws_secret_access_key") c.secret_access_key = v;
        if (k == "aws_session_token") c.session_token = v;
    }
    // A missing profile, or one lacking either the key id or the secret, yields no credentials
    // even if a session token is present.
    if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
    return c;
}

// Escapes only &, < and >, which is enough for element text such as an ETag. Quotes pass through
// unchanged, which element text allows.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// "2024-06-30T12:00:00Z" (seconds and an optional fraction) as a UTC time point.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(const std::string& s) {
    std::tm tm{};
    std::istringstream in(s);
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    if (in.fail()) return std::nullopt;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// Uses plain substring search, not parsing: the first literal "<tag>" wins, and a tag with
// attributes is not found. For "<Code>A&amp;B</Code>" it returns "A&B".
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
    std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    size_t a = xml.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    // The closing tag is searched only after the opening one, so a stray earlier close cannot cut
    // the text.
    size_t b = xml.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    std::string raw(xml.substr(a, b - a)), out;
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (size_t i = 0; i < raw.size(); ++i) {
        bool replaced = false;
        // Only the five listed entities are decoded; any other & sequence, numeric references
        // included, is copied as is.
        if (raw[i] == '&') {
            for (const auto& [e, c] : entities) {
                if (raw.compare(i, std::strlen(e), e) == 0) {
                    out.push_back(c);
                    // Moves to the entity's last character so that the loop's ++i lands just past
                    // it.
                    i += std::strlen(e) - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(raw[i]);
    }
    return out;
}

std::string object_path(std::string_view key) {
    std::string out;
    size_t i = 0;
    // The <= bound handles the segment after the last '/', or the whole key when it has no '/'.
    // Example: "a//b/./" gives "a/b/%2E", with the empty segments dropped.
    while (i <= key.size()) {
        size_t j = key.find('/', i);
        if (j == std::string_view::npos) j = key.size();
        std::string_view seg = key.substr(i, j - i);
        if (!seg.empty()) {
            if (!out.empty()) out.push_back('/');
            // "." and ".." are spelled out in percent form so that they reach the server as names,
            // not as path steps.
            if (seg == ".") {
                out += "%2E";
            } else if (seg == "..") {
                out += "%2E%2E";
            } else {
                out += text::percent_encode(seg);
            }
        }
        i = j + 1;
    }
    return out;
}

// The bucket stays empty, so the caller must set it before constructing a Client, whose
// constructor rejects an empty bucket.
ClientConfig ClientConfig::from_env() {
    ClientConfig c;
    c.access_key_id = env("AWS_ACCESS_KEY_ID");
    c.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
    c.session_token = env("AWS_SESSION_TOKEN");
    c.region = env("AWS_REGION");
    // AWS_REGION takes precedence over AWS_DEFAULT_REGION, and the S3-specific endpoint over the
    // general one.
    if (!c.region) c.region = env("AWS_DEFAULT_REGION");
    c.endpoint = env("AWS_ENDPOINT_URL_S3");
    if (!c.endpoint) c.endpoint = env("AWS_ENDPOINT_URL");
    // Only the word true, in any letter case, turns the flag on; values such as "1" or "yes" leave
    // it off.
    c.allow_http = lower(env("AWS_ALLOW_HTTP").value_or("")) == "true";
    c.shared_credentials_file = env("AWS_SHARED_CREDENTIALS_FILE");
    c.profile = env("AWS_PROFILE");
    c.imds_endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    c.imds_disabled = lower(env("AWS_EC2_METADATA_DISABLED").value_or("")) == "true";
    return c;
}

// Settles the credential source once: first an explicit or environment key pair, then the
// shared-file profile. Only when neither yields keys are the instance-metadata settings kept for
// get.
CredentialProvider::CredentialProvider(const ClientConfig& config,
                                       std::shared_ptr<http::Client> http)
    : http_(std::move(http)) {
    // Both halves must be present; the Client constructor has already rejected a half pair before
    // creating this provider.
    if (config.access_key_id && config.secret_access_key) {
        fixed_ =
            Credentials{*config.access_key_id, *config.secret_access_key, config.session_token};
        return;
    }
    std::string file = config.shared_credentials_file.value_or("");
    if (file.empty()) {
        // With neither an explicit file nor HOME, the shared credentials file is not consulted.
        if (auto home = env("HOME")) file = *home + "/.aws/credentials";
    }
    if (!file.empty()) fixed_ = read_profile(file, config.profile.value_or("default"));
    if (fixed_) return;
    imds_endpoint_ = config.imds_endpoint.value_or("http://169.254.169.254");
    while (!imds_endpoint_.empty() && imds_endpoint_.back() == '/') imds_endpoint_.pop_back();
    imds_disabled_ = config.imds_disabled;
}

// Fixed credentials are returned without locking. Only the metadata path takes mu_, so concurrent
// callers wait for a single refresh instead of each fetching.
Credentials CredentialProvider::get(std::stop_token stop) {
    if (fixed_) return *fixed_;
    std::lock_guard lock(mu_);
    auto now = std::chrono::system_clock::now();
    // Refreshes once fewer than five minutes remain: with expiry at 12:00, a call at 11:54 uses
    // the cache and a call at 11:56 fetches again.
    if (cached_ && now + std::chrono::minutes(5) < expires_) return *cached_;
    // If the fetch throws, cached_ keeps its previous value and the exception reaches the caller.
    cached_ = from_imds(stop);
    return *cached_;
}

// Follows the IMDSv2 sequence: a PUT obtains a session token, and that token then authorises a GET
// of the role list and a GET of the first role's credentials document.
Credentials CredentialProvider::from_imds(std::stop_token stop) {
    if (imds_disabled_) {
        throw S3Error(
            "no AWS credentials: none given, none in the environment or the shared credentials "
            "file, and the instance metadata service is disabled");
    }
    // Builds the error rather than throwing it, so each failure site throws it with its own reason
    // appended.
    auto fail = [](const std::string& why) {
        return S3Error(
            "no AWS credentials: none given, none in the environment or the shared "
            "credentials file, and the instance metadata service failed: " +
            why);
    };
    try {
        http::Request token_req;
        token_req.method = "PUT";
        token_req.url = imds_endpoint_ + "/latest/api/token";
        token_req.header("X-aws-ec2-metadata-token-ttl-seconds", "21600");
        token_req.timeout = kImdsTimeout;
        token_req.connect_timeout = kImdsTimeout;
        http::Response t = http_->send(token_req, stop);
        if (t.status != 200) throw fail("token request answered " + http::status_text(t.status));
        std::string token = trim(t.body);

        auto get = [&](const std::string& path) {
            http::Request r;
            r.url = imds_endpoint_ + path;
            r.header("X-aws-ec2-metadata-token", token, true);
            r.timeout = kImdsTimeout;
            r.connect_timeout = kImdsTimeout;
            http::Response resp = http_->send(r, stop);
            if (resp.status != 200) {
                throw fail(path + " answered " + http::status_text(resp.status));
            }
            return resp.body;
        };
        std::string roles = get("/latest/meta-data/iam/security-credentials/");
        // Only the first listed role is used. When the body has a single line, substr with npos
        // takes all of it.
        std::string role = trim(roles.substr(0, roles.find('\n')));
        if (role.empty()) throw fail("no instance role");
        auto doc = text::parse_json_or_discarded(
            get("/latest/meta-data/iam/security-credentials/" + text::percent_encode(role)));
        // Malformed JSON comes back as discarded rather than thrown. A non-string field value
        // still throws json::exception, which the handler below catches.
        if (doc.is_discarded() || !doc.contains("AccessKeyId") ||
            !doc.contains("SecretAccessKey")) {
            throw fail("unexpected credentials document");
        }
        Credentials c{doc["AccessKeyId"].get<std::string>(),
                      doc["SecretAccessKey"].get<std::string>(), std::nullopt};
        if (doc.contains("Token")) c.session_token = doc["Token"].get<std::string>();
        // One hour is the default lifetime when the document has no Expiration that parses.
        expires_ = std::chrono::system_clock::now() + std::chrono::hours(1);
        if (doc.contains("Expiration")) {
            if (auto e = parse_iso8601(doc["Expiration"].get<std::string>())) expires_ = *e;
        }
        return c;
    } catch (const http::HttpError& e) {
        throw fail(e.what());
    } catch (const nlohmann::json::exception& e) {
        throw fail("unexpected credentials document");
    }
}

Client::Client(ClientConfig config) : bucket_(std::move(config.bucket)) {
    if (bucket_.empty()) throw S3Error("bucket name is empty");
    // A lone key id or a lone secret is rejected. With neither, the provider falls back to its
    // other sources.
    if (config.access_key_id.has_value() != config.secret_access_key.has_value()) {
        throw S3Error(config.access_key_id
                          ? "an access key id was given without a secret access key"
                          : "a secret access key was given without an access key id");
    }
    // The region appears both in the signing scope and in the AWS host name.
    region_ = config.region.value_or("us-east-1");
    if (config.endpoint) {
        std::string ep = *config.endpoint;
        size_t sep = ep.find("://");
        if (sep == std::string::npos) {
            throw S3Error("endpoint '" + http::display_url(ep) + "' is not an http(s) URL");
        }
        scheme_ = lower(ep.substr(0, sep));
        if (scheme_ != "http" && scheme_ != "https") {
            throw S3Error("endpoint '" + http::display_url(ep) + "' is not an http(s) URL");
        }
        if (scheme_ == "http" && !config.allow_http) {
            throw S3Error(
                "endpoint '" + http::display_url(ep) +
                "' uses plain HTTP, which is allowed only for an explicitly configured endpoint");
        }
        std::string rest = ep.substr(sep + 3);
        size_t slash = rest.find_first_of("/?#");
        host_ = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "" : rest.substr(slash);
        // An empty host, an endpoint flagged by http::may_carry_credentials, or one with a query
        // or fragment is refused. The error message shows the URL through display_url.
        if (host_.empty() || http::may_carry_credentials(ep) ||
            path.find_first_of("?#") != std::string::npos) {
            throw S3Error("endpoint '" + http::display_url(ep) +
                          "' must be scheme://host[:port][/path] without credentials or query");
        }
        while (!path.empty() && path.back() == '/') path.pop_back();
        // Endpoints always use path style: path "/s3/" with bucket b gives base path "/s3/b",
        // since the trailing slash was stripped first.
        base_path_ = path + "/" + text::percent_encode(bucket_);
    } else {
        scheme_ = "https";
        // Undotted buckets use virtual-host style with an empty base path, so object paths follow
        // the host directly.
        if (bucket_.find('.') == std::string::npos) {
            host_ = bucket_ + ".s3." + region_ + ".amazonaws.com";
        } else {
            // Dotted names do not match the wildcard certificate: path style.
            host_ = "s3." + region_ + ".amazonaws.com";
            base_path_ = "/" + text::percent_encode(bucket_);
        }
    }
    http::ClientOptions opts;
    // Redirects are never followed, so a signed request is not sent on to another location.
    opts.redirects = http::RedirectPolicy::Never;
    http_ = std::make_shared<http::Client>(opts);
    // Created last, once the configuration has passed every check; the provider reads its
    // credential settings from the same config.
    credentials_ = std::make_unique<CredentialProvider>(config, http_);
}

std::string Client::display(const std::string& path) const {
    // An object path is object_path's encoding: it always decodes.
    return "s3://" + bucket_ + "/" + text::percent_decode(path).value_or(path);
}

// Each operation runs through here in order: credentials, then signing, then sending, then the
// status check. The op name and display(path) prefix every error it throws.
http::Response Client::send(const char* op, const std::string& method, const std::string& path,
                            const Pairs& query, std::span<const uint8_t> body, std::stop_token stop,
                            const Pairs& extra) const {
    Credentials creds;
    try {
        creds = credentials_->get(stop);
    } catch (const S3Error& e) {
        throw S3Error(std::string(op) + " " + display(path) + ": " + e.what());
    }
    // The URI that is signed is exactly the one sent. path arrives already encoded by object_path
    // and is not encoded again.
    std::string uri = base_path_ + "/" + path;
    std::string qs = canonical_query(query);
    // A single timestamp feeds both the signature and the x-amz-date header, which must agree.
    std::string date = amz_date(std::time(nullptr));
    std::string payload = body.empty() ? kEmptySha256 : sha256_hex(body);

    SigningRequest sr;
    sr.method = method;
    sr.canonical_uri = uri;
    sr.query = query;
    sr.payload_hash = payload;
    // Every header sent is also signed with the same value, extra headers included, because the
    // signature covers them.
    sr.headers = {{"host", host_}, {"x-amz-content-sha256", payload}, {"x-amz-date", date}};
    if (creds.session_token) sr.headers.emplace_back("x-amz-security-token", *creds.session_token);
    for (const auto& h : extra) sr.headers.push_back(h);
    Signature sig = sign_v4(sr, creds, region_, "s3", date);

    http::Request req;
    req.method = method;
    req.url = scheme_ + "://" + host_ + uri + (qs.empty() ? "" : "?" + qs);
    req.connect_timeout = kConnectTimeout;
    req.header("Host", host_);
    req.header("x-amz-content-sha256", payload);
    req.header("x-amz-date", date);
    if (creds.session_token) req.header("x-amz-security-token", *creds.session_token, true);
    for (const auto& [k, v] : extra) req.header(k, v);
    // Authorization is added last because its value depends on all the signed inputs.
    req.header("Authorization", sig.authorization, true);
    // Only PUT and POST get a body producer, so a POST with an empty body still declares a length
    // of zero.
    if (method == "PUT" || method == "POST") {
        // Streamed from the caller's memory: no copy of a 10 MiB part.
        auto pos = std::make_shared<size_t>(0);
        // Each call copies the next chunk and advances a shared cursor, so copies of the lambda
        // continue from the same position. Once the body is used up it returns 0. The caller's
        // body must stay alive until send returns.
        req.producer = [body, pos](std::span<char> buf) {
            size_t n = std::min(buf.size(), body.size() - *pos);
            std::memcpy(buf.data(), body.data() + *pos, n);
            *pos += n;
            return n;
        };
        req.producer_length = body.size();
    }
    http::Response resp;
    try {
        resp = http_->send(req, stop);
    } catch (const http::HttpError& e) {
        throw S3Error(std::string(op) + " " + display(path) + ": " + e.what());
    }
    // Any status outside 200–299 is an error. S3's XML Code and Message are appended when the body
    // contains them.
    if (resp.status < 200 || resp.status > 299) {
        std::string msg =
            std::string(op) + " " + display(path) + ": " + http::status_text(resp.status);
        auto code = xml_text(resp.body, "Code");
        auto message = xml_text(resp.body, "Message");
        if (code) msg += ": " + *code;
        if (message) msg += ": " + *message;
        throw S3Error(msg);
    }
    return resp;
}

void Client::put_object(const std::string& path, std::span<const uint8_t> body,
                        std::stop_token stop) const {
    // Sends a single request, which hashes the whole body before anything is sent.
    send("PUT", "PUT", path, {}, body, stop);
}

std::string Client::create_multipart_upload(const std::string& path, std::stop_token stop) const {
    // The empty-valued "uploads" parameter is both signed and sent as "uploads=".
    http::Response r = send("CreateMultipartUpload", "POST", path, {{"uploads", ""}}, {}, stop);
    auto id = xml_text(r.body, "UploadId");
    // An empty UploadId counts as missing, because the later part, complete and abort calls all
    // need it.
    if (!id || id->empty()) {
        throw S3Error("CreateMultipartUpload " + display(path) + ": answer without an UploadId");
    }
    return *id;
}

std::string Client::upload_part(const std::string& path, const std::string& upload_id,
                                int part_number, std::span<const uint8_t> body,
                                std::stop_token stop) const {
    http::Response r =
        send("UploadPart", "PUT", path,
             {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}, body, stop);
    // The ETag is returned exactly as received and is passed back later in
    // complete_multipart_upload.
    auto etag = r.header("ETag");
    if (!etag) throw S3Error("UploadPart " + display(path) + ": answer without an ETag");
    return std::string(*etag);
}

void Client::complete_multipart_upload(const std::string& path, const std::string& upload_id,
                                       const std::vector<std::string>& etags,
                                       std::stop_token stop) const {
    std::string xml = "<CompleteMultipartUpload>";
    // Part numbers are taken from positions: etags[0] becomes part 1. etags must therefore list
    // every part in order starting from 1.
    for (size_t i = 0; i < etags.size(); ++i) {
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
               xml_escape(etags[i]) + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    // The span points into xml, which stays alive until send returns.
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
    http::Response r = send("CompleteMultipartUpload", "POST", path, {{"uploadId", upload_id}},
                            body, stop, {{"content-type", "application/xml"}});
    // S3 can report a failed completion inside a 200 answer.
    if (r.body.find("<Error>") != std::string::npos) {
        std::string msg = "CompleteMultipartUpload " + display(path) + ": failed";
        if (auto code = xml_text(r.body, "Code")) msg += ": " + *code;
        if (auto m = xml_text(r.body, "Message")) msg += ": " + *m;
        throw S3Error(msg);
    }
}

void Client::abort_multipart_upload(const std::string& path, const std::string& upload_id,
                                    std::stop_token stop) const {
    send("AbortMultipartUpload", "DELETE", path, {{"uploadId", upload_id}}, {}, stop);
}

std::string Client::get_object(const std::string& path, std::stop_token stop) const {
    // The whole object body is held in memory as a single string.
    return send("GET", "GET", path, {}, {}, stop).body;
}

}  // namespace brindlepot::s3
