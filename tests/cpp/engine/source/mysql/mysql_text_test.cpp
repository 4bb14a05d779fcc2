// MySQL source text: DSN parsing, connection options, session statements, quoting and the SELECT
// statement of a partition or keyset chunk.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "engine/core/error.hpp"
#include "engine/source/mysql/connection.hpp"
#include "engine/source/mysql/dsn.hpp"
#include "engine/source/mysql/query.hpp"
#include "engine/source/relational.hpp"

namespace bp = brindlepot;
namespace src = brindlepot::source;
namespace my = brindlepot::source::mysql;

namespace {

// Runs f and returns the display text of the EtlError it throws, expecting its kind to be Config.
// A wrong kind is reported but the text is still returned, so the caller's own comparison can
// report as well. When f returns normally, a non-fatal failure is added and the empty string comes
// back, which no expected message matches. Exceptions other than EtlError pass straight out of the
// test.
std::string config_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const bp::EtlError& e) {
        EXPECT_EQ(e.kind(), bp::EtlError::Kind::Config) << e.display();
        return e.display();
    }
    ADD_FAILURE() << "no error";
    return {};
}

}  // namespace

// Each expected MySqlDsn lists user, password, host, port and database, then the TLS choice for
// URLs that carry an ssl-mode. A missing port becomes 3306 and the scheme matches without regard
// to case. An IPv6 host loses its brackets. In "u:p@ss@h" the host starts after the final '@', so
// the password keeps "p@ss". The ssl-mode value is also read without case: verify_ca and
// verify_identity both give Required, and a trailing '&' is accepted.
TEST(MySqlDsn, Parses) {
    using my::DsnTls;
    struct Case {
        const char* dsn;
        my::MySqlDsn want;
    } cases[] = {
        {"mysql://root@127.0.0.1:3307/test", {"root", {}, "127.0.0.1", 3307, "test"}},
        {"mysql://h", {{}, {}, "h", 3306, {}}},
        {"MySQL://u:p@h/", {"u", "p", "h", 3306, {}}},
        {"mysql://u:@h/db", {"u", "", "h", 3306, "db"}},
        // Percent-decoding of every part; '@' and ':' inside the password.
        {"mysql://us%65r:p%40ss:w%2Fd@db.example.com:1/my%20db",
         {"user", "p@ss:w/d", "db.example.com", 1, "my db"}},
        {"mysql://u:p@ss@h/db", {"u", "p@ss", "h", 3306, "db"}},
        {"mysql://[::1]:3310/x", {{}, {}, "::1", 3310, "x"}},
        {"mysql://[::1]/x", {{}, {}, "::1", 3306, "x"}},
        {"mysql://h/db?ssl-mode=REQUIRED", {{}, {}, "h", 3306, "db", DsnTls::Required}},
        {"mysql://h?ssl-mode=verify_identity", {{}, {}, "h", 3306, {}, DsnTls::Required}},
        {"mysql://h/db?ssl-mode=verify_ca&", {{}, {}, "h", 3306, "db", DsnTls::Required}},
        {"mysql://h/db?ssl-mode=Disabled", {{}, {}, "h", 3306, "db", DsnTls::Disabled}},
    };
    // Streaming c.dsn after the check names the failing URL in the gtest message.
    for (const auto& c : cases) EXPECT_EQ(my::parse_mysql_dsn(c.dsn), c.want) << c.dsn;
}

