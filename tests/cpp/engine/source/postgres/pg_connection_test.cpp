// PostgreSQL connection against peers that misbehave (a listener that never answers, one that
// hangs up) and against a real server started once for the suite (tests/services/servers.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/copy_stream.hpp"
#include "engine/source/postgres/reader.hpp"
#include "tests/cpp/engine/core/log_capture.hpp"
#include "tests/cpp/engine/core/memory_sink.hpp"
#include "tests/cpp/engine/source/listener.hpp"

namespace bp = brindlepot;
namespace pg = brindlepot::source::postgres;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Listener = bp::testing::Listener;

// A DSN for the listener.
std::string dsn_of(const Listener& l, const std::string& extra = "") {
    return "host=127.0.0.1 port=" + std::to_string(l.port()) + " user=u dbname=d " + extra;
}

pg::PgConn connect_dsn(const std::string& dsn, std::stop_token stop = {}) {
    bp::PostgresSourceConfig src;
    src.dsn = dsn;
    return pg::PgConn::connect(src, "bp_conn_test", std::move(stop));
}

// The error a call throws, with the seconds it took.
template <class F>
std::pair<bp::EtlError, double> failure_of(F&& f) {
    const auto start = Clock::now();
    try {
        f();
    } catch (const bp::EtlError& e) {
        return {e, std::chrono::duration<double>(Clock::now() - start).count()};
    }
    ADD_FAILURE() << "no error";
    return {bp::EtlError::other("(none)"), 0};
}

const std::string kCancelled = bp::EtlError::cancelled().display();

}  // namespace

TEST(PgConnect, StopFreesAConnectToAPeerThatNeverAnswers) {
    Listener silent(Listener::Mode::Silent);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto [err, secs] = failure_of([&] { connect_dsn(dsn_of(silent), stop.get_token()); });
    EXPECT_EQ(err.display(), kCancelled);
    EXPECT_LT(secs, 1.0);
}

TEST(PgConnect, TimesOutAsTheDsnSaysAndRetries) {
    Listener silent(Listener::Mode::Silent);
    auto [err, secs] = failure_of([&] { connect_dsn(dsn_of(silent, "connect_timeout=2")); });
    EXPECT_NE(err.display().find("timeout expired"), std::string::npos) << err.display();
    EXPECT_TRUE(err.is_transient_source());
    EXPECT_GE(secs, 1.9);
    EXPECT_LT(secs, 5.0);
}

TEST(PgConnect, PeerHangingUpDuringStartUpIsTransient) {
    Listener hangup(Listener::Mode::HangUp);
    auto [err, secs] = failure_of([&] { connect_dsn(dsn_of(hangup)); });
    EXPECT_NE(err.display().find("server closed the connection unexpectedly"), std::string::npos)
        << err.display();
    EXPECT_TRUE(err.is_transient_source()) << err.display();
}

namespace {

// A PostgreSQL server of its own for the process (ctest runs each test in a process of its own,
// so the cases that need a server share one test).
class PgServer {
  public:
    PgServer() {
        const char* root = std::getenv("BP_SOURCE_DIR");
        script_ = std::string(root ? root : BP_SOURCE_DIR) + "/tests/services/servers.py";
        dir_ = (std::filesystem::temp_directory_path() /
                ("bp-pgconn-test-" + std::to_string(::getpid())))
                   .string();
        FILE* p = ::popen(("python3 " + script_ + " pg-start " + dir_).c_str(), "r");
        std::string out;
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        if (!p || ::pclose(p) != 0) throw std::runtime_error("server did not start: " + out);
        const auto info = nlohmann::json::parse(out);
        dsn_ = info["dsn"].get<std::string>();
        port_ = info["port"].get<int>();
    }
    ~PgServer() {
        std::system(("python3 " + script_ + " pg-stop " + dir_ + " >/dev/null").c_str());
    }
    const std::string& dsn() const { return dsn_; }
    int port() const { return port_; }

