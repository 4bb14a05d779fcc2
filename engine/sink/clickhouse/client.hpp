// ClickHouseClient: every request of the ClickHouse destination, over ClickHouse's HTTP interface
// only. It gives requests their common shape, sends statements and reads their answers, sends
// inserts with a streamed body, and turns ClickHouse's refusals into errors.
//
// The configuration is immutable and the HTTP client is safe for concurrent use, so one client
// serves every task of an attempt without a lock; nothing is retried here.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/retry.hpp"

namespace brindlepot::sink::clickhouse {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// How an insert request ended: accepted, or an error another attempt may mend (transport
// failures, answers 429 and 5xx) or not.
using InsertReply = rt::Verdict<void, EtlError>;

class ClickHouseClient {
  public:
    // Throws EtlError::Config for a URL that may hold user info, EtlError::Http when the HTTP
    // client cannot be built.
    explicit ClickHouseClient(std::shared_ptr<const ClickHouseConfig> config);

    // POST to the configured URL with the user/key headers and the database and settings as
    // query parameters; `extra_params` follow those. No body.
    http::Request base_request(const QueryParams& extra_params = {}) const;

    // The answer text of a statement: EtlError::Http when the exchange fails, `check`'s error for
    // a refusal.
    std::string query(std::string_view statement, std::stop_token stop = {}) const;
    void execute(std::string_view statement, std::stop_token stop = {}) const;
    // The answer trimmed of white space; none when empty.
    std::optional<std::string> query_scalar(std::string_view statement,
                                            std::stop_token stop = {}) const;
    // The answer split at line feeds, empty pieces dropped, others kept as they are.
    std::vector<std::string> query_column(std::string_view statement,
                                          std::stop_token stop = {}) const;

    // One insert request: `params` after the common ones, the body pulled from `body` while it is
    // sent and marked with its compression. Throws rt::Cancelled when `stop` ends it.
    // `made_from_source`: the table was created from the run's own columns, so a column type
    // it refuses is no change of the source's (no advice to drop it and load it again).
    InsertReply insert(const QueryParams& params, InsertCompression compression,
                       http::BodyProducer body, bool made_from_source, std::stop_token stop) const;

    // The body text of a 2xx response; else `refusal` of it.
    static std::string check(const http::Response& response);
    // EtlError::ClickHouse "HTTP {status}: {body}", with " ({advice})" after the trimmed body when
    // there is advice.
    static EtlError refusal(const http::Response& response, std::string_view advice = {});

  private:
    // An error answer (status 300 and up) whose exchange broke off after its head: what arrived
    // of it, which decides the request like a whole answer would. None for other failures.
    static std::optional<http::Response> broken_error_answer(const http::HttpError& e);
    http::Response send(const http::Request& request, std::stop_token stop) const;

    std::shared_ptr<const ClickHouseConfig> config_;
    std::unique_ptr<http::Client> http_;
};

}  // namespace brindlepot::sink::clickhouse
