// One MariaDB Connector/C connection of a MySQL source: options from the DSN and the TLS settings,
// session settings, simple text queries, prepared statements, and cancellation by shutting the
// socket down.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "engine/source/mysql/dsn.hpp"
#include "engine/source/socket_wait.hpp"
#include "engine/source/tls.hpp"

namespace brindlepot::source::mysql {

// Connection options: the parsed DSN and, when TLS applies, the files to verify and identify with.
struct ConnectOptions {
    MySqlDsn dsn;
    bool tls = false;  // TLS with the server's certificate chain and host name verified
    std::optional<std::string> ca_cert_file;
    std::optional<std::string> client_cert_file;
    std::optional<std::string> client_key_file;
};

// Pure; reads no file. The mTLS pair rule comes before the DSN is parsed. A CA file, require_tls
// or a client pair turns TLS on whatever the DSN says; otherwise its ssl-mode decides.
ConnectOptions build_opts(const std::string& dsn, const std::optional<std::string>& ca_cert_file,
                          bool require_tls, const std::optional<std::string>& client_cert_file,
                          const std::optional<std::string>& client_key_file);

// Whether the server's version string names MariaDB (which has its own statement time limit).
bool is_mariadb(std::string_view server_version);

// The session's statement time limit: MySQL's MAX_EXECUTION_TIME (milliseconds), or MariaDB's
// max_statement_time (seconds); none for 0.
std::optional<std::string> session_timeout_sql(std::string_view server_version,
                                               std::uint64_t statement_timeout_secs);

// Session settings sent on every connection: UTC time zone (TIMESTAMP values are read as UTC
// wall-clock times) and a write timeout long enough for a paced or back-pressured reader.
extern const char* const kSessionSettingsSql;

// The client's "Can't connect to server on '{host}' ({errno})" as "..., port {port}: {cause}".
// The client's number is the cause unless it only says that the connect was still under way;
// then the cause is `waited_error` (what the socket reported after the wait, 0 when unknown).
// Other texts are returned unchanged.
std::string connect_failure_text(std::string_view client_text, std::uint16_t port,
                                 int waited_error);

// EtlError::MySql from the connection's / statement's last error. A statement without an error
// number of its own reports the connection's.
EtlError connection_error(MYSQL* conn);
EtlError statement_error(MYSQL_STMT* stmt);

class MySqlConn {
  public:
    // build_opts, TLS files, connect ("connecting to mysql"), session settings and the time
    // limit ("setting mysql session timeout"). A stop request ends the connect at once with the
    // cancellation error, and is watched from then on (see watch()).
    static MySqlConn connect(const MySqlSourceConfig& source, std::stop_token stop);

    MySqlConn(MySqlConn&&) noexcept;
    MySqlConn& operator=(MySqlConn&&) = delete;
    ~MySqlConn();

    MYSQL* get() const { return conn_; }
    std::string server_version() const;

    bool stop_requested() const { return stop_.stop_requested(); }
    // The server's id of this connection (what KILL names).
    unsigned long thread_id() const { return conn_ ? mysql_thread_id(conn_) : 0; }

    // Closes the connection now (idempotent). Pending unread rows are dropped with it instead of
    // being drained.
    void close() noexcept;

    // Runs a text statement and discards any result.
    void exec(const std::string& sql);
    // The first row of a text query as optional texts (none for NULL); empty without a row.
    std::vector<std::optional<std::string>> first_row(const std::string& sql);

  private:
    MySqlConn() = default;
    // From here until close(), a stop request shuts the socket down, so a blocked read returns
    // at once with an error.
    void watch(std::stop_token stop);

    MYSQL* conn_ = nullptr;
    TlsFiles tls_;
    std::stop_token stop_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

// Ends the statement that connection `thread_id` left running when it was stopped: the server
// notices a socket shut down under a statement only once it writes, so one that computes long
// before it answers would run on. KILL QUERY from a connection of its own, then a wait (at most
// a few seconds) until the server shows the statement ended. A failure is logged, not thrown.
void kill_statement(const MySqlSourceConfig& source, unsigned long thread_id) noexcept;

// A prepared statement on a connection. Destroyed before its rows were all read, it closes the
// connection first: closing a statement with rows pending would read them all.
class Statement {
  public:
    Statement(MySqlConn& conn, const std::string& sql);  // throws the statement's error
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    MYSQL_STMT* get() const { return stmt_; }
    // Result column definitions (owned by the statement); empty without a result set.
    std::span<const MYSQL_FIELD> fields() const;
    void execute();
    // Marks the rows as read to the end (MYSQL_NO_DATA seen).
    void done() { drained_ = true; }

  private:
    MySqlConn& conn_;
    MYSQL_STMT* stmt_ = nullptr;
    bool executed_ = false;
    bool drained_ = false;
};

class MySqlBatcher;

// How a RowStream names its opening steps in its errors: the context of a failed prepare,
// execute and result binding, and the text for a statement without a result set.
struct StreamSteps {
    const char* prepare;
    const char* execute;
    const char* stream;
    const char* no_result;
};

// A partition's SELECT.
inline constexpr StreamSteps kPartitionSteps{"preparing mysql statement", "executing mysql query",
                                             "streaming mysql result",
                                             "mysql query returned no result set"};
// A keyset chunk's SELECT.
inline constexpr StreamSteps kKeysetSteps{
    "preparing mysql keyset statement", "executing mysql keyset query",
    "streaming mysql keyset result", "mysql keyset query returned no result set"};

// The rows of one prepared SELECT, streamed from the server one at a time (never stored whole)
// into the batcher's bindings. Failures carry the step as their context ("reading mysql row"
// for a row); on a stopped connection they are the cancellation error.
class RowStream {
  public:
    // Prepares, executes and binds the batcher to the result columns, failing with `steps`.
    RowStream(MySqlConn& conn, const std::string& sql, MySqlBatcher& batcher,
              const StreamSteps& steps);

    // Fetches the next row into the bindings; false only at the end of the rows.
    bool next();

  private:
    [[noreturn]] void fail(EtlError error, const char* context);

    MySqlConn& conn_;
    MySqlBatcher& batcher_;
    std::optional<Statement> stmt_;
};

}  // namespace brindlepot::source::mysql