  private:
    std::string script_, dir_, dsn_;
    int port_ = 0;
};

void copy_read_stopped_mid_stream_returns_at_once_and_cancels_the_statement(
    const PgServer& server) {
    auto conn = connect_dsn(server.dsn() + " application_name=ignored");
    std::stop_source stop;
    // About 50 rows a second, four to a network packet, for ten minutes: the read can only end
    // by being stopped.
    pg::CopyStream stream(conn,
                          "COPY (SELECT g, repeat('x', 2000), pg_sleep(0.02) FROM "
                          "generate_series(1, 30000) g) TO STDOUT (FORMAT binary)",
                          stop.get_token());
    std::string piece;
    ASSERT_TRUE(stream.next(piece, 1));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto [err, secs] = failure_of([&] {
        while (stream.next(piece, 1 << 20)) {
        }
    });
    EXPECT_EQ(err.display(), kCancelled);
    EXPECT_LT(secs, 1.3);

    // The statement no longer runs on the server.
    auto watcher = connect_dsn(server.dsn());
    const auto deadline = Clock::now() + 5s;
    std::string running = "1";
    while (running != "0" && Clock::now() < deadline) {
        auto r = watcher.query(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'bp_conn_test' AND "
            "query LIKE 'COPY%' AND state = 'active'");
        running = PQgetvalue(r.get(), 0, 0);
        if (running != "0") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(running, "0");
}

void statement_waits_end_on_stop(const PgServer& server) {
    std::stop_source stop;
    auto conn = connect_dsn(server.dsn(), stop.get_token());
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto [err, secs] = failure_of([&] { conn.query("SELECT pg_sleep(30)"); });
    EXPECT_EQ(err.display(), kCancelled);
    EXPECT_LT(secs, 1.0);
    // The server has ended the statement by then: no wait for it after the stop.
    EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
    auto r = connect_dsn(server.dsn())
                 .query(
                     "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                     "'bp_conn_test' AND query LIKE '%pg_sleep(30)' AND state = 'active'");
    EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "0");
}

// The server's own reading of a text as a type decides; the connection stays usable after a
// refusal.
void reads_as_is_the_servers_reading_of_the_text(const PgServer& server) {
    auto conn = connect_dsn(server.dsn());
    const struct {
        const char* text;
        std::uint32_t oid;
        bool reads;
    } cases[] = {
        {"42", 23, true},
        {" 42 ", 23, true},
        {"2024-01-03", 23, false},
        {"three", 20, false},
        {"99999999999", 23, false},
        {"2024-01-05 00:00:00", 1114, true},
        {"2024-02-30", 1082, false},
        {"1.5e3", 1700, true},
        {"anything", 25, true},
    };
    for (const auto& c : cases) EXPECT_EQ(conn.reads_as(c.text, c.oid), c.reads) << c.text;
    // A type the server does not know is no answer about the text.
    EXPECT_THROW(conn.reads_as("1", 4294967295u), bp::EtlError);
    EXPECT_TRUE(conn.reads_as("1", 23));
}

void server_notices_go_through_the_log_filter(const PgServer& server) {
    const std::string raise = "DO $$ BEGIN RAISE NOTICE 'hello from the source'; END $$";
    {
        bp::testing::LogCapture debug("brindlepot_core::source::postgres=debug");
        ::testing::internal::CaptureStderr();
        auto conn = connect_dsn(server.dsn());
        conn.exec_batch(raise);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        const auto lines = debug.lines_containing("hello from the source");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("DEBUG brindlepot_core::source::postgres: postgres notice: NOTICE "
                                "[00000] hello from the source"),
                  std::string::npos)
            << lines[0];
    }
    bp::testing::LogCapture standard("brindlepot_core=info");
    auto conn = connect_dsn(server.dsn());
    conn.exec_batch(raise);
    EXPECT_TRUE(standard.lines().empty());
}

// Forwards one client connection to the server until cut() drops both sides, or until freeze()
// stops forwarding while both sides stay open (a frozen server whose kernel still acknowledges).
class CuttingProxy {
  public:
    explicit CuttingProxy(int server_port) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, server_port] {
            client_ = ::accept(listener_, nullptr, nullptr);
            upstream_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in server = loopback(server_port);
            if (client_ < 0 ||
                ::connect(upstream_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
                return;
            }
            pump();
        });
    }
    ~CuttingProxy() {
        cut();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (int fd : {listener_, client_.load(), upstream_.load()}) {
            if (fd >= 0) ::close(fd);
        }
    }
    void freeze() { frozen_ = true; }
    void cut() {
        cut_ = true;
        for (int fd : {client_.load(), upstream_.load()}) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }
    std::string dsn() const {
        return "host=127.0.0.1 port=" + std::to_string(port_) +
               " user=postgres dbname=postgres sslmode=disable";
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }
    void pump() {
        pollfd fds[2] = {{client_, POLLIN, 0}, {upstream_, POLLIN, 0}};
        char buf[16384];
        while (!cut_) {
            if (frozen_) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    int listener_;
    int port_ = 0;
    std::atomic<int> client_{-1};
    std::atomic<int> upstream_{-1};
    std::atomic<bool> cut_{false};
    std::atomic<bool> frozen_{false};
    std::thread thread_;
};

void lost_connection_is_logged_once_and_transient(const PgServer& server) {
    bp::testing::LogCapture logs("brindlepot_core::source::postgres=warn");
    connect_dsn(server.dsn()).query("SELECT 1");  // ends normally: nothing logged
    CuttingProxy proxy(server.port());
    auto conn = connect_dsn(proxy.dsn());
    conn.query("SELECT 1");
    proxy.cut();
    auto [err, secs] = failure_of([&] { conn.query("SELECT 1"); });
    EXPECT_TRUE(err.is_transient_source()) << err.display();
    failure_of([&] { conn.query("SELECT 1"); });
    EXPECT_EQ(logs.count("WARN brindlepot_core::source::postgres: postgres connection error: "),
              1u);
    EXPECT_EQ(logs.lines().size(), 1u);
}

void frozen_server_under_a_statement_limit_is_a_lost_connection(const PgServer& server) {
    CuttingProxy proxy(server.port());
    bp::PostgresSourceConfig source;
    source.dsn = proxy.dsn();
    source.statement_timeout_secs = 1;
    // Without the minute's margin the silence allowed is the statement limit alone.
    auto conn = pg::PgConn::connect(source, "bp_conn_test", {}, 0s);
    auto [err, secs] = failure_of([&] {
        // A row fills a network packet of its own, so the first arrives before the limit.
        pg::CopyStream stream(conn,
                              "COPY (SELECT g, repeat('x', 10000), pg_sleep(0.01) FROM "
                              "generate_series(1, 1000) g) TO STDOUT (FORMAT binary)",
                              {});
        std::string piece;
        ASSERT_TRUE(stream.next(piece, 1));
        proxy.freeze();
        // Leaving the stream asks for no cancel: that request would wait on the frozen server.
        while (stream.next(piece, 1 << 20)) {
        }
    });
    EXPECT_EQ(err.display(),
              "postgres error: the server sent nothing for 1s while a statement ran with "
              "statement_timeout_secs = 1: the connection is taken as lost");
    EXPECT_TRUE(err.is_transient_source());
}

// A partition of many COPY pieces: the two piece buffers take turns under the decoder, and every
// row arrives once.
void partition_of_many_pieces_reads_every_row(const PgServer& server) {
    bp::rt::Runtime runtime;
    bp::rt::Runtime::Enter entered(runtime);
    const auto column = [](std::string name, bp::arrow::DataType type, std::uint32_t oid) {
        bp::ColumnType c;
        c.name = std::move(name);
        c.data_type = std::move(type);
        c.source_type_code = oid;
        return c;
    };
    bp::source::ReadJob job;
    // 20,000 rows of about 280 bytes: some twenty pieces of 256 KiB.
    job.source_query =
        "SELECT g::int8 AS id, repeat(md5(g::text), 8) AS body FROM "
        "generate_series(1, 20000) g";
    job.plan.select_columns = {"id", "body"};
    job.plan.transforms = {std::nullopt, std::nullopt};
    job.plan.dest_columns = {column("id", bp::arrow::DataType::int64(), 20),
                             column("body", bp::arrow::DataType::utf8(), 25)};
    auto sink = std::make_shared<bp::testing::MemorySink>();
    bp::SendCtx ctx;
    ctx.sink = sink;
    ctx.table = std::make_shared<const std::string>("t");
    ctx.counters = std::make_shared<bp::TransferCounters>();
    bp::PostgresSourceConfig source;
    source.dsn = server.dsn();
    bp::source::transfer_partition_postgres({"all", std::nullopt}, source, job, ctx);
    EXPECT_EQ(sink->rows("t"), 20000u);
    EXPECT_EQ(ctx.counters->rows_read.load(), 20000u);
}

}  // namespace

TEST(PgServerTest, StopsCancelsAndLogsNotices) {
    const PgServer server;
    {
        SCOPED_TRACE("a COPY read stopped mid-stream");
        copy_read_stopped_mid_stream_returns_at_once_and_cancels_the_statement(server);
    }
    {
        SCOPED_TRACE("a statement stopped while it runs");
        statement_waits_end_on_stop(server);
    }
    {
        SCOPED_TRACE("a text read as a type");
        reads_as_is_the_servers_reading_of_the_text(server);
    }
    {
        SCOPED_TRACE("server notices");
        server_notices_go_through_the_log_filter(server);
    }
    {
        SCOPED_TRACE("a connection lost after it was made");
        lost_connection_is_logged_once_and_transient(server);
    }
    {
        SCOPED_TRACE("a server frozen under a statement limit");
        frozen_server_under_a_statement_limit_is_a_lost_connection(server);
    }
    {
        SCOPED_TRACE("a partition of many COPY pieces");
        partition_of_many_pieces_reads_every_row(server);
    }
}
