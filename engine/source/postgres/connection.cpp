/*
 * Opens and drives one non-blocking libpq connection to a PostgreSQL source. connect parses the
 * DSN and replaces its TLS, encoding and sslmode settings with the engine's own, adding network
 * defaults the DSN leaves unset. It calls attempt, retrying without TLS only when prefer or allow
 * met a server without SSL, then switches to non-blocking mode and sends the session settings.
 * Later statements are sent by query, describe, reads_as or exec_batch and read back through
 * drain. Its waits go through wait_statement, so a stop request or a silent server ends them. A
 * stop cancels the running statement once, and await_cancelled reads out what follows.
 */
#include "engine/source/postgres/connection.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/core/log_targets.hpp"
#include "engine/source/postgres/errors.hpp"
#include "engine/source/postgres/query.hpp"
#include "engine/source/tls.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source::postgres {
namespace {

constexpr std::string_view kTarget = log_targets::kPostgres;

// Used unless the DSN (or, for the connect timeout, PGCONNECT_TIMEOUT) sets its own: a server
// that stops answering is noticed within about a minute, a connection attempt gives up after
// 30 seconds, and a cancel request to a vanished server after 10.
constexpr int kConnectTimeoutSecs = 30;
// How long a statement cancelled by a stop is given to end on the server.
constexpr std::chrono::seconds kCancelWait{10};
// Appended only for keys the DSN leaves unset. tcp_user_timeout is in milliseconds, so 10000 is
// ten seconds.
const std::pair<const char*, const char*> kNetworkDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"},
};

// Server notices (RAISE NOTICE in a source query, for one) are the library's chatter: debug
// events of the connection's target, so the log filter decides.
void log_notice(void*, const PGresult* notice) {
    // PQresultErrorField gives null for a field the notice lacks, and empty text is printed
    // instead.
    auto field = [&](int code) {
        const char* v = PQresultErrorField(notice, code);
        return v ? v : "";
    };
    BP_LOG_DEBUG(kTarget, "postgres notice: {} [{}] {}", field(PG_DIAG_SEVERITY),
                 field(PG_DIAG_SQLSTATE), field(PG_DIAG_MESSAGE_PRIMARY));
}

// Reads the options libpq holds for this connection. An absent keyword, a keyword without a value,
// or a failed PQconninfo all give empty text.
std::string option_value(PGconn* conn, const char* keyword) {
    std::string out;
    if (PQconninfoOption* opts = PQconninfo(conn)) {
        for (auto* o = opts; o->keyword; ++o) {
            if (o->val && std::strcmp(o->keyword, keyword) == 0) out = o->val;
        }
        PQconninfoFree(opts);
    }
    return out;
}

// libpq's reading of connect_timeout: none or 0 waits forever, and 1 second counts as 2.
int connect_timeout_secs(PGconn* conn) {
    const std::string text = option_value(conn, "connect_timeout");
    // An unset option means the engine's 30 seconds rather than libpq's wait without limit.
    if (text.empty()) return kConnectTimeoutSecs;
    const int secs = std::atoi(text.c_str());
    // atoi gives 0 for text that is not a number, which like any value of 0 or below means no
    // limit. A 1 is raised to 2.
    return secs <= 0 ? 0 : std::max(secs, 2);
}

// Used in the timeout message, and compared after each poll to notice that libpq moved to another
// host or address.
std::string current_server(PGconn* conn) {
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    return fmt::format("\"{}\", port {}", host ? host : "", port ? port : "");
}

// What libpq is given: the DSN's own settings, with TLS material, encoding and network defaults
// of ours.
struct ConnectSettings {
    std::vector<std::pair<std::string, std::string>> options;
    SslPlan ssl;
    std::optional<std::string> password;
};

