/*
 * Opens MySQL and MariaDB connections through the Connector/C client, runs simple statements on
 * them, and streams a prepared statement's rows. connect() installs wait_io as the client's I/O
 * wait. While mysql_real_connect runs, connect() publishes a waker and the stop token through the
 * thread-local connect_watch, so a stop request ends the handshake. wait_io leaves a failed
 * connect's socket error in waited_connect_error for the error text. Once connected, watch() shuts
 * the socket's receiving side on stop. Statements go through prepare, execute, bind and fetch in
 * that order.
 */
#include "engine/source/mysql/connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include "engine/core/log_targets.hpp"
#include "engine/core/strings.hpp"
#include "engine/source/mysql/error.hpp"
#include "engine/source/mysql/row_decoder.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source::mysql {
namespace {

// Bounds the TCP and TLS handshake.
constexpr unsigned kConnectTimeoutSecs = 20;
// A server that vanishes without closing the connection is noticed after about a minute, however
// long a statement may legitimately run before its first row.
constexpr int kKeepIdleSecs = 30;
constexpr int kKeepIntervalSecs = 10;
constexpr int kKeepCount = 3;
// Keepalive allows 30 + 3 × 10 = 60 seconds for a silent peer, and TCP_USER_TIMEOUT puts the same
// 60 seconds on sent data that stays unacknowledged.
constexpr unsigned kUserTimeoutMs = 60000;
// How long a killed statement is given to end, and how often the server is asked whether it has.
constexpr std::chrono::seconds kKillWait{5};
constexpr std::chrono::milliseconds kKillPoll{10};

void set_option(MYSQL* conn, mysql_option option, const void* value) {
    if (mysql_optionsv(conn, option, value) != 0) {
        throw EtlError::context(connection_error(conn), "connecting to mysql");
    }
}

// Runs after the connect, once the socket exists; a failing setsockopt is ignored and leaves that
// setting at its default.
void keep_alive(MYSQL* conn) {
    const my_socket fd = mysql_get_socket(conn);
    if (fd == MARIADB_INVALID_SOCKET) return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSecs, sizeof kKeepIdleSecs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSecs, sizeof kKeepIntervalSecs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// The last failure of a connect that had to wait, as the socket reported it. The client library
// builds its message from errno, which after a waited connect still holds EINPROGRESS.
thread_local int waited_connect_error = 0;

// The stop request that the waits of a connect on this thread watch (none outside connect()): the
// client library blocks in its own waits until the connection is made, and calls wait_io on the
// thread that called it.
struct ConnectWatch {
    const Waker* waker;
    const std::stop_token* stop;
};
thread_local const ConnectWatch* connect_watch = nullptr;

// The client's own wait (same timeout, and a stop request of the connect under way), which also
// reads a failed connect's cause off the socket and leaves it in errno, where the client looks
// for it.
int wait_io(my_socket fd, my_bool is_read, int timeout_ms) {
    // Answers in the client's convention: 1 for ready, 0 for timed out, -1 for failed. A negative
    // timeout means no deadline. Outside connect() no watch is set, so the wait cannot be stopped
    // and ends only on the socket or the deadline.
    std::optional<WaitClock::time_point> deadline;
    if (timeout_ms >= 0) deadline = WaitClock::now() + std::chrono::milliseconds(timeout_ms);
    const ConnectWatch* watch = connect_watch;
    const Ready ready = wait_socket(
        fd, is_read ? POLLIN : POLLOUT, watch ? watch->waker : nullptr,
        [watch] { return watch && watch->stop->stop_requested(); }, deadline);
    if (ready == Ready::Stopped) {
        errno = ECANCELED;
        return -1;
    }
    // A timed-out write wait is recorded as well, so the connect error names the timeout instead
    // of the in-progress errno.
    if (ready == Ready::TimedOut) {
        if (!is_read) waited_connect_error = ETIMEDOUT;
        errno = ETIMEDOUT;
        return 0;
    }
    // A socket that turns writable after a nonblocking connect can carry the connect's failure in
    // SO_ERROR; that failure is reported as a failed wait.
    if (!is_read) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
            waited_connect_error = err;
            errno = err;
            return -1;
        }
    }
    return 1;
}

