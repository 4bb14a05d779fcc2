// One libpq connection of a PostgreSQL source: DSN handling, TLS material, session settings and
// statements. Connecting and every wait on the server are non-blocking: a stop request (or a
// vanished server, through timeouts and TCP keepalives) always frees the waiting thread, and so
// does, under a statement time limit, a server that stays silent well past it.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "engine/source/socket_wait.hpp"

namespace brindlepot::source::postgres {

struct ResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// The batch of SET statements applied to every connection, as the server sees it.
std::string session_settings_sql(const std::string& application_name,
                                 std::uint64_t statement_timeout_secs);

// The DSN's sslmode turned into what libpq is given: anything but "disable" verifies the server
// certificate and host name ("verify-full"). `plain_fallback` is set for prefer/allow, which
// may fall back to a plain connection only when the server does not support TLS. Certificate
// files given without an sslmode in the DSN ask for a verified peer: TLS is then required
// (`required_by_files`), whatever PGSSLMODE says.
struct SslPlan {
    std::string libpq_mode;
    bool plain_fallback = false;
    bool required_by_files = false;
};
SslPlan plan_sslmode(const std::optional<std::string>& dsn_mode, bool tls_files_given);

class PgConn {
  public:
    // Validates the TLS files, parses the DSN, connects and applies the session settings. A stop
    // request ends the attempt at once with the cancellation error; the stop also reaches every
    // later wait of this connection. With a statement time limit, a wait on the server that sees
    // no byte for statement_silence_limit(limit, silence_margin) fails as a lost connection.
    static PgConn connect(const PostgresSourceConfig& source, const std::string& application_name,
                          std::stop_token stop,
                          std::chrono::seconds silence_margin = kStatementSilenceMargin);

    PgConn(PgConn&&) noexcept = default;
    PgConn& operator=(PgConn&&) = delete;
    ~PgConn();

    PGconn* get() const { return conn_.get(); }

    // Runs statements with the simple-query protocol; every result must succeed.
    void exec_batch(const std::string& sql);

    // Extended-protocol query with text parameters (none = NULL); returns a TUPLES_OK result.
    PgResult query(const std::string& sql,
                   const std::vector<std::optional<std::string>>& params = {});

    // Whether the server reads `text` as a value of type `oid`, as a cast of it would: false when
    // the type's input refuses it (SQLSTATE class 22); any other failure is thrown.
    bool reads_as(const std::string& text, std::uint32_t oid);

    // A result column as the server describes it: name, type OID and type modifier (-1 none).
    struct Described {
        std::string name;
        std::uint32_t oid = 0;
        int typmod = -1;
    };
    // The result columns of a statement, without executing it.
    std::vector<Described> describe(const std::string& sql);

    // --- the non-blocking steps that statements (and the COPY stream) are made of; `extra` is
    // a further stop token, already linked with link_stop(). A stop while a statement runs asks
    // the server to cancel it, then throws the cancellation error.

    // Sends what libpq has queued.
    void flush(const std::stop_token& extra = {});
    // The next result of the running statement; null after the last.
    PgResult next_result(const std::stop_token& extra = {});
    // Waits until the server has sent more, then reads it into libpq's buffer.
    void await_input(const std::stop_token& extra = {});
    // Makes a stop request on `token` wake this connection's waits.
    std::unique_ptr<StopLink> link_stop(const std::stop_token& token);
    // Asks the server, once, to cancel the running statement (best effort; bounded by the
    // connection's TCP timeouts, which libpq applies to the cancel request too). Not sent to a
    // server taken as lost for its silence: the request would wait on that server in turn.
    void cancel_running() noexcept;
    [[noreturn]] void stop_running();
    // After stop_running(): reads and drops what the server still sends for the cancelled
    // statement until it has ended (at most kCancelWait), so that a stopped run leaves no
    // statement on the server. Not for a COPY stream, whose rows may still be on their way.
    void await_cancelled() noexcept;
    // The error of a connection that broke under a statement; the first one is also logged as
    // the connection's own failure (WARN "postgres connection error: {}").
    EtlError connection_error();

  private:
    struct ConnDeleter {
        void operator()(PGconn* c) const noexcept { PQfinish(c); }
    };
    using Options = std::vector<std::pair<std::string, std::string>>;

    PgConn(std::stop_token stop, std::vector<std::string> secrets);
    std::optional<std::string> attempt(const Options& options, const std::string& sslmode);
    using Clock = std::chrono::steady_clock;
    // Until the socket is ready for `events`, a stop is requested, or the deadline passes.
    Ready wait_socket(short events, const std::stop_token& extra,
                      std::optional<Clock::time_point> deadline = std::nullopt);
    // A wait on the running statement: until the socket is ready for `events`, or the stop, or
    // the silence limit (then the lost-connection error is thrown).
    Ready wait_statement(short events, const std::stop_token& extra);
    // The first failure of a connection is logged as its own (WARN "postgres connection error").
    EtlError logged(EtlError err);
    bool stop_requested(const std::stop_token& extra) const;
    // Reads every result of the running statement: answers the last one, and sets `failed` to
    // the first one that failed.
    PgResult drain(const std::stop_token& extra, PgResult& failed);
    PgResult collect(const std::stop_token& extra = {});

    std::unique_ptr<Waker> waker_;
    std::stop_token stop_;
    std::unique_ptr<StopLink> stop_link_;  // after waker_: unlinked before the waker goes
    std::unique_ptr<PGconn, ConnDeleter> conn_;
    std::vector<std::string> secrets_;  // password forms masked in client errors
    std::uint64_t statement_timeout_secs_ = 0;
    std::optional<std::chrono::seconds> silence_limit_;
    bool cancel_sent_ = false;
    bool stopped_ = false;  // a stop cancelled the running statement
    bool warned_ = false;
};

}  // namespace brindlepot::source::postgres