// Every refusal is a Config error whose display text is the fixed prefix followed by one fault
// phrase. Each URL that carries a password puts "secret" in it, so a message without that word
// shows the password was not copied into the fault.
TEST(MySqlDsn, RefusalsNeverEchoTheDsn) {
    // Shared by the last six cases. The parser gives this one fault for any URL where an '@' comes
    // after a '/' or '?', instead of the port, host or database fault that splitting at the first
    // '/' or '?' would point to.
    constexpr const char* kEncodeReserved =
        "an '@' follows a '/' or '?': reserved characters in the user name or password must be "
        "percent-encoded ('/' as %2F, '?' as %3F, '@' as %40), as must an '@' in the database "
        "name";
    struct Case {
        const char* dsn;
        const char* fault;
    } cases[] = {
        {"postgres://u:secret@h/db", "expected a URL that starts with mysql://"},
        {"mysql:/h", "expected a URL that starts with mysql://"},
        {"", "expected a URL that starts with mysql://"},
        {"mysql://u:secret@/db", "missing host"},
        {"mysql://u:secret@h:0/db", "the port must be a number from 1 to 65535"},
        {"mysql://u:secret@h:65536/db", "the port must be a number from 1 to 65535"},
        {"mysql://u:secret@h:/db", "the port must be a number from 1 to 65535"},
        {"mysql://u:secret@h:33x/db", "the port must be a number from 1 to 65535"},
        {"mysql://u:s%zzecret@h/db", "invalid percent-encoding in the password"},
        {"mysql://u:secret%0@h/db", "invalid percent-encoding in the password"},
        {"mysql://u%00:secret@h/db", "NUL byte in the user name"},
        {"mysql://u:secret@[::1/db", "unterminated IPv6 address in the host"},
        {"mysql://u:secret@[::1]x/db", "unexpected text after the IPv6 address"},
        {"mysql://u:secret@h/db/more", "unexpected '/' after the database"},
        {"mysql://u:secret@h/db?sslmode=require",
         "unknown URL parameter 'sslmode' (supported: ssl-mode)"},
        {"mysql://u:secret@h/db?ssl-mode=preferred",
         "ssl-mode must be one of disabled, required, verify_ca, verify_identity"},
        // Unencoded '/' or '?' in the password: never a port, database or host error.
        {"mysql://u:sec/ret@h:3306/db", kEncodeReserved},
        {"mysql://u:sec?ret@h/db", kEncodeReserved},
        {"mysql://u:123/secret@h/db", kEncodeReserved},
        {"mysql://u:123/secret@h", kEncodeReserved},
        {"mysql://u:secret/@h?ssl-mode=required", kEncodeReserved},
        {"mysql://h/d@b", kEncodeReserved},
    };
    for (const auto& c : cases) {
        // The parse result is discarded; only the thrown message is compared.
        const std::string msg = config_error([&] { my::parse_mysql_dsn(c.dsn); });
        EXPECT_EQ(msg, std::string("configuration error: invalid MySQL DSN: ") + c.fault) << c.dsn;
        EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    }
}

// build_opts takes the DSN, a CA file, a boolean, then the client certificate and key files. The
// tls flag comes on for ssl-mode=required, for a true boolean, or for a CA file or a certificate
// and key pair. A certificate without its key, or a key without its certificate, is refused before
// the DSN is read at all.
TEST(MySqlOpts, TlsChoice) {
    const std::optional<std::string> none;
    const std::optional<std::string> file = "/x.pem";
    // The pair rule comes first, even for an invalid DSN.
    EXPECT_EQ(config_error([&] { my::build_opts("not a dsn", none, false, file, none); }),
              "configuration error: client_cert_file and client_key_file must be provided "
              "together for mTLS");
    EXPECT_EQ(config_error([&] { my::build_opts("not a dsn", none, false, none, file); }),
              "configuration error: client_cert_file and client_key_file must be provided "
              "together for mTLS");

    // No ssl-mode, no files and a false boolean leave TLS off.
    EXPECT_FALSE(my::build_opts("mysql://h", none, false, none, none).tls);
    EXPECT_TRUE(my::build_opts("mysql://h?ssl-mode=required", none, false, none, none).tls);
    // The boolean alone turns TLS on, with no ssl-mode in the URL.
    EXPECT_TRUE(my::build_opts("mysql://h", none, true, none, none).tls);
    // The source's own TLS settings replace the DSN's choice.
    const auto with_ca = my::build_opts("mysql://h?ssl-mode=disabled", file, false, none, none);
    EXPECT_TRUE(with_ca.tls);
    EXPECT_EQ(with_ca.ca_cert_file, file);
    // One path serves as both certificate and key; only the key field is compared.
    const auto pair = my::build_opts("mysql://h?ssl-mode=disabled", none, false, file, file);
    EXPECT_TRUE(pair.tls);
    EXPECT_EQ(pair.client_key_file, file);
}