// A zero code, as when there is no connection, becomes the client's unknown-error code, and a null
// message becomes an empty one.
EtlError error_of(unsigned code, const char* message) {
    if (code == 0)
        return mysql_etl_error(MySqlError::from_client(CR_UNKNOWN_ERROR, "unknown error"));
    return mysql_etl_error(MySqlError::from_client(code, message ? message : ""));
}

}  // namespace

// Sets a UTC session time zone, and lets the server spend up to 3600 seconds writing to a client
// that reads slowly.
const char* const kSessionSettingsSql =
    "SET SESSION time_zone = '+00:00', SESSION net_write_timeout = 3600";

// Any CA file, require_tls or client certificate turns TLS on with those files. Only when none is
// given does the DSN decide, and then only DsnTls::Required turns TLS on.
ConnectOptions build_opts(const std::string& dsn, const std::optional<std::string>& ca_cert_file,
                          bool require_tls, const std::optional<std::string>& client_cert_file,
                          const std::optional<std::string>& client_key_file) {
    if (client_cert_file.has_value() != client_key_file.has_value()) {
        throw EtlError::config(
            "client_cert_file and client_key_file must be provided together for mTLS");
    }
    ConnectOptions out;
    out.dsn = parse_mysql_dsn(dsn);
    if (ca_cert_file || require_tls || client_cert_file) {
        out.tls = true;
        out.ca_cert_file = ca_cert_file;
        out.client_cert_file = client_cert_file;
        out.client_key_file = client_key_file;
    } else {
        out.tls = out.dsn.tls == DsnTls::Required;
    }
    return out;
}

bool is_mariadb(std::string_view server_version) {
    return strings::ascii_lower(server_version).find("mariadb") != std::string::npos;
}

std::optional<std::string> session_timeout_sql(std::string_view server_version,
                                               std::uint64_t statement_timeout_secs) {
    // A zero timeout sets no limit and runs no statement.
    if (statement_timeout_secs == 0) return std::nullopt;
    // MariaDB has no MAX_EXECUTION_TIME; its limit is max_statement_time, in seconds.
    if (is_mariadb(server_version)) {
        return fmt::format("SET SESSION max_statement_time = {}", statement_timeout_secs);
    }
    return fmt::format("SET SESSION MAX_EXECUTION_TIME = {}",
                       statement_timeout_ms(statement_timeout_secs));
}

// Rewrites the client's "Can't connect to server on '<host>' (N)" text, where N is an errno
// between the last " (" and the closing parenthesis. When N only says the connect was under way,
// wait_io's recorded cause replaces it. With ECONNREFUSED and port 3306 the text reads "Can't
// connect to server on '<host>', port 3306: Connection refused". Texts of another shape, or with a
// non-numeric N, are returned unchanged.
std::string connect_failure_text(std::string_view client_text, std::uint16_t port,
                                 int waited_error) {
    constexpr std::string_view kHead = "Can't connect to server on '";
    if (!client_text.starts_with(kHead) || !client_text.ends_with(')')) {
        return std::string(client_text);
    }
    const auto open = client_text.rfind(" (");
    if (open == std::string_view::npos || open < kHead.size()) return std::string(client_text);
    const std::string_view number = client_text.substr(open + 2, client_text.size() - open - 3);
    int err = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), err);
    if (ec != std::errc() || end != number.data() + number.size()) {
        return std::string(client_text);
    }
    // A number that only says the connect was still under way hides the cause.
    if (err == EINPROGRESS || err == EALREADY || err == EAGAIN) err = waited_error;
    const std::string cause = err > 0 ? std::system_category().message(err)
                                      : std::string("the connection was not established");
    return fmt::format("{}, port {}: {}", client_text.substr(0, open), port, cause);
}

