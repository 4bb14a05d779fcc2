// EtlError: the engine's one error type.
//
// Every fallible engine operation throws an EtlError. Its display text (what()) is what users see
// verbatim; is_transient_source() decides whether the whole transfer is worth another attempt.
// The PostgreSQL and MySQL payloads are structured so that classification is exact and testable
// without a server: the source readers fill them from libpq / MariaDB Connector/C.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlepot {

// Kind of an operating-system I/O error, independent of the platform's errno values.
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

// An operating-system I/O error: its kind and its own display text.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // From an errno value; the text is strerror's. `what` (when not empty) is put in front: "what:
    // text".
    static IoError from_errno(int err, std::string_view what = {});
};

IoErrorKind io_error_kind_from_errno(int err);

// The error report a PostgreSQL server sent (ErrorResponse fields).
struct PgServerReport {
    std::string severity;  // as the server sent it, e.g. "ERROR", "FATAL"
    std::string code;      // five-character SQLSTATE
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> hint;
};

// One link of a PostgreSQL client error's cause chain.
struct PgCause {
    std::string text;
    std::optional<IoErrorKind> io_kind;  // set when this cause is an OS I/O error
};

// A PostgreSQL client error. With `server` set, the error's immediate cause is the server's report
// and nothing else is looked at; otherwise `text` is the client's own text and `causes` its chain,
// immediate cause first.
struct PgError {
    std::optional<PgServerReport> server;
    std::string text;
    std::vector<PgCause> causes;
    bool closed = false;  // the client classifies the error as a closed connection

    static PgError from_server(PgServerReport report);
    static PgError client(std::string text, std::vector<PgCause> causes = {}, bool closed = false);

    // The framed text of "postgres error: {}".
    std::string display() const;
};

// A MySQL client error, classified by where it came from.
enum class MySqlErrorCategory {
    Io,                // network I/O of the client
    Tls,               // TLS handshake or record layer
    ConnectionClosed,  // the driver's error for a connection that is already closed
    Server,            // an error the server reported, with its numeric code
    Driver,            // any other error of the client library (bad DSN, protocol, ...)
};

struct MySqlError {
    MySqlErrorCategory category = MySqlErrorCategory::Driver;
    unsigned code = 0;  // server error number, or the client library's own error number
    std::string message;

    static MySqlError server(unsigned code, std::string message);
    // Classifies an error number of MariaDB Connector/C (mysql_errno): numbers outside the
    // client's own ranges (2000-2999, 5000-5999) are server errors; client numbers for lost or
    // failed connections and network reads/writes are I/O, SSL failures TLS, and "server has gone
    // away" a closed connection.
    static MySqlError from_client(unsigned code, std::string message);

    std::string display() const;
};

class EtlError : public std::exception {
  public:
    enum class Kind {
        Postgres,
        MySql,
        ClickHouse,
        Http,
        Arrow,
        Decode,
        UnsupportedType,
        Config,
        Io,
        Internal,
        Context,
        Other,
    };

    struct UnsupportedTypeInfo {
        std::string system;  // "PostgreSQL", "MySQL" or "BigQuery"
        std::string type_name;
        std::string column;
    };

    // Constructors of each kind.
    static EtlError postgres(PgError err);
    static EtlError mysql(MySqlError err);
    static EtlError clickhouse(std::string message);
    static EtlError http(std::string message);
    static EtlError arrow(std::string message);
    static EtlError decode(std::string message);
    static EtlError unsupported_type(std::string system, std::string type_name, std::string column);
    static EtlError config(std::string message);
    static EtlError io(IoError err);
    static EtlError internal(std::string message);
    static EtlError context(EtlError inner, std::string message);
    static EtlError other(std::string message);
    // The engine's one form of "stopped on request": kind Other, text "operation cancelled".
    // A reader stopped because a sibling failed throws it; the driver reports the sibling's error.
    static EtlError cancelled();

    EtlError(const EtlError& other);
    EtlError& operator=(const EtlError& other);
    EtlError(EtlError&&) noexcept = default;
    EtlError& operator=(EtlError&&) noexcept = default;
    ~EtlError() override;

    Kind kind() const noexcept { return kind_; }
    // The display text.
    const char* what() const noexcept override { return display_.c_str(); }
    const std::string& display() const noexcept { return display_; }
    // The payload message of the text kinds (ClickHouse, Http, Arrow, Decode, Config, Internal,
    // Context, Other), else the payload's own text.
    const std::string& message() const noexcept { return message_; }

    const EtlError* inner() const noexcept { return inner_.get(); }
    // This error with every Context layer looked through.
    const EtlError& innermost() const noexcept;

    const PgError* pg_error() const noexcept { return pg_.get(); }
    const MySqlError* mysql_error() const noexcept { return mysql_.get(); }
    const IoError* io_error() const noexcept { return io_.get(); }
    const UnsupportedTypeInfo* unsupported() const noexcept { return unsupported_.get(); }

    // Made by cancelled() (looks through Context layers).
    bool is_cancelled() const noexcept { return innermost().cancelled_; }

    // Whether the whole transfer is worth another attempt (looks through Context layers).
    bool is_transient_source() const;

    // The issue tracker named by the internal-error text.
    static constexpr std::string_view kIssueTracker =
        "https://github.com/brindlepot/brindlepot/issues";

  private:
    EtlError(Kind kind, std::string message);
    void compose();

    Kind kind_;
    bool cancelled_ = false;
    std::string message_;
    std::string display_;
    std::unique_ptr<EtlError> inner_;
    std::unique_ptr<PgError> pg_;
    std::unique_ptr<MySqlError> mysql_;
    std::unique_ptr<IoError> io_;
    std::unique_ptr<UnsupportedTypeInfo> unsupported_;
};

std::string_view kind_name(EtlError::Kind kind);

// Converts a caught exception into the engine's error without added text: an EtlError as it is,
// arrow::ArrowError as Arrow, http::HttpError as Http, std::system_error as Io; rt::Cancelled as
// EtlError::cancelled(); anything else is an engine bug (Internal, with its what()).
EtlError to_etl_error(std::exception_ptr error);

// The runtime's description of a task that could not hand back its result: "task was cancelled"
// or "task panicked: {what}".
std::string describe_task_failure(std::exception_ptr failure);

}  // namespace brindlepot
