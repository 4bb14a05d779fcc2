/*
 * Turns operating-system error numbers into IoErrorKind and text, and builds EtlError values. Each
 * factory constructs an EtlError with a kind and message, sets whatever compose() reads (transient
 * flag, unsupported-type details, inner error), then calls compose() to build the display text
 * that what() returns. Context errors own their inner error, so a chain of them forms a linked
 * list; innermost(), is_cancelled() and is_transient_source() walk it. to_etl_error and
 * describe_task_failure rethrow an exception_ptr and classify it by the first catch clause that
 * matches. with_untrusted_ca_advice adds advice text to TLS connection errors.
 */
#include "engine/core/error.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>

#include "platform/arrow/error.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {

// Any errno not listed falls to Other, and InvalidData, WriteZero and UnexpectedEof are never
// produced here.
IoErrorKind io_error_kind_from_errno(int err) {
    switch (err) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        case ECONNABORTED:
            return IoErrorKind::ConnectionAborted;
        case ENOTCONN:
            return IoErrorKind::NotConnected;
        case EADDRINUSE:
            return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoErrorKind::AddrNotAvailable;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case EAGAIN:
            return IoErrorKind::WouldBlock;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case EINTR:
            return IoErrorKind::Interrupted;
        case ENOMEM:
            return IoErrorKind::OutOfMemory;
        default:
            return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int err, std::string_view what) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(err, buf, sizeof buf);
    // The message reads "what: text (os error N)", or just "text (os error N)" when `what` is
    // empty. For example, err 13 with what "open cfg" gives "open cfg: <strerror text> (os error
    // 13)".
    std::string message;
    if (!what.empty()) {
        message.append(what);
        message += ": ";
    }
    message += text;
    message += " (os error " + std::to_string(err) + ")";
    return IoError{io_error_kind_from_errno(err), std::move(message)};
}

EtlError::EtlError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

EtlError::~EtlError() = default;

// The unique_ptr members cannot be copied, so the inner error and unsupported-type details are
// cloned. Cloning the inner error recurses, so a whole Context chain is copied deeply.
EtlError::EtlError(const EtlError& other)
    : std::exception(other),
      kind_(other.kind_),
      cancelled_(other.cancelled_),
      transient_(other.transient_),
      message_(other.message_),
      display_(other.display_),
      inner_(other.inner_ ? std::make_unique<EtlError>(*other.inner_) : nullptr),
      unsupported_(other.unsupported_ ? std::make_unique<UnsupportedTypeInfo>(*other.unsupported_)
                                      : nullptr) {}

