/*
 * Builds the engine's PostgreSQL errors from libpq results and texts, and keeps connection
 * passwords out of client texts. dsn_secrets collects password candidates from a URL's user info
 * or a password keyword, and adds their percent-decoded and delimiter-split forms; mask_secrets
 * replaces whole-value occurrences of these with "***". pg_dsn_error explains a DSN that fails to
 * parse, using the fixed start of the client's message or a misplaced '@'. server_report_in
 * recovers severity, SQLSTATE, message, detail and hint from a connection failure text, and
 * pg_result_error reads them from a result's fields. Every path ends in a PgError, whose
 * transient() decides a retry and whose display() gives the text.
 */
#include "engine/source/postgres/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/text/text.hpp"

namespace brindlepot::source::postgres {
namespace {

constexpr std::string_view kMask = "***";

// Strips the trailing newline, blank or carriage return from a message so it reads as one line.
std::string trim_trailing(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// What may stand right before and right after a value that a client text quotes or echoes: a
// quote, a blank, the start or end of the text, and the separators around a URL's password.
bool opens_value(char c) {
    // '=' and ':' let the value in "password=pw" and in "user:pw@host" count as a whole value.
    return c == '"' || c == '\'' || c == '=' || c == ':' ||
           std::isspace(static_cast<unsigned char>(c));
}
bool closes_value(char c) {
    return c == '"' || c == '\'' || c == '@' || std::isspace(static_cast<unsigned char>(c));
}

// Password text of a URL DSN, as libpq reads the user info (up to the first "@" or "/") and as
// it was probably meant (up to the last "@").
void url_passwords(std::string_view dsn, std::vector<std::string>& out) {
    const auto scheme = dsn.find("://");
    if (scheme == std::string_view::npos) return;
    const std::string_view rest = dsn.substr(scheme + 3);
    const auto first = rest.find_first_of("@/");
    const auto last = rest.rfind('@');
    for (auto end : {first, last}) {
        // Skips the case where the first delimiter is a '/', because then there is no user info up
        // to it.
        if (end == std::string_view::npos || rest[end] != '@') continue;
        const std::string_view info = rest.substr(0, end);
        const auto colon = info.find(':');
        if (colon != std::string_view::npos) out.emplace_back(info.substr(colon + 1));
    }
}

// Value of the password keyword of a key=value DSN, raw and with its quoting undone.
void keyword_passwords(std::string_view dsn, std::vector<std::string>& out) {
    constexpr std::string_view kKey = "password";
    // A match counts only at the start of the text or after a blank, and only when '=' follows,
    // possibly after blanks; "passwordx=" is skipped.
    for (auto at = dsn.find(kKey); at != std::string_view::npos; at = dsn.find(kKey, at + 1)) {
        if (at > 0 && !std::isspace(static_cast<unsigned char>(dsn[at - 1]))) continue;
        std::size_t i = at + kKey.size();
        while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
        if (i >= dsn.size() || dsn[i] != '=') continue;
        ++i;
        while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
        if (i < dsn.size() && dsn[i] == '\'') {
            std::string value;
            for (++i; i < dsn.size() && dsn[i] != '\''; ++i) {
                // A backslash takes the next character literally, so password='a\'b c' yields "a'b
                // c". An unclosed quote runs to the end of the text.
                if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
                value.push_back(dsn[i]);
            }
            out.push_back(std::move(value));
            continue;
        }
        const auto end = std::find_if(dsn.begin() + i, dsn.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c));
        });
        // An unquoted value ends at the next blank or at the end of the text.
        out.emplace_back(dsn.substr(i, end - (dsn.begin() + i)));
    }
}

