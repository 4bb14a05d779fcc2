#include <fmt/format.h>

#include <chrono>

#include "engine/core/error.hpp"
#include "engine/sink/clickhouse/answers.hpp"
#include "engine/sink/clickhouse/insert_body.hpp"
#include "engine/sink/clickhouse/sink.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot::sink::clickhouse {

std::string make_session_id() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock before 1970 would give a negative count; the id carries no sign.
    auto magnitude =
        ns < 0 ? 0 - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    return std::to_string(magnitude);
}

ClickHouseSink::ClickHouseSink(ClickHouseConfig config) {
    try {
        client_ = std::make_unique<http::Client>();
    } catch (const http::HttpError& e) {
        throw EtlError::http(e.what());
    }
    config_ = std::make_shared<const ClickHouseConfig>(std::move(config));
    session_id_ = make_session_id();
    insert_counter_ = std::make_shared<std::atomic<uint64_t>>(0);
    zstd_contexts_ = std::make_shared<ZstdContexts>();
}

http::Request ClickHouseSink::base_request(
    const std::vector<std::pair<std::string, std::string>>& extra_params) const {
    const ClickHouseConfig& c = *config_;
    std::vector<std::pair<std::string, std::string>> params;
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

std::optional<http::Response> ClickHouseSink::broken_error_answer(const http::HttpError& e) {
    if (e.status() < 300) return std::nullopt;
    http::Response r;
    r.status = e.status();
    r.body = e.body();
    return r;
}

http::Response ClickHouseSink::send(const http::Request& request, std::stop_token stop) const {
    try {
        return client_->send(request, stop);
    } catch (const http::HttpError& e) {
        if (e.kind() == http::ErrorKind::Aborted) throw rt::Cancelled();
        if (auto answer = broken_error_answer(e)) return std::move(*answer);
        throw EtlError::http(e.what());
    }
}

std::string ClickHouseSink::check(const http::Response& response) {
    std::string text = response.text();
    if (response.status >= 200 && response.status <= 299) return text;
    throw EtlError::clickhouse(
        fmt::format("HTTP {}: {}", http::status_text(response.status), text));
}

std::string ClickHouseSink::post(std::string_view statement, std::stop_token stop) const {
    http::Request req = base_request();
    req.body.assign(statement);
    return check(send(req, stop));
}

void ClickHouseSink::execute(std::string_view statement, std::stop_token stop) const {
    post(statement, stop);
}

std::optional<std::string> ClickHouseSink::query_scalar(std::string_view statement,
                                                        std::stop_token stop) const {
    return scalar_answer(post(statement, stop));
}

std::vector<std::string> ClickHouseSink::query_column(std::string_view statement,
                                                      std::stop_token stop) const {
    return column_answer(post(statement, stop));
}

}  // namespace brindlepot::sink::clickhouse
