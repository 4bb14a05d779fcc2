// Request sending of the HTTP-API sources: one retry discipline for the generic, CleverTap and
// AppsFlyer requests (at most 4 attempts, the server's Retry-After or 250 ms doubled per failed
// attempt, retry messages and final texts per source).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace brindlepot::source::api {

inline constexpr std::uint32_t kApiMaxAttempts = 4;

// The most a report or page of these sources may take: each is held in memory whole, and an
// answer that never ends must not fill it. Real reports stay well below.
inline constexpr http::AnswerLimit kReportPage{std::uint64_t{2} << 30, "a report page"};

// Which source sends: decides the texts, the log target and how a response is judged.
enum class ApiService { Http, CleverTap, AppsFlyer };

// How the AppsFlyer loop judges a response from its status and body excerpt.
struct Classification {
    enum class Kind { Ok, Retryable, Fatal };
    Kind kind = Kind::Ok;
    std::string message;
};
using Classifier = Classification (*)(int status, std::string_view excerpt);

// The HTTP client of one source: its fixed headers, its time limit per request, and the two
// things the send loop does outside itself (send one request, wait), which tests replace.
class ApiClient {
  public:
    using Transport = std::function<http::Response(const http::Request&, std::stop_token)>;
    using Sleep = std::function<void(std::chrono::nanoseconds, std::stop_token)>;

    // Without a transport: a libcurl client that follows redirects within the policy of the HTTP
    // layer (secret headers stay with their origin, never from https to http); without a sleep:
    // rt::sleep_for. Throws http::HttpError when libcurl cannot be set up.
    ApiClient(std::vector<http::Header> headers, std::chrono::milliseconds timeout,
              Transport transport = {}, Sleep sleep = {});

    // Sends `request` with the fixed headers and the time limit added.
    http::Response send(http::Request request, std::stop_token stop) const;
    void sleep(std::chrono::nanoseconds d, std::stop_token stop) const;

  private:
    std::shared_ptr<http::Client> client_;
    std::vector<http::Header> headers_;
    std::chrono::milliseconds timeout_;
    Transport transport_;
    Sleep sleep_;
};

// The client of a source; a client that cannot be built fails with EtlError (Other) "building
// AppsFlyer client: {}", "building CleverTap client: {}" or "building HTTP client: {}".
ApiClient make_api_client(ApiService service, std::vector<http::Header> headers,
                          std::chrono::milliseconds timeout, ApiClient::Transport transport,
                          ApiClient::Sleep sleep);

// The usable Retry-After value in seconds: visible ASCII (tab allowed), an optional "+", then an
// unsigned 64-bit decimal number; anything else (a date, a fraction, empty) is not usable.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value);

// The UTF-8 byte-order mark some services put before a text body.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Sends the request `build` makes (anew for every attempt) until a response is accepted; answers
// its body, without a leading byte-order mark. The AppsFlyer service judges every response with
// `classify`; the others accept 200-299 and retry 429 and 500-599. A Retry-After of more than an
// hour is not waited for: the call fails at once, naming the wait.
// A success that comes with a content coding (none is asked for) fails too, and so does, without
// another attempt, an answer or head past its size limit. Error texts quote the start of an error
// answer, or say that it is coded. Throws EtlError (Other) with the service's texts;
// rt::Cancelled when `stop` is requested.
std::string send_bytes(ApiService service, const ApiClient& client,
                       const std::function<http::Request()>& build, std::stop_token stop,
                       Classifier classify = nullptr);

// send_bytes of a plain GET to `url` for a report or page (limited to kReportPage).
std::string send_get(ApiService service, const ApiClient& client, const std::string& url,
                     std::stop_token stop, Classifier classify = nullptr);

}  // namespace brindlepot::source::api