EtlError connection_error(MYSQL* conn) {
    if (!conn) return error_of(0, nullptr);
    return error_of(mysql_errno(conn), mysql_error(conn));
}

// Falls back to the owning connection's error when the statement itself holds no error code.
EtlError statement_error(MYSQL_STMT* stmt) {
    if (stmt && mysql_stmt_errno(stmt) != 0) {
        return error_of(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
    }
    return connection_error(stmt ? stmt->mysql : nullptr);
}

// The moved-from object keeps no handle, so its destructor closes nothing.
MySqlConn::MySqlConn(MySqlConn&& other) noexcept
    : conn_(other.conn_),
      tls_(std::move(other.tls_)),
      stop_(std::move(other.stop_)),
      on_stop_(std::move(other.on_stop_)) {
    // The watch holds only the socket's number, which goes with the connection.
    other.conn_ = nullptr;
}

MySqlConn::~MySqlConn() { close(); }

void MySqlConn::close() noexcept {
    // The stop callback must be gone before the socket number can be reused.
    on_stop_.reset();
    if (conn_) {
        mysql_close(conn_);
        conn_ = nullptr;
    }
}

// Options are checked before the stop test, so configuration errors surface even when stopped. The
// connection is forced onto TCP and LOAD DATA LOCAL is disabled. A read timeout is set only when
// statement_silence_limit gives one.
MySqlConn MySqlConn::connect(const MySqlSourceConfig& source, std::stop_token stop) {
    const ConnectOptions opts = build_opts(source.dsn, source.ca_cert_file, source.require_tls,
                                           source.client_cert_file, source.client_key_file);
    if (stop.stop_requested()) throw EtlError::cancelled();
    MySqlConn out;
    if (opts.tls) {
        out.tls_ = tls_connector(opts.ca_cert_file, opts.client_cert_file, opts.client_key_file);
    }
    out.conn_ = mysql_init(nullptr);
    if (!out.conn_) {
        throw EtlError::context(mysql_etl_error(MySqlError::from_client(
                                    CR_OUT_OF_MEMORY, "out of memory while connecting")),
                                "connecting to mysql");
    }
    MYSQL* conn = out.conn_;
    // The connector takes "localhost" as its local socket; the DSN names a TCP endpoint.
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    set_option(conn, MYSQL_OPT_PROTOCOL, &protocol);
    const unsigned no_local_infile = 0;
    set_option(conn, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
    set_option(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    set_option(conn, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSecs);
    set_option(conn, MARIADB_OPT_IO_WAIT, reinterpret_cast<const void*>(&wait_io));
    if (const auto silence = statement_silence_limit(source.statement_timeout_secs)) {
        const auto secs = static_cast<unsigned>(silence->count());
        set_option(conn, MYSQL_OPT_READ_TIMEOUT, &secs);
    }
    if (opts.tls) {
        const my_bool on = 1;
        set_option(conn, MYSQL_OPT_SSL_ENFORCE, &on);
        set_option(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        set_option(conn, MYSQL_OPT_SSL_CA, out.tls_.root_cert.c_str());
        if (out.tls_.client_cert) {
            set_option(conn, MYSQL_OPT_SSL_CERT, out.tls_.client_cert->c_str());
            set_option(conn, MYSQL_OPT_SSL_KEY, out.tls_.client_key->c_str());
        }
    }
    const MySqlDsn& dsn = opts.dsn;
    // The thread-local cause is cleared, so an earlier connect on this thread cannot leak into
    // this one's message.
    waited_connect_error = 0;
    Waker waker;
    std::optional<StopLink> wake_on_stop;
    // Linking the stop to the waker lets a wait inside wait_io return as soon as the stop is
    // requested.
    if (stop.stop_possible()) wake_on_stop.emplace(stop, WakeOnStop{&waker});
    const ConnectWatch watch{&waker, &stop};
    connect_watch = &watch;
    const bool connected =
        mysql_real_connect(conn, dsn.host.c_str(), dsn.user ? dsn.user->c_str() : nullptr,
                           dsn.password ? dsn.password->c_str() : nullptr,
                           dsn.database ? dsn.database->c_str() : nullptr, dsn.port, nullptr, 0);
    connect_watch = nullptr;
    if (!connected) {
        // A stopped connect reports cancellation rather than the socket error that the stop
        // caused.
        if (stop.stop_requested()) throw EtlError::cancelled();
        if (mysql_errno(conn) == CR_CONNECTION_ERROR) {
            throw EtlError::context(
                mysql_etl_error(MySqlError::from_client(
                    CR_CONNECTION_ERROR,
                    connect_failure_text(mysql_error(conn), dsn.port, waited_connect_error))),
                "connecting to mysql");
        }
        throw EtlError::context(
            error_of(mysql_errno(conn), with_ca_advice(mysql_error(conn)).c_str()),
            "connecting to mysql");
    }
    keep_alive(conn);
    // From here on a stop shuts the socket instead of waking a wait, so the session statements
    // below can be stopped, and their errors then report cancellation.
    out.watch(std::move(stop));
    const auto session = [&](const std::string& sql, const char* context) {
        try {
            out.exec(sql);
        } catch (EtlError& e) {
            if (out.stop_requested()) throw EtlError::cancelled();
            throw EtlError::context(std::move(e), context);
        }
    };
    session(kSessionSettingsSql, "setting mysql session time zone");
    if (const auto sql = session_timeout_sql(out.server_version(), source.statement_timeout_secs)) {
        session(*sql, "setting mysql session timeout");
    }
    return out;
}

std::string MySqlConn::server_version() const {
    const char* v = conn_ ? mysql_get_server_info(conn_) : nullptr;
    return v ? v : "";
}

// Replaces any earlier stop and its callback. A std::stop_callback on an already stopped token
// runs at once, so watching a stopped token shuts the socket immediately. Without a connection, a
// stoppable token or a socket, the stop is only remembered.
void MySqlConn::watch(std::stop_token stop) {
    stop_ = stop;
    on_stop_.reset();
    if (!conn_ || !stop.stop_possible()) return;
    const my_socket fd = mysql_get_socket(conn_);
    if (fd == MARIADB_INVALID_SOCKET) return;
    // Only the receiving side: a blocked read returns at once, while the connection can still
    // say goodbye when it is closed (a write to a fully shut socket would raise SIGPIPE in TLS).
    on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop_, std::function<void()>([fd] { ::shutdown(fd, SHUT_RD); }));
}

// Any result set is read and discarded. A statement that should have produced one (a nonzero field
// count) but yielded none is an error.
void MySqlConn::exec(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) throw connection_error(conn_);
    if (MYSQL_RES* res = mysql_store_result(conn_)) {
        mysql_free_result(res);
    } else if (mysql_field_count(conn_) != 0) {
        throw connection_error(conn_);
    }
}

// Returns an empty vector for a statement without a result set or without rows. NULL columns
// become none, and the lengths keep values with embedded zero bytes whole. Rows after the first
// are freed unread.
std::vector<std::optional<std::string>> MySqlConn::first_row(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) throw connection_error(conn_);
    MYSQL_RES* res = mysql_store_result(conn_);
    if (!res) {
        if (mysql_field_count(conn_) != 0) throw connection_error(conn_);
        return {};
    }
    std::vector<std::optional<std::string>> out;
    if (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned n = mysql_num_fields(res);
        const unsigned long* lengths = mysql_fetch_lengths(res);
        for (unsigned i = 0; i < n; ++i) {
            if (row[i]) {
                out.emplace_back(std::string(row[i], lengths[i]));
            } else {
                out.emplace_back(std::nullopt);
            }
        }
    }
    mysql_free_result(res);
    return out;
}

// KILL QUERY ends the statement but keeps its connection. Afterwards PROCESSLIST is polled every
// 10 ms until the thread no longer runs a Query or Execute, or 5 seconds pass. Any EtlError is
// logged, never thrown.
void kill_statement(const MySqlSourceConfig& source, unsigned long thread_id) noexcept {
    try {
        // Not stopped by the stop that ended the statement's own connection.
        MySqlConn killer = MySqlConn::connect(source, {});
        killer.exec(fmt::format("KILL QUERY {}", thread_id));
        const std::string running = fmt::format(
            "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = {} AND COMMAND IN "
            "('Query', 'Execute')",
            thread_id);
        const auto until = WaitClock::now() + kKillWait;
        while (!killer.first_row(running).empty() && WaitClock::now() < until) {
            std::this_thread::sleep_for(kKillPoll);
        }
    } catch (const EtlError& e) {
        BP_LOG_WARN(log_targets::kSync, "a stopped statement may still run on the mysql server: {}",
                    e.display());
    }
}

Statement::Statement(MySqlConn& conn, const std::string& sql) : conn_(conn) {
    stmt_ = mysql_stmt_init(conn.get());
    if (!stmt_) throw connection_error(conn.get());
    if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) {
        // The error is taken before closing, since the closed handle can no longer be read, and no
        // destructor runs for a throwing constructor.
        EtlError err = statement_error(stmt_);
        mysql_stmt_close(stmt_);
        throw err;
    }
}