// PQconninfoParse returns null for a malformed DSN and may allocate errmsg, which is freed with
// PQfreemem before the throw.
ConnectSettings read_dsn(const std::string& dsn, const TlsFiles& tls, bool files_given) {
    char* errmsg = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
    if (!parsed) {
        const std::string msg = errmsg ? errmsg : "";
        if (errmsg) PQfreemem(errmsg);
        throw pg_dsn_error(msg, dsn);
    }
    // A DSN that parses can still be refused by url_misplaced_at; the parsed list is freed first.
    if (url_misplaced_at(dsn)) {
        PQconninfoFree(parsed);
        throw pg_dsn_error(std::nullopt, dsn);
    }
    ConnectSettings out;
    std::optional<std::string> sslmode;
    // Only options with a value are kept. The password is passed on to dsn_secrets, and sslmode
    // only feeds plan_sslmode.
    for (auto* o = parsed; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string key = o->keyword;
        if (key == "password") out.password = o->val;
        if (key == "sslmode") sslmode = o->val;
        // Roots, client identity and encoding are ours to set.
        if (key == "sslmode" || key == "sslrootcert" || key == "sslcert" || key == "sslkey" ||
            key == "client_encoding") {
            continue;
        }
        out.options.emplace_back(key, o->val);
    }
    PQconninfoFree(parsed);
    for (const auto& [key, value] : kNetworkDefaults) {
        const bool set = std::any_of(out.options.begin(), out.options.end(),
                                     [&](const auto& kv) { return kv.first == key; });
        if (!set) out.options.emplace_back(key, value);
    }
    // client_encoding and the TLS paths are appended after the filtered DSN options, so libpq sees
    // only the engine's values for them.
    out.options.emplace_back("client_encoding", "UTF8");
    out.options.emplace_back("sslrootcert", tls.root_cert);
    if (tls.client_cert) {
        out.options.emplace_back("sslcert", *tls.client_cert);
        out.options.emplace_back("sslkey", *tls.client_key);
    }
    out.ssl = plan_sslmode(sslmode, files_given);
    return out;
}

}  // namespace

// The settings form one multi-statement string run through exec_batch. The same millisecond limit
// bounds both a running statement and a transaction left idle, and a timeout of 0 sets neither.
std::string session_settings_sql(const std::string& application_name,
                                 std::uint64_t statement_timeout_secs) {
    std::string sql = fmt::format("SET application_name = {}", quote_pg_literal(application_name));
    if (statement_timeout_secs > 0) {
        const std::uint64_t ms = statement_timeout_ms(statement_timeout_secs);
        sql += fmt::format("; SET statement_timeout = {}", ms);
        sql += fmt::format("; SET idle_in_transaction_session_timeout = {}", ms);
    }
    return sql;
}

// The DSN's sslmode takes precedence. Without one, given certificate files force verify-full with
// no plain fallback; otherwise PGSSLMODE applies, then "prefer". Every mode except "disable"
// becomes verify-full, and only prefer and allow may fall back to plain, so PGSSLMODE=require
// gives verify-full with no fallback.
SslPlan plan_sslmode(const std::optional<std::string>& dsn_mode, bool tls_files_given) {
    std::string mode = dsn_mode.value_or("");
    if (mode.empty() && tls_files_given) return {"verify-full", false, true};
    if (mode.empty()) {
        const char* env = std::getenv("PGSSLMODE");
        mode = env && *env ? env : "prefer";
    }
    if (mode == "disable") return {"disable", false};
    return {"verify-full", mode == "prefer" || mode == "allow"};
}

// The stop link is made in the body, after waker_ exists, because it is handed the waker's
// pointer. A token that can never be stopped gets no link.
PgConn::PgConn(std::stop_token stop, std::vector<std::string> secrets)
    : waker_(std::make_unique<Waker>()), stop_(std::move(stop)), secrets_(std::move(secrets)) {
    stop_link_ = link_stop(stop_);
}

PgConn::~PgConn() = default;

