/*
 * Tests how EtlError renders, nests, copies and classifies failures. Local helpers build
 * PostgreSQL errors from a server report, or from a client message with causes that may carry an
 * IoErrorKind; MySQL errors come from client or server codes. The source modules' converters turn
 * both into EtlError. The tests cover the display text of each kind, the naming of a destination
 * in unsupported-type errors, context layers shown outermost first, deep copies carried across
 * threads, and which source errors count as transient. They also cover MySQL code classification,
 * errno mapping, conversion of arbitrary exceptions and the advice appended to certificate failure
 * texts.
 */
#include "engine/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "engine/source/mysql/error.hpp"
#include "engine/source/postgres/errors.hpp"
#include "platform/arrow/error.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {
namespace {

using source::mysql::mysql_etl_error;
using source::mysql::MySqlError;
using source::mysql::MySqlErrorCategory;
using source::postgres::pg_etl_error;
using source::postgres::PgCause;
using source::postgres::PgError;
using source::postgres::PgServerReport;

// Severity and message are fixed, so only the SQLSTATE code, detail and hint vary, and they show
// as "ERROR [code] message | detail: ... | hint: ...".
EtlError pg_server(const std::string& code, std::optional<std::string> detail = std::nullopt,
                   std::optional<std::string> hint = std::nullopt) {
    return pg_etl_error(PgError::from_server(PgServerReport{
        "ERROR", code, "could not serialize access", std::move(detail), std::move(hint)}));
}

// Causes are named "cause N" by position, so a display joins them as ": cause 0: cause 1". closed
// marks the connection as closed.
EtlError pg_client_with_io(std::vector<std::optional<IoErrorKind>> chain, bool closed = false) {
    std::vector<PgCause> causes;
    int i = 0;
    for (auto kind : chain) causes.push_back(PgCause{"cause " + std::to_string(i++), kind});
    return pg_etl_error(PgError::client("error communicating with the server", causes, closed));
}

// Each kind puts a fixed label before its payload, except Other, which shows its text alone, even
// when empty. what() returns the same text as display().
TEST(EtlErrorDisplay, EveryKindFramesItsPayload) {
    struct Case {
        EtlError error;
        std::string text;
    };
    // The Internal prefix is compared verbatim, so any change to its wording must be made here
    // too.
    const std::string internal_prefix =
        "internal error (this indicates a brindlepot bug, not a problem with your data or config "
        "\u2014 please file an issue at https://github.com/brindlepot/brindlepot/issues including "
        "this message): ";
    std::vector<Case> cases = {
        {pg_server("40001"), "postgres error: ERROR [40001] could not serialize access"},
        {pg_server("40001", "d1", std::nullopt),
         "postgres error: ERROR [40001] could not serialize access | detail: d1"},
        {pg_server("40001", "d1", "h1"),
         "postgres error: ERROR [40001] could not serialize access | detail: d1 | hint: h1"},
        {pg_server("40001", std::nullopt, "h1"),
         "postgres error: ERROR [40001] could not serialize access | hint: h1"},
        {pg_client_with_io({std::nullopt, IoErrorKind::BrokenPipe}),
         "postgres error: error communicating with the server: cause 0: cause 1"},
        {pg_etl_error(PgError::client("connection closed")), "postgres error: connection closed"},
        {mysql_etl_error(MySqlError::from_client(2013, "Lost connection to server during query")),
         "mysql error: Lost connection to server during query"},
        {EtlError::clickhouse("HTTP 500: boom"), "clickhouse error: HTTP 500: boom"},
        {EtlError::http("timeout"), "http error: timeout"},
        {EtlError::arrow("bad schema"), "arrow error: bad schema"},
        {EtlError::decode("short tuple"), "decode error: short tuple"},
        {EtlError::config("batch_rows must be >= 1"),
         "configuration error: batch_rows must be >= 1"},
        {EtlError::io(IoError{IoErrorKind::NotFound, "No such file or directory (os error 2)"}),
         "io error: No such file or directory (os error 2)"},
        {EtlError::internal("x"), internal_prefix + "x"},
        {EtlError::other("plain words"), "plain words"},
        {EtlError::other(""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(EtlErrorDisplay, UnsupportedTypeNamesTheColumnThreeTimes) {
    // The display names the column in the type sentence, the exclude suggestion and the CAST
    // example. unsupported() exposes the same column.
    auto e = EtlError::unsupported_type("PostgreSQL", "tsvector", "doc", "ClickHouse");
    EXPECT_EQ(e.kind(), EtlError::Kind::UnsupportedType);
    EXPECT_EQ(
        e.display(),
        "unsupported PostgreSQL type `tsvector` for column `doc` \u2014 brindlepot doesn't know "
        "how to map it to ClickHouse yet. Work around it with `exclude=[\"doc\"]`, or read a "
        "cast/converted value instead via a custom `source_query` (e.g. `CAST(doc AS ...)`).");
    ASSERT_NE(e.unsupported(), nullptr);
    EXPECT_EQ(e.unsupported()->column, "doc");
}

// A source does not know where the run goes; the driver names the destination, once.
TEST(EtlErrorDisplay, UnsupportedTypeNamesTheDestinationItIsGiven) {
    // for_destination adds " to <name>" only while no destination is set, so a second call keeps
    // the first name. On other kinds it changes nothing.
    const std::string tail =
        " yet. Work around it with `exclude=[\"doc\"]`, or read a cast/converted value instead "
        "via a custom `source_query` (e.g. `CAST(doc AS ...)`).";
    const std::string head =
        "unsupported PostgreSQL type `tsvector` for column `doc` \u2014 brindlepot doesn't know "
        "how to map it";
    const auto bare = EtlError::unsupported_type("PostgreSQL", "tsvector", "doc");
    struct Case {
        EtlError error;
        std::string text;
    } cases[] = {
        {bare, head + tail},
        {bare.for_destination("BigQuery"), head + " to BigQuery" + tail},
        {bare.for_destination("BigQuery").for_destination("ClickHouse"),
         head + " to BigQuery" + tail},
        {EtlError::config("x").for_destination("BigQuery"), "configuration error: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        // unsupported() is non-null exactly when the kind is UnsupportedType.
        EXPECT_EQ(c.error.kind() == EtlError::Kind::UnsupportedType,
                  c.error.unsupported() != nullptr);
    }
}

TEST(EtlErrorDisplay, ContextNestsOutermostFirst) {
    // A context wraps an error under a label. The display joins labels outermost first with ": ",
    // and innermost() reaches the wrapped non-context error.
    auto one = EtlError::context(EtlError::config("x"), "setup");
    EXPECT_EQ(one.display(), "setup: configuration error: x");
    EXPECT_EQ(one.kind(), EtlError::Kind::Context);
    auto two = EtlError::context(std::move(one), "public.orders -> orders");
    EXPECT_EQ(two.display(), "public.orders -> orders: setup: configuration error: x");
    EXPECT_EQ(two.innermost().kind(), EtlError::Kind::Config);
    EXPECT_EQ(two.innermost().message(), "x");
}

TEST(EtlErrorCopy, CopiesAreDeepAndSurviveThreads) {
    auto original = EtlError::context(pg_server("40001"), "reading");
    // The copy owns a separate inner error, since the pointers differ; is_transient_source still
    // sees the PostgreSQL code through the context.
    EtlError copy = original;
    EXPECT_EQ(copy.display(), original.display());
    ASSERT_NE(copy.inner(), nullptr);
    EXPECT_NE(copy.inner(), original.inner());
    EXPECT_TRUE(copy.is_transient_source());

    std::exception_ptr carried;
    std::thread t([&] {
        try {
            throw EtlError::context(EtlError::decode("bad"), "chunk 3");
        } catch (...) {
            carried = std::current_exception();
        }
    });
    // join() orders the thread's store into carried before it is rethrown here.
    t.join();
    try {
        std::rethrow_exception(carried);
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "chunk 3: decode error: bad");
    }
}

TEST(EtlErrorTransient, ClassifiesSourceErrors) {
    struct Case {
        const char* name;
        EtlError error;
        bool transient;
    };
    // Two context layers, to show that classification looks through any number of them.
    auto wrap2 = [](EtlError e) {
        return EtlError::context(EtlError::context(std::move(e), "inner"), "outer");
    };
    // A PostgreSQL server report decides alone: 40001 and 57014 are transient, while 40P01, 55P03
    // and 23505 are not. Without a report, a closed connection is transient; otherwise the first
    // cause that carries an IoErrorKind decides, so a refusal ahead of a broken pipe is not
    // transient. MySQL 1213, 1205 and 2003 and the Tls, Io and ConnectionClosed categories are
    // transient. Errors that do not come from a source never are.
    std::vector<Case> cases = {
        {"pg 40001", pg_server("40001"), true},
        {"pg 40001 in two contexts", wrap2(pg_server("40001")), true},
        {"pg 57014", pg_server("57014"), true},
        {"pg 40P01 deadlock", pg_server("40P01"), false},
        {"pg 55P03 lock timeout", pg_server("55P03"), false},
        {"pg 23505", pg_server("23505"), false},
        // A server report decides alone, even with a closed flag and I/O causes around it.
        {"pg server report wins",
         [] {
             // A server report that is not transient, given a closed flag and a broken-pipe cause
             // that would otherwise count.
             PgError e =
                 PgError::from_server(PgServerReport{"FATAL", "57P01", "terminating", {}, {}});
             e.closed = true;
             e.causes.push_back(PgCause{"io", IoErrorKind::BrokenPipe});
             return pg_etl_error(e);
         }(),
         false},
        {"pg closed connection", pg_client_with_io({}, true), true},
        {"pg refused", pg_client_with_io({IoErrorKind::ConnectionRefused}), false},
        {"pg refused before broken pipe",
         pg_client_with_io({IoErrorKind::ConnectionRefused, IoErrorKind::BrokenPipe}), false},
        {"pg broken pipe deep",
         pg_client_with_io({std::nullopt, std::nullopt, IoErrorKind::BrokenPipe}), true},
        {"pg reset", pg_client_with_io({IoErrorKind::ConnectionReset}), true},
        {"pg aborted", pg_client_with_io({IoErrorKind::ConnectionAborted}), true},
        {"pg timed out", pg_client_with_io({IoErrorKind::TimedOut}), true},
        {"pg eof", pg_client_with_io({IoErrorKind::UnexpectedEof}), true},
        {"pg no causes", pg_client_with_io({}), false},
        {"pg causes without io", pg_client_with_io({std::nullopt, std::nullopt}), false},
        {"mysql 1213", mysql_etl_error(MySqlError::server(1213, "Deadlock found")), true},
        {"mysql 1205", mysql_etl_error(MySqlError::server(1205, "Lock wait timeout")), true},
        {"mysql 1062", mysql_etl_error(MySqlError::server(1062, "Duplicate entry")), false},
        {"mysql 1969 statement time limit",
         mysql_etl_error(MySqlError::from_client(1969, "max_statement_time exceeded")), false},
        {"mysql 1317 interrupted",
         mysql_etl_error(MySqlError::from_client(1317, "Query execution was interrupted")), false},
        {"mysql 2003 refused",
         mysql_etl_error(MySqlError::from_client(2003, "Can't connect to server")), true},
        {"mysql tls", mysql_etl_error(MySqlError{MySqlErrorCategory::Tls, 0, "handshake"}), true},
        {"mysql io", mysql_etl_error(MySqlError{MySqlErrorCategory::Io, 0, "reset"}), true},
        {"mysql closed", mysql_etl_error(MySqlError{MySqlErrorCategory::ConnectionClosed, 0, "x"}),
         true},
        {"mysql driver", mysql_etl_error(MySqlError{MySqlErrorCategory::Driver, 0, "bad url"}),
         false},
        {"io timed out", EtlError::io(IoError{IoErrorKind::TimedOut, "timed out"}), false},
        {"http", EtlError::http("connection reset"), false},
        {"clickhouse", EtlError::clickhouse("503"), false},
        {"context around config", EtlError::context(EtlError::config("x"), "y"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.is_transient_source(), c.transient) << c.name;
}

TEST(MySqlError, ClientCodesAreClassified) {
    struct Case {
        unsigned code;
        MySqlErrorCategory category;
    };
    // Codes below 2000 and from 3000 up are Server, except 5013 and 5014, which are Io, and 5011,
    // which is Driver. Between 2000 and 2999 the listed network codes are Io, 2026 is Tls, 2006 is
    // ConnectionClosed and the rest here are Driver.
    std::vector<Case> cases = {
        {1213, MySqlErrorCategory::Server},
        {1045, MySqlErrorCategory::Server},
        {2002, MySqlErrorCategory::Io},
        {2003, MySqlErrorCategory::Io},
        {2013, MySqlErrorCategory::Io},
        {2055, MySqlErrorCategory::Io},
        {2026, MySqlErrorCategory::Tls},
        {2006, MySqlErrorCategory::ConnectionClosed},
        {2000, MySqlErrorCategory::Driver},
        {2059, MySqlErrorCategory::Driver},
        // Server numbers above the client range (MySQL 3000+, MariaDB 4000+).
        {3024, MySqlErrorCategory::Server},
        {4031, MySqlErrorCategory::Server},
        {1999, MySqlErrorCategory::Server},
        {2999, MySqlErrorCategory::Driver},
        // MariaDB Connector/C's own range: network read/write failures are I/O.
        {5013, MySqlErrorCategory::Io},
        {5014, MySqlErrorCategory::Io},
        {5011, MySqlErrorCategory::Driver},
        {6000, MySqlErrorCategory::Server},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MySqlError::from_client(c.code, "m").category, c.category) << c.code;
    EXPECT_TRUE(mysql_etl_error(MySqlError::from_client(2026, "SSL connection error"))
                    .is_transient_source());
    EXPECT_FALSE(
        mysql_etl_error(MySqlError::from_client(2059, "auth plugin")).is_transient_source());
    EXPECT_TRUE(mysql_etl_error(MySqlError::from_client(5013, "read error")).is_transient_source());
    // A Server-category code shows "ERROR <code>: " before its message, while 2013, in the Io
    // category, earlier showed its message alone.
    EXPECT_EQ(
        mysql_etl_error(MySqlError::from_client(3024, "Query execution was interrupted")).display(),
        "mysql error: ERROR 3024: Query execution was interrupted");
}

TEST(IoError, FromErrnoKeepsKindAndText) {
    struct Case {
        int err;
        IoErrorKind kind;
    };
    // Unlisted errnos such as EIO map to Other.
    std::vector<Case> cases = {{ENOENT, IoErrorKind::NotFound},
                               {ECONNRESET, IoErrorKind::ConnectionReset},
                               {EPIPE, IoErrorKind::BrokenPipe},
                               {ETIMEDOUT, IoErrorKind::TimedOut},
                               {ECONNREFUSED, IoErrorKind::ConnectionRefused},
                               {EIO, IoErrorKind::Other}};
    for (const auto& c : cases) EXPECT_EQ(IoError::from_errno(c.err).kind, c.kind) << c.err;
    // A context string comes first, followed by ": ", and the OS text ends with "(os error N)",
    // where N is the errno, 2 for ENOENT.
    auto e = IoError::from_errno(ENOENT, "opening ca.pem");
    EXPECT_EQ(e.message.rfind("opening ca.pem: ", 0), 0u) << e.message;
    EXPECT_NE(e.message.find("(os error 2)"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace brindlepot

namespace brindlepot {
namespace {

TEST(ToEtlError, ConvertsPlatformErrorsWithoutAddedText) {
    struct Case {
        std::exception_ptr error;
        EtlError::Kind kind;
        std::string display;
    };
    // Platform exceptions keep their own text under the matching kind, and Cancelled becomes
    // Other. A std::logic_error or a thrown int becomes Internal, whose long prefix is not
    // compared here.
    std::vector<Case> cases = {
        {std::make_exception_ptr(EtlError::config("x")), EtlError::Kind::Config,
         "configuration error: x"},
        {std::make_exception_ptr(arrow::ArrowError("bad batch")), EtlError::Kind::Arrow,
         "arrow error: bad batch"},
        {std::make_exception_ptr(http::HttpError(http::ErrorKind::Timeout, 28, "timed out")),
         EtlError::Kind::Http, "http error: timed out"},
        {std::make_exception_ptr(rt::Cancelled()), EtlError::Kind::Other, "operation cancelled"},
        {std::make_exception_ptr(std::logic_error("oops")), EtlError::Kind::Internal, ""},
        {std::make_exception_ptr(42), EtlError::Kind::Internal, ""},
    };
    for (const auto& c : cases) {
        auto e = to_etl_error(c.error);
        EXPECT_EQ(e.kind(), c.kind);
        if (!c.display.empty()) {
            EXPECT_EQ(e.display(), c.display);
        }
    }
    // A std::system_error becomes Io with its what() text. It is not transient, since only source
    // errors are.
    auto io = to_etl_error(
        std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category(), "read")));
    EXPECT_EQ(io.kind(), EtlError::Kind::Io);
    EXPECT_EQ(io.display(), "io error: read: Connection reset by peer");
    EXPECT_FALSE(io.is_transient_source());
    EXPECT_EQ(to_etl_error(std::make_exception_ptr(std::logic_error("oops"))).message(), "oops");
}

TEST(UntrustedCaAdvice, FollowsOnlyAChainEndingInAnUntrustedCa) {
    // curl's texts, as the ClickHouse destination's requests end with them.
    struct Case {
        std::string text;
        bool advised;
    };
    // The suffix is appended only after a missing local issuer certificate or a self-signed
    // certificate in the chain. Expiry, a host name mismatch and connection failures are returned
    // unchanged.
    for (const auto& c : std::vector<Case>{
             {"SSL certificate problem: unable to get local issuer certificate (POST "
              "https://ch:8443/)",
              true},
             {"SSL certificate problem: self-signed certificate in certificate chain (POST "
              "https://ch:8443/)",
              true},
             {"SSL certificate problem: certificate has expired (POST https://ch:8443/)", false},
             {"SSL: no alternative certificate subject name matches target host name 'ch' (POST "
              "https://ch:8443/)",
              false},
             {"Failed to connect to ch port 8443 after 0 ms: Couldn't connect to server", false},
         }) {
        // The advice goes after the whole text, including the request part in parentheses.
        const std::string expected = c.advised ? c.text + " (trust it thus)" : c.text;
        EXPECT_EQ(with_untrusted_ca_advice(c.text, " (trust it thus)"), expected) << c.text;
    }
}

}  // namespace
}  // namespace brindlepot
