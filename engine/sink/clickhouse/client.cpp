#include "engine/sink/clickhouse/client.hpp"

#include <fmt/format.h>

#include "engine/sink/clickhouse/answers.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot::sink::clickhouse {
namespace {

bool success_status(int status) { return status >= 200 && status <= 299; }

// What to do when an insert is refused because a source column's type no longer matches the
// table's (the staging table of a full run is made like the destination); empty for other
// refusals, and for a type refused by a table made from the source's columns, which a new load
// would make alike. (A column the table lacks never gets this far: ClickHouse would drop its
// values without a word, so the preparation refuses it.)
std::string_view column_mismatch_advice(std::string_view answer, bool made_from_source) {
    if (!made_from_source && answer.find("(TYPE_MISMATCH)") != std::string_view::npos) {
        return "a source column's type differs from the destination table's: drop the "
               "destination table and load it again in full mode";
    }
    return {};
}

// A request that failed before an answer. A server certificate that does not verify also says
// how to trust its CA: the HTTP client verifies against the system's store or SSL_CERT_FILE.
EtlError request_failed(const http::HttpError& e) {
    return EtlError::http(with_untrusted_ca_advice(
        e.what(),
        " (trust the server's CA: add it to the system's store or point SSL_CERT_FILE at a "
        "bundle that holds it)"));
}

}  // namespace

ClickHouseClient::ClickHouseClient(std::shared_ptr<const ClickHouseConfig> config)
    : config_(std::move(config)) {
    // The client would send user info as basic authentication beside the user and key headers;
    // refused before any request, so that only the headers ever carry credentials.
    if (http::may_carry_credentials(config_->url)) {
        throw EtlError::config(
            "the ClickHouse url must not hold a user name or password (it holds an '@'): pass "
            "them as `user` and `password`, and write an '@' of the path or query as %40");
    }
    try {
        http_ = std::make_unique<http::Client>();
    } catch (const http::HttpError& e) {
        throw EtlError::http(e.what());
    }
}

http::Request ClickHouseClient::base_request(const QueryParams& extra_params) const {
    const ClickHouseConfig& c = *config_;
    QueryParams params;
    params.reserve(1 + c.settings.size() + extra_params.size());
    params.emplace_back("database", c.database);
    for (const auto& [k, v] : c.settings) params.emplace_back(k, v);
    for (const auto& p : extra_params) params.push_back(p);

    http::Request req;
    req.method = "POST";
    req.url = http::append_query(c.url, params);
    // Both are secret: the client never carries them to another origin.
    req.header("X-ClickHouse-User", c.user, true);
    req.header("X-ClickHouse-Key", c.password, true);
    return req;
}

std::optional<http::Response> ClickHouseClient::broken_error_answer(const http::HttpError& e) {
    if (e.status() < 300) return std::nullopt;
    http::Response r;
    r.status = e.status();
    r.body = e.body();
    return r;
}

http::Response ClickHouseClient::send(const http::Request& request, std::stop_token stop) const {
    try {
        return http_->send(request, stop);
    } catch (const http::HttpError& e) {
        if (e.kind() == http::ErrorKind::Aborted) throw rt::Cancelled();
        if (auto answer = broken_error_answer(e)) return std::move(*answer);
        throw request_failed(e);
    }
}

EtlError ClickHouseClient::refusal(const http::Response& response, std::string_view advice) {
    std::string text = response.text();
    if (!advice.empty()) {
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        text += fmt::format(" ({})", advice);
    }
    return EtlError::clickhouse(
        fmt::format("HTTP {}: {}", http::status_text(response.status), text));
}

std::string ClickHouseClient::check(const http::Response& response) {
    if (!success_status(response.status)) throw refusal(response);
    return response.text();
}

std::string ClickHouseClient::query(std::string_view statement, std::stop_token stop) const {
    http::Request req = base_request();
    req.body.assign(statement);
    return check(send(req, stop));
}

void ClickHouseClient::execute(std::string_view statement, std::stop_token stop) const {
    query(statement, stop);
}

std::optional<std::string> ClickHouseClient::query_scalar(std::string_view statement,
                                                          std::stop_token stop) const {
    return scalar_answer(query(statement, stop));
}

std::vector<std::string> ClickHouseClient::query_column(std::string_view statement,
                                                        std::stop_token stop) const {
    return column_answer(query(statement, stop));
}

InsertReply ClickHouseClient::insert(const QueryParams& params, InsertCompression compression,
                                     http::BodyProducer body, bool made_from_source,
                                     std::stop_token stop) const {
    http::Request req = base_request(params);
    if (compression == InsertCompression::Gzip) req.header("Content-Encoding", "gzip");
    if (compression == InsertCompression::Zstd) req.header("Content-Encoding", "zstd");
    req.producer = std::move(body);

    std::optional<http::Response> answer;
    try {
        answer = http_->send(req, stop);
    } catch (const http::HttpError& e) {
        if (e.kind() == http::ErrorKind::Aborted) throw rt::Cancelled();
        // A success head decides the insert; only its (unused) body was lost.
        if (success_status(e.status())) return InsertReply::done();
        // A server refusing the insert early may cut the connection while we still send: its
        // status and text decide, as for any other answer.
        answer = broken_error_answer(e);
        if (!answer) return InsertReply::retry(request_failed(e));
    }
    if (success_status(answer->status)) return InsertReply::done();
    if (http::retryable_status(answer->status)) return InsertReply::retry(refusal(*answer));
    return InsertReply::fail(
        refusal(*answer, column_mismatch_advice(answer->body, made_from_source)));
}

}  // namespace brindlepot::sink::clickhouse
