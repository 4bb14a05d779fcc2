// BigQuery REST client (v2): tables, jobs and tabledata.insertAll. Every path segment is
// percent-encoded; every request carries a bearer token from the client's token source. Calls
// block and may run concurrently. No call retries: callers classify failures by GoogleError's
// kind and code (Status with the HTTP status, Transport, Auth). Answers are read through the
// checked reads of answer.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/google/answer.hpp"

namespace brindlepot::http {
class Client;
}

namespace brindlepot::google {

class TokenSource;

// BRINDLEPOT_BIGQUERY_REST_URL when set (it replaces everything up to and including
// "/bigquery/v2"), else https://bigquery.googleapis.com/bigquery/v2; no trailing slash.
std::string rest_base_url();

// One top-level field of a table schema as the REST API reports it.
struct SchemaField {
    std::string name;
    std::string type;
    std::optional<std::string> mode;
};

// The top-level fields of `schema.fields` in a table resource or a query response; nullopt when
// the resource has no schema. Nested fields are not looked at. A field without a name or a type
// is an unexpected answer.
std::optional<std::vector<SchemaField>> schema_fields(const Answer& resource);

// How far a query is, from a jobs.query or jobs.getQueryResults answer: complete, or the job to
// ask again (its id is then required).
struct QueryProgress {
    bool complete = false;
    std::string job_id;
    std::optional<std::string> project;
    std::optional<std::string> location;
};
QueryProgress query_progress(const Answer& answer);

struct QueryResultsOptions {
    std::optional<std::string> location;
    std::optional<std::string> page_token;
    std::optional<uint64_t> max_results;
    std::optional<uint64_t> timeout_ms;
};

class RestClient {
  public:
    RestClient(std::string base_url, std::shared_ptr<TokenSource> tokens);
    ~RestClient();

    Answer tables_get(std::string_view project, std::string_view dataset, std::string_view table,
                      std::stop_token stop = {}) const;
    Answer tables_insert(std::string_view project, std::string_view dataset,
                         const nlohmann::json& table, std::stop_token stop = {}) const;
    Answer tables_patch(std::string_view project, std::string_view dataset, std::string_view table,
                        const nlohmann::json& resource, std::stop_token stop = {}) const;
    void tables_delete(std::string_view project, std::string_view dataset, std::string_view table,
                       std::stop_token stop = {}) const;

    Answer jobs_insert(std::string_view project, const nlohmann::json& job,
                       std::stop_token stop = {}) const;
    Answer jobs_get(std::string_view project, std::string_view job_id,
                    const std::optional<std::string>& location, std::stop_token stop = {}) const;
    // jobs.query with a QueryRequest body; the answer is the QueryResponse (jobComplete, schema,
    // rows, jobReference, pageToken).
    Answer jobs_query(std::string_view project, const nlohmann::json& request,
                      std::stop_token stop = {}) const;
    Answer jobs_get_query_results(std::string_view project, std::string_view job_id,
                                  const QueryResultsOptions& options,
                                  std::stop_token stop = {}) const;

    // tabledata.insertAll with a body the caller serialized (its size is what the caller counts);
    // the answer holds "insertErrors" when rows were refused.
    Answer tabledata_insert_all(std::string_view project, std::string_view dataset,
                                std::string_view table, std::string_view body,
                                std::stop_token stop = {}) const;

    const std::string& base_url() const { return base_; }

  private:
    nlohmann::json call(const char* method, const std::string& url, std::string_view body,
                        std::stop_token stop) const;
    std::string table_url(std::string_view project, std::string_view dataset,
                          std::string_view table) const;

    std::string base_;
    std::shared_ptr<TokenSource> tokens_;
    std::unique_ptr<http::Client> http_;
};

}  // namespace brindlepot::google
