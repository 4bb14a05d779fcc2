// EtlError: the engine's one error type.
//
// Every fallible engine operation throws an EtlError. Its display text (what()) is what users see
// verbatim; is_transient_source() decides whether the whole transfer is worth another attempt.
// The PostgreSQL and MySQL error payloads and the rules that call them transient live beside their
// sources, which build the error from them.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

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
        std::string destination;  // "ClickHouse" or "BigQuery"; empty until known
    };

    // Constructors of each kind.
    // A source's client error: the display text of its payload, and whether that source's rules
    // call it worth another attempt.
    static EtlError postgres(std::string text, bool transient);
    static EtlError mysql(std::string text, bool transient);
    static EtlError clickhouse(std::string message);
    static EtlError http(std::string message);
    static EtlError arrow(std::string message);
    static EtlError decode(std::string message);
    static EtlError unsupported_type(std::string system, std::string type_name, std::string column,
                                     std::string destination = {});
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

    const UnsupportedTypeInfo* unsupported() const noexcept { return unsupported_.get(); }
    // A source tells of a type it cannot map before it knows where the run goes: this error with
    // the run's destination named, when it is an UnsupportedType naming none yet.
    EtlError for_destination(std::string_view destination) const;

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
    bool transient_ = false;
    std::string message_;
    std::string display_;
    std::unique_ptr<EtlError> inner_;
    std::unique_ptr<UnsupportedTypeInfo> unsupported_;
};

std::string_view kind_name(EtlError::Kind kind);

// Converts a caught exception into the engine's error without added text: an EtlError as it is,
// arrow::ArrowError as Arrow, http::HttpError as Http, std::system_error as Io; rt::Cancelled as
// EtlError::cancelled(); anything else is an engine bug (Internal, with its what()).
EtlError to_etl_error(std::exception_ptr error);

// `text`, a TLS client's connection error, followed by `advice` when it says the server's
// certificate chain ends in a CA that is not trusted here; otherwise `text` unchanged.
std::string with_untrusted_ca_advice(std::string text, std::string_view advice);

// The runtime's description of a task that could not hand back its result: "task was cancelled"
// or "task panicked: {what}".
std::string describe_task_failure(std::exception_ptr failure);

}  // namespace brindlepot