PgConn PgConn::connect(const PostgresSourceConfig& source, const std::string& application_name,
                       std::stop_token stop, std::chrono::seconds silence_margin) {
    // Certificate problems are reported before the DSN is looked at. The private copies of the
    // TLS files live only until the connection is made.
    std::optional<TlsFiles> tls =
        tls_connector(source.ca_cert_file, source.client_cert_file, source.client_key_file);
    const bool files_given = source.ca_cert_file || source.client_cert_file;
    // read_dsn puts the TLS file paths into the options, so tls has to stay alive through every
    // attempt and is reset only afterwards.
    ConnectSettings settings = read_dsn(source.dsn, *tls, files_given);

    PgConn out(std::move(stop), dsn_secrets(source.dsn, settings.password));
    auto failure = out.attempt(settings.options, settings.ssl.libpq_mode);
    if (failure && settings.ssl.plain_fallback &&
        failure->find("server does not support SSL") != std::string::npos) {
        // The server offers no TLS at all: prefer/allow may go plain. A failed verification
        // never gets here.
        failure = out.attempt(settings.options, "disable");
    }
    tls.reset();
    // The hint is added only when TLS was required because files were given. Trailing whitespace
    // is trimmed first so the hint stays on the same line as the message.
    if (failure && settings.ssl.required_by_files &&
        failure->find("server does not support SSL") != std::string::npos) {
        while (!failure->empty() && std::isspace(static_cast<unsigned char>(failure->back()))) {
            failure->pop_back();
        }
        *failure +=
            " (certificate files are given, so TLS is required unless the DSN sets sslmode)";
    }
    if (failure) throw pg_connect_error(with_ca_advice(std::move(*failure)), out.secrets_);
    // Non-blocking mode is set only after the connection is made. From here on, sends and PQflush
    // return at once, and flush and next_result wait on the socket instead.
    if (PQsetnonblocking(out.get(), 1) != 0) throw pg_client_error(out.get());
    out.statement_timeout_secs_ = source.statement_timeout_secs;
    out.silence_limit_ = statement_silence_limit(source.statement_timeout_secs, silence_margin);
    // Sent as one batch through exec_batch, which reads every result and throws on the first
    // failure.
    out.exec_batch(
        fmt::format("SET standard_conforming_strings = on; {}",
                    session_settings_sql(application_name, source.statement_timeout_secs)));
    return out;
}

// One non-blocking connection attempt; the client's error text when it fails.
std::optional<std::string> PgConn::attempt(const Options& options, const std::string& sslmode) {
    // The pointers borrow from options and sslmode for the duration of the call. sslmode goes last
    // and both arrays end in null, as PQconnectStartParams requires. The final 0 keeps dbname from
    // being read as a connection string.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : options) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.insert(keys.end(), {"sslmode", nullptr});
    values.insert(values.end(), {sslmode.c_str(), nullptr});
    // Replaces any connection left by an earlier failed attempt.
    conn_.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn_) throw pg_client_text_error("out of memory while connecting", false);
    PGconn* c = conn_.get();
    // Verbose: a refusal carries the server's severity and SQLSTATE into the error text.
    PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
    PQsetNoticeReceiver(c, log_notice, nullptr);
    if (PQstatus(c) == CONNECTION_BAD) return PQerrorMessage(c);

    const int timeout_secs = connect_timeout_secs(c);
    std::string server = current_server(c);
    auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
    // libpq's polling starts as if the last call had asked to write, so the first wait is for
    // POLLOUT.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return PQerrorMessage(c);
        const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        // With a timeout of 0 there is no deadline, and only an answer or a stop ends the wait.
        const Ready ready =
            wait_socket(events, {}, timeout_secs > 0 ? std::optional(deadline) : std::nullopt);
        if (ready == Ready::Stopped) throw EtlError::cancelled();
        if (ready == Ready::TimedOut) {
            throw pg_client_text_error(
                fmt::format("connection to server at {} failed: timeout expired", server), false);
        }
        state = PQconnectPoll(c);
        if (std::string now = current_server(c); now != server) {
            // libpq moved on to the next host or address: it gets a full timeout of its own.
            server = std::move(now);
            deadline = Clock::now() + std::chrono::seconds(timeout_secs);
        }
    }
    return std::nullopt;
}

