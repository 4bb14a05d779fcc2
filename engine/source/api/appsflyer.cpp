/*
 * Fetches one AppsFlyer raw-data report per date window as CSV and turns it into record batches.
 * The constructor validates the API token as a bearer header and builds the client once, passing
 * it 300 seconds. read builds the report URL with report_url, sends a single GET through send_get
 * with classify_appsflyer deciding how each status is treated, decodes the CSV body with
 * csv_bytes_to_records, and pushes the resulting batches to the target.
 */
#include "engine/source/api/appsflyer.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/source/api/csv.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source::api {

// Only ASCII letters are lowered, and any phrase found as a substring counts. For example, "Daily
// Limit" becomes "daily limit" and matches on "limit".
bool looks_like_limit_message(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view phrase :
         {"limit", "reached", "exceeded", "maximum number", "your api calls", "daily"}) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

// A 200 whose excerpt holds a cap phrase is fatal, so a cap message is not read as CSV data. For
// example, 429 with "rate exceeded" matches "exceeded" and is fatal, while 429 with "Too many
// requests" is retryable.
Classification classify_appsflyer(int status, std::string_view excerpt) {
    using K = Classification::Kind;
    if (status == 200) {
        if (!looks_like_limit_message(excerpt)) return {K::Ok, {}};
        return {K::Fatal,
                fmt::format("AppsFlyer returned a limit/cap message (not CSV): {}", excerpt)};
    }
    if (status == 401 || status == 403) {
        return {K::Fatal, fmt::format("AppsFlyer auth error {}: {}", status, excerpt)};
    }
    if (status == 404) {
        return {K::Fatal, fmt::format("AppsFlyer 404 (check app_id/report_type): {}", excerpt)};
    }
    if (status == 429) {
        if (looks_like_limit_message(excerpt)) {
            return {K::Fatal, fmt::format("AppsFlyer daily/row cap reached (429): {}", excerpt)};
        }
        return {K::Retryable, fmt::format("AppsFlyer rate-limited (429): {}", excerpt)};
    }
    // Any status not handled above is retryable only if http::retryable_status accepts it;
    // anything else is fatal.
    if (http::retryable_status(status)) {
        return {K::Retryable, fmt::format("AppsFlyer HTTP {}: {}", status, excerpt)};
    }
    return {K::Fatal, fmt::format("AppsFlyer HTTP {}: {}", status, excerpt)};
}

std::string report_url(std::string_view base_url, std::string_view app_id,
                       std::string_view report_type, std::string_view from, std::string_view to,
                       const StringMap& extra_params) {
    // The app id and report type are percent-encoded, so a slash or space in them stays inside its
    // own path segment.
    std::string url = fmt::format("{}/api/raw-data/export/app/{}/{}/v5", base_url,
                                  text::percent_encode(app_id), text::percent_encode(report_type));
    // Only the base URL and path are checked; the query is added afterwards.
    if (auto problem = http::url_problem(url)) {
        throw EtlError::config(fmt::format("invalid AppsFlyer URL: {}", *problem));
    }
    std::vector<std::pair<std::string, std::string>> query;
    query.emplace_back("from", std::string(from));
    query.emplace_back("to", std::string(to));
    // The extra parameters follow from and to in the map's key order, so the same config always
    // gives the same URL.
    for (const auto& [k, v] : extra_params) query.emplace_back(k, v);  // a map: keys ascending
    return http::append_query(url, query);
}

namespace {

std::vector<http::Header> appsflyer_headers(const AppsFlyerSourceConfig& c) {
    // The whole "Bearer " value is validated, so a bad token fails here at construction rather
    // than on the first request.
    std::string value = "Bearer " + c.api_token;
    if (!http::valid_header_value(value)) {
        throw EtlError::config("invalid AppsFlyer api_token (non-header characters)");
    }
    return {http::Header{"Authorization", std::move(value), true}};
}

}  // namespace

AppsFlyerSource::AppsFlyerSource(const AppsFlyerSourceConfig& config,
                                 ApiClient::Transport transport, ApiClient::Sleep sleep)
    : base_url_(config.base_url),
      app_id_(config.app_id),
      report_type_(config.report_type),
      extra_params_(config.extra_params) {
    auto headers = appsflyer_headers(config);
    client_.emplace(make_api_client(ApiService::AppsFlyer, std::move(headers),
                                    std::chrono::seconds(300), std::move(transport),
                                    std::move(sleep)));
}

void AppsFlyerSource::read(const std::string& from, const std::string& to, ApiBatcher& batcher,
                           const BatchTarget& target, std::stop_token stop) const {
    // The URL is rebuilt on each call from the copies kept at construction, so read keeps no
    // per-window state and can stay const.
    const std::string url = report_url(base_url_, app_id_, report_type_, from, to, extra_params_);
    const std::string body =
        send_get(ApiService::AppsFlyer, *client_, url, std::move(stop), &classify_appsflyer);
    std::vector<arrow::RecordBatch> batches;
    // The target is passed in, so batches may be handed over during decoding; whatever is left in
    // batches is pushed at the end.
    csv_bytes_to_records(kAppsFlyerCsv, body, batcher, batches, &target);
    target.push_piece(batches);
}

}  // namespace brindlepot::source::api
