#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mini_server.hpp"
#include "platform/http/http.hpp"

namespace http = brindlepot::http;
using testing_http::MiniServer;
using testing_http::SeenRequest;

namespace {

template <class F>
http::HttpError expect_http_error(F&& f) {
    try {
        f();
    } catch (const http::HttpError& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpError thrown";
    return http::HttpError(http::ErrorKind::Other, 0, "");
}

}  // namespace

TEST(HttpClient, PostSendsBodyAndHeadersAsGiven) {
    MiniServer server(
        [](const SeenRequest&) { return MiniServer::answer(201, "made", "X-Answer: yes\r\n"); });
    http::Client client;
    http::Request req;
    req.method = "POST";
    req.url = server.url("/p?a=1");
    req.header("X-User", "bob").header("X-Key", "", true);
    req.body = "SELECT 1";
    auto resp = client.send(req);
    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(resp.body, "made");
    EXPECT_EQ(resp.header("x-answer").value_or(""), "yes");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/p?a=1");
    EXPECT_EQ(seen[0].body, "SELECT 1");
    EXPECT_EQ(seen[0].header("X-User").value_or("?"), "bob");
    // An empty value is still sent as a header.
    EXPECT_EQ(seen[0].header("X-Key").value_or("?"), "");
    EXPECT_FALSE(seen[0].header("Content-Type").has_value());
    EXPECT_FALSE(seen[0].header("Expect").has_value());
}

TEST(HttpClient, StreamedBodyIsChunkedAndComplete) {
    MiniServer server([](const SeenRequest& r) { return MiniServer::answer(200, r.body); });
    http::Client client;
    std::string expected;
    for (int i = 0; i < 50000; ++i) expected += std::to_string(i) + ",";
    std::size_t offset = 0;
    http::Request req;
    req.method = "POST";
    req.url = server.url();
    // Hands out odd-sized pieces so that piece and buffer boundaries do not line up.
    req.producer = [&](std::span<char> buf) {
        std::size_t n = std::min<std::size_t>({buf.size(), 777, expected.size() - offset});
        std::memcpy(buf.data(), expected.data() + offset, n);
        offset += n;
        return n;
    };
    auto resp = client.send(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, expected);
    EXPECT_EQ(server.requests().at(0).header("Transfer-Encoding").value_or(""), "chunked");
}

TEST(HttpClient, BorrowedBodyAndKnownLengthProducer) {
    MiniServer server([](const SeenRequest& r) { return MiniServer::answer(200, r.body); });
    http::Client client;
    std::string part(100000, 'x');
    http::Request put;
    put.method = "PUT";
    put.url = server.url("/obj");
    put.body_view = part;
    EXPECT_EQ(client.send(put).body, part);

    http::Request streamed;
    streamed.method = "PUT";
    streamed.url = server.url("/obj");
    streamed.producer_length = 3;
    bool done = false;
    streamed.producer = [&](std::span<char> buf) -> std::size_t {
        if (done) return 0;
        done = true;
        std::memcpy(buf.data(), "abc", 3);
        return 3;
    };
    EXPECT_EQ(client.send(streamed).body, "abc");
    auto seen = server.requests();
    EXPECT_EQ(seen.at(0).header("Content-Length").value_or(""), "100000");
    EXPECT_EQ(seen.at(1).header("Content-Length").value_or(""), "3");
}

TEST(HttpClient, ProducerFailureAbortsWithItsMessage) {
    MiniServer server([](const SeenRequest&) { return MiniServer::answer(200, ""); });
    http::Client client;
    http::Request req;
    req.method = "POST";
    req.url = server.url();
    req.producer = [](std::span<char>) -> std::size_t {
        throw std::runtime_error("encoder broke");
    };
    auto e = expect_http_error([&] { client.send(req); });
    EXPECT_EQ(e.kind(), http::ErrorKind::Body);
    EXPECT_NE(std::string(e.what()).find("encoder broke"), std::string::npos) << e.what();
}

TEST(HttpClient, ReusesItsConnection) {
    MiniServer server([](const SeenRequest&) { return MiniServer::answer(200, "ok"); });
    http::Client client;
    for (int i = 0; i < 5; ++i) {
        http::Request req;
        req.method = "POST";
        req.url = server.url();
        req.body = "x";
        EXPECT_EQ(client.send(req).status, 200);
    }
    EXPECT_EQ(server.connections(), 1);
}

// A recycled buffer lends its allocation to the answer's body; what it held is gone.
TEST(HttpClient, AnswerTakesOverARecycledBuffer) {
    MiniServer server([](const SeenRequest&) { return MiniServer::answer(200, "fresh"); });
    http::Client client;
    std::string spare(1 << 20, 'x');
    const char* block = spare.data();
    http::Request req;
    req.url = server.url();
    req.recycle = &spare;
    const auto resp = client.send(req);
    EXPECT_EQ(resp.body, "fresh");
    EXPECT_EQ(resp.body.data(), block);
    EXPECT_TRUE(spare.empty());
}

// Answers a little longer or shorter than the last one land in its block; one that does not fit
// gets a block with room to spare, not one twice the last.
TEST(HttpClient, RecycledBuffersAcrossAnswersOfDifferentSizes) {
    MiniServer server([](const SeenRequest& r) {
        const std::size_t n = std::stoul(r.target.substr(1));
        return MiniServer::answer(200, std::string(n, static_cast<char>('a' + n % 26)));
    });
    http::Client client;
    std::string spare;
    const char* first = nullptr;
    for (const std::size_t n : {100000, 100050, 99990, 120000}) {
        http::Request req;
        req.url = server.url("/" + std::to_string(n));
        req.recycle = &spare;
        auto resp = client.send(req);
        EXPECT_EQ(resp.body, std::string(n, static_cast<char>('a' + n % 26)));
        if (!first) first = resp.body.data();
        if (n <= 100050) {
            EXPECT_EQ(resp.body.data(), first) << n;
        } else {
            EXPECT_LT(resp.body.capacity(), 150000u);
        }
        spare = std::move(resp.body);
    }
}

TEST(HttpClient, RefusesControlCharactersInHeadersWithoutSending) {
    MiniServer server([](const SeenRequest&) { return MiniServer::answer(200, ""); });
    http::Client client;
    for (std::string bad :
         std::vector<std::string>{"se\r\ncret", "se\ncret", std::string("c\0b", 3), "x\x7f"}) {
        http::Request req;
        req.method = "POST";
        req.url = server.url();
        req.header("X-Key", bad, true);
        auto e = expect_http_error([&] { client.send(req); });
        EXPECT_EQ(e.kind(), http::ErrorKind::Invalid);
        EXPECT_EQ(std::string(e.what()).find("cret"), std::string::npos) << e.what();
    }
    http::Request tab;
    tab.url = server.url();
    tab.header("X-Tab", "a\tb");
    EXPECT_EQ(client.send(tab).status, 200);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, StopTokenAbortsAWaitingRequest) {
    std::atomic<bool> release{false};
    MiniServer server([&](const SeenRequest&) -> std::optional<std::string> {
        for (int i = 0; i < 200 && !release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return MiniServer::answer(200, "late");
    });
    http::Client client;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    http::Request req;
    req.url = server.url();
    auto e = expect_http_error([&] { client.send(req, stop.get_token()); });
    stopper.join();
    release = true;
    EXPECT_EQ(e.kind(), http::ErrorKind::Aborted);
}

TEST(HttpClient, TimeoutAndRefusedConnectionAreClassified) {
    std::atomic<bool> release{false};
    MiniServer server([&](const SeenRequest&) -> std::optional<std::string> {
        for (int i = 0; i < 200 && !release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return MiniServer::answer(200, "late");
    });
    http::Client client;
    http::Request slow;
    slow.url = server.url();
    slow.timeout = std::chrono::milliseconds(100);
    EXPECT_EQ(expect_http_error([&] { client.send(slow); }).kind(), http::ErrorKind::Timeout);
    release = true;

    // A port nobody listens on: bind one, then close it.
    int port;
    {
        MiniServer gone([](const SeenRequest&) { return std::nullopt; });
        port = gone.port();
    }
    http::Request refused;
    refused.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/?q=secret";
    auto e = expect_http_error([&] { client.send(refused); });
    EXPECT_EQ(e.kind(), http::ErrorKind::Connect);
    std::string msg = e.what();
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_NE(msg.find("user:***@127.0.0.1"), std::string::npos) << msg;
}

TEST(HttpClient, CutConnectionIsAnError) {
    MiniServer server([](const SeenRequest&) { return std::nullopt; });
    http::Client client;
    http::Request req;
    req.url = server.url();
    EXPECT_EQ(expect_http_error([&] { client.send(req); }).kind(), http::ErrorKind::Other);
}

TEST(HttpClient, ConnectionClosedUnansweredSaysSo) {
    // The first POST is answered on a connection kept open; the second is cut on it, and a third
    // on a fresh connection.
    std::atomic<int> seen{0};
    MiniServer server([&](const SeenRequest&) -> std::optional<std::string> {
        if (seen++ == 0) return MiniServer::answer(200, "ok");
        return std::nullopt;
    });
    http::Client client;
    http::Request req;
    req.method = "POST";
    req.url = server.url("/jobs");
    req.body = R"({"query": "SELECT 1"})";
    EXPECT_EQ(client.send(req).status, 200);
    for (const char* when : {"reused connection", "fresh connection"}) {
        auto e = expect_http_error([&] { client.send(req); });
        EXPECT_EQ(e.kind(), http::ErrorKind::Other) << when;
        EXPECT_EQ(
            std::string(e.what()),
            "the server closed the connection before answering (POST " + server.url("/jobs") + ")")
            << when;
    }
}

TEST(HttpClient, TruncatedAnswerIsAnError) {
    // The error keeps the status, and what arrived of an error answer's body.
    struct Case {
        std::string head;
        int status;
        std::string body;
    };
    std::vector<Case> cases = {
        {"HTTP/1.1 200 OK", 200, ""},
        {"HTTP/1.1 500 Internal Server Error", 500, "abc"},
        {"HTTP/1.1 400 Bad Request", 400, "abc"},
    };
    for (const auto& c : cases) {
        MiniServer server([&](const SeenRequest&) {
            return c.head + "\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc";
        });
        http::Client client;
        http::Request req;
        req.url = server.url();
        auto e = expect_http_error([&] { client.send(req); });
        EXPECT_EQ(e.kind(), http::ErrorKind::Other) << c.head;
        EXPECT_EQ(e.status(), c.status) << c.head;
        EXPECT_EQ(e.body(), c.body) << c.head;
    }
}

// An answer past its limit (or a head past curl's) fails as soon as that shows, naming the limit
// and the URL without its user-info or query; the rest of what the server offers is never read.
TEST(HttpClient, AnswersPastTheirLimitFailAtOnce) {
    constexpr std::size_t kOffered = std::size_t{256} << 20;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string many_headers = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 2000; ++i)
        many_headers += "X-H" + std::to_string(i) + ": " + std::string(200, 'h') + "\r\n";
    struct Case {
        std::string name;
        std::string head;
        bool body_follows;  // the offered body (chunked when the head says so) follows the head
        std::optional<http::AnswerLimit> limit;
        std::size_t query_bytes;  // a query this long
        int status;               // of the error
        std::string message;      // before " (GET url)"
    } cases[] = {
        {"endless page", chunked, true, http::AnswerLimit{1 << 20, "a test page"}, 0, 200,
         "the answer is larger than the 1 MiB limit of a test page"},
        {"default limit", chunked, true, std::nullopt, 0, 200,
         "the answer is larger than the 16 MiB limit of a service answer"},
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", true,
         std::nullopt, 0, 200,
         "the answer is 5000000000 bytes long, more than the 16 MiB limit of a service answer"},
        {"header line",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'b') +
             "\r\nContent-Length: 2\r\n\r\nok",
         false, std::nullopt, 0, 0,
         "a header line of the answer is longer than 100 KiB, which curl refuses"},
        {"many headers", many_headers + "Content-Length: 2\r\n\r\nok", false, std::nullopt, 0, 0,
         "the answer's headers take more than 256 KiB"},
        {"request head", MiniServer::answer(200, "ok"), false, std::nullopt, std::size_t{1} << 20,
         0,
         "the request is too large to send: its URL is {} bytes long and its headers take 0 bytes, "
         "more than curl puts in a request head"},
    };
    for (const auto& c : cases) {
        std::atomic<std::size_t> sent{0};
        const bool is_chunked = c.head.find("chunked") != std::string::npos;
        MiniServer server([&](const SeenRequest&) { return c.head; },
                          c.body_follows ? MiniServer::long_body(kOffered, is_chunked, sent)
                                         : MiniServer::Tail());
        http::Client client;
        http::Request req;
        req.url = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/p?" +
                  (c.query_bytes ? "c=" + std::string(c.query_bytes, 'c') : "key=secret");
        if (c.limit) req.answer_limit = *c.limit;
        auto e = expect_http_error([&] { client.send(req); });
        EXPECT_EQ(e.kind(), http::ErrorKind::TooLarge) << c.name << ": " << e.what();
        EXPECT_EQ(e.status(), c.status) << c.name;
        EXPECT_EQ(std::string(e.what()), fmt::format(fmt::runtime(c.message), req.url.size()) +
                                             " (GET " + server.url("/p") + ")")
            << c.name;
        EXPECT_LT(sent.load(), kOffered / 4) << c.name;
        if (c.query_bytes) {
            EXPECT_TRUE(server.requests().empty()) << c.name;
        }
    }

