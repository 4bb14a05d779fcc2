#include "engine/source/postgres/connection.hpp"

#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/source/postgres/query.hpp"

namespace brindlepot::source::postgres {
namespace {

std::string trim_trailing(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

const std::set<std::string>& conninfo_keywords() {
    static const std::set<std::string> keywords = [] {
        std::set<std::string> out;
        if (PQconninfoOption* opts = PQconndefaults()) {
            for (auto* o = opts; o->keyword; ++o) out.insert(o->keyword);
            PQconninfoFree(opts);
        }
        return out;
    }();
    return keywords;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

// A client-side failure; `closed` marks a connection that is gone (worth another attempt).
EtlError pg_error(std::string text, bool closed) {
    return EtlError::postgres(PgError::client(std::move(text), {}, closed));
}

EtlError cancelled_error() { return EtlError::other("transfer was cancelled"); }

}  // namespace

std::string session_settings_sql(const std::string& application_name,
                                 std::uint64_t statement_timeout_secs) {
    std::string sql = "SET application_name = " + quote_pg_literal(application_name);
    if (statement_timeout_secs > 0) {
        const std::string ms = std::to_string(statement_timeout_secs * 1000);
        sql += "; SET statement_timeout = " + ms;
        sql += "; SET idle_in_transaction_session_timeout = " + ms;
    }
    return sql;
}

SslPlan plan_sslmode(const std::optional<std::string>& dsn_mode) {
    std::string mode = dsn_mode.value_or("");
    if (mode.empty()) {
        const char* env = std::getenv("PGSSLMODE");
        mode = env && *env ? env : "prefer";
    }
    if (mode == "disable") return {"disable", false};
    return {"verify-full", mode == "prefer" || mode == "allow"};
}

std::string redact_conninfo_error(const std::string& message,
                                  const std::optional<std::string>& password) {
    std::string text = message;
    if (password && !password->empty()) replace_all(text, *password, "***");
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        const auto close = text.find('"', i + 1);
        if (close == std::string::npos) {
            out += "\"***";
            break;
        }
        const std::string fragment = text.substr(i + 1, close - i - 1);
        const bool keep =
            fragment == "=" || fragment == "***" || conninfo_keywords().count(fragment);
        out += "\"" + (keep ? fragment : std::string("***")) + "\"";
        i = close + 1;
    }
    return out;
}

EtlError pg_result_error(const PGresult* result, PGconn* conn) {
    const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!sqlstate || !primary) return pg_client_error(conn);
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    // FATAL and PANIC end the session: the server closes the connection after sending them.
    const char* plain_severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const bool session_ended = plain_severity && (std::strcmp(plain_severity, "FATAL") == 0 ||
                                                  std::strcmp(plain_severity, "PANIC") == 0);
    const bool lost = session_ended || (conn && PQstatus(conn) == CONNECTION_BAD);
    PgServerReport report{severity ? severity : "ERROR", sqlstate, primary, std::nullopt,
                          std::nullopt};
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
        report.detail = detail;
    }
    if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) report.hint = hint;
    if (lost) {
        // The server ended the session with this report (e.g. the backend was terminated): the
        // connection is gone, which is what decides a retry.
        return pg_error(PgError::from_server(report).display(), true);
    }
    return EtlError::postgres(PgError::from_server(std::move(report)));
}

EtlError pg_client_error(PGconn* conn, const std::string& fallback) {
    std::string text = conn ? trim_trailing(PQerrorMessage(conn)) : std::string();
    if (text.empty()) text = fallback;
    const bool lost = !conn || PQstatus(conn) == CONNECTION_BAD;
    return pg_error(std::move(text), lost);
}

PgConn::~PgConn() = default;

PgConn PgConn::connect(const PostgresSource& source) {
    PgConn out;
    // Certificate problems are reported before the DSN is looked at.
    out.tls_ = tls_connector(source.ca_cert_file, source.client_cert_file, source.client_key_file);

    char* errmsg = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(source.dsn.c_str(), &errmsg);
    if (!parsed) {
        std::string msg = errmsg ? trim_trailing(errmsg) : "invalid connection string";
        if (errmsg) PQfreemem(errmsg);
        throw pg_error(redact_conninfo_error(msg, std::nullopt), false);
    }
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<std::string> dsn_sslmode;
    for (auto* o = parsed; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string key = o->keyword;
        if (key == "password") out.password_ = o->val;
        if (key == "sslmode") {
            dsn_sslmode = o->val;
            continue;
        }
        // Roots, client identity and encoding are ours to set.
        if (key == "sslrootcert" || key == "sslcert" || key == "sslkey" ||
            key == "client_encoding") {
            continue;
        }
        settings.emplace_back(key, o->val);
    }
    PQconninfoFree(parsed);

    const SslPlan ssl = plan_sslmode(dsn_sslmode);
    settings.emplace_back("client_encoding", "UTF8");
    settings.emplace_back("sslrootcert", out.tls_.root_cert);
    if (out.tls_.client_cert) {
        settings.emplace_back("sslcert", *out.tls_.client_cert);
        settings.emplace_back("sslkey", *out.tls_.client_key);
    }

    auto attempt = [&](const std::string& sslmode) {
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [k, v] : settings) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
        keys.push_back("sslmode");
        values.push_back(sslmode.c_str());
        keys.push_back(nullptr);
        values.push_back(nullptr);
        return std::unique_ptr<PGconn, ConnDeleter>(
            PQconnectdbParams(keys.data(), values.data(), 0));
    };

    auto conn = attempt(ssl.libpq_mode);
    if (conn && PQstatus(conn.get()) != CONNECTION_OK && ssl.plain_fallback &&
        std::strstr(PQerrorMessage(conn.get()), "server does not support SSL") != nullptr) {
        // The server offers no TLS at all: prefer/allow may go plain. A failed verification
        // never gets here.
        conn = attempt("disable");
    }
    if (!conn) throw pg_error("out of memory while connecting", false);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        const std::string msg = trim_trailing(PQerrorMessage(conn.get()));
        throw pg_error(redact_conninfo_error(msg, out.password_), false);
    }
    out.conn_ = std::move(conn);
    out.exec_batch("SET standard_conforming_strings = on; " +
                   session_settings_sql(source.application_name, source.statement_timeout_secs));
    return out;
}

