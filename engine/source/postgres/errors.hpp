// PostgreSQL client failures turned into EtlError: server reports, the client's own texts with
// their retry classification, and the masking of passwords in texts that may echo the DSN.
// The error payload is structured so that classification is exact and testable without a server.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace brindlepot::source::postgres {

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
    // Serialization failures and cancelled statements, closed connections, and client errors
    // whose first I/O cause is a lost connection or a timeout.
    bool transient() const;
};

// EtlError::Postgres from the error.
EtlError pg_etl_error(const PgError& err);

// Every form in which a DSN's password may reappear in a client text: the parsed value, and the
// raw text a tolerant scan of the DSN finds (URL user info or the password keyword's value,
// percent-decoded too, and the pieces of a URL password typed with unencoded delimiters).
// Longest first; empty when the DSN carries no password.
std::vector<std::string> dsn_secrets(std::string_view dsn,
                                     const std::optional<std::string>& parsed_password);

// Replaces each secret with "***" where it stands as a whole value (between quotes or blanks, or
// between a URL's ":" and "@"), never where it is only part of other text ("p" in "port", "127"
// in "127.0.0.1" stay).
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

// What is wrong with a URL DSN that holds an '@' after the user info the client takes (up to the
// first '@' before any '/') and before the query, none when it holds none. Host and port never
// hold one, and a database name only percent-encoded: either a user name or password was typed
// with an unencoded '@' or '/', whose pieces would otherwise be used (and shown) as host, port or
// database, or a database name with an unencoded '@'.
std::optional<std::string_view> url_misplaced_at(std::string_view dsn);

// A DSN that cannot be used, given the client's parse error (none for url_misplaced_at). The
// client's texts quote pieces of the DSN, a password's among them, so none is passed on: the
// error says what kind of fault it is and how to write the DSN, quoting only the name of an
// unknown keyword or query parameter (not one right after the password, whose tail it may be).
EtlError pg_dsn_error(std::optional<std::string_view> client_text, std::string_view dsn);

// The server's error report inside a connection failure text written with verbose error
// verbosity ("SEVERITY:  SQLSTATE: message", then "DETAIL:  " and "HINT:  " lines); the last one
// when the text holds several attempts.
std::optional<PgServerReport> server_report_in(std::string_view text);

// A failed connection attempt: the server's report when it sent one, else the client's text
// (secrets masked) classified as below.
EtlError pg_connect_error(std::string text, const std::vector<std::string>& secrets);

// A client-side failure. The connection counts as closed (worth another attempt) when `lost` is
// set or the text says the peer closed it, reset it, or stopped answering; libpq reports such
// failures only as text.
EtlError pg_client_text_error(std::string text, bool lost);

// EtlError::Postgres from a failed result: "{severity} [{sqlstate}] {message} | detail: ..".
EtlError pg_result_error(const PGresult* result, PGconn* conn);

// EtlError::Postgres from the connection's last client error.
EtlError pg_client_error(PGconn* conn, std::string_view fallback = "connection failed");

}  // namespace brindlepot::source::postgres
