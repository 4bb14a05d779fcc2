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
    bp::PostgresSourceConfig src;
    src.dsn = dsn;
    try {
        pg::PgConn::connect(src, "brindlepot", {});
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
    const std::string url_advice =
        "; reserved characters in the user name, password or database name (such as @ / ? # % "
        "and quotes) must be percent-encoded, for example @ as %40 and % as %25";
    const std::string kv_advice =
        "; a value holding blanks, quotes or backslashes must be single-quoted, with ' and \\ "
        "written as \\' and \\\\";
    struct Case {
        std::string dsn, want, hidden;
    } cases[] = {
        {"postgresql://u:Secret\"TailPart%@h/db",
         "the connection URL cannot be parsed (a '%' not followed by two hexadecimal digits)" +
             url_advice,
         "TailPart"},
        {"host=127.0.0.1 hunter2x port=5",
         "the connection string cannot be parsed (a word without '=')" + kv_advice, "hunter2x"},
        {"host=x password='Secret Tail",
         "the connection string cannot be parsed (an unclosed quote)" + kv_advice, "Tail"},
        // An unknown keyword or query parameter is named, its value never; one right after the
        // password may be the tail of a password typed with a blank or '&', and is not named.
        {"host=x passwrd=Secret",
         "the connection string cannot be parsed (an unknown keyword \"passwrd\")" + kv_advice,
         "Secret"},
        {"host=x password=Secret Tail=x",
         "the connection string cannot be parsed (an unknown keyword)" + kv_advice, "Tail"},
        {"postgresql://h/db?sslmode=disable&passwrd=Secret",
         "the connection URL cannot be parsed (an unknown query parameter \"passwrd\")" +
             url_advice,
         "Secret"},
        {"postgresql://h/db?password=Secret&Tail=x",
         "the connection URL cannot be parsed (an unknown query parameter)" + url_advice, "Tail"},
        // A raw '@' is refused, naming where it stands as the URL reads.
        {"postgresql://u:Secret@h/db@x",
         "the connection URL cannot be parsed (an unencoded '@' in the database name)" + url_advice,
         "Secret"},
        {"postgresql://h:5432/db@x",
         "the connection URL cannot be parsed (an unencoded '@' in the database name)" + url_advice,
         "db@x"},
        {"postgresql://u:Sec@Tail@h/db",
         "the connection URL cannot be parsed (an unencoded '@' or '/' in the user name or "
         "password)" +
             url_advice,
         "Tail"},
        {"postgresql://u:Sec/Tail@h/db",
         "the connection URL cannot be parsed (an unencoded '@' or '/' in the user name or "
         "password)" +
             url_advice,
         "Tail"},
        {"postgresql://u/Tail@h/db",
         "the connection URL cannot be parsed (an unencoded '@' or '/' in the user name or "
         "password)" +
             url_advice,
         "Tail"},
    };
    for (const auto& c : cases) {
        const std::string got = connect_error(c.dsn);
        EXPECT_EQ(got, "postgres error: " + c.want) << c.dsn;
        EXPECT_EQ(got.find(c.hidden), std::string::npos) << got;
        EXPECT_EQ(got.find("Secret"), std::string::npos) << got;
    }
}

TEST(PgErrors, RawPasswordInAUrlNeverShows) {
    struct Case {
        std::string password;
        bool refused;  // the URL is refused as written; otherwise the password is read whole
    } cases[] = {
        {"pa@ss#SECRET\"PART%zz", true}, {"SECRET\"PART", false},
        {"SECRET'PART", false},          {"SECRET\\PART", false},
        {"SECRET#PART", false},          {"SECRET?PART", false},
        {"SECRET/PART", true},           {"SECRET%zzPART", true},
        {"SECRET@PART", true},           {"SEC\"RET/TAIL'WORD?KEEP#LAST", true},
        {"SECRET?TAIL/PART", true},      {"SECRET#TAIL/PART@WORD", true},
    };
    for (const auto& c : cases) {
        // Port 1 refuses at once: a password read whole fails only to connect.
        const std::string got = connect_error("postgresql://etl:" + c.password + "@127.0.0.1:1/db");
        // Every upper-case piece of the password stays hidden, wherever the delimiters cut it.
        for (std::size_t i = 0; i < c.password.size();) {
            const auto start = c.password.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", i);
            if (start == std::string::npos) break;
            const auto end = c.password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", start);
            const std::string piece = c.password.substr(start, end - start);
            EXPECT_EQ(got.find(piece), std::string::npos) << c.password << " -> " << got;
            i = end == std::string::npos ? c.password.size() : end;
        }
        EXPECT_EQ(got.find("must be percent-encoded") != std::string::npos, c.refused)
            << c.password << " -> " << got;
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
    EXPECT_EQ(pg::PgError::from_server(*full).display(),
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
