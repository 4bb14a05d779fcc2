// HTTP-API request retries and the three sources' request building, paging and stop rules, on a
// scripted transport (no network, no real waits).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <deque>

#include "engine/core/error.hpp"
#include "engine/source/api/appsflyer.hpp"
#include "engine/source/api/clevertap.hpp"
#include "engine/source/api/columns.hpp"
#include "engine/source/api/http.hpp"
#include "engine/source/api/paging.hpp"
#include "engine/source/api/requests.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/cpp/engine/core/log_capture.hpp"
#include "tests/cpp/engine/source/cells.hpp"
#include "tests/cpp/platform/http/mini_server.hpp"

namespace bp = brindlepot;
namespace api = brindlepot::source::api;
namespace http = brindlepot::http;
using namespace std::chrono_literals;

namespace {

// One scripted answer: a response, or a transport failure.
struct Step {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<http::ErrorKind> fail;
    int curl_code = 0;
};

Step status(int s, std::string body = {}, std::optional<std::string> retry_after = {}) {
    Step st;
    st.status = s;
    st.body = std::move(body);
    if (retry_after) st.headers.emplace_back("Retry-After", *retry_after);
    return st;
}
Step ok(std::string body) { return status(200, std::move(body)); }
Step with_header(Step st, std::string name, std::string value) {
    st.headers.emplace_back(std::move(name), std::move(value));
    return st;
}
Step transport(http::ErrorKind kind, int curl_code = CURLE_OPERATION_TIMEDOUT, int head = 0) {
    Step st;
    st.fail = kind;
    st.curl_code = curl_code;
    st.status = head;
    return st;
}

struct Script {
    std::deque<Step> steps;
    std::vector<http::Request> requests;
    std::vector<std::chrono::nanoseconds> sleeps;

    api::ApiClient::Transport transport() {
        return [this](const http::Request& r, std::stop_token) {
            requests.push_back(r);
            if (steps.empty()) throw std::runtime_error("script ran out of answers");
            Step s = steps.front();
            steps.pop_front();
            if (s.fail) throw http::HttpError(*s.fail, s.curl_code, "scripted failure", s.status);
            http::Response resp;
            resp.status = s.status;
            resp.body = s.body;
            resp.headers = s.headers;
            return resp;
        };
    }
    api::ApiClient::Sleep sleep() {
        return [this](std::chrono::nanoseconds d, std::stop_token) { sleeps.push_back(d); };
    }
    api::ApiClient client() { return api::ApiClient({}, 60s, transport(), sleep()); }
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const bp::EtlError& e) {
        return e.display();
    }
    return "no error";
}

http::Request get_request() {
    http::Request r;
    r.url = "http://api.test/x";
    return r;
}

struct RetryCase {
    const char* name;
    api::ApiService service;
    std::vector<Step> steps;
    std::string outcome;  // the body, or the error text
    std::vector<std::chrono::nanoseconds> sleeps;
};