// The full copy is built before anything is moved in, so a throwing copy leaves *this as it was.
// The self-check skips the needless copy.
EtlError& EtlError::operator=(const EtlError& other) {
    if (this != &other) {
        EtlError copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// compose() dereferences unsupported_ for UnsupportedType and inner_ for Context without a null
// check, so each factory must set those members before calling it.
void EtlError::compose() {
    switch (kind_) {
        case Kind::Postgres:
            display_ = "postgres error: " + message_;
            break;
        case Kind::MySql:
            display_ = "mysql error: " + message_;
            break;
        case Kind::ClickHouse:
            display_ = "clickhouse error: " + message_;
            break;
        case Kind::Http:
            display_ = "http error: " + message_;
            break;
        case Kind::Arrow:
            display_ = "arrow error: " + message_;
            break;
        case Kind::Decode:
            display_ = "decode error: " + message_;
            break;
        case Kind::UnsupportedType: {
            const auto& u = *unsupported_;
            // The " to <destination>" part appears only once a destination is known;
            // for_destination rebuilds this text when it becomes known.
            display_ = "unsupported " + u.system + " type `" + u.type_name + "` for column `" +
                       u.column + "` \u2014 brindlepot doesn't know how to map it" +
                       (u.destination.empty() ? "" : " to " + u.destination) +
                       " yet. Work around it with `exclude=[\"" + u.column +
                       "\"]`, or read a cast/converted value instead via a custom `source_query` "
                       "(e.g. `CAST(" +
                       u.column + " AS ...)`).";
            break;
        }
        case Kind::Config:
            display_ = "configuration error: " + message_;
            break;
        case Kind::Io:
            display_ = "io error: " + message_;
            break;
        case Kind::Internal:
            display_ =
                "internal error (this indicates a brindlepot bug, not a problem with your data or "
                "config \u2014 please file an issue at " +
                std::string(kIssueTracker) + " including this message): " + message_;
            break;
        case Kind::Context:
            // The inner display is already composed, so nested contexts read outermost first, for
            // example "b: a: postgres error: x".
            display_ = message_ + ": " + inner_->display_;
            break;
        case Kind::Other:
            display_ = message_;
            break;
    }
}

EtlError EtlError::postgres(std::string text, bool transient) {
    EtlError e(Kind::Postgres, std::move(text));
    // Only the postgres and mysql factories set transient_, so every other kind reports not
    // transient.
    e.transient_ = transient;
    e.compose();
    return e;
}

EtlError EtlError::mysql(std::string text, bool transient) {
    EtlError e(Kind::MySql, std::move(text));
    e.transient_ = transient;
    e.compose();
    return e;
}

EtlError EtlError::clickhouse(std::string message) {
    EtlError e(Kind::ClickHouse, std::move(message));
    e.compose();
    return e;
}

EtlError EtlError::http(std::string message) {
    EtlError e(Kind::Http, std::move(message));
    e.compose();
    return e;
}

EtlError EtlError::arrow(std::string message) {
    EtlError e(Kind::Arrow, std::move(message));
    e.compose();
    return e;
}

EtlError EtlError::decode(std::string message) {
    EtlError e(Kind::Decode, std::move(message));
    e.compose();
    return e;
}

EtlError EtlError::unsupported_type(std::string system, std::string type_name, std::string column,
                                    std::string destination) {
    // The message is empty while composing because this kind's text comes only from unsupported_.
    // message_ then takes the display text, so message() shows the full explanation.
    EtlError e(Kind::UnsupportedType, {});
    e.unsupported_ = std::make_unique<UnsupportedTypeInfo>(UnsupportedTypeInfo{
        std::move(system), std::move(type_name), std::move(column), std::move(destination)});
    e.compose();
    e.message_ = e.display_;
    return e;
}

EtlError EtlError::for_destination(std::string_view destination) const {
    // The error comes back unchanged unless it is an UnsupportedType that names no destination
    // yet. Otherwise it is rebuilt with the destination added to its text.
    if (!unsupported_ || !unsupported_->destination.empty()) return *this;
    const UnsupportedTypeInfo& u = *unsupported_;
    return unsupported_type(u.system, u.type_name, u.column, std::string(destination));
}

EtlError EtlError::config(std::string message) {
    EtlError e(Kind::Config, std::move(message));
    e.compose();
    return e;
}

EtlError EtlError::io(IoError err) {
    // Only the IoError's text is kept; its kind is not stored in the EtlError.
    EtlError e(Kind::Io, std::move(err.message));
    e.compose();
    return e;
}

EtlError EtlError::internal(std::string message) {
    EtlError e(Kind::Internal, std::move(message));
    e.compose();
    return e;
}

EtlError EtlError::cancelled() {
    // is_cancelled() tests this flag, not the text, so an other("operation cancelled") built
    // elsewhere does not count as cancelled.
    EtlError e = other("operation cancelled");
    e.cancelled_ = true;
    return e;
}

// A null pointer gives "task failed". rt::Cancelled and cancelled EtlErrors both read as
// cancelled, and all other errors read as panics carrying what() when there is one.
std::string describe_task_failure(std::exception_ptr failure) {
    if (!failure) return "task failed";
    try {
        std::rethrow_exception(failure);
    } catch (const rt::Cancelled&) {
        return "task was cancelled";
    } catch (const EtlError& e) {
        if (e.is_cancelled()) return "task was cancelled";
        return std::string("task panicked: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("task panicked: ") + e.what();
    } catch (...) {
        return "task panicked";
    }
}

EtlError EtlError::context(EtlError inner, std::string message) {
    EtlError e(Kind::Context, std::move(message));
    // The inner error is moved in and owned, so the caller's value is consumed.
    e.inner_ = std::make_unique<EtlError>(std::move(inner));
    e.compose();
    return e;
}

EtlError EtlError::other(std::string message) {
    EtlError e(Kind::Other, std::move(message));
    e.compose();
    return e;
}

const EtlError& EtlError::innermost() const noexcept {
    // A non-Context error returns itself. For context(context(postgres(t, true), "a"), "b"), the
    // loop steps twice and lands on the postgres error, so is_transient_source() is true.
    const EtlError* e = this;
    while (e->kind_ == Kind::Context && e->inner_) e = e->inner_.get();
    return *e;
}

bool EtlError::is_transient_source() const { return innermost().transient_; }

std::string_view kind_name(EtlError::Kind kind) {
    switch (kind) {
        case EtlError::Kind::Postgres:
            return "Postgres";
        case EtlError::Kind::MySql:
            return "MySql";
        case EtlError::Kind::ClickHouse:
            return "ClickHouse";
        case EtlError::Kind::Http:
            return "Http";
        case EtlError::Kind::Arrow:
            return "Arrow";
        case EtlError::Kind::Decode:
            return "Decode";
        case EtlError::Kind::UnsupportedType:
            return "UnsupportedType";
        case EtlError::Kind::Config:
            return "Config";
        case EtlError::Kind::Io:
            return "Io";
        case EtlError::Kind::Internal:
            return "Internal";
        case EtlError::Kind::Context:
            return "Context";
        case EtlError::Kind::Other:
            return "Other";
    }
    // Reached only for a value outside the enumerators, for example one cast from an integer.
    return "Other";
}

EtlError to_etl_error(std::exception_ptr error) {
    // A null exception_ptr is treated as an engine bug rather than rethrown.
    if (!error) return EtlError::internal("no error to convert");
    try {
        std::rethrow_exception(error);
    } catch (const EtlError& e) {
        return e;
    } catch (const arrow::ArrowError& e) {
        return EtlError::arrow(e.what());
    } catch (const http::HttpError& e) {
        return EtlError::http(e.what());
    } catch (const std::system_error& e) {
        return EtlError::io(IoError{IoErrorKind::Other, e.what()});
    } catch (const rt::Cancelled&) {
        return EtlError::cancelled();
    } catch (const std::bad_alloc&) {
        return EtlError::internal("out of memory");
    } catch (const std::exception& e) {
        return EtlError::internal(e.what());
    } catch (...) {
        return EtlError::internal("unknown exception");
    }
}

std::string with_untrusted_ca_advice(std::string text, std::string_view advice) {
    // OpenSSL's texts for a chain that ends in a CA the root bundle lacks: libpq reports the
    // first, the MySQL client and curl the verification result itself.
    static constexpr std::string_view kUntrusted[] = {"certificate verify failed",
                                                      "self-signed certificate",
                                                      "unable to get local issuer certificate"};
    // The match is a case-sensitive substring search for any one of the three texts.
    const bool untrusted =
        std::any_of(std::begin(kUntrusted), std::end(kUntrusted),
                    [&](std::string_view t) { return text.find(t) != std::string::npos; });
    if (!untrusted) return text;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    text += advice;
    return text;
}

}  // namespace brindlepot