    // A HEAD answer declares the length of a body it does not carry.
    MiniServer server([](const SeenRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n");
    });
    http::Client client;
    http::Request head;
    head.method = "HEAD";
    head.url = server.url();
    EXPECT_EQ(client.send(head).status, 200);
}

// Of an error answer only the excerpt is read; the connection is dropped after it.
TEST(HttpClient, ErrorAnswersAreReadOnlyForTheirExcerpt) {
    constexpr std::size_t kOffered = std::size_t{256} << 20;
    for (const bool chunked : {true, false}) {
        std::atomic<std::size_t> sent{0};
        MiniServer server(
            [&](const SeenRequest&) {
                return std::string("HTTP/1.1 500 Internal Server Error\r\n") +
                       (chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                : "Content-Length: 268435456\r\n\r\n");
            },
            MiniServer::long_body(kOffered, chunked, sent));
        http::Client client;
        http::Request req;
        req.url = server.url();
        const http::Response resp = client.send(req);
        EXPECT_EQ(resp.status, 500);
        EXPECT_EQ(resp.body, std::string(64 * 1024, 'x')) << chunked;
        EXPECT_LT(sent.load(), kOffered / 4) << chunked;
    }
}

TEST(HttpClient, RedirectsFollowOnlyWhenAskedAndSecretsStayHome) {
    MiniServer other([](const SeenRequest&) { return MiniServer::answer(200, "there"); });
    MiniServer server([&](const SeenRequest& r) {
        if (r.target == "/same") return MiniServer::answer(200, "here");
        if (r.target == "/to-same") return MiniServer::answer(307, "", "Location: /same\r\n");
        return MiniServer::answer(302, "", "Location: " + other.url("/x") + "\r\n");
    });
    http::Request req;
    req.method = "GET";
    req.url = server.url("/away");
    req.header("X-Key", "k", true).header("X-Plain", "p");

    http::Client never;
    EXPECT_EQ(never.send(req).status, 302);
    EXPECT_EQ(other.requests().size(), 0u);

    http::ClientOptions follow_opts;
    follow_opts.redirects = http::RedirectPolicy::Follow;
    http::Client follow(follow_opts);
    auto resp = follow.send(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "there");
    auto seen = other.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("X-Key").has_value());
    EXPECT_EQ(seen[0].header("X-Plain").value_or(""), "p");

    req.url = server.url("/to-same");
    req.method = "POST";
    req.body = "b";
    EXPECT_EQ(follow.send(req).body, "here");
    auto home = server.requests().back();
    EXPECT_EQ(home.method, "POST");
    EXPECT_EQ(home.body, "b");
    EXPECT_EQ(home.header("X-Key").value_or(""), "k");
}