bool PgConn::stop_requested(const std::stop_token& extra) const {
    return stop_.stop_requested() || extra.stop_requested();
}

Ready PgConn::wait_socket(short events, const std::stop_token& extra,
                          std::optional<Clock::time_point> deadline) {
    return source::wait_socket(
        PQsocket(conn_.get()), events, waker_.get(), [&] { return stop_requested(extra); },
        deadline);
}

// Each wait gets a fresh deadline of silence_limit_ (none when it is unset). Only a single gap
// with no socket activity of that length fails the statement, never its total run time.
Ready PgConn::wait_statement(short events, const std::stop_token& extra) {
    std::optional<Clock::time_point> deadline;
    if (silence_limit_) deadline = Clock::now() + *silence_limit_;
    const Ready ready = wait_socket(events, extra, deadline);
    if (ready != Ready::TimedOut) return ready;
    // A frozen server never answers a cancel request either.
    cancel_sent_ = true;
    throw logged(pg_client_text_error(
        fmt::format("the server sent nothing for {}s while a statement ran with "
                    "statement_timeout_secs = {}: the connection is taken as lost",
                    silence_limit_->count(), statement_timeout_secs_),
        true));
}

std::unique_ptr<StopLink> PgConn::link_stop(const std::stop_token& token) {
    if (!token.stop_possible()) return nullptr;
    return std::make_unique<StopLink>(token, WakeOnStop{waker_.get()});
}

void PgConn::cancel_running() noexcept {
    // A second call returns at once while cancel_sent_ stays set, so at most one cancel request
    // goes out. The text PQcancel writes into err is not read.
    if (std::exchange(cancel_sent_, true)) return;
    PGcancel* cancel = PQgetCancel(conn_.get());
    if (!cancel) return;
    char err[256];
    PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
}

EtlError PgConn::logged(EtlError err) {
    // Only the first connection error is logged as a warning; later ones are returned without a
    // log line.
    if (!std::exchange(warned_, true)) {
        BP_LOG_WARN(kTarget, "postgres connection error: {}", err.message());
    }
    return err;
}

EtlError PgConn::connection_error() { return logged(pg_client_error(conn_.get())); }

void PgConn::stop_running() {
    cancel_running();
    // stopped_ tells await_cancelled, which runs in drain's catch, to wait for the cancelled
    // statement to end.
    stopped_ = true;
    throw EtlError::cancelled();
}

// Reads and discards results until libpq has none left, the socket stays silent until kCancelWait
// passes, or reading input fails. The wait takes no waker and ignores stop requests, since the
// stop has already happened.
void PgConn::await_cancelled() noexcept {
    if (!stopped_) return;
    PGconn* c = conn_.get();
    const auto deadline = Clock::now() + kCancelWait;
    for (;;) {
        // A statement not wholly sent yet would never be answered.
        if (PQflush(c) != 0) return;
        while (!PQisBusy(c)) {
            PgResult r(PQgetResult(c));
            if (!r) return;
        }
        const Ready ready = source::wait_socket(
            PQsocket(c), POLLIN, nullptr, [] { return false; }, deadline);
        if (ready != Ready::Socket || !PQconsumeInput(c)) return;
    }
}

void PgConn::flush(const std::stop_token& extra) {
    for (;;) {
        // PQflush returns 1 while output remains. Waiting on both directions and consuming input
        // keeps the server's replies from stalling it while it still has our data to read.
        const int r = PQflush(conn_.get());
        if (r == 0) return;
        if (r < 0) throw connection_error();
        // The server may be waiting for us to read before it reads more.
        if (wait_statement(POLLIN | POLLOUT, extra) == Ready::Stopped) stop_running();
        if (!PQconsumeInput(conn_.get())) throw connection_error();
    }
}