// connect_failure_text rewrites only texts of the form "Can't connect to server on '<host>' (N)".
// It inserts the port after the quoted host and replaces " (N)" with ": " and a cause. When N is
// the in-progress number, the waited socket error supplies the cause, and zero gives "the
// connection was not established". Any other N is itself the cause, whatever the waited error.
// Texts without a numeric parenthesis at the end are left as they are.
TEST(MySqlConnect, FailureNamesTheCauseAndThePort) {
    struct Case {
        const char* client_text;
        int waited_error;
        const char* want;
    } cases[] = {
        // The client's number after a waited connect is EINPROGRESS: the socket's cause counts.
        {"Can't connect to server on '127.0.0.1' (115)", ECONNREFUSED,
         "Can't connect to server on '127.0.0.1', port 3307: Connection refused"},
        {"Can't connect to server on 'db.example.com' (115)", ETIMEDOUT,
         "Can't connect to server on 'db.example.com', port 3307: Connection timed out"},
        {"Can't connect to server on '10.0.0.9' (115)", EHOSTUNREACH,
         "Can't connect to server on '10.0.0.9', port 3307: No route to host"},
        {"Can't connect to server on '10.0.0.9' (115)", 0,
         "Can't connect to server on '10.0.0.9', port 3307: the connection was not established"},
        // A number that is the cause stays the cause.
        {"Can't connect to server on '::1' (101)", ECONNREFUSED,
         "Can't connect to server on '::1', port 3307: Network is unreachable"},
        {"Can't connect to server on '127.0.0.1' (111)", 0,
         "Can't connect to server on '127.0.0.1', port 3307: Connection refused"},
        // Other texts pass unchanged.
        {"Unknown server host 'nohost' (-2)", ECONNREFUSED, "Unknown server host 'nohost' (-2)"},
        {"Can't connect to server on 'h'", ECONNREFUSED, "Can't connect to server on 'h'"},
        {"Can't connect to server on 'h' (x1)", ECONNREFUSED,
         "Can't connect to server on 'h' (x1)"},
    };
    // The port 3307 passed here is the one every rewritten text must name.
    for (const auto& c : cases) {
        EXPECT_EQ(my::connect_failure_text(c.client_text, 3307, c.waited_error), c.want)
            << c.client_text;
    }
}

// session_timeout_sql returns no statement for zero seconds. A version naming MariaDB, in either
// case, gets max_statement_time in seconds. Any other version gets MAX_EXECUTION_TIME in
// milliseconds, so 30 seconds becomes 30000. "5.5.5-10.5.2-mariadb-log" is still recognised by its
// name despite the leading 5.5.5.
TEST(MySqlSession, StatementTimeLimitPerServer) {
    EXPECT_FALSE(my::session_timeout_sql("8.0.36", 0));
    EXPECT_FALSE(my::session_timeout_sql("10.11.6-MariaDB", 0));
    EXPECT_EQ(my::session_timeout_sql("8.0.36", 30),
              std::optional<std::string>("SET SESSION MAX_EXECUTION_TIME = 30000"));
    EXPECT_EQ(my::session_timeout_sql("10.11.6-MariaDB-0+deb12u1", 30),
              std::optional<std::string>("SET SESSION max_statement_time = 30"));
    EXPECT_EQ(my::session_timeout_sql("5.5.5-10.5.2-mariadb-log", 7),
              std::optional<std::string>("SET SESSION max_statement_time = 7"));
    // A count of 2^63 + 1 seconds is refused with EtlError rather than turned into a statement.
    EXPECT_THROW(my::session_timeout_sql("8.0.36", (std::uint64_t{1} << 63) + 1), bp::EtlError);
}

// quote_my_table splits at the first '.' only and trims the spaces around each part. It drops
// backticks already around a part and doubles any backtick inside one. So "a.b.c" becomes
// `a`.`b.c` and "we`ird" becomes `we``ird`.
TEST(MySqlQuoting, TablesIdentifiersLiterals) {
    struct Case {
        const char* in;
        const char* quoted;
    } cases[] = {
        {"orders", "`orders`"},
        {"sales.orders", "`sales`.`orders`"},
        {"`sales`.`orders`", "`sales`.`orders`"},
        {"  db . t  ", "`db`.`t`"},
        {"a.b.c", "`a`.`b.c`"},
        {"we`ird", "`we``ird`"},
    };
    for (const auto& c : cases) EXPECT_EQ(my::quote_my_table(c.in), c.quoted) << c.in;
    // A single identifier is wrapped whole, its inner backtick doubled.
    EXPECT_EQ(my::quote_my_ident("a`b"), "`a``b`");
    EXPECT_EQ(my::quote_my_literal(R"(O'Brien \ x)"), R"('O''Brien \\ x')");
}