// A redirect loop ends at max_redirects; a target that is no http(s) URL goes back unfollowed.
TEST(HttpClient, RedirectsStopAtTheLimitAndAtOtherSchemes) {
    MiniServer server([](const SeenRequest& r) {
        if (r.target == "/ftp") return MiniServer::answer(301, "", "Location: ftp://x/y\r\n");
        return MiniServer::answer(302, "", "Location: /loop\r\n");
    });
    http::ClientOptions opts;
    opts.redirects = http::RedirectPolicy::Follow;
    opts.max_redirects = 2;
    http::Client client(opts);
    http::Request req;
    req.url = server.url("/start");
    auto e = expect_http_error([&] { client.send(req); });
    EXPECT_EQ(e.kind(), http::ErrorKind::Other);
    EXPECT_STREQ(e.what(), ("too many redirects (GET " + server.url("/start") + ")").c_str());
    EXPECT_EQ(server.requests().size(), 3u);

    req.url = server.url("/ftp");
    EXPECT_EQ(client.send(req).status, 301);
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpClient, BodyIsNeverResentToAnotherOrigin) {
    MiniServer other([](const SeenRequest&) { return MiniServer::answer(200, "there"); });
    MiniServer server([&](const SeenRequest& r) {
        const std::string status = r.target.substr(1);
        return MiniServer::answer(std::stoi(status), "", "Location: " + other.url("/x") + "\r\n");
    });
    http::ClientOptions opts;
    opts.redirects = http::RedirectPolicy::Follow;
    http::Client client(opts);
    http::Request req;
    req.method = "POST";
    req.body = "user=etl&password=s3cret";
    for (const char* status : {"307", "308"}) {
        req.url = server.url(std::string("/") + status);
        auto e = expect_http_error([&] { client.send(req); });
        EXPECT_EQ(e.kind(), http::ErrorKind::Redirect);
        EXPECT_NE(std::string(e.what()).find(std::string(status) + " "), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("to another origin"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(other.requests().empty());

    // A 303 turns the request into a GET without the body; a request without a body may follow.
    req.url = server.url("/303");
    EXPECT_EQ(client.send(req).body, "there");
    req.body.clear();
    req.url = server.url("/307");
    EXPECT_EQ(client.send(req).body, "there");
    const auto seen = other.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "POST");
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
    MiniServer server([](const SeenRequest& r) { return MiniServer::answer(200, r.body); });
    http::Client client;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                http::Request req;
                req.method = "POST";
                req.url = server.url();
                req.body = std::to_string(t * 100 + i);
                if (client.send(req).body == req.body) ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, 80);
}

TEST(HttpHelpers, FormEncodingAndQueries) {
    struct Case {
        std::string url;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"http://h/", {}, "http://h/"},
        {"http://h/", {{"database", "db"}}, "http://h/?database=db"},
        {"http://h/?x=1", {{"database", "a b"}}, "http://h/?x=1&database=a+b"},
        {"http://h/?", {{"q", "é&="}}, "http://h/?q=%C3%A9%26%3D"},
        {"http://h/p#frag", {{"k", "*-._~"}}, "http://h/p?k=*-._%7E#frag"},
        {"http://h/?x=1&", {{"a", "1"}, {"b", "2"}}, "http://h/?x=1&a=1&b=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::append_query(c.url, c.pairs), c.expected) << c.url;
}

TEST(HttpHelpers, MaskingOriginsAndStatusTexts) {
    struct Case {
        std::string url, shown;
    };
    // Passwords with raw delimiters end the authority early for URL parsers; they must not show.
    std::vector<Case> cases = {
        {"https://u:p@w@h:8443/x?y", "https://u:***@h:8443/x"},
        {"http://u@h/", "http://u@h/"},
        {"not a url", "not a url"},
        // A scheme no parser takes: nothing before the '@' is shown.
        {" http://u:Zq9@h/", "***@h/"},
        {"1http://u:Zq9@h/", "***@h/"},
        {"https://u:pw@h:8443/x?q=s#f", "https://u:***@h:8443/x"},
        {"http://h:8123/?database=d&query=SELECT", "http://h:8123/"},
        {"http://u:Zq9/Wx@h/", "http://***@h/"},
        {"http://u:Zq9?Wx@h/", "http://***"},
        {"http://u:Zq9#Wx@h/p?q", "http://***"},
        {"http://u:12/34@h:1/", "http://***@h:1/"},
        {"u:Zq9@h:8123/", "***@h:8123/"},
        {"http://h/a@b", "http://***@b"},
        // An '@' in a query: the key that may follow it never shows.
        {"http://h/a@b?e=x@y", "http://***"},
        {"https://api/v1?mail=a@x.io&key=Kx7#f", "https://***"},
        {"https://api/v1#a@Kx7", "https://***"},
        {"http://h", "http://h"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::display_url(c.url), c.shown) << c.url;
    EXPECT_EQ(http::display_url_without_user("https://u:pw@h:8443/x?key=s"), "https://h:8443/x");
    EXPECT_EQ(http::display_url_without_user("http://u:Zq9/Wx@h/p"), "http://h/p");
    EXPECT_EQ(http::display_url_without_user("http://h/p?a=b"), "http://h/p");
    EXPECT_EQ(http::display_url_without_user("http://Kx7@Pq4@h/p"), "http://h/p");
    const std::pair<std::string, bool> credentials[] = {
        {"http://u:p@h/", true},   {"http://u@h/", true},        {"http://u:p/w@h/", true},
        {"http://u:p?w@h/", true}, {"http://u:p#w@h/", true},    {"u:p@h/", true},
        {"http://h/a@b", true},    {"http://h/?q=a%40b", false}, {"http://h:1/", false},
    };
    for (const auto& [url, carries] : credentials)
        EXPECT_EQ(http::may_carry_credentials(url), carries) << url;

    EXPECT_EQ(http::url_problem("https://h/x?y=1"), std::nullopt);
    EXPECT_EQ(http::url_problem("ftp://h/x"), "unsupported URL scheme 'ftp'");
    EXPECT_TRUE(http::url_problem("h/x").has_value());
    EXPECT_TRUE(http::url_problem("http://").has_value());
    EXPECT_EQ(http::origin_of("HTTP://Host:80/x"), "http://host");
    EXPECT_EQ(http::origin_of("https://u:p@h:8443?x"), "https://h:8443");
    EXPECT_EQ(http::origin_of("http://[::1]:81/"), "http://[::1]:81");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST(HttpHelpers, RetryableStatuses) {
    for (int status : {429, 500, 502, 503, 599})
        EXPECT_TRUE(http::retryable_status(status)) << status;
    for (int status : {0, 200, 204, 301, 400, 401, 404, 428, 430, 499, 600, 999})
        EXPECT_FALSE(http::retryable_status(status)) << status;
}

TEST(HttpHelpers, OnlyRealContentCodingsCount) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"gzip", "gzip"},
        {" X-GZIP ", "X-GZIP"},
        {"identity", std::nullopt},
        {"", std::nullopt},
        {"UTF-8", std::nullopt},
        {"utf8, identity", std::nullopt},
        {"deflate, br", "deflate, br"},
        {"identity,zstd", "identity,zstd"},
        {"compress", "compress"},
        {"x-compress", "x-compress"},
        {"gzipped", std::nullopt},
    };
    for (const auto& [value, want] : cases) {
        http::Response r;
        if (value) r.headers.emplace_back("content-encoding", *value);
        const auto got = r.coding();
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want)
            << value.value_or("(none)");
    }
}