// The pieces a URL parser makes of a password typed with unencoded delimiters.
void delimiter_pieces(const std::string& secret, std::vector<std::string>& out) {
    constexpr std::string_view kDelims = "/@?#:&=";
    // A secret with no delimiter gives no pieces, since it is already listed whole.
    if (secret.find_first_of(kDelims) == std::string::npos) return;
    std::size_t start = 0;
    for (;;) {
        const auto cut = secret.find_first_of(kDelims, start);
        // Example: "ab@cd/ef" yields "ab", "cd" and "ef". Adjacent delimiters give no empty piece,
        // because cut must lie past start.
        if (cut > start) out.push_back(secret.substr(start, cut - start));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
}

// The URL forms the client recognises (its own prefixes, case as written).
bool is_url_dsn(std::string_view dsn) {
    return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
}

// The keyword (or URL query parameter) right before `name` in the DSN: a blank, or a '&', inside
// a password's value makes its tail read as a keyword of its own.
std::string keyword_before(std::string_view dsn, std::string_view name) {
    // For a URL, query keys are percent-decoded, falling back to the raw key when decoding fails.
    // The key of the parameter just before the named one is returned: in
    // "?password=a&b&sslmode=x", the name "b" gives "password".
    std::string_view head = dsn;
    if (is_url_dsn(dsn)) {
        const auto query = dsn.find('?');
        if (query == std::string_view::npos) return {};
        std::string previous;
        std::string_view params = dsn.substr(query + 1);
        while (!params.empty()) {
            const auto amp = params.find('&');
            const std::string_view param = params.substr(0, amp);
            const std::string raw(param.substr(0, param.find('=')));
            std::string key = text::percent_decode(raw).value_or(raw);
            if (key == name) return previous;
            previous = std::move(key);
            params.remove_prefix(amp == std::string_view::npos ? params.size() : amp + 1);
        }
        return {};
    }
    // Only the first occurrence at a word start is examined, because the loop returns on it. In
    // "password=a b=c", the name "b" gives the word before the last '=' that precedes it,
    // "password".
    for (auto at = head.find(name); at != std::string_view::npos; at = head.find(name, at + 1)) {
        if (at > 0 && !std::isspace(static_cast<unsigned char>(head[at - 1]))) continue;
        head = head.substr(0, at);
        const auto eq = head.rfind('=');
        if (eq == std::string_view::npos) return {};
        auto end = eq;
        while (end > 0 && std::isspace(static_cast<unsigned char>(head[end - 1]))) --end;
        auto start = end;
        while (start > 0 && !std::isspace(static_cast<unsigned char>(head[start - 1]))) --start;
        return std::string(head.substr(start, end - start));
    }
    return {};
}

// What a parse error of the client is about, from the fixed start of its text (the quoted pieces
// that follow may hold a password); empty for texts not known here. An unknown keyword or query
// parameter is named, unless it follows the password, whose tail it may be.
std::string parse_fault(std::string_view text, std::string_view dsn) {
    // The table is checked in order, and the first matching start decides the fault.
    static constexpr std::pair<std::string_view, std::string_view> kFaults[] = {
        {"invalid percent-encoded token", "a '%' not followed by two hexadecimal digits"},
        {"forbidden value %00", "a percent-encoded zero byte"},
        {"unexpected character", "an unexpected character after the host"},
        {"missing key/value separator", "a query parameter without '='"},
        {"extra key/value separator", "a query parameter with two '='"},
        {"invalid URI query parameter", "an unknown query parameter"},
        {"end of string reached when looking for matching", "an unclosed IPv6 address"},
        {"IPv6 host address may not be empty", "an empty IPv6 address"},
        {"missing \"=\" after", "a word without '='"},
        {"unterminated quoted string", "an unclosed quote"},
        {"invalid connection option", "an unknown keyword"},
    };
    for (const auto& [start, fault] : kFaults) {
        if (!text.starts_with(start)) continue;
        if (start != "invalid URI query parameter" && start != "invalid connection option") {
            return std::string(fault);
        }
        // The client quotes the name: `invalid connection option "name"`.
        const std::string_view line = text.substr(0, text.find('\n'));
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        // Takes the first and last quote on the first line; when there is no quoted name, only the
        // bare fault is returned.
        if (open == std::string_view::npos || close <= open) return std::string(fault);
        const std::string_view name = line.substr(open + 1, close - open - 1);
        // A name that follows the password keyword may be the tail of a password holding a blank
        // or '&', so it is left out of the text.
        if (keyword_before(dsn, name) == "password") return std::string(fault);
        return fmt::format("{} {}", fault, text::debug_quote(name));
    }
    return {};
}

bool mentions_lost_connection(std::string_view text) {
    // The strerror texts are computed once, at the first call; a match anywhere in the text marks
    // the error as a closed connection.
    static const std::array<std::string, 8> kSigns = {
        "server closed the connection unexpectedly",
        "SSL connection has been closed unexpectedly",
        "EOF detected",
        "timeout expired",
        std::strerror(ECONNRESET),
        std::strerror(ECONNABORTED),
        std::strerror(EPIPE),
        std::strerror(ETIMEDOUT),
    };
    return std::any_of(kSigns.begin(), kSigns.end(), [&](const std::string& sign) {
        return text.find(sign) != std::string_view::npos;
    });
}

// "LABEL:  " at the start of a line of a verbose report (DETAIL, HINT, LOCATION, ...).
std::optional<std::pair<std::string_view, std::string_view>> labelled_line(std::string_view line) {
    const auto colon = line.find(":  ");
    // The label must be non-empty and made only of capital letters and blanks, and the value
    // starts after the colon and two blanks.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view label = line.substr(0, colon);
    const bool upper = std::all_of(label.begin(), label.end(),
                                   [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; });
    if (!upper) return std::nullopt;
    return std::pair{label, line.substr(colon + 3)};
}

// "SEVERITY:  SQLSTATE: message" inside a line (after the client's "connection to server ...
// failed: " prefix).
std::optional<PgServerReport> report_head(std::string_view line) {
    for (auto at = line.find(":  "); at != std::string_view::npos; at = line.find(":  ", at + 1)) {
        const std::size_t code = at + 3;
        // Needs five characters of SQLSTATE followed by ": " right after the ":  ". Example:
        // "...failed: FATAL:  28P01: password authentication failed" gives severity "FATAL", code
        // "28P01" and that message.
        if (code + 7 > line.size() || line.substr(code + 5, 2) != ": ") continue;
        const bool sqlstate = std::all_of(line.begin() + code, line.begin() + code + 5, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        });
        const auto sev = line.find_last_of(' ', at);
        const std::size_t sev_start = sev == std::string_view::npos ? 0 : sev + 1;
        // The severity is the word between the last blank and the colon; an empty word or a code
        // with other characters moves the search to the next ":  ".
        if (!sqlstate || sev_start >= at) continue;
        return PgServerReport{std::string(line.substr(sev_start, at - sev_start)),
                              std::string(line.substr(code, 5)), std::string(line.substr(code + 7)),
                              std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> dsn_secrets(std::string_view dsn,
                                     const std::optional<std::string>& parsed_password) {
    std::vector<std::string> found;
    // The password read by the client, when given, is listed ahead of those found in the text.
    if (parsed_password) found.push_back(*parsed_password);
    // Any "://" selects URL parsing here, even when the scheme is one that is_url_dsn does not
    // accept.
    if (dsn.find("://") != std::string_view::npos) {
        url_passwords(dsn, found);
    } else {
        keyword_passwords(dsn, found);
    }
    std::vector<std::string> out;
    for (const auto& s : found) {
        out.push_back(s);
        // Each candidate is kept raw, plus its percent-decoded form when decoding succeeds, plus
        // its delimiter pieces.
        if (auto decoded = text::percent_decode(s)) out.push_back(std::move(*decoded));
        delimiter_pieces(s, out);
    }
    std::erase_if(out, [](const std::string& s) { return s.empty(); });
    // Longest first, so that a secret is masked before a shorter one contained in it can split it.
    // Equal lengths are ordered by text, so duplicates end up adjacent for unique.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            const std::size_t end = at + secret.size();
            // Only occurrences bounded by value delimiters are masked, so a short piece inside an
            // ordinary word stays. Example: with secret "pw", "password=pw host" becomes
            // "password=*** host".
            const bool whole = (at == 0 || opens_value(text[at - 1])) &&
                               (end == text.size() || closes_value(text[end]));
            if (!whole) {
                ++at;
                continue;
            }
            text.replace(at, secret.size(), kMask);
            // The search resumes past the inserted mask, so the mask itself is not searched again.
            at += kMask.size();
        }
    }
    return text;
}

std::optional<std::string_view> url_misplaced_at(std::string_view dsn) {
    if (!is_url_dsn(dsn)) return std::nullopt;
    std::string_view rest = dsn.substr(dsn.find("://") + 3);
    const auto info_end = rest.find_first_of("@/");
    const bool user_info = info_end != std::string_view::npos && rest[info_end] == '@';
    // User info ends at the first '@', as long as that '@' comes before any '/'.
    if (user_info) rest.remove_prefix(info_end + 1);
    // The query is cut off, so an '@' there is not counted.
    rest = rest.substr(0, rest.find('?'));
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const auto slash = rest.find('/');
    constexpr std::string_view kUserInfo = "an unencoded '@' or '/' in the user name or password";
    // Host and port never hold an '@'.
    if (slash == std::string_view::npos || at < slash) return kUserInfo;
    constexpr std::string_view kDatabase = "an unencoded '@' in the database name";
    if (user_info) return kDatabase;
    // Read as a database name unless what stands before it cannot be host and port (a port that
    // is no number: "user:pass/word@host") or a further '/' follows ("user/x@host/db").
    const std::string_view authority = rest.substr(0, slash);
    const auto colon = authority.rfind(':');
    const bool port_no_number =
        colon != std::string_view::npos &&
        authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos;
    if (port_no_number || rest.find('/', at) != std::string_view::npos) return kUserInfo;
    return kDatabase;
}

EtlError pg_dsn_error(std::optional<std::string_view> client_text, std::string_view dsn) {
    // Running out of memory says nothing about the DSN's text, so no fault or quoting advice is
    // added.
    if (client_text && client_text->starts_with("out of memory")) {
        return pg_etl_error(PgError::client("out of memory while parsing the DSN"));
    }
    // Without a client text, the only fault that can be named is a misplaced '@' in a URL; an
    // empty fault leaves out the parenthesis.
    const std::string fault = client_text ? parse_fault(*client_text, dsn)
                                          : std::string(url_misplaced_at(dsn).value_or(""));
    const std::string what = fault.empty() ? std::string() : fmt::format(" ({})", fault);
    if (is_url_dsn(dsn)) {
        return pg_etl_error(PgError::client(fmt::format(
            "the connection URL cannot be parsed{}; reserved characters in the user name, "
            "password or database name (such as @ / ? # % and quotes) must be percent-encoded, "
            "for example @ as %40 and % as %25",
            what)));
    }
    return pg_etl_error(PgError::client(
        fmt::format("the connection string cannot be parsed{}; a value holding blanks, quotes or "
                    "backslashes must be single-quoted, with ' and \\ written as \\' and \\\\",
                    what)));
}

std::optional<PgServerReport> server_report_in(std::string_view text) {
    // Only the last attempt counts: earlier lines may belong to hosts tried before.
    constexpr std::string_view kAttempt = "connection to server";
    const auto last = text.rfind(kAttempt);
    if (last != std::string_view::npos) text.remove_prefix(last);

    std::optional<PgServerReport> report;
    // Lines after the head are appended to the message, or to DETAIL or HINT once those labels
    // open. Any other label, such as LOCATION, closes the field, so its continuation lines are
    // dropped.
    std::string* open_field = nullptr;  // where continuation lines go
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!report) {
            report = report_head(line);
            if (report) open_field = &report->message;
            continue;
        }
        if (auto labelled = labelled_line(line)) {
            const auto [label, value] = *labelled;
            open_field = nullptr;
            if (label == "DETAIL") open_field = &report->detail.emplace(value);
            if (label == "HINT") open_field = &report->hint.emplace(value);
        } else if (open_field && !line.empty()) {
            open_field->append("\n").append(line);
        }
    }
    return report;
}

