#include "engine/source/api/requests.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <limits>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/retry_policies.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::api {
namespace {

constexpr std::size_t kExcerptBytes = 200;

std::string_view target_of(ApiService s) {
    switch (s) {
        case ApiService::Http:
            return log_targets::kHttpApi;
        case ApiService::CleverTap:
            return log_targets::kCleverTap;
        case ApiService::AppsFlyer:
            break;
    }
    return log_targets::kAppsFlyer;
}

// The service as messages name it.
std::string_view service_name(ApiService s) {
    switch (s) {
        case ApiService::Http:
            return "HTTP";
        case ApiService::CleverTap:
            return "CleverTap";
        case ApiService::AppsFlyer:
            break;
    }
    return "AppsFlyer";
}

EtlError request_failed(ApiService s, std::string_view error) {
    return EtlError::other(fmt::format("{} request failed: {}", service_name(s), error));
}

EtlError body_failed(ApiService s, std::string_view error) {
    return EtlError::other(fmt::format("{} body read: {}", service_name(s), error));
}

std::string status_failed(ApiService s, int status, std::string_view excerpt) {
    if (s == ApiService::CleverTap) {
        return fmt::format("CleverTap HTTP {}: {}", http::status_text(status), excerpt);
    }
    return fmt::format("HTTP {}: {}", http::status_text(status), excerpt);
}

// Rate-limited services may ask for waits of minutes, which are waited out; a wait of more than
// an hour (or 2^64 - 1 seconds) would hold the run with nothing to show. `failure` is what the
// attempt failed with.
constexpr std::uint64_t kLongestRetryAfterSecs = 3600;

void refuse_long_wait(std::optional<std::uint64_t> retry_after, std::string_view failure) {
    if (!retry_after || *retry_after <= kLongestRetryAfterSecs) return;
    throw EtlError::other(
        fmt::format("{}; the server asks to retry after {}s, longer than the hour a retry waits "
                    "at most",
                    failure, *retry_after));
}

// No content coding is asked for, so a coded body (gzip, ...) would reach the readers as bytes
// they cannot make sense of.
std::string coded_answer(std::string_view coding) {
    return fmt::format(
        "the answer is encoded as '{}' (Content-Encoding), which was not asked for "
        "and cannot be read",
        coding);
}

void refuse_content_coding(ApiService s, const http::Response& resp) {
    if (const auto coding = resp.coding()) throw body_failed(s, coded_answer(*coding));
}

std::string accepted(std::string body) {
    // Some services start text bodies with a byte-order mark; it is not part of the JSON or CSV.
    if (std::string_view(body).starts_with(kUtf8Bom)) body.erase(0, kUtf8Bom.size());
    return body;
}

// Why an attempt failed: the transport's error text, or the final message of an answer.
struct ApiFailure {
    enum Kind { Transport, Status, Judged } kind;
    std::string text;
    int status = 0;  // Status only
};
using ApiVerdict = rt::Verdict<std::string, ApiFailure>;

// A wait as the retry messages print it: the server's seconds as it gave them, else 250ms, 1s.
std::string shown(const rt::RetryWait& w) {
    return w.asked_secs ? fmt::format("{}s", *w.asked_secs) : text::duration_debug(w.duration);
}

void log_transport_retry(ApiService s, std::uint32_t attempt, std::string_view error,
                         const std::string& wait) {
    BP_LOG_WARN(target_of(s), "{} request error (attempt {}/{}): {}; retrying in {}",
                service_name(s), attempt, kApiMaxAttempts, error, wait);
}

void log_status_retry(ApiService s, int status, std::uint32_t attempt, const std::string& wait) {
    const std::string_view target = target_of(s);
    if (s == ApiService::CleverTap) {
        BP_LOG_WARN(target, "CleverTap HTTP {} (attempt {}/{}); retrying in {}",
                    http::status_text(status), attempt, kApiMaxAttempts, wait);
    } else {
        BP_LOG_WARN(target, "HTTP {} (attempt {}/{}); retrying in {}", http::status_text(status),
                    attempt, kApiMaxAttempts, wait);
    }
}

void log_retry(ApiService s, const ApiFailure& f, std::uint32_t attempt, const rt::RetryWait& w) {
    switch (f.kind) {
        case ApiFailure::Transport:
            log_transport_retry(s, attempt, f.text, shown(w));
            return;
        case ApiFailure::Status:
            log_status_retry(s, f.status, attempt, shown(w));
            return;
        case ApiFailure::Judged:
            BP_LOG_WARN(target_of(s), "{} (attempt {}/{}); retrying in {}", f.text, attempt,
                        kApiMaxAttempts, shown(w));
            return;
    }
}

// Time-outs, failed connects and failed exchanges are worth another attempt; a request that
// cannot be built, a redirect loop, a body producer failure and a request or answer head past its
// size limit (it would be the same again) are not.
bool transport_retryable(const http::HttpError& e) {
    switch (e.kind()) {
        case http::ErrorKind::Timeout:
        case http::ErrorKind::Connect:
            return true;
        case http::ErrorKind::Other:
            return e.curl_code() != CURLE_TOO_MANY_REDIRECTS && e.curl_code() != 0;
        default:
            return false;
    }
}

// The start of an answer's body as error texts quote it: AppsFlyer's first bytes read as UTF-8,
// the others' text in the charset the answer declares (cut to a character boundary); a coded
// body is said to be coded, not shown as bytes.
std::string excerpt_of(ApiService s, const http::Response& resp) {
    if (const auto coding = resp.coding()) return coded_answer(*coding);
    std::string text;
    if (s == ApiService::AppsFlyer) {
        text::append_decoded(text, std::string_view(resp.body).substr(0, kExcerptBytes), "utf-8");
        return text;
    }
    text = resp.text();
    text.resize(text::utf8_prefix(text, kExcerptBytes).size());
    return text;
}

}  // namespace