TEST(HttpHelpers, ResponseTextReplacesInvalidUtf8) {
    struct Case {
        std::string body, expected;
    };
    std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        http::Response r;
        r.body = c.body;
        EXPECT_EQ(r.text(), c.expected);
    }
}

namespace {

// An HTTPS server (Node) with a freshly made self-signed certificate for 127.0.0.1.
class TlsServer {
  public:
    // `handler`: the node request handler, (q,s)=>...
    explicit TlsServer(const std::string& handler = "(q,s)=>s.end('secure')") {
        char tmpl[] = "/tmp/bp_http_tls_XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string gen =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
        if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl failed");
        std::string script =
            "const fs=require('fs');require('https').createServer({key:fs.readFileSync('" + dir_ +
            "/key.pem'),cert:fs.readFileSync('" + dir_ + "/cert.pem')}," + handler +
            ").listen(0,'127.0.0.1',function(){"
            "console.log(this.address().port)});process.stdin.on('end',()=>process.exit(0));"
            "process.stdin.resume();";
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            close(out[0]);
            close(in[1]);
            execlp("node", "node", "-e", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        stdin_fd_ = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        port_ = std::stoi(line);
    }
    ~TlsServer() {
        close(stdin_fd_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string ca() const { return dir_ + "/cert.pem"; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_fd_ = -1;
};

}  // namespace

TEST(HttpClient, TlsIsAlwaysVerified) {
    TlsServer server;
    http::Request req;
    req.url = server.url();
    http::Client system_roots;
    auto e = expect_http_error([&] { system_roots.send(req); });
    EXPECT_EQ(e.kind(), http::ErrorKind::Connect) << e.what();

    http::ClientOptions opts;
    opts.ca_file = server.ca();
    http::Client trusting(opts);
    EXPECT_EQ(trusting.send(req).body, "secure");

    // OpenSSL's variable names the bundle when the caller gives none; a caller's file wins.
    setenv("SSL_CERT_FILE", server.ca().c_str(), 1);
    http::Client from_env;
    EXPECT_EQ(from_env.send(req).body, "secure");
    opts.ca_file = "/etc/ssl/certs/ca-certificates.crt";
    http::Client callers_file(opts);
    unsetenv("SSL_CERT_FILE");
    e = expect_http_error([&] { callers_file.send(req); });
    EXPECT_EQ(e.kind(), http::ErrorKind::Connect) << e.what();
}

TEST(HttpClient, RedirectFromTlsToPlainTextIsNotFollowed) {
    MiniServer plain([](const SeenRequest&) { return MiniServer::answer(200, "plain"); });
    TlsServer server("(q,s)=>{s.writeHead(302,{Location:'http://127.0.0.1:" +
                     std::to_string(plain.port()) + "/x'});s.end()}");
    http::ClientOptions opts;
    opts.ca_file = server.ca();
    opts.redirects = http::RedirectPolicy::Follow;
    http::Client client(opts);
    http::Request req;
    req.url = server.url();
    req.header("Authorization", "Bearer s3cret", true);
    const http::Response resp = client.send(req);
    EXPECT_EQ(resp.status, 302);
    EXPECT_TRUE(plain.requests().empty());
}
