/*
 * Implements the BigQuery REST client. Each public method builds a URL under the base with
 * percent-encoded segments, serializes any JSON body and passes it to call. call adds a bearer
 * token, sends the request, maps failures to GoogleError kinds or rt::Cancelled, and parses the
 * JSON answer. Results are wrapped in Answer tagged with the API method name. Free helpers read
 * the base URL and extract schema fields, query progress and error messages.
 */
#include "platform/google/rest.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/google/auth.hpp"
#include "platform/google/error.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/json.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::google {

namespace {

using nlohmann::json;
using text::percent_encode;

// The service's own explanation of an error answer, else the status line.
std::string error_message(const http::Response& resp) {
    // A body that is not JSON, or has no non-empty error.message string, falls back to "HTTP "
    // plus the status text.
    json doc = text::parse_json_or_discarded(resp.body);
    if (doc.is_object()) {
        auto err = doc.find("error");
        if (err != doc.end() && err->is_object()) {
            auto msg = err->find("message");
            if (msg != err->end() && msg->is_string() &&
                !msg->get_ref<const std::string&>().empty()) {
                return msg->get<std::string>();
            }
        }
    }
    return "HTTP " + http::status_text(resp.status);
}

}  // namespace

std::string rest_base_url() {
    const char* env = std::getenv("BRINDLEPOT_BIGQUERY_REST_URL");
    // An empty variable counts as unset. Trailing slashes are stripped, so ".../bigquery/v2/"
    // becomes ".../bigquery/v2" and the paths appended later, which start with "/", never double a
    // slash.
    std::string base = env && *env ? env : "https://bigquery.googleapis.com/bigquery/v2";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::optional<std::vector<SchemaField>> schema_fields(const Answer& resource) {
    auto schema = resource.root().object("schema");
    if (!schema) return std::nullopt;
    std::vector<SchemaField> out;
    // A schema without a "fields" array gives an empty vector, which differs from nullopt for no
    // schema at all.
    for (const AnswerValue& f : schema->array("fields").value_or(std::vector<AnswerValue>{})) {
        out.push_back({f.required_text("name"), f.required_text("type"), f.text("mode")});
    }
    return out;
}

QueryProgress query_progress(const Answer& answer) {
    QueryProgress out;
    const AnswerValue root = answer.root();
    out.complete = root.flag("jobComplete").value_or(false);
    // While the job is still running, jobReference and its jobId are required, since the caller
    // must poll with them. Once the job is complete both are read leniently, and job_id may stay
    // empty.
    auto ref = out.complete ? root.object("jobReference") : root.required_object("jobReference");
    if (ref) {
        out.job_id = out.complete ? ref->text("jobId").value_or("") : ref->required_text("jobId");
        out.project = ref->text("projectId");
        out.location = ref->text("location");
    }
    return out;
}

RestClient::RestClient(std::string base_url, std::shared_ptr<TokenSource> tokens)
    : base_(std::move(base_url)),
      tokens_(std::move(tokens)),
      http_(std::make_unique<http::Client>()) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

RestClient::~RestClient() = default;

std::string RestClient::table_url(std::string_view project, std::string_view dataset,
                                  std::string_view table) const {
    return fmt::format("{}/projects/{}/datasets/{}/tables/{}", base_, percent_encode(project),
                       percent_encode(dataset), percent_encode(table));
}

json RestClient::call(const char* method, const std::string& url, std::string_view body,
                      std::stop_token stop) const {
    std::string token;
    try {
        // Any GoogleError from the token source is rethrown as Auth with the same text, so token
        // failures reach callers with one kind.
        token = tokens_->token(stop);
    } catch (const GoogleError& e) {
        throw GoogleError(ErrorKind::Auth, e.what());
    }
    http::Request req;
    req.method = method;
    req.url = url;
    req.header("Authorization", "Bearer " + token, true);
    // A POST always gets a JSON content type, even with an empty body; a bodiless GET or DELETE
    // sends none. body_view refers to the caller's buffer, which stays alive until call returns.
    if (!body.empty() || req.method == "POST") {
        req.header("Content-Type", "application/json");
        req.body_view = body;
    }
    // 30 s to connect and 5 min for the whole exchange.
    req.connect_timeout = std::chrono::seconds(30);
    req.timeout = std::chrono::minutes(5);
    http::Response resp;
    try {
        resp = http_->send(req, stop);
    } catch (const http::HttpError& e) {
        // An aborted transfer after a stop request surfaces as rt::Cancelled, not as a
        // GoogleError. The HTTP client's TooLarge keeps its kind, and everything else becomes
        // Transport.
        if (e.kind() == http::ErrorKind::Aborted) throw rt::Cancelled();
        throw GoogleError(
            e.kind() == http::ErrorKind::TooLarge ? ErrorKind::TooLarge : ErrorKind::Transport,
            e.what());
    }
    // Every non-2xx status, 3xx included, becomes Status carrying the HTTP code for callers to
    // classify.
    if (resp.status < 200 || resp.status >= 300) {
        throw GoogleError(ErrorKind::Status, error_message(resp), resp.status);
    }
    // An empty successful body becomes an empty object rather than a parse error.
    if (resp.body.empty()) return json::object();
    if (text::json_too_deep(resp.body)) {
        throw GoogleError(ErrorKind::Transport,
                          fmt::format("invalid JSON in the answer of {}: {}",
                                      http::display_url(url), text::kJsonTooDeep));
    }
    // The non-throwing parse turns invalid JSON into a discarded value. It is reported with the
    // display URL, never the body.
    json doc = json::parse(resp.body, nullptr, false);
    if (doc.is_discarded()) {
        throw GoogleError(ErrorKind::Transport,
                          fmt::format("invalid JSON in the answer of {}", http::display_url(url)));
    }
    return doc;
}

Answer RestClient::tables_get(std::string_view project, std::string_view dataset,
                              std::string_view table, std::stop_token stop) const {
    return Answer(call("GET", table_url(project, dataset, table), {}, stop), "tables.get");
}

Answer RestClient::tables_insert(std::string_view project, std::string_view dataset,
                                 const json& table, std::stop_token stop) const {
    std::string url = fmt::format("{}/projects/{}/datasets/{}/tables", base_,
                                  percent_encode(project), percent_encode(dataset));
    return Answer(call("POST", url, table.dump(), stop), "tables.insert");
}

Answer RestClient::tables_patch(std::string_view project, std::string_view dataset,
                                std::string_view table, const json& resource,
                                std::stop_token stop) const {
    return Answer(call("PATCH", table_url(project, dataset, table), resource.dump(), stop),
                  "tables.patch");
}

void RestClient::tables_delete(std::string_view project, std::string_view dataset,
                               std::string_view table, std::stop_token stop) const {
    // The parsed answer is dropped; only a thrown error matters here.
    call("DELETE", table_url(project, dataset, table), {}, stop);
}

Answer RestClient::jobs_insert(std::string_view project, const json& job,
                               std::stop_token stop) const {
    return Answer(call("POST", fmt::format("{}/projects/{}/jobs", base_, percent_encode(project)),
                       job.dump(), stop),
                  "jobs.insert");
}

Answer RestClient::jobs_get(std::string_view project, std::string_view job_id,
                            const std::optional<std::string>& location,
                            std::stop_token stop) const {
    std::string url = fmt::format("{}/projects/{}/jobs/{}", base_, percent_encode(project),
                                  percent_encode(job_id));
    if (location) url = http::append_query(url, {{"location", *location}});
    return Answer(call("GET", url, {}, stop), "jobs.get");
}

Answer RestClient::jobs_query(std::string_view project, const json& request,
                              std::stop_token stop) const {
    return Answer(
        call("POST", fmt::format("{}/projects/{}/queries", base_, percent_encode(project)),
             request.dump(), stop),
        "jobs.query");
}

Answer RestClient::jobs_get_query_results(std::string_view project, std::string_view job_id,
                                          const QueryResultsOptions& o,
                                          std::stop_token stop) const {
    std::vector<std::pair<std::string, std::string>> q;
    if (o.location) q.emplace_back("location", *o.location);
    if (o.page_token) q.emplace_back("pageToken", *o.page_token);
    // Only the options that are set become query parameters, added in the order location,
    // pageToken, maxResults, timeoutMs.
    if (o.max_results) q.emplace_back("maxResults", std::to_string(*o.max_results));
    if (o.timeout_ms) q.emplace_back("timeoutMs", std::to_string(*o.timeout_ms));
    std::string url = fmt::format("{}/projects/{}/queries/{}", base_, percent_encode(project),
                                  percent_encode(job_id));
    return Answer(call("GET", http::append_query(url, q), {}, stop), "jobs.getQueryResults");
}

Answer RestClient::tabledata_insert_all(std::string_view project, std::string_view dataset,
                                        std::string_view table, std::string_view body,
                                        std::stop_token stop) const {
    // The body goes out exactly as the caller serialized it.
    return Answer(call("POST", table_url(project, dataset, table) + "/insertAll", body, stop),
                  "tabledata.insertAll");
}

}  // namespace brindlepot::google