void PgConn::exec_batch(const std::string& sql) {
    if (!PQsendQuery(conn_.get(), sql.c_str())) throw pg_client_error(conn_.get());
    std::optional<EtlError> failure;
    while (PGresult* raw = PQgetResult(conn_.get())) {
        PgResult r(raw);
        const auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failure) {
            failure = pg_result_error(r.get(), conn_.get());
        }
    }
    if (failure) throw *failure;
}

PgResult PgConn::query(const std::string& sql,
                       const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PgResult r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0));
    if (!r) throw pg_client_error(conn_.get());
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw pg_result_error(r.get(), conn_.get());
    return r;
}

std::vector<std::pair<std::string, std::uint32_t>> PgConn::describe(const std::string& sql) {
    PgResult prepared(PQprepare(conn_.get(), "", sql.c_str(), 0, nullptr));
    if (!prepared) throw pg_client_error(conn_.get());
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        throw pg_result_error(prepared.get(), conn_.get());
    }
    PgResult desc(PQdescribePrepared(conn_.get(), ""));
    if (!desc) throw pg_client_error(conn_.get());
    if (PQresultStatus(desc.get()) != PGRES_COMMAND_OK)
        throw pg_result_error(desc.get(), conn_.get());
    std::vector<std::pair<std::string, std::uint32_t>> out;
    const int n = PQnfields(desc.get());
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        out.emplace_back(PQfname(desc.get(), i),
                         static_cast<std::uint32_t>(PQftype(desc.get(), i)));
    }
    return out;
}

CopyStream::CopyStream(PgConn& conn, const std::string& sql, std::stop_token stop)
    : conn_(conn), stop_(std::move(stop)) {
    cancel_ = PQgetCancel(conn_.get());
    if (cancel_ && stop_.stop_possible()) {
        on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop_, [this] {
            char err[256];
            PQcancel(cancel_, err, sizeof err);
        });
    }
    if (stop_.stop_requested()) throw cancelled_error();
    if (!PQsendQueryParams(conn_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        throw pg_client_error(conn_.get());
    }
    PgResult first(PQgetResult(conn_.get()));
    if (!first) throw pg_client_error(conn_.get(), "COPY returned no result");
    if (PQresultStatus(first.get()) != PGRES_COPY_OUT) {
        EtlError err =
            PQresultStatus(first.get()) == PGRES_FATAL_ERROR
                ? pg_result_error(first.get(), conn_.get())
                : pg_error("unexpected message: the statement did not start COPY OUT", false);
        while (PGresult* rest = PQgetResult(conn_.get())) PQclear(rest);
        if (stop_.stop_requested()) throw cancelled_error();
        throw err;
    }
}

CopyStream::~CopyStream() {
    on_stop_.reset();
    if (!done_ && conn_.get() && PQstatus(conn_.get()) == CONNECTION_OK) {
        // Abandoned mid-stream: ask the server to stop sending; the connection is closed next.
        if (cancel_) {
            char err[256];
            PQcancel(cancel_, err, sizeof err);
        }
    }
    if (cancel_) PQfreeCancel(cancel_);
}

void CopyStream::fail_after_stream(bool client_error) {
    done_ = true;
    if (stop_.stop_requested()) throw cancelled_error();
    if (client_error) {
        EtlError err = pg_client_error(conn_.get());
        throw err;
    }
    std::optional<EtlError> failure;
    while (PGresult* raw = PQgetResult(conn_.get())) {
        PgResult r(raw);
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failure) {
            failure = pg_result_error(r.get(), conn_.get());
        }
    }
    if (failure) throw *failure;
    throw pg_client_error(conn_.get(), "COPY stream ended unexpectedly");
}

bool CopyStream::next(std::string& piece, std::size_t piece_bytes) {
    piece.clear();
    if (done_) return false;
    for (;;) {
        char* row = nullptr;
        const int n = PQgetCopyData(conn_.get(), &row, 0);
        if (n > 0) {
            piece.append(row, static_cast<std::size_t>(n));
            PQfreemem(row);
            if (piece.size() >= piece_bytes) return true;
            continue;
        }
        if (n == -1) {
            // End of the copy: the final status tells whether the server finished cleanly.
            std::optional<EtlError> failure;
            while (PGresult* raw = PQgetResult(conn_.get())) {
                PgResult r(raw);
                if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && !failure) {
                    failure = pg_result_error(r.get(), conn_.get());
                }
            }
            done_ = true;
            if (failure) {
                if (stop_.stop_requested()) throw cancelled_error();
                throw *failure;
            }
            return !piece.empty();
        }
        // -2: a client-side failure (lost connection); any server error is in the results.
        if (PQstatus(conn_.get()) == CONNECTION_BAD) fail_after_stream(true);
        fail_after_stream(false);
    }
}

}  // namespace brindlepot::source::postgres