ApiClient::ApiClient(std::vector<http::Header> headers, std::chrono::milliseconds timeout,
                     Transport transport, Sleep sleep)
    : headers_(std::move(headers)),
      timeout_(timeout),
      transport_(std::move(transport)),
      sleep_(std::move(sleep)) {
    if (!transport_) {
        http::ClientOptions options;
        options.redirects = http::RedirectPolicy::Follow;
        // Request URLs of these sources may carry keys in their user-info as well as their query.
        options.errors_show_user = false;
        client_ = std::make_shared<http::Client>(std::move(options));
        transport_ = [c = client_](const http::Request& r, std::stop_token st) {
            return c->send(r, std::move(st));
        };
    }
    if (!sleep_) {
        sleep_ = [](std::chrono::nanoseconds d, std::stop_token st) {
            rt::sleep_for(d, std::move(st));
        };
    }
}

http::Response ApiClient::send(http::Request request, std::stop_token stop) const {
    request.headers.insert(request.headers.begin(), headers_.begin(), headers_.end());
    request.timeout = timeout_;
    return transport_(request, std::move(stop));
}

void ApiClient::sleep(std::chrono::nanoseconds d, std::stop_token stop) const {
    sleep_(d, std::move(stop));
}

ApiClient make_api_client(ApiService service, std::vector<http::Header> headers,
                          std::chrono::milliseconds timeout, ApiClient::Transport transport,
                          ApiClient::Sleep sleep) {
    try {
        return ApiClient(std::move(headers), timeout, std::move(transport), std::move(sleep));
    } catch (const http::HttpError& e) {
        switch (service) {
            case ApiService::Http:
                throw EtlError::other(fmt::format("building HTTP client: {}", e.what()));
            case ApiService::CleverTap:
                throw EtlError::other(fmt::format("building CleverTap client: {}", e.what()));
            case ApiService::AppsFlyer:
                break;
        }
        throw EtlError::other(fmt::format("building AppsFlyer client: {}", e.what()));
    }
}

