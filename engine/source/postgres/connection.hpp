// One libpq connection of a PostgreSQL source: TLS set-up, DSN handling, session settings,
// simple queries and the COPY OUT stream.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/source/tls.hpp"
#include "engine/source/relational.hpp"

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
// may fall back to a plain connection only when the server does not support TLS.
struct SslPlan {
    std::string libpq_mode;
    bool plain_fallback = false;
};
SslPlan plan_sslmode(const std::optional<std::string>& dsn_mode);

// Masks text fragments of a libpq connection-string error that could carry secrets: every
// double-quoted fragment that is not a connection keyword, and the password if known.
std::string redact_conninfo_error(const std::string& message,
                                  const std::optional<std::string>& password);

// EtlError::Postgres from a failed result: "{severity} [{sqlstate}] {message} | detail: ..".
EtlError pg_result_error(const PGresult* result, PGconn* conn);
// EtlError::Postgres from the connection's last client error.
EtlError pg_client_error(PGconn* conn, const std::string& fallback = "connection failed");

class PgConn {
  public:
    // Validates the TLS files, parses the DSN, connects and applies the session settings.
    static PgConn connect(const PostgresSource& source);

    PgConn(PgConn&&) noexcept = default;
    PgConn& operator=(PgConn&&) noexcept = default;
    ~PgConn();

    PGconn* get() const { return conn_.get(); }

    // Runs statements with the simple-query protocol; the last result must succeed.
    void exec_batch(const std::string& sql);

    // Extended-protocol query with text parameters (none = NULL); returns a TUPLES_OK result.
    PgResult query(const std::string& sql,
                   const std::vector<std::optional<std::string>>& params = {});

    // Result column names and type OIDs of a statement, without executing it.
    std::vector<std::pair<std::string, std::uint32_t>> describe(const std::string& sql);

  private:
    struct ConnDeleter {
        void operator()(PGconn* c) const noexcept { PQfinish(c); }
    };
    PgConn() = default;
    std::unique_ptr<PGconn, ConnDeleter> conn_;
    TlsFiles tls_;
    std::optional<std::string> password_;
};

// COPY OUT of one statement. libpq hands out one row per call; rows are gathered into pieces
// of about `piece_bytes`. A stop request cancels the running statement on the server.
class CopyStream {
  public:
    CopyStream(PgConn& conn, const std::string& sql, std::stop_token stop);
    ~CopyStream();
    CopyStream(const CopyStream&) = delete;
    CopyStream& operator=(const CopyStream&) = delete;

    // Replaces `piece` with the next rows; false once the stream has ended (the final status
    // checked, so a server error in mid-stream is thrown as that error).
    bool next(std::string& piece, std::size_t piece_bytes = 256 * 1024);

  private:
    [[noreturn]] void fail_after_stream(bool client_error);
    PgConn& conn_;
    std::stop_token stop_;
    PGcancel* cancel_ = nullptr;
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
    bool done_ = false;
};

}  // namespace brindlepot::source::postgres
