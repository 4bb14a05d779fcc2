// PostgreSQL client failures: password masking, the server's report inside a connection error,
// and which failures are worth another attempt. No server needed.
#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/errors.hpp"

namespace bp = brindlepot;
namespace pg = brindlepot::source::postgres;

namespace {

std::string connect_error(const std::string& dsn) {
    bp::source::PostgresSource src;
    src.dsn = dsn;
    try {
        pg::PgConn::connect(src, {});
    } catch (const bp::EtlError& e) {
        return e.what();
    }
    return "(connected)";
}

}  // namespace

TEST(PgErrors, PasswordMaskedOnlyWhereItStandsAsTheValue) {
    struct Case {
        std::string dsn, text, want;
    } cases[] = {
        // A one-letter password leaves the words that contain the letter alone.
        {"host=127.0.0.1 port=54255 password=p",
         "connection to server at \"127.0.0.1\", port 54255 failed: server closed the connection "
         "unexpectedly",
         "connection to server at \"127.0.0.1\", port 54255 failed: server closed the connection "
         "unexpectedly"},
        {"host=h password=127", "connection to server at \"127.0.0.1\" failed",
         "connection to server at \"127.0.0.1\" failed"},
        {"host=h password='s3 cret'", "auth failed for \"s3 cret\"", "auth failed for \"***\""},
        {"postgresql://u:s3cret@h/db", "no route in \"postgresql://u:s3cret@[h/db\"",
         "no route in \"postgresql://u:***@[h/db\""},
        // Percent-encoded in the URL, decoded by the parser: both forms are masked.
        {"postgresql://u:a%2Fb@h/db", "bad \"a%2Fb\" or \"a/b\"", "bad \"***\" or \"***\""},
        // Unencoded delimiters split the password: each piece is masked where it stands.
        {"postgres://u:se/cret@h/db", "invalid integer value \"se\" for connection option \"port\"",
         "invalid integer value \"***\" for connection option \"port\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pg::mask_secrets(c.text, pg::dsn_secrets(c.dsn, std::nullopt)), c.want) << c.dsn;
    }
}

TEST(PgErrors, UnparsableDsnShowsNoPartOfThePassword) {
    struct Case {
        std::string dsn, want, hidden;
    } cases[] = {
        {"postgresql://u:Secret\"TailPart%@h/db", "invalid percent-encoded token: \"***\"",
         "TailPart"},
        {"host=127.0.0.1 hunter2x port=5", "missing \"=\" after \"***\" in connection info string",
         "hunter2x"},
        {"host=x passwrd=y", "invalid connection option \"***\"", "passwrd"},
    };
    for (const auto& c : cases) {
        const std::string got = connect_error(c.dsn);
        EXPECT_EQ(got, "postgres error: " + c.want) << c.dsn;
        EXPECT_EQ(got.find(c.hidden), std::string::npos) << got;
        EXPECT_EQ(got.find("Secret"), std::string::npos) << got;
    }
}

TEST(PgErrors, ServerReportInAVerboseConnectionError) {
    const std::string refused =
        "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password "
        "authentication failed for user \"etl\"\nLOCATION:  auth_failed, auth.c:326\n";
    const auto err = pg::pg_connect_error(refused, pg::dsn_secrets("password=etl", std::nullopt));
    EXPECT_STREQ(err.what(),
                 "postgres error: FATAL [28P01] password authentication failed for user \"etl\"");
    EXPECT_FALSE(err.is_transient_source());

    const auto full = pg::server_report_in(
        "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  53300: sorry, "
        "too many clients already\nDETAIL:  first line\nsecond line\nHINT:  wait\nLOCATION:  x, "
        "y.c:1\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(bp::PgError::from_server(*full).display(),
              "FATAL [53300] sorry, too many clients already | detail: first line\nsecond line | "
              "hint: wait");

    // Only the last attempt counts: an earlier host's report does not describe the failure.
    EXPECT_FALSE(pg::server_report_in(
        "connection to server at \"a\", port 1 failed: FATAL:  28P01: refused\nconnection to "
        "server at \"b\", port 1 failed: Connection refused\n"));
}

TEST(PgErrors, LostConnectionsAreTransient) {
    struct Case {
        const char* text;
        bool transient;
    } cases[] = {
        {"connection to server at \"h\", port 1 failed: server closed the connection "
         "unexpectedly\n\tThis probably means the server terminated abnormally",
         true},
        {"could not receive data from server: Connection reset by peer", true},
        {"connection to server at \"h\", port 1 failed: timeout expired", true},
        {"SSL SYSCALL error: EOF detected", true},
        {"connection to server at \"h\", port 1 failed: Connection refused", false},
        {"could not translate host name \"nope\" to address", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pg::pg_client_text_error(c.text, false).is_transient_source(), c.transient)
            << c.text;
    }
}