TEST(ApiSend, RetryPolicyTable) {
    using S = api::ApiService;
    using K = http::ErrorKind;
    const std::string long_body(300, 'x');
    const std::string daily_late = "a,b\n" + std::string(250, '1') + " daily";
    const std::vector<RetryCase> cases = {
        {"503 four times",
         S::Http,
         {status(503, "down"), status(503, "down"), status(503, "down"), status(503, "still down")},
         "HTTP 503 Service Unavailable: still down",
         {250ms, 500ms, 1s}},
        {"429 with Retry-After 7", S::Http, {status(429, "", "7"), ok("done")}, "done", {7s}},
        {"Retry-After +7", S::Http, {status(429, "", "+7"), ok("done")}, "done", {7s}},
        {"Retry-After 0 retries at once",
         S::Http,
         {status(500, "", "0"), ok("done")},
         "done",
         {0s}},
        {"Retry-After fraction", S::Http, {status(429, "", "1.5"), ok("done")}, "done", {250ms}},
        {"Retry-After date",
         S::Http,
         {status(503, "", "Wed, 21 Oct 2015 07:28:00 GMT"), ok("d")},
         "d",
         {250ms}},
        {"Retry-After empty", S::Http, {status(503, "", ""), ok("d")}, "d", {250ms}},
        {"Retry-After past 64 bits",
         S::Http,
         {status(503, "", "18446744073709551616"), ok("d")},
         "d",
         {250ms}},
        // The server's wait is waited out up to an hour, whatever the time limit of a request
        // (60 s here); a longer one fails at once.
        {"Retry-After an hour",
         S::CleverTap,
         {status(503, "", "3600"), status(429, "", "300"), ok("d")},
         "d",
         {3600s, 300s}},
        {"Retry-After 10^12",
         S::Http,
         {status(429, "slow", "1000000000000")},
         "HTTP 429 Too Many Requests: slow; the server asks to retry after 1000000000000s, longer "
         "than the hour a retry waits at most",
         {}},
        {"Retry-After 2^64-1",
         S::CleverTap,
         {status(503, "", "18446744073709551615")},
         "CleverTap HTTP 503 Service Unavailable: ; the server asks to retry after "
         "18446744073709551615s, longer than the hour a retry waits at most",
         {}},
        {"AppsFlyer Retry-After 3601",
         S::AppsFlyer,
         {status(429, "slow down", "3601")},
         "AppsFlyer rate-limited (429): slow down; the server asks to retry after 3601s, longer "
         "than the hour a retry waits at most",
         {}},
        {"long Retry-After on the last attempt",
         S::Http,
         {status(503, "a"), status(503, "b"), status(503, "c"), status(503, "d", "999999")},
         "HTTP 503 Service Unavailable: d",
         {250ms, 500ms, 1s}},
        // Nothing asks for a content coding, so a coded success cannot be read; a byte-order
        // mark before a body is not part of it.
        {"gzip success",
         S::Http,
         {with_header(ok("\x1f\x8b\x08"), "Content-Encoding", "gzip")},
         "HTTP body read: the answer is encoded as 'gzip' (Content-Encoding), which was not asked "
         "for and cannot be read",
         {}},
        {"AppsFlyer gzip success",
         S::AppsFlyer,
         {with_header(ok("\x1f\x8b\x08"), "content-encoding", "GZIP ")},
         "AppsFlyer body read: the answer is encoded as 'GZIP' (Content-Encoding), which was not "
         "asked for and cannot be read",
         {}},
        {"identity coding",
         S::CleverTap,
         {with_header(ok("{}"), "Content-Encoding", "identity")},
         "{}",
         {}},
        // A value that names no coding ("UTF-8", sent by misconfigured servers) changes nothing.
        {"bogus coding read as plain",
         S::Http,
         {with_header(ok("{}"), "Content-Encoding", "UTF-8")},
         "{}",
         {}},
        {"AppsFlyer bogus coding",
         S::AppsFlyer,
         {with_header(ok("a\n"), "Content-Encoding", "utf8")},
         "a\n",
         {}},
        // An error answer that is coded says so instead of showing its bytes.
        {"gzip error answer",
         S::Http,
         {with_header(status(400, "\x1f\x8b\x08\x00"), "Content-Encoding", "gzip")},
         "HTTP 400 Bad Request: the answer is encoded as 'gzip' (Content-Encoding), which was not "
         "asked for and cannot be read",
         {}},
        {"AppsFlyer br error answer",
         S::AppsFlyer,
         {with_header(status(404, "\x8b\x02\x80"), "Content-Encoding", "br")},
         "AppsFlyer 404 (check app_id/report_type): the answer is encoded as 'br' "
         "(Content-Encoding), which was not asked for and cannot be read",
         {}},
        // Past a size limit nothing is tried again: the same answer would come back.
        {"answer past its limit",
         S::Http,
         {transport(K::TooLarge, CURLE_WRITE_ERROR, 200)},
         "HTTP body read: scripted failure",
         {}},
        {"head past curl's limit",
         S::CleverTap,
         {transport(K::TooLarge, CURLE_OUT_OF_MEMORY)},
         "CleverTap request failed: scripted failure",
         {}},
        {"gzip error answer still retried",
         S::Http,
         {with_header(status(503, ""), "Content-Encoding", "gzip"), ok("up")},
         "up",
         {250ms}},
        {"byte-order mark", S::Http, {ok("\xEF\xBB\xBF{\"a\":1}")}, "{\"a\":1}", {}},
        {"AppsFlyer byte-order mark",
         S::AppsFlyer,
         {ok("\xEF\xBB\xBF"
             "a\n")},
         "a\n",
         {}},
        {"404 at once", S::Http, {status(404, "nope")}, "HTTP 404 Not Found: nope", {}},
        {"unknown status", S::Http, {status(499, "")}, "HTTP 499 <unknown status code>: ", {}},
        {"excerpt 200 bytes",
         S::Http,
         {status(400, long_body)},
         "HTTP 400 Bad Request: " + std::string(200, 'x'),
         {}},
        {"timeouts",
         S::Http,
         {transport(K::Timeout), transport(K::Timeout), transport(K::Timeout),
          transport(K::Timeout)},
         "HTTP request failed: scripted failure",
         {250ms, 500ms, 1s}},
        {"connect then ok",
         S::Http,
         {transport(K::Connect, CURLE_COULDNT_CONNECT), ok("up")},
         "up",
         {250ms}},
        {"reset then ok",
         S::Http,
         {transport(K::Other, CURLE_RECV_ERROR), ok("up")},
         "up",
         {250ms}},
        {"bad URL not retried",
         S::Http,
         {transport(K::Invalid, CURLE_URL_MALFORMAT)},
         "HTTP request failed: scripted failure",
         {}},
        {"redirect loop not retried",
         S::Http,
         {transport(K::Other, CURLE_TOO_MANY_REDIRECTS)},
         "HTTP request failed: scripted failure",
         {}},
        {"success body lost",
         S::Http,
         {transport(K::Other, CURLE_PARTIAL_FILE, 200)},
         "HTTP body read: scripted failure",
         {}},
        {"error body lost is retried",
         S::Http,
         {transport(K::Other, CURLE_PARTIAL_FILE, 502), ok("k")},
         "k",
         {250ms}},
        {"CleverTap texts",
         S::CleverTap,
         {status(500, "a"), status(500, "b"), status(500, "c"), status(500, "d")},
         "CleverTap HTTP 500 Internal Server Error: d",
         {250ms, 500ms, 1s}},
        {"CleverTap transport",
         S::CleverTap,
         {transport(K::Invalid, CURLE_URL_MALFORMAT)},
         "CleverTap request failed: scripted failure",
         {}},
        {"AppsFlyer cap in a 200",
         S::AppsFlyer,
         {ok("Your daily limit was reached")},
         "AppsFlyer returned a limit/cap message (not CSV): Your daily limit was reached",
         {}},
        {"AppsFlyer header named daily_installs",
         S::AppsFlyer,
         {ok("daily_installs,b\n1,2\n")},
         "AppsFlyer returned a limit/cap message (not CSV): daily_installs,b\n1,2\n",
         {}},
        {"AppsFlyer phrase past byte 200", S::AppsFlyer, {ok(daily_late)}, daily_late, {}},
        {"AppsFlyer 429 rate",
         S::AppsFlyer,
         {status(429, "slow down", "3"), ok("a\n")},
         "a\n",
         {3s}},
        {"AppsFlyer 429 cap",
         S::AppsFlyer,
         {status(429, "row LIMIT")},
         "AppsFlyer daily/row cap reached (429): row LIMIT",
         {}},
        {"AppsFlyer 5xx then ok", S::AppsFlyer, {status(502, "gw"), ok("a\n")}, "a\n", {250ms}},
        {"AppsFlyer 5xx last",
         S::AppsFlyer,
         {status(502), status(502), status(502), status(503, "x")},
         "AppsFlyer HTTP 503: x",
         {250ms, 500ms, 1s}},
        {"AppsFlyer 201", S::AppsFlyer, {status(201, "made")}, "AppsFlyer HTTP 201: made", {}},
        {"AppsFlyer 401", S::AppsFlyer, {status(401, "who")}, "AppsFlyer auth error 401: who", {}},
        {"AppsFlyer 404",
         S::AppsFlyer,
         {status(404, "?")},
         "AppsFlyer 404 (check app_id/report_type): ?",
         {}},
        {"AppsFlyer cut UTF-8 excerpt",
         S::AppsFlyer,
         {status(400, std::string(199, 'x') + "\xC3\xA9")},
         "AppsFlyer HTTP 400: " + std::string(199, 'x') + "\xEF\xBF\xBD",
         {}},
        {"AppsFlyer body lost",
         S::AppsFlyer,
         {transport(K::Other, CURLE_PARTIAL_FILE, 200)},
         "AppsFlyer body read: scripted failure",
         {}},
    };
    for (const auto& c : cases) {
        Script s;
        s.steps.assign(c.steps.begin(), c.steps.end());
        const api::ApiClient client = s.client();
        std::string outcome;
        try {
            outcome =
                api::send_bytes(c.service, client, get_request, {},
                                c.service == S::AppsFlyer ? &api::classify_appsflyer : nullptr);
        } catch (const bp::EtlError& e) {
            outcome = e.display();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(s.sleeps, c.sleeps) << c.name;
        EXPECT_EQ(s.requests.size(), c.steps.size()) << c.name;
    }
}

TEST(ApiSend, RetryMessages) {
    bp::testing::LogCapture logs;
    Script s;
    s.steps = {status(503), transport(http::ErrorKind::Timeout), status(429, "", "30"), ok("x")};
    const api::ApiClient client = s.client();
    EXPECT_EQ(api::send_bytes(api::ApiService::Http, client, get_request, {}), "x");
    EXPECT_EQ(logs.count("brindlepot_core::source::http_api"), 3u);
    EXPECT_TRUE(logs.has("HTTP 503 Service Unavailable (attempt 1/4); retrying in 250ms"));
    EXPECT_TRUE(logs.has("HTTP request error (attempt 2/4): scripted failure; retrying in 500ms"));
    EXPECT_TRUE(logs.has("HTTP 429 Too Many Requests (attempt 3/4); retrying in 30s"));

    Script a;
    a.steps = {status(429, "busy"), ok("")};
    const api::ApiClient af = a.client();
    api::send_bytes(api::ApiService::AppsFlyer, af, get_request, {}, &api::classify_appsflyer);
    EXPECT_TRUE(logs.has("AppsFlyer rate-limited (429): busy (attempt 1/4); retrying in 250ms"));
}

TEST(ApiSend, ErrorExcerptInTheDeclaredCharset) {
    auto typed = [](int code, std::string body, std::string content_type) {
        Step st = status(code, std::move(body));
        st.headers.emplace_back("Content-Type", std::move(content_type));
        return st;
    };
    std::string utf16;
    for (char c : std::string("nicht gefunden")) utf16 += std::string{c, '\0'};
    const struct {
        api::ApiService service;
        Step step;
        std::string want;
    } cases[] = {
        {api::ApiService::Http,
         typed(400, "ung\xfcltige Anfrage", "text/plain; charset=ISO-8859-1"),
         "HTTP 400 Bad Request: ung\xc3\xbcltige Anfrage"},
        {api::ApiService::CleverTap, typed(404, utf16, "text/plain;charset=\"UTF-16LE\""),
         "CleverTap HTTP 404 Not Found: nicht gefunden"},
        // 300 characters of two bytes each once decoded: the excerpt ends on a character.
        {api::ApiService::Http, typed(403, std::string(300, '\xe9'), "text/html; charset=latin1"),
         "HTTP 403 Forbidden: " +
             [] {
                 std::string e;
                 for (int i = 0; i < 100; ++i) e += "\xc3\xa9";
                 return e;
             }()},
        {api::ApiService::CleverTap,
         typed(400,
               "\xb3\xb1"
               "d \xbf\xe1"
               "dania",
               "text/plain; charset=ISO-8859-2"),
         "CleverTap HTTP 400 Bad Request: \xc5\x82\xc4\x85"
         "d \xc5\xbc\xc3\xa1"
         "dania"},
        {api::ApiService::Http, typed(400, "ung\xc3\xbcltig \xfc", "text/plain; charset=x-unknown"),
         "HTTP 400 Bad Request: ung\xc3\xbcltig \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        Script s;
        s.steps = {c.step};
        const api::ApiClient client = s.client();
        EXPECT_EQ(error_of([&] { api::send_bytes(c.service, client, get_request, {}); }), c.want);
    }
}

// ------------------------------------------------------------------------------------------
// Sources

bp::ColumnType col(const std::string& name, const std::string& type) {
    return bp::source::resolve_api_columns({{name, type, {}}}).at(0);
}

std::uint64_t emitted_rows(const std::vector<bp::arrow::RecordBatch>& batches) {
    std::uint64_t n = 0;
    for (const auto& b : batches) n += static_cast<std::uint64_t>(b.num_rows());
    return n;
}

TEST(ApiSources, AppsFlyerRequest) {
    EXPECT_EQ(api::report_url("https://af.test", "com.app", "installs_report", "2024-01-01",
                              "2024-01-02", {{"b", "2"}, {"a", "x y"}}),
              "https://af.test/api/raw-data/export/app/com.app/installs_report/v5?from=2024-01-01&"
              "to=2024-01-02&a=x+y&b=2");
    EXPECT_EQ(api::report_url("https://af.test/", "a/b?c", "r", "f", "t", {}),
              "https://af.test//api/raw-data/export/app/a%2Fb%3Fc/r/v5?from=f&to=t");
    EXPECT_EQ(error_of([] { api::report_url("ftp://af.test", "a", "r", "f", "t", {}); }),
              "configuration error: invalid AppsFlyer URL: unsupported URL scheme 'ftp'");

    bp::AppsFlyerSourceConfig cfg;
    cfg.base_url = "https://af.test";
    cfg.api_token = "tok\n";
    EXPECT_EQ(error_of([&] { api::AppsFlyerSource src(cfg); }),
              "configuration error: invalid AppsFlyer api_token (non-header characters)");

    cfg.api_token = "tok";
    cfg.app_id = "app";
    cfg.report_type = "installs";
    Script s;
    s.steps = {ok("id,name\n1,a\n2,b\n")};
    api::AppsFlyerSource src(cfg, s.transport(), s.sleep());
    api::ApiBatcher batcher({col("id", "INTEGER")}, {"id"}, 1, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> emitted;
    src.read("2024-01-01", "2024-01-01", batcher,
             api::BatchTarget{[&](auto& b) { emitted.insert(emitted.end(), b.begin(), b.end()); }},
             {});
    EXPECT_EQ(emitted_rows(emitted), 2u);
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.requests[0].headers.at(0).name, "Authorization");
    EXPECT_EQ(s.requests[0].headers.at(0).value, "Bearer tok");
    EXPECT_TRUE(s.requests[0].headers.at(0).secret);
    EXPECT_EQ(s.requests[0].timeout, 300s);
}

TEST(ApiSources, CleverTapExportAndPaging) {
    EXPECT_EQ(api::iso_to_yyyymmdd("2024-01-31"), 20240131u);
    EXPECT_EQ(api::iso_to_yyyymmdd("0999-12-31"), 9991231u);
    // The window's dates were read, in every form CleverTap takes, when the window was derived.
    EXPECT_NE(error_of([] {
                  api::iso_to_yyyymmdd("2024/01/01");
              }).find("internal error (this indicates a brindlepot bug"),
              std::string::npos);
    EXPECT_EQ(api::create_export_body("App Launched", 20240101, 20240131),
              R"({"event_name":"App Launched","from":20240101,"to":20240131})");
    EXPECT_EQ(error_of([] { api::parse_create_response(R"({"status":"success","cursor":5})"); }),
              "CleverTap create-export: no cursor in success response");
    EXPECT_EQ(error_of([] { api::parse_create_response(R"({"status":"fail"})"); }),
              "CleverTap create-export failed: unknown error (status=fail)");
    EXPECT_EQ(error_of([] { api::parse_create_response("[1]"); }),
              "CleverTap create-export failed: unknown error (status=)");
    EXPECT_TRUE(error_of([] {
                    api::parse_create_response("{");
                }).starts_with("CleverTap create-export: bad JSON: "));
    // An answer nested without end is refused before anything walks it.
    EXPECT_EQ(error_of([] {
                  api::parse_create_response(R"({"status":"fail","error":)" +
                                             std::string(50'000, '[') + std::string(50'000, ']') +
                                             "}");
              }),
              "CleverTap create-export: bad JSON: arrays and objects nested deeper than 1024 "
              "levels");

    bp::CleverTapSourceConfig cfg;
    cfg.base_url = "https://ct.test";
    cfg.account_id = "acc";
    cfg.passcode = "pass";
    cfg.event_name = "Charged";
    cfg.batch_size = 0;

    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t rows;
        std::vector<std::string> urls;  // after the create request
        std::string error;
    };
    const std::string created = R"({"status":"success","cursor":"c 1&x"})";
    const auto partial = [](int id, const std::string& cursor) {
        return ok(fmt::format(R"({{"status":"partial","records":[{{"id":{}}}],"cursor":"{}"}})", id,
                              cursor));
    };
    const std::vector<Case> cases = {
        {"partial then success with a cursor",
         {ok(created), ok(R"({"status":"partial","records":[{"id":1}],"cursor":""})"),
          ok(R"({"status":"success","records":[{"id":2},{"id":3}],"cursor":"more"})")},
         3,
         {"https://ct.test/1/events.json?cursor=c+1%26x", "https://ct.test/1/events.json?cursor="},
         ""},
        {"partial without records ends",
         {ok(created), ok(R"({"status":"partial","records":[],"cursor":"c2"})")},
         0,
         {"https://ct.test/1/events.json?cursor=c+1%26x"},
         ""},
        {"no cursor ends",
         {ok(created), ok(R"({"records":[{"id":1}],"status":"partial"})")},
         1,
         {"https://ct.test/1/events.json?cursor=c+1%26x"},
         ""},
        {"missing status",
         {ok(created), ok(R"({"records":[{"id":1}]})")},
         0,
         {},
         "CleverTap events page: missing status"},
        {"unexpected status",
         {ok(created), ok(R"({"status":"fail","error":"quota"})")},
         0,
         {},
         "CleverTap events page: unexpected status 'fail' quota"},
        {"bad JSON page",
         {ok(created), ok(R"({"status":"success","records":[{"id":1},]})")},
         0,
         {},
         "CleverTap events page: bad JSON: "},
        {"a record that is no object",
         {ok(created), partial(1, "c2"), ok(R"({"status":"success","records":[{"id":2},"x"]})")},
         0,
         {},
         "CleverTap events page: page 2: record 2 is a string, not a JSON object"},
        // The same cursor with new records is followed; the same page again is a loop.
        {"same cursor, new records",
         {ok(created), ok(R"({"status":"partial","records":[{"id":1}],"cursor":"c"})"),
          ok(R"({"status":"partial","records":[{"id":2}],"cursor":"c"})"),
          ok(R"({"status":"success","records":[{"id":2}],"cursor":"c"})")},
         3,
         {"https://ct.test/1/events.json?cursor=c+1%26x", "https://ct.test/1/events.json?cursor=c",
          "https://ct.test/1/events.json?cursor=c"},
         ""},
        {"page repeated whole",
         {ok(created), ok(R"({"status":"partial","records":[{"id":1}],"cursor":"c"})"),
          ok(R"({"status":"partial","records":[{"id":2}],"cursor":"c"})"),
          ok(R"({"status":"partial","records":[{"id":2}],"cursor":"c"})")},
         2,
         {},
         "CleverTap events page: page 3 repeats the page before it whole (cursor 'c', same "
         "records); the export does not advance"},
        // A cursor that comes back after another was followed pages in a circle, new records or
        // not; the first cursor (the export's) counts as followed.
        {"cursors alternating",
         {ok(created), partial(1, "A"), partial(2, "A"), partial(3, "B"), partial(4, "A")},
         0,
         {},
         "CleverTap paging: the cursor 'A' came back after 4 pages were read; the export pages "
         "in a circle"},
        {"the export's cursor again",
         {ok(created), partial(1, "A"), partial(2, "c 1&x")},
         0,
         {},
         "CleverTap paging: the cursor 'c 1&x' came back after 2 pages were read; the export "
         "pages in a circle"},
    };
    for (const auto& c : cases) {
        Script s;
        s.steps.assign(c.steps.begin(), c.steps.end());
        api::CleverTapSource src(cfg, s.transport(), s.sleep());
        api::ApiBatcher batcher({col("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
        std::vector<bp::arrow::RecordBatch> emitted;
        const std::string err = error_of([&] {
            src.read(20240101, 20240131, batcher, api::BatchTarget{[&](auto& b) {
                         emitted.insert(emitted.end(), b.begin(), b.end());
                     }},
                     {});
        });
        if (!c.error.empty()) {
            EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
            EXPECT_EQ(s.requests.size(), c.steps.size()) << c.name;
            continue;
        }
        EXPECT_EQ(err, "no error") << c.name;
        if (batcher.rows_in_batch()) emitted.push_back(batcher.flush_batch());
        EXPECT_EQ(emitted_rows(emitted), c.rows) << c.name;
        ASSERT_EQ(s.requests.size(), c.urls.size() + 1) << c.name;
        EXPECT_EQ(s.requests[0].method, "POST");
        EXPECT_EQ(s.requests[0].url, "https://ct.test/1/events.json?batch_size=5000");
        EXPECT_EQ(s.requests[0].body, R"({"event_name":"Charged","from":20240101,"to":20240131})");
        for (std::size_t i = 0; i < c.urls.size(); ++i) {
            EXPECT_EQ(s.requests[i + 1].url, c.urls[i]) << c.name;
        }
        EXPECT_EQ(s.requests[0].headers.at(1).name, "X-CleverTap-Passcode");
        EXPECT_TRUE(s.requests[0].headers.at(1).secret);
        EXPECT_FALSE(s.requests[0].headers.at(0).secret);
    }
}

// Events that hold none of the columns' paths land as rows of NULLs, said once for the export.
TEST(ApiSources, CleverTapRecordsThatHoldNoColumnsPath) {
    bp::CleverTapSourceConfig cfg;
    cfg.base_url = "https://ct.test";
    cfg.event_name = "Charged";
    Script s;
    s.steps = {
        ok(R"({"status":"success","cursor":"c1"})"),
        ok(R"({"status":"partial","records":[{"id":1},{"event":"x","props":{}}],"cursor":"c2"})"),
        ok(R"({"status":"success","records":[{"ev":{"id":2}}]})")};
    api::CleverTapSource src(cfg, s.transport(), s.sleep());
    api::ApiBatcher batcher({col("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
    bp::testing::LogCapture logs("warn");
    src.read(20240101, 20240131, batcher, api::BatchTarget{[](auto&) {}}, {});
    EXPECT_EQ(batcher.rows_total(), 3u);
    EXPECT_THAT(logs.messages("WARN"),
                testing::ElementsAre(
                    "CleverTap events export: 2 record(s) hold none of the columns' paths and are "
                    "read as rows of NULLs; the first is record 2 of page 1 (its members: event, "
                    "props)"));
}

// An export whose every page names a new cursor never ends by itself; a stop request (an upload
// that failed, a callback that asked to stop) ends it at the next request, as the HTTP client
// gives up a request once stop is requested.
TEST(ApiSources, CleverTapEndlessExportStops) {
    bp::CleverTapSourceConfig cfg;
    cfg.base_url = "https://ct.test";
    cfg.event_name = "Charged";
    std::stop_source stop;
    int pages = 0;
    api::CleverTapSource src(
        cfg,
        [&](const http::Request& r, std::stop_token st) {
            if (st.stop_requested()) throw http::HttpError(http::ErrorKind::Aborted, 0, "aborted");
            http::Response resp;
            resp.status = 200;
            resp.body =
                r.method == "POST"
                    ? R"({"status":"success","cursor":"c0"})"
                    : fmt::format(R"({{"status":"partial","records":[{{"id":1}}],"cursor":"c{}"}})",
                                  ++pages);
            return resp;
        },
        [](std::chrono::nanoseconds, std::stop_token) {});
    api::ApiBatcher batcher({col("id", "INTEGER")}, {"id"}, 1, 0, bp::kEveryDate);
    api::BatchTarget emit{[&](auto& b) {
                              b.clear();
                              if (pages == 3) stop.request_stop();
                          },
                          true};
    EXPECT_THROW(src.read(20240101, 20240101, batcher, emit, stop.get_token()), bp::rt::Cancelled);
    EXPECT_EQ(pages, 3);
}

TEST(ApiSources, GenericHttpPagingAndFormats) {
    bp::HttpApiSourceConfig cfg;
    cfg.url = "http://h.test/r?from={from}&to={to}&again={from}";
    cfg.method = "post";
    cfg.body = R"({"since":"{from}"})";
    cfg.headers = {{"X-Key", "k1"}, {"x-key", "k2"}};
    cfg.format = bp::HttpFormat::json("data");
    cfg.next_cursor_path = "meta.next";
    cfg.cursor_param = "page";

    Script s;
    s.steps = {ok(R"({"data":[{"id":1}],"meta":{"next":200}})"),
               ok(R"({"data":[{"id":2}],"meta":{"next":"b c"}})"),
               ok(R"({"data":[{"id":3}],"meta":{"next":"b c"}})")};
    api::HttpApiSource src(cfg, s.transport(), s.sleep());
    api::ApiBatcher batcher({col("id", "INTEGER")}, {"id"}, 1, 0, bp::kEveryDate);
    std::vector<bp::arrow::RecordBatch> emitted;
    int emits = 0;
    src.read("2024-01-01", "2024-01-02", batcher, api::BatchTarget{[&](auto& b) {
                 ++emits;
                 emitted.insert(emitted.end(), b.begin(), b.end());
             }},
             {});
    EXPECT_EQ(emits, 1);  // all pages' batches at once, after the last page
    EXPECT_EQ(emitted_rows(emitted), 3u);
    ASSERT_EQ(s.requests.size(), 3u);
    EXPECT_EQ(s.requests[0].method, "POST");
    EXPECT_EQ(s.requests[0].url, "http://h.test/r?from=2024-01-01&to=2024-01-02&again=2024-01-01");
    EXPECT_EQ(s.requests[0].body, R"({"since":"2024-01-01"})");
    EXPECT_EQ(s.requests[1].url,
              "http://h.test/r?from=2024-01-01&to=2024-01-02&again=2024-01-01&page=200");
    EXPECT_EQ(s.requests[2].url,
              "http://h.test/r?from=2024-01-01&to=2024-01-02&again=2024-01-01&page=b+c");
    ASSERT_EQ(s.requests[0].headers.size(), 1u);

    // An early emitter (the run writes into a staging table) gets every batch as it completes.
    Script early;
    early.steps = {ok(R"({"data":[{"id":1},{"id":2}],"meta":{"next":"x"}})"),
                   ok(R"({"data":[{"id":3}]})")};
    api::HttpApiSource src_early(cfg, early.transport(), early.sleep());
    int early_emits = 0;
    std::uint64_t early_rows = 0;
    api::BatchTarget to_staging{[&](auto& b) {
                                    early_rows += emitted_rows(b);
                                    early_emits += b.empty() ? 0 : 1;
                                    b.clear();
                                },
                                true};
    src_early.read("a", "b", batcher, to_staging, {});
    EXPECT_EQ(early_rows, 3u);
    EXPECT_EQ(early_emits, 3);
    EXPECT_EQ(s.requests[0].headers[0].name, "x-key");
    EXPECT_TRUE(s.requests[0].headers[0].secret);

    // An empty-string cursor ends the paging; a failing later page sends nothing.
    Script e;
    e.steps = {ok(R"({"data":[{"id":1}],"meta":{"next":"n"}})"),
               ok(R"({"data":[],"meta":{"next":""}})")};
    api::HttpApiSource src2(cfg, e.transport(), e.sleep());
    src2.read("a", "b", batcher, api::BatchTarget{[](auto&) {}}, {});
    EXPECT_EQ(e.requests.size(), 2u);

    // A cursor that comes back after another pages in a circle: the read fails, naming the pages
    // read, and sends nothing.
    Script circle;
    circle.steps = {ok(R"({"data":[{"id":1}],"meta":{"next":"a"}})"),
                    ok(R"({"data":[{"id":2}],"meta":{"next":"b"}})"),
                    ok(R"({"data":[{"id":3}],"meta":{"next":"a"}})")};
    api::HttpApiSource src_circle(cfg, circle.transport(), circle.sleep());
    emits = 0;
    EXPECT_EQ(error_of([&] {
                  src_circle.read("a", "b", batcher, api::BatchTarget{[&](auto&) { ++emits; }}, {});
              }),
              "HTTP paging: the cursor 'a' came back after 3 pages were read; the endpoint pages "
              "in a circle");
    EXPECT_EQ(emits, 0);
    EXPECT_EQ(circle.requests.size(), 3u);

    Script f;
    f.steps = {ok(R"({"data":[{"id":1}],"meta":{"next":"n"}})"), ok("{oops")};
    api::HttpApiSource src3(cfg, f.transport(), f.sleep());
    emits = 0;
    EXPECT_TRUE(error_of([&] {
                    src3.read("a", "b", batcher, api::BatchTarget{[&](auto&) { ++emits; }}, {});
                }).starts_with("HTTP JSON parse: "));
    EXPECT_EQ(emits, 0);

    // CSV: one request whatever the cursor settings.
    cfg.format = bp::HttpFormat::csv();
    cfg.body.reset();
    Script c;
    c.steps = {ok("id\n1\n2\n")};
    api::HttpApiSource csv(cfg, c.transport(), c.sleep());
    api::ApiBatcher b2({col("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
    csv.read("a", "b", b2, api::BatchTarget{[](auto&) {}}, {});
    EXPECT_EQ(c.requests.size(), 1u);
    EXPECT_EQ(b2.rows_total(), 2u);

    cfg.method = "put";
    EXPECT_EQ(error_of([&] { api::HttpApiSource bad(cfg); }),
              "configuration error: unsupported HTTP method 'PUT' (expected GET or POST)");
    cfg.headers = {{"Bad Name", "v"}};
    EXPECT_EQ(error_of([&] { api::HttpApiSource bad(cfg); }),
              "configuration error: invalid HTTP header name 'Bad Name'");
    cfg.headers = {{"ok", "v\r\n"}};
    EXPECT_EQ(error_of([&] { api::HttpApiSource bad(cfg); }),
              "configuration error: invalid value for HTTP header 'ok'");
}

// A generic source of JSON pages: records at `data`, the next page's cursor at `next`, sent as `c`.
bp::HttpApiSourceConfig paged_json(std::string url) {
    bp::HttpApiSourceConfig cfg;
    cfg.url = std::move(url);
    cfg.format = bp::HttpFormat::json("data");
    cfg.next_cursor_path = "next";
    cfg.cursor_param = "c";
    return cfg;
}

// GET pages decoded side by side (with a runtime) read like pages decoded one by one: rows in page
// order, counts and coercion warnings summed in order, the same first fault, and nothing of a
// page after a failing one handed over.
TEST(ApiSources, GenericHttpPagesSideBySide) {
    const bp::HttpApiSourceConfig cfg = paged_json("http://h.test/r");
    // Seven pages of three records; ts never converts, first on page 2; page 5 has a bad id; the
    // last page repeats its own cursor, which ends the paging.
    auto pages = [] {
        std::vector<std::string> out;
        for (int p = 0; p < 7; ++p) {
            std::string records;
            for (int r = 0; r < 3; ++r) {
                const int id = p * 3 + r + 1;
                const std::string ts = p < 2 ? "null" : "\"late-" + std::to_string(id) + "\"";
                const std::string idv = p == 5 && r == 1 ? "\"x\"" : std::to_string(id);
                records += fmt::format("{}{{\"id\":{},\"ts\":{}}}", r ? "," : "", idv, ts);
            }
            out.push_back(
                fmt::format(R"({{"data":[{}],"next":"p{}"}})", records, p == 6 ? 6 : p + 1));
        }
        return out;
    }();
    auto run = [&](const std::vector<std::string>& bodies, bool side_by_side, bool early) {
        Script s;
        for (const auto& b : bodies) s.steps.push_back(ok(b));
        api::HttpApiSource src(cfg, s.transport(), s.sleep());
        api::ApiBatcher batcher({col("id", "INTEGER"), col("ts", "TIMESTAMP")}, {"id", "ts"}, 2, 0,
                                bp::kEveryDate);
        std::string rows;
        api::BatchTarget emit{[&](auto& batches) {
                                  for (const auto& b : batches) {
                                      for (std::int64_t r = 0; r < b.num_rows(); ++r)
                                          rows += bp::testing::cell(b.column(0), r) + " ";
                                  }
                                  batches.clear();
                              },
                              early};
        std::string err = "no error";
        auto read = [&] { err = error_of([&] { src.read("a", "b", batcher, emit, {}); }); };
        if (side_by_side) {
            bp::rt::Runtime runtime;
            bp::rt::Runtime::Enter entered(runtime);
            read();
        } else {
            read();
        }
        std::string urls;
        for (const auto& r : s.requests) urls += " " + r.url;
        if (err != "no error") return fmt::format("{} | rows {}|{}", err, rows, urls);
        // The driver sends what is left in the batcher.
        std::vector<bp::arrow::RecordBatch> rest;
        if (batcher.rows_in_batch() != 0) rest.push_back(batcher.flush_batch());
        emit.push_piece(rest);
        std::string out =
            fmt::format("{} | rows {}| total {} scalars {} dates {}", err, rows,
                        batcher.rows_total(), batcher.coerced_scalars(), batcher.coerced_dates());
        for (const auto& c : batcher.fully_coerced_temporal_columns())
            out += fmt::format(" | {} {} {}", c.column, c.count, c.sample);
        return out + urls;
    };
    for (const bool early : {false, true}) {
        const std::string one_by_one = run(pages, false, early);
        EXPECT_EQ(one_by_one,
                  "no error | rows 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 null 18 19 20 21 | total "
                  "21 scalars 16 dates 0 | ts 15 late-7 http://h.test/r http://h.test/r?c=p1 "
                  "http://h.test/r?c=p2 http://h.test/r?c=p3 http://h.test/r?c=p4 "
                  "http://h.test/r?c=p5 http://h.test/r?c=p6");
        EXPECT_EQ(run(pages, true, early), one_by_one);

        // A cursor that comes back after others ends the read with an error, in either way of
        // reading, and no page is asked for again.
        const std::vector<std::string> circle = {R"({"data":[{"id":1}],"next":"p1"})",
                                                 R"({"data":[{"id":2}],"next":"p2"})",
                                                 R"({"data":[{"id":3}],"next":"p1"})"};
        for (const bool side_by_side : {false, true}) {
            const std::string failed = run(circle, side_by_side, early);
            EXPECT_TRUE(
                failed.starts_with("HTTP paging: the cursor 'p1' came back after 3 pages "
                                   "were read; the endpoint pages in a circle | rows "))
                << failed;
        }

        // A middle page that does not parse, though its cursor reads: in its records, in a
        // value past the cursor, twice the records member, or trailing bytes. Side by side, the
        // pages before it are handed over whole, nothing of it or after it (one by one, an early
        // emitter also gets its batches completed before the fault), and its cursor is never
        // asked for.
        const std::string asked =
            " http://h.test/r http://h.test/r?c=p1 http://h.test/r?c=p2 "
            "http://h.test/r?c=p3";
        for (const std::string bad :
             {R"({"data":[{"id":10},{"id":tru}],"next":"p4"})", R"({"data":[{"id":10}],"next")",
              R"({"data":[{"id":10}],"x":[1,],"next":"p4"})",
              R"({"data":[{"id":10}],"data":[],"next":"p4"})",
              R"({"data":[{"id":10}],"next":"p4"} x)"}) {
            std::vector<std::string> faulty = pages;
            faulty[3] = bad;
            const std::string failed = run(faulty, false, early);
            const std::string error = failed.substr(0, failed.find(" | rows"));
            EXPECT_TRUE(error.starts_with("HTTP JSON parse: ")) << failed;
            EXPECT_TRUE(failed.ends_with(asked)) << failed;
            EXPECT_EQ(run(faulty, true, early),
                      error + (early ? " | rows 1 2 3 4 5 6 7 8 9 |" : " | rows |") + asked)
                << bad;
        }
    }
}

// A page that does not parse is named: its place in the read, its request as shown (no password,
// no query), the fault's byte offset and the members and positions that lead there.
TEST(ApiSources, GenericHttpJsonFaultsSayWhere) {
    const bp::HttpApiSourceConfig cfg = paged_json("http://me:pw@h.test/r?key=k1");
    const std::string first = R"({"data":[{"id":1}],"next":"p1"})";
    struct Case {
        std::string page;  // the second page
        std::string at;    // where the fault starts
        std::string what;  // the parser's words and the path
    };
    const Case cases[] = {
        {R"({"data":[{"id":2,"name":"\ud800x"}]})", R"("\ud800x")",
         "Problem while parsing a string (page 2 of GET http://me:***@h.test/r, byte offset {}, in "
         "data[0].name)"},
        {R"({"data":[{"id":2},{"id":01}]})", "01",
         "Problem while parsing a number (page 2 of GET http://me:***@h.test/r, byte offset {}, in "
         "data[1].id)"},
        // A member no column reads, and a member name.
        {R"({"data":[{"id":2,"x":{"y":["\uDC00"]}}]})", R"("\uDC00")",
         "Problem while parsing a string (page 2 of GET http://me:***@h.test/r, byte offset {}, in "
         "data[0].x.y[0])"},
        {R"({"data":[{"id":2,"\ud800":1}]})", R"("\ud800")",
         "Problem while parsing a string (page 2 of GET http://me:***@h.test/r, byte offset {}, in "
         "data[0])"},
        // Faults the parser finds before the walk.
        {"{\"data\":[{\"id\":2,\"name\":\"a\xff\"}]}", "\xff",
         "The input is not valid UTF-8 (page 2 of GET http://me:***@h.test/r, byte offset {}, in "
         "data[0].name)"},
        {R"({"data":[{"id":2,"name":"abc)", R"("abc)",
         "A string is opened, but never closed. (page 2 of GET http://me:***@h.test/r, byte offset "
         "{}, "
         "in data[0].name)"},
        // The page ends inside the records, or a bracket closes what is not open: where the
        // parser tells no position. An empty page has no place at all.
        {R"({"data":[{"id":2},{)", "",
         "The JSON document has an improper structure: missing or superfluous commas, braces, "
         "missing keys, etc. (page 2 of GET http://me:***@h.test/r, byte offset 19, in data[1])"},
        {R"({"data":[{"id":2]})", "]",
         "The JSON document has an improper structure: missing or superfluous commas, braces, "
         "missing keys, etc. (page 2 of GET http://me:***@h.test/r, byte offset {}, in "
         "data[0].id)"},
        {R"({"data":[{"id":2}}],"next":"p2"})", "}]",
         "The JSON document has an improper structure: missing or superfluous commas, braces, "
         "missing keys, etc. (page 2 of GET http://me:***@h.test/r, byte offset {}, in data[0])"},
        {"", "", "Empty: no JSON found (page 2 of GET http://me:***@h.test/r)"},
        {R"({"data":[{"id":2}],"next":"p2"} true)", "true",
         "Unexpected trailing content in the JSON input. (page 2 of GET http://me:***@h.test/r, "
         "byte "
         "offset {})"},
    };
    for (const Case& c : cases) {
        for (const bool side_by_side : {false, true}) {
            Script s;
            s.steps = {ok(first), ok(c.page)};
            api::HttpApiSource src(cfg, s.transport(), s.sleep());
            api::ApiBatcher batcher({col("id", "INTEGER"), col("name", "STRING")}, {"id", "name"},
                                    100, 0, bp::kEveryDate);
            const auto read = [&] {
                return error_of(
                    [&] { src.read("a", "b", batcher, api::BatchTarget{[](auto&) {}}, {}); });
            };
            std::string err;
            if (side_by_side) {
                bp::rt::Runtime runtime;
                bp::rt::Runtime::Enter entered(runtime);
                err = read();
            } else {
                err = read();
            }
            EXPECT_EQ(err,
                      "HTTP JSON parse: " + fmt::format(fmt::runtime(c.what), c.page.find(c.at)))
                << c.page << (side_by_side ? " side by side" : "");
        }
    }
}

// Records that are no records: a page whose records path holds something else than objects fails
// the read, naming the path and the record's place; pages without the records path read as none,
// with one warning for the read (at its first such page), whether the pages are read one by one
// or side by side. The request shown has no password and no query.
TEST(ApiSources, GenericHttpRecordsThatAreNoRecords) {
    struct Case {
        std::optional<std::string> records_path;
        std::vector<std::string> pages;
        std::string outcome;  // the error, or the rows read and the warnings
    };
    const std::string shown = "GET http://me:***@h.test/r";
    const std::vector<Case> cases = {
        {"data",
         {R"({"data":[{"id":1}],"next":"p1"})", R"({"data":[{"id":2},3],"next":"p2"})"},
         "HTTP JSON records: record 2 at records_path 'data' is a number, not a JSON object (page "
         "2 of " +
             shown + ", byte offset 18, in data[1])"},
        {"data",
         {R"({"data":"oops"})"},
         "HTTP JSON records: record 1 at records_path 'data' is a string, not a JSON object (page "
         "1 of " +
             shown + ", byte offset 8, in data)"},
        {std::nullopt,
         {R"([{"id":1},null])"},
         "HTTP JSON records: record 2 of the answer itself (no records_path) is null, not a JSON "
         "object (page 1 of " +
             shown + ", byte offset 10, in [1])"},
        {std::nullopt, {R"({"id":1,"next":"p1"})", R"({"id":2})"}, "rows 2 | warnings "},
        {"dat",
         {R"({"data":[{"id":1}],"next":"p1"})", R"({"data":[{"id":2}],"next":"p2"})",
          R"({"error":{"code":429},"next":"p3"})", R"({"dat":[{"id":4}]})"},
         "rows 1 | warnings records_path 'dat' is not in the answer of " + shown +
             " (page 1; its members: data, next); read as 0 records|"},
        {"data",
         {R"({"data":[{"id":1}],"next":"p1"})", R"({"data":null,"next":"p2"})",
          R"({"data":[],"next":"p3"})", R"({"error":{"code":429}})"},
         "rows 1 | warnings records_path 'data' is not in the answer of " + shown +
             " (page 4; its members: error); read as 0 records|"},
        // Records that hold none of the columns' paths land as rows of NULLs, said once for the
        // read, at its end.
        {std::nullopt,
         {R"({"data":[{"id":1}],"next":"p1"})", R"({"id":2})"},
         "rows 2 | warnings 1 record(s) of " + shown +
             " hold none of the columns' paths and are read as rows of NULLs; the first is record "
             "1 of the answer itself (records_path is not set) on page 1 (its members: data, "
             "next)|"},
        {"data",
         {R"({"data":[{"id":1}],"next":"p1"})",
          R"({"data":[{"x":1},{"id":null},{"y":2}],"next":"p2"})", R"({"data":[{"z":{"id":3}}]})"},
         "rows 5 | warnings 3 record(s) of " + shown +
             " hold none of the columns' paths and are read as rows of NULLs; the first is record "
             "1 at records_path 'data' on page 2 (its members: x)|"},
    };
    for (const Case& c : cases) {
        for (const bool side_by_side : {false, true}) {
            bp::HttpApiSourceConfig cfg = paged_json("http://me:pw@h.test/r?key=k1");
            cfg.format = bp::HttpFormat::json(c.records_path);
            Script s;
            for (const auto& page : c.pages) s.steps.push_back(ok(page));
            api::HttpApiSource src(cfg, s.transport(), s.sleep());
            api::ApiBatcher batcher({col("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
            bp::testing::LogCapture logs("warn");
            const auto read = [&] {
                return error_of(
                    [&] { src.read("a", "b", batcher, api::BatchTarget{[](auto&) {}}, {}); });
            };
            std::string outcome;
            if (side_by_side) {
                bp::rt::Runtime runtime;
                bp::rt::Runtime::Enter entered(runtime);
                outcome = read();
            } else {
                outcome = read();
            }
            if (outcome == "no error") {
                outcome = fmt::format("rows {} | warnings ", batcher.rows_total());
                for (const auto& w : logs.messages("WARN")) outcome += w + "|";
            }
            EXPECT_EQ(outcome, c.outcome) << c.pages[0] << (side_by_side ? " side by side" : "");
            EXPECT_EQ(s.requests.size(), c.pages.size()) << c.pages[0];
        }
    }
}

}  // namespace

// Every answer a source reads has a size limit: a report or page that of a report page, the
// create-export answer that of a service answer. A server whose answers never end fails the read
// at once, without another attempt; of an error answer only its excerpt is read; a head too large
// for curl is not retried either. The requests go out with their limits shrunk to 2 MiB, so the
// reads stop there rather than at gigabytes.
TEST(ApiSources, AnswersThatNeverEndFailAtOnce) {
    using testing_http::MiniServer;
    using testing_http::SeenRequest;
    using S = api::ApiService;
    constexpr std::uint64_t kShrunk = 2 << 20;
    constexpr std::uint64_t kPage = std::uint64_t{2} << 30, kService = 16 << 20;
    const std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string long_cursor(kShrunk - 100, 'c');
    struct Case {
        const char* name;
        S service;
        std::string answer;                 // of every request, after a created export if any
        std::optional<std::string> cursor;  // CleverTap: the export is created with this cursor
        std::vector<std::uint64_t> limits;  // asked for, per request
        std::string error;                  // its start; "{base}" is the server's URL
    } cases[] = {
        {"AppsFlyer report",
         S::AppsFlyer,
         endless,
         std::nullopt,
         {kPage},
         "AppsFlyer body read: the answer is larger than the 2 MiB limit of a report page (GET "
         "{base}/api/raw-data/export/app/app/r/v5)"},
        {"CleverTap create-export",
         S::CleverTap,
         endless,
         std::nullopt,
         {kService},
         "CleverTap body read: the answer is larger than the 2 MiB limit of a service answer "
         "(POST {base}/1/events.json)"},
        {"CleverTap events page",
         S::CleverTap,
         endless,
         "c1",
         {kService, kPage},
         "CleverTap body read: the answer is larger than the 2 MiB limit of a report page (GET "
         "{base}/1/events.json)"},
        {"generic page",
         S::Http,
         endless,
         std::nullopt,
         {kPage},
         "HTTP body read: the answer is larger than the 2 MiB limit of a report page (GET "
         "{base}/r)"},
        {"generic error answer",
         S::Http,
         "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n",
         std::nullopt,
         {kPage, kPage, kPage, kPage},
         "HTTP 500 Internal Server Error: " + std::string(200, 'x')},
        {"generic header line",
         S::Http,
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n",
         std::nullopt,
         {kPage},
         "HTTP request failed: a header line of the answer is longer than 100 KiB, which curl "
         "refuses (GET {base}/r)"},
        {"CleverTap cursor of 2 MiB",
         S::CleverTap,
         endless,
         long_cursor,
         {kService, kPage},
         "CleverTap request failed: the request is too large to send: its URL is "},
    };
    for (const auto& c : cases) {
        std::atomic<std::size_t> sent{0};
        const std::string created =
            c.cursor ? R"({"status":"success","cursor":")" + *c.cursor + "\"}" : "";
        const auto creates = [&](const SeenRequest& r) { return c.cursor && r.method == "POST"; };
        MiniServer server(
            [&](const SeenRequest& r) {
                return creates(r) ? MiniServer::answer(200, created) : c.answer;
            },
            [&](const SeenRequest& r, const MiniServer::Send& send) {
                if (!creates(r) && c.answer.find("chunked") != std::string::npos) {
                    MiniServer::long_body(std::size_t{256} << 20, true, sent)(r, send);
                }
            });
        bp::http::Client http_client;
        std::vector<std::uint64_t> limits;
        const api::ApiClient::Transport transport = [&](const http::Request& r,
                                                        std::stop_token st) {
            limits.push_back(r.answer_limit.bytes);
            http::Request shrunk = r;
            shrunk.answer_limit.bytes = kShrunk;
            return http_client.send(shrunk, st);
        };
        const api::ApiClient::Sleep no_wait = [](std::chrono::nanoseconds, std::stop_token) {};
        api::ApiBatcher batcher({col("id", "INTEGER")}, {"id"}, 100, 0, bp::kEveryDate);
        const api::BatchTarget emit{[](auto&) {}};
        std::string err;
        if (c.service == S::AppsFlyer) {
            bp::AppsFlyerSourceConfig cfg;
            cfg.base_url = server.url("");
            cfg.api_token = "tok";
            cfg.app_id = "app";
            cfg.report_type = "r";
            api::AppsFlyerSource src(cfg, transport, no_wait);
            err = error_of([&] { src.read("2024-01-01", "2024-01-01", batcher, emit, {}); });
        } else if (c.service == S::CleverTap) {
            bp::CleverTapSourceConfig cfg;
            cfg.base_url = server.url("");
            cfg.account_id = "acc";
            cfg.passcode = "pass";
            cfg.event_name = "e";
            api::CleverTapSource src(cfg, transport, no_wait);
            err = error_of([&] { src.read(20240101, 20240101, batcher, emit, {}); });
        } else {
            bp::HttpApiSourceConfig cfg;
            cfg.url = server.url("/r");
            cfg.method = "GET";
            cfg.format = bp::HttpFormat::json("data");
            api::HttpApiSource src(cfg, transport, no_wait);
            err = error_of([&] { src.read("2024-01-01", "2024-01-01", batcher, emit, {}); });
        }
        std::string want = c.error;
        if (const auto at = want.find("{base}"); at != std::string::npos) {
            want.replace(at, 6, server.url(""));
        }
        EXPECT_TRUE(err.starts_with(want)) << c.name << ": " << err;
        EXPECT_EQ(limits, c.limits) << c.name;
        EXPECT_LT(sent.load(), std::size_t{64} << 20) << c.name;
    }
}

// An endless read of fresh, long cursors keeps a fixed amount per page, not the cursors.
TEST(CursorTrail, KeepsNoCursorText) {
    api::CursorTrail trail("HTTP", "the endpoint");
    std::string cursor(1 << 20, 'c');
    const auto peak_kib = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_maxrss;
    };
    const long before = peak_kib();
    for (int page = 0; page < 256; ++page) {
        fmt::format_to(cursor.data(), "{:015}", page);
        ASSERT_TRUE(trail.fresh(cursor));
    }
    EXPECT_LT(peak_kib() - before, 64 << 10) << "256 cursors of 1 MiB held";
    EXPECT_FALSE(trail.fresh(std::string(1 << 20, 'c').replace(0, 15, "000000000000007")));
    EXPECT_EQ(trail.followed(), 256u);
}
