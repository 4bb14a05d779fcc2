// Small blocking HTTP client over libcurl, shared by the ClickHouse, S3 and API layers.
//
// One Client per destination/service object; it keeps a pool of curl handles so that
// connections are reused across requests and threads. send() blocks the calling thread and can
// be called concurrently. TLS verification is always on. Redirects are not followed unless the
// client is built with RedirectPolicy::Follow, and then secret headers never go to another origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlepot::http {

enum class ErrorKind {
    Connect,   // DNS, refused, TLS handshake, proxy
    Timeout,   // a timeout set on the request elapsed
    Aborted,   // the stop token was triggered
    Body,      // the request body producer failed
    Invalid,   // the request could not be built (bad header value, bad method, bad URL)
    Redirect,  // a redirect that may not be followed (it would send the body to another origin)
    TooLarge,  // the answer passed its size limit, or a request or answer head passed curl's
    Other,     // send/receive failures after connecting (reset, truncated answer, ...)
};

// Text of an ErrorKind ("connect", "timeout", ...), for logs.
std::string_view error_kind_name(ErrorKind kind);

class HttpError : public std::runtime_error {
  public:
    HttpError(ErrorKind kind, int curl_code, const std::string& message, int status = 0,
              std::string body = {})
        : std::runtime_error(message),
          kind_(kind),
          curl_code_(curl_code),
          status_(status),
          body_(std::move(body)) {}
    ErrorKind kind() const noexcept { return kind_; }
    // The CURLcode (0 when the failure did not come from curl).
    int curl_code() const noexcept { return curl_code_; }
    // The status of a response head that arrived whole before the failure; 0 when none did.
    int status() const noexcept { return status_; }
    // The part of an error answer's body (status 300 and up) that arrived before the failure: a
    // server that refuses a request early often closes the connection while the request body is
    // still being sent, and its explanation is in here.
    const std::string& body() const noexcept { return body_; }

  private:
    ErrorKind kind_;
    int curl_code_;
    int status_;
    std::string body_;
};

struct Header {
    std::string name;
    std::string value;
    // Secret headers (credentials, signatures) are dropped when a redirect leaves the origin.
    bool secret = false;
};

// The most of an answer's body that one request takes in: past it the request fails at once with
// HttpError{TooLarge} naming `what` and the limit, and the connection is dropped, so an answer
// that never ends cannot fill memory.
struct AnswerLimit {
    std::uint64_t bytes;
    std::string_view what;
};

// Tokens, credentials, metadata, job and statement answers: far below it (a table of 10,000
// described columns is a few MiB).
inline constexpr AnswerLimit kServiceAnswer{std::uint64_t{16} << 20, "a service answer"};

// How much of an error answer's body (status 300 and up) is read: enough for any explanation,
// after which the connection is dropped rather than read on.
inline constexpr std::size_t kErrorExcerptBytes = 64 * 1024;

// Pulls the next piece of a streamed request body into `buf`; returns the number of bytes written
// (at most buf.size()), 0 at the end. It may throw: the request is aborted and send() throws
// HttpError{Body} carrying the producer's message. Runs on the thread that called send().
using BodyProducer = std::function<std::size_t(std::span<char> buf)>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // The body: `producer`'s bytes when set, else `body_view` when set (borrowed: it must outlive
    // send()), else `body`.
    std::string body;
    std::optional<std::string_view> body_view;
    BodyProducer producer;
    // Length of a produced body when known in advance; otherwise chunked transfer encoding.
    std::optional<std::uint64_t> producer_length;
    // Zero means no limit (libcurl's own connect timeout still applies to connects).
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
    // A spent buffer whose allocation the answer's body takes over (its contents are dropped):
    // a large body written into fresh memory faults in every page of it, one written into
    // memory used before does not. None: a fresh buffer.
    std::string* recycle = nullptr;
    AnswerLimit answer_limit = kServiceAnswer;

    Request& header(std::string name, std::string value, bool secret = false) {
        headers.push_back(Header{std::move(name), std::move(value), secret});
        return *this;
    }
};

struct Response {
    int status = 0;
    // In arrival order; names as the server sent them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The URL that answered (differs from the request's only after followed redirects).
    std::string url;

    // First header of that name, compared ASCII-case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
    // The body as UTF-8 text, decoded by the charset its Content-Type declares (UTF-8 when it
    // declares none or one not known), undecodable sequences replaced by U+FFFD.
    std::string text() const;
    // The Content-Encoding value when it names a coding that changes the bytes (gzip, x-gzip,
    // deflate, br, zstd, compress, x-compress); none without one, for identity, and for a value
    // that names no coding (servers send "UTF-8" there by mistake on plain bodies).
    std::optional<std::string_view> coding() const;
};

enum class RedirectPolicy {
    Never,  // a 3xx answer is returned to the caller as it is
    // Up to max_redirects; secret headers only within the original origin; a redirect from https
    // to http is not followed (its 3xx answer is returned). A 307/308 that would re-send a
    // request body to another origin throws HttpError{Redirect}.
    Follow,
};

struct ClientOptions {
    RedirectPolicy redirects = RedirectPolicy::Never;
    int max_redirects = 10;
    // CA bundle (PEM) in place of the system's bundle file; when unset, SSL_CERT_FILE names it if
    // set. Verification stays on either way.
    std::optional<std::string> ca_file;
    std::string user_agent = "brindlepot";
    // Whether error texts show a URL's user name (the password never shows).
    bool errors_show_user = true;
};

class Client {
  public:
    // Throws HttpError{Other} when libcurl cannot be initialised.
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole answer (of an error answer, its first
    // kErrorExcerptBytes). Any status is a Response; transport failures, aborts, refused requests
    // and answers past their limit throw HttpError. Header names/values holding CR, LF or other
    // control characters (tab excepted) are refused before anything is sent.
    Response send(const Request& request, std::stop_token stop = {}) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// --- helpers shared by the service layers ---

// name=value pairs joined by '&', each name and value form-encoded (a form body, a query).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Appends name=value pairs to the URL's query (before any fragment), form-encoded; adds no '?'
// when there is nothing to append.
std::string append_query(std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& pairs);

// The URL as errors, logs and printed forms show it: no query or fragment (they may carry
// statements or keys) and no password, also when a password holds a raw '/', '?' or '#' that ends
// the authority early. The one place a URL is made fit to show.
std::string display_url(std::string_view url);

// Whether the URL may carry a user name or password: it holds an '@' after its scheme. An '@' past
// the authority counts too, as a password with a raw '/', '?' or '#' puts it there.
bool may_carry_credentials(std::string_view url);

// display_url without any user-info: scheme, host, port and path.
std::string display_url_without_user(std::string_view url);

// Why a URL cannot be requested (the URL parser's error text, or a scheme other than http and
// https); none when it can.
std::optional<std::string> url_problem(std::string_view url);

// scheme://host[:port], lower-cased scheme and host; empty when the URL has no authority.
std::string origin_of(std::string_view url);

// Standard reason phrase of a status code ("Not Found"), or none for codes without one.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found"; "<unknown status code>" after the number when there is no standard phrase.
std::string status_text(int status);

// Whether an answer with this status is worth another attempt: 429 (too many requests) and the
// server errors 500-599.
constexpr bool retryable_status(int status) {
    return status == 429 || (status >= 500 && status <= 599);
}

// Whether a header value may be sent: no control characters except tab, no DEL.
bool valid_header_value(std::string_view value);
// Whether a header name is an RFC 9110 token.
bool valid_header_name(std::string_view name);

}  // namespace brindlepot::http