EtlError pg_connect_error(std::string text, const std::vector<std::string>& secrets) {
    // A recognised server report becomes a server error; any other text is trimmed and has the
    // secrets masked before it becomes a client error.
    if (auto report = server_report_in(text)) {
        return pg_etl_error(PgError::from_server(std::move(*report)));
    }
    return pg_client_text_error(mask_secrets(trim_trailing(std::move(text)), secrets), false);
}

EtlError pg_client_text_error(std::string text, bool lost) {
    const bool closed = lost || mentions_lost_connection(text);
    return pg_etl_error(PgError::client(std::move(text), {}, closed));
}

EtlError pg_result_error(const PGresult* result, PGconn* conn) {
    // If the SQLSTATE or the primary message is missing, or there is no result, the error is built
    // from the connection's own message.
    const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!sqlstate || !primary) return pg_client_error(conn);
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    // The localized severity is used for display and defaults to "ERROR"; the non-localized one is
    // used for the checks below.
    PgServerReport report{severity ? severity : "ERROR", sqlstate, primary, std::nullopt,
                          std::nullopt};
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
        report.detail = detail;
    }
    if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) report.hint = hint;
    // FATAL and PANIC end the session: the server closes the connection after sending them (a
    // terminated backend, for one), and a lost connection is what decides a retry.
    const char* plain_severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const bool session_ended = plain_severity && (std::strcmp(plain_severity, "FATAL") == 0 ||
                                                  std::strcmp(plain_severity, "PANIC") == 0);
    if (session_ended || (conn && PQstatus(conn) == CONNECTION_BAD)) {
        // Turning the report into a closed client error makes transient() answer true. The
        // SQLSTATE would not decide this, because the server's text survives only inside the
        // display string.
        return pg_client_text_error(PgError::from_server(std::move(report)).display(), true);
    }
    return pg_etl_error(PgError::from_server(std::move(report)));
}