Statement::~Statement() {
    // An executed statement that was not read to its end closes the connection, so no later
    // statement runs behind its unread rows.
    if (executed_ && !drained_) conn_.close();
    mysql_stmt_close(stmt_);
}

std::span<const MYSQL_FIELD> Statement::fields() const {
    const unsigned n = mysql_stmt_field_count(stmt_);
    const MYSQL_FIELD* f = n ? mariadb_stmt_fetch_fields(stmt_) : nullptr;
    if (!f) return {};
    return {f, n};
}

void Statement::execute() {
    // Set before executing, so that even a failed execute makes the destructor close the
    // connection.
    executed_ = true;
    if (mysql_stmt_execute(stmt_) != 0) throw statement_error(stmt_);
}

void RowStream::fail(EtlError error, const char* context) {
    // A stopped reader's connection was shut down under it: that is the cause, not the error.
    if (conn_.stop_requested()) throw EtlError::cancelled();
    throw EtlError::context(std::move(error), context);
}

// Each step's failure carries its context from steps. A statement without result columns is
// refused, since there is nothing to bind.
RowStream::RowStream(MySqlConn& conn, const std::string& sql, MySqlBatcher& batcher,
                     const StreamSteps& steps)
    : conn_(conn), batcher_(batcher) {
    try {
        stmt_.emplace(conn, sql);
    } catch (EtlError& e) {
        fail(std::move(e), steps.prepare);
    }
    try {
        stmt_->execute();
    } catch (EtlError& e) {
        fail(std::move(e), steps.execute);
    }
    const auto fields = stmt_->fields();
    if (fields.empty()) throw EtlError::other(steps.no_result);
    MYSQL_BIND* binds = batcher.bind(fields);
    if (mysql_stmt_bind_result(stmt_->get(), binds) != 0) {
        fail(statement_error(stmt_->get()), steps.stream);
    }
}

bool RowStream::next() {
    if (conn_.stop_requested()) throw EtlError::cancelled();
    MYSQL_STMT* stmt = stmt_->get();
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == 0) return true;
    if (rc == MYSQL_NO_DATA) {
        stmt_->done();
        return false;
    }
    if (rc != MYSQL_DATA_TRUNCATED) fail(statement_error(stmt), "reading mysql row");
    // Values longer than their buffers: fetch them again whole, and keep the grown buffers.
    batcher_.regrow_truncated([&](unsigned column, MYSQL_BIND& bind) {
        if (mysql_stmt_fetch_column(stmt, &bind, column, 0) != 0) {
            fail(statement_error(stmt), "reading mysql row");
        }
    });
    if (mysql_stmt_bind_result(stmt, batcher_.bindings()) != 0) {
        fail(statement_error(stmt), "reading mysql row");
    }
    return true;
}

}  // namespace brindlepot::source::mysql