std::string send_get(ApiService service, const ApiClient& client, const std::string& url,
                     std::stop_token stop, Classifier classify) {
    return send_bytes(
        service, client,
        [&] {
            http::Request r;
            r.method = "GET";
            r.url = url;
            r.answer_limit = kReportPage;
            return r;
        },
        std::move(stop), classify);
}

std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value) {
    if (!value || value->empty()) return std::nullopt;
    for (char ch : *value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return std::nullopt;
    }
    std::string_view s = *value;
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
            __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
            return std::nullopt;
        }
    }
    return n;
}

namespace {

// How an answer ends its attempt: its body accepted, or the failure it names, worth another
// attempt (after the wait its Retry-After asks for, if any) or not.
ApiVerdict judge_answer(ApiService service, http::Response& resp, bool body_lost,
                        Classifier classify) {
    const int status = resp.status;
    if (status >= 200 && status < 300) refuse_content_coding(service, resp);
    const std::optional<std::uint64_t> retry_after = parse_retry_after(resp.header("retry-after"));
    if (service == ApiService::AppsFlyer) {
        const std::string excerpt = excerpt_of(service, resp);
        Classification c = classify(status, excerpt);
        if (c.kind == Classification::Kind::Ok)
            return ApiVerdict::done(accepted(std::move(resp.body)));
        ApiFailure f{ApiFailure::Judged, std::move(c.message)};
        if (c.kind == Classification::Kind::Retryable)
            return ApiVerdict::retry(std::move(f), retry_after);
        return ApiVerdict::fail(std::move(f));
    }

    if (status >= 200 && status < 300) return ApiVerdict::done(accepted(std::move(resp.body)));
    const std::string excerpt = body_lost ? std::string() : excerpt_of(service, resp);
    ApiFailure f{ApiFailure::Status, status_failed(service, status, excerpt), status};
    if (http::retryable_status(status)) return ApiVerdict::retry(std::move(f), retry_after);
    return ApiVerdict::fail(std::move(f));
}

}  // namespace

std::string send_bytes(ApiService service, const ApiClient& client,
                       const std::function<http::Request()>& build, std::stop_token stop,
                       Classifier classify) {
    const auto attempt = [&](std::uint32_t) {
        http::Response resp;
        bool body_lost = false;
        try {
            resp = client.send(build(), stop);
        } catch (const http::HttpError& e) {
            if (e.kind() == http::ErrorKind::Aborted || stop.stop_requested())
                throw rt::Cancelled();
            if (e.status() == 0) {
                ApiFailure f{ApiFailure::Transport, e.what()};
                return transport_retryable(e) ? ApiVerdict::retry(std::move(f))
                                              : ApiVerdict::fail(std::move(f));
            }
            // The answer's head arrived but its body did not.
            if (service == ApiService::AppsFlyer || (e.status() >= 200 && e.status() < 300)) {
                throw body_failed(service, e.what());
            }
            resp.status = e.status();
            body_lost = true;
        }
        return judge_answer(service, resp, body_lost, classify);
    };
    return rt::retry(rt::RetryPolicy{kApiMaxAttempts, kRetryBackoff}, stop, attempt,
                     {.retrying =
                          [&](const ApiFailure& f, std::uint32_t n, const rt::RetryWait& wait) {
                              refuse_long_wait(wait.asked_secs, f.text);
                              log_retry(service, f, n, wait);
                          },
                      .give_up =
                          [&](ApiFailure f, std::uint32_t, bool) {
                              if (f.kind == ApiFailure::Transport)
                                  throw request_failed(service, f.text);
                              throw EtlError::other(std::move(f.text));
                          },
                      .sleep = [&](std::chrono::nanoseconds d,
                                   std::stop_token st) { client.sleep(d, std::move(st)); }});
}

}  // namespace brindlepot::source::api