EtlError pg_client_error(PGconn* conn, std::string_view fallback) {
    std::string text = conn ? trim_trailing(PQerrorMessage(conn)) : std::string();
    // The fallback text is used only when libpq has no message.
    if (text.empty()) text = fallback;
    // A missing connection, or one in CONNECTION_BAD, counts as closed.
    return pg_client_text_error(std::move(text), !conn || PQstatus(conn) == CONNECTION_BAD);
}

namespace {

bool transient_io_kind(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::ConnectionReset:
        case IoErrorKind::ConnectionAborted:
        case IoErrorKind::BrokenPipe:
        case IoErrorKind::TimedOut:
        case IoErrorKind::UnexpectedEof:
            return true;
        default:
            return false;
    }
}

}  // namespace

PgError PgError::from_server(PgServerReport report) {
    PgError e;
    // text mirrors the server message, and display() prefers the server fields.
    e.text = report.message;
    e.server = std::move(report);
    return e;
}

PgError PgError::client(std::string text, std::vector<PgCause> causes, bool closed) {
    PgError e;
    e.text = std::move(text);
    e.causes = std::move(causes);
    e.closed = closed;
    return e;
}

std::string PgError::display() const {
    std::string out;
    if (server) {
        // Example: "ERROR [42P01] message | detail: ... | hint: ...", where the detail and hint
        // parts appear only when present.
        out = server->severity + " [" + server->code + "] " + server->message;
        if (server->detail) out += " | detail: " + *server->detail;
        if (server->hint) out += " | hint: " + *server->hint;
        return out;
    }
    out = text;
    // Client causes are chained after the text, each preceded by ": ".
    for (const auto& cause : causes) out += ": " + cause.text;
    return out;
}

bool PgError::transient() const {
    // Only a serialization failure (40001) or a cancelled query (57014) makes a server error
    // retryable.
    if (server) return server->code == "40001" || server->code == "57014";
    if (closed) return true;
    for (const auto& cause : causes) {
        // Only the first cause carrying an I/O kind decides; later causes are not consulted.
        if (cause.io_kind) return transient_io_kind(*cause.io_kind);
    }
    return false;
}

EtlError pg_etl_error(const PgError& err) {
    return EtlError::postgres(err.display(), err.transient());
}

}  // namespace brindlepot::source::postgres