void PgConn::await_input(const std::stop_token& extra) {
    if (wait_statement(POLLIN, extra) == Ready::Stopped) stop_running();
    if (!PQconsumeInput(conn_.get())) throw connection_error();
}

PgResult PgConn::next_result(const std::stop_token& extra) {
    while (PQisBusy(conn_.get())) await_input(extra);
    return PgResult(PQgetResult(conn_.get()));
}

// Reads every result of the statement sent last; the first failure is thrown once all are read.
PgResult PgConn::drain(const std::stop_token& extra, PgResult& failed) {
    PgResult last;
    try {
        flush(extra);
        while (PgResult r = next_result(extra)) {
            const auto status = PQresultStatus(r.get());
            // Only the first failed result is kept. Later results are still read until none
            // remain, and last holds the final successful one.
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failed) {
                failed = std::move(r);
                continue;
            }
            last = std::move(r);
        }
    } catch (...) {
        // Any exception, a stop included, first lets await_cancelled read out the cancelled
        // statement, and is then rethrown.
        await_cancelled();
        throw;
    }
    return last;
}

PgResult PgConn::collect(const std::stop_token& extra) {
    PgResult failed;
    PgResult last = drain(extra, failed);
    if (failed) throw pg_result_error(failed.get(), conn_.get());
    if (!last) throw pg_client_error(conn_.get(), "the server sent no result");
    return last;
}

// Sends the text as a parameter of type oid to "SELECT $1", so the server's input function for
// that type judges it. The empty token means only the connection's own stop ends the waits.
bool PgConn::reads_as(const std::string& text, std::uint32_t oid) {
    const Oid types[] = {oid};
    const char* values[] = {text.c_str()};
    if (!PQsendQueryParams(conn_.get(), "SELECT $1", 1, types, values, nullptr, nullptr, 0)) {
        throw pg_client_error(conn_.get());
    }
    PgResult failed;
    const PgResult last = drain({}, failed);
    if (!failed) {
        if (!last) throw pg_client_error(conn_.get(), "the server sent no result");
        return true;
    }
    // Class 22, data exception: the type's input function refused the text.
    const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
    // Any other failure, such as a connection error or an unknown oid, is thrown instead.
    if (state && std::string_view(state).starts_with("22")) return false;
    throw pg_result_error(failed.get(), conn_.get());
}

void PgConn::exec_batch(const std::string& sql) {
    if (!PQsendQuery(conn_.get(), sql.c_str())) throw pg_client_error(conn_.get());
    collect();
}

// A null optional becomes a SQL NULL parameter, and the parameter types are left for the server to
// infer. A result that is not a row set is thrown as an error.
PgResult PgConn::query(const std::string& sql,
                       const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
        throw pg_client_error(conn_.get());
    }
    PgResult r = collect();
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw pg_result_error(r.get(), conn_.get());
    return r;
}

// Prepares sql as the unnamed statement and then describes it, so names, type oids and type
// modifiers come back without running the query. Each call replaces the previous unnamed
// statement.
std::vector<PgConn::Described> PgConn::describe(const std::string& sql) {
    if (!PQsendPrepare(conn_.get(), "", sql.c_str(), 0, nullptr)) {
        throw pg_client_error(conn_.get());
    }
    collect();
    if (!PQsendDescribePrepared(conn_.get(), "")) throw pg_client_error(conn_.get());
    PgResult desc = collect();
    std::vector<Described> out;
    const int n = PQnfields(desc.get());
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        out.push_back(Described{PQfname(desc.get(), i),
                                static_cast<std::uint32_t>(PQftype(desc.get(), i)),
                                PQfmod(desc.get(), i)});
    }
    return out;
}

}  // namespace brindlepot::source::postgres