// select_sql takes, in order: the columns, optional transform expressions per column, a table, an
// optional query, two optional predicates (written "f" or "P", and "W", below) and an optional
// Keyset. Plain columns are backtick-quoted. A transform is placed as written, followed by AS and
// the quoted column name.
TEST(MySqlQuery, SelectShapes) {
    const std::vector<std::optional<std::string>> none;
    EXPECT_EQ(my::select_sql({"id", "na`me"}, none, "db.t", std::nullopt, std::nullopt,
                             std::nullopt, nullptr),
              "SELECT `id`, `na``me` FROM `db`.`t`");
    // A transform list shorter than the columns leaves the rest plain.
    const std::vector<std::optional<std::string>> tr = {std::nullopt, "UPPER(b)"};
    // Without a keyset the second predicate follows WHERE bare, without parentheses.
    EXPECT_EQ(
        my::select_sql({"a", "b", "c"}, tr, "t", std::nullopt, std::nullopt, "w > 1", nullptr),
        "SELECT `a`, UPPER(b) AS `b`, `c` FROM `t` WHERE w > 1");
    // The query wins over the table and is placed unchanged.
    EXPECT_EQ(my::select_sql({"a"}, none, "t", "select * from t where x > 1", "a >= 1",
                             std::nullopt, nullptr),
              "SELECT `a` FROM (select * from t where x > 1) AS _src WHERE a >= 1");

    // The Keyset holds the quoted key, the lower bound, a row count and the upper bound. The range
    // is exclusive below and inclusive above, and it joins the second predicate inside one more
    // pair of parentheses. Each predicate is parenthesised, and rows are ordered by the key
    // ascending.
    const src::Keyset ks{"`id`", "42", 1000, "50"};
    EXPECT_EQ(my::select_sql({"id"}, none, "t", std::nullopt, "f", std::nullopt, &ks),
              "SELECT `id` FROM `t` WHERE (f) AND (`id` > 42 AND `id` <= 50) ORDER BY `id` ASC");
    EXPECT_EQ(my::select_sql({"id"}, none, "t", std::nullopt, "P", "W", &ks),
              "SELECT `id` FROM `t` WHERE (P) AND ((W) AND (`id` > 42 AND `id` <= 50)) ORDER BY "
              "`id` ASC");
    // With no upper bound only the lower one is written, so the chunk runs to the end of the key.
    const src::Keyset final_chunk{"`id`", "42", 1000, std::nullopt};
    EXPECT_EQ(my::select_sql({"id"}, none, "t", std::nullopt, std::nullopt, "W", &final_chunk),
              "SELECT `id` FROM `t` WHERE (W) AND (`id` > 42) ORDER BY `id` ASC");
    // With neither bound there is no WHERE, but the ORDER BY stays.
    const src::Keyset first{"`id`", std::nullopt, 10, std::nullopt};
    EXPECT_EQ(my::select_sql({"id"}, none, "t", std::nullopt, std::nullopt, std::nullopt, &first),
              "SELECT `id` FROM `t` ORDER BY `id` ASC");
    // last_key_sql uses only the lower bound and reads the key at offset count − 1. A count of
    // 1000 gives OFFSET 999 and 10 gives OFFSET 9: the key of the row that ends a chunk of that
    // many rows.
    EXPECT_EQ(my::last_key_sql("db.t", std::nullopt, "P", "W", ks),
              "SELECT `id` FROM `db`.`t` WHERE (P) AND ((W) AND (`id` > 42)) ORDER BY `id` ASC "
              "LIMIT 1 OFFSET 999");
    // A query in place of the table is wrapped as _src, as select_sql does.
    EXPECT_EQ(my::last_key_sql(std::nullopt, "select 1 as id", std::nullopt, std::nullopt, first),
              "SELECT `id` FROM (select 1 as id) AS _src ORDER BY `id` ASC LIMIT 1 OFFSET 9");
}
