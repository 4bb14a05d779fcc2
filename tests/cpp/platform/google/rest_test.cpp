// The REST client against the stand-in: tables, insertAll, jobs and queries, path encoding and
// error answers.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "platform/google/client.hpp"
#include "platform/google/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/cpp/platform/google/standin.hpp"

namespace g = brindlepot::google;
using bp_test::BqStandIn;
using nlohmann::json;

namespace {

struct Rest : ::testing::Test {
    void SetUp() override {
        auto& s = BqStandIn::get();
        s.use_endpoints();
        s.control("POST", "dataset", {{"project", project}, {"dataset", dataset}});
        cfg = g::client_config(g::parse_credentials(s.read("service_account.json")));
        client = std::make_unique<g::BigQueryClient>(cfg);
    }
    g::RestClient& rest() { return client->rest(); }
    json table_resource(const std::string& name) const {
        return {
            {"tableReference", {{"projectId", project}, {"datasetId", dataset}, {"tableId", name}}},
            {"schema",
             {{"fields",
               {{{"name", "id"}, {"type", "INTEGER"}, {"mode", "REQUIRED"}},
                {{"name", "s"}, {"type", "STRING"}, {"mode", "NULLABLE"}}}}}}};
    }
    // The error a call throws.
    template <typename F>
    g::GoogleError error_of(F&& f) {
        try {
            f();
        } catch (const g::GoogleError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return g::GoogleError(g::ErrorKind::Invalid, "");
    }

    std::string project = "rest-project";
    std::string dataset = bp_test::unique("rest");
    g::ClientConfig cfg;
    std::unique_ptr<g::BigQueryClient> client;
};

}  // namespace

TEST_F(Rest, TableLifecycle) {
    rest().tables_insert(project, dataset, table_resource("t1"));
    g::Answer got = rest().tables_get(project, dataset, "t1");
    EXPECT_EQ(got.doc()["numRows"], "0");
    auto fields = g::schema_fields(got);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ((*fields)[0].mode, "REQUIRED");

    auto dup = error_of([&] { rest().tables_insert(project, dataset, table_resource("t1")); });
    EXPECT_EQ(dup.kind(), g::ErrorKind::Status);
    EXPECT_EQ(dup.code(), 409);
    EXPECT_EQ(std::string(dup.what()), "Already Exists: Table rest-project:" + dataset + ".t1");

    got.doc()["schema"]["fields"].push_back(
        {{"name", "added"}, {"type", "DATE"}, {"mode", "NULLABLE"}});
    rest().tables_patch(project, dataset, "t1", got.doc());
    EXPECT_EQ(g::schema_fields(rest().tables_get(project, dataset, "t1"))->size(), 3u);

    rest().tables_delete(project, dataset, "t1");
    auto missing = error_of([&] { rest().tables_get(project, dataset, "t1"); });
    EXPECT_EQ(missing.code(), 404);
    auto no_dataset = error_of([&] { rest().tables_get(project, "no_such_dataset", "t1"); });
    EXPECT_EQ(no_dataset.code(), 404);
    EXPECT_EQ(std::string(no_dataset.what()), "Not found: Dataset rest-project:no_such_dataset");
}

TEST_F(Rest, PathSegmentsArePercentEncoded) {
    const std::string odd = "we ird/na?me#%";
    auto e = error_of([&] { rest().tables_get(project, dataset, odd); });
    EXPECT_EQ(e.code(), 404);
    // Other tests share the stand-in, so find our request rather than take the last one.
    const json log = BqStandIn::get().control("GET", "requests");
    const auto ours = std::find_if(log.rbegin(), log.rend(), [&](const json& r) {
        return r.contains("segments") && !r["segments"].empty() && r["segments"].back() == odd;
    });
    ASSERT_NE(ours, log.rend()) << "no request named the table's segment decoded";
    EXPECT_EQ((*ours)["path"].get<std::string>().find(' '), std::string::npos);
}

TEST_F(Rest, InsertAllAppendsRowsAndReportsRefusedOnes) {
    rest().tables_insert(project, dataset, table_resource("ins"));
    std::string body = R"({"rows":[{"insertId":"a-0","json":{"id":1,"s":"x"}},)"
                       R"({"insertId":"a-1","json":{"id":2,"s":null}}]})";
    json ok = rest().tabledata_insert_all(project, dataset, "ins", body).doc();
    EXPECT_FALSE(ok.contains("insertErrors"));
    // The same insert ids again are dropped by the service.
    rest().tabledata_insert_all(project, dataset, "ins", body);
    EXPECT_EQ(rest().tables_get(project, dataset, "ins").doc()["numRows"], "2");

    json refused = rest()
                       .tabledata_insert_all(project, dataset, "ins",
                                             R"({"rows":[{"json":{"id":3}},{"json":{"nope":1}}]})")
                       .doc();
    ASSERT_EQ(refused["insertErrors"].size(), 2u);
    EXPECT_EQ(refused["insertErrors"][1]["errors"][0]["message"], "no such field: nope.");
    EXPECT_EQ(refused["insertErrors"][0]["errors"][0]["reason"], "stopped");
}

TEST_F(Rest, FaultsKeepTheirStatus) {
    auto& s = BqStandIn::get();
    rest().tables_insert(project, dataset, table_resource("faulty"));
    for (int status : {503, 429, 400}) {
        s.control("POST", "faults",
                  {{"kind", "status"},
                   {"status", status},
                   {"match", dataset + "/tables/faulty"},
                   {"message", "stand-in says no"}});
        auto e = error_of([&] { rest().tables_get(project, dataset, "faulty"); });
        EXPECT_EQ(e.kind(), g::ErrorKind::Status);
        EXPECT_EQ(e.code(), status);
        EXPECT_EQ(std::string(e.what()), "stand-in says no");
    }
    // A refused connection is a transport failure.
    g::RestClient dead("http://127.0.0.1:1/bigquery/v2", cfg.rest_tokens);
    EXPECT_EQ(error_of([&] { dead.tables_get(project, dataset, "faulty"); }).kind(),
              g::ErrorKind::Transport);
}

TEST_F(Rest, QueriesAndJobs) {
    auto& s = BqStandIn::get();
    const std::string text = "SELECT x FROM `" + dataset + "`.q";
    json schema = {{"fields", {{{"name", "x"}, {"type", "INT64"}}}}};
    s.control("POST", "queries",
              {{"query", text},
               {"schema", schema},
               {"rows", {{{"x", "1"}}, {{"x", "2"}}, {{"x", nullptr}}}},
               {"incomplete", 1}});
    json req = {{"query", text}, {"useLegacySql", false}};
    json first = rest().jobs_query(project, req).doc();
    EXPECT_EQ(first["jobComplete"], false);
    json second = rest().jobs_query(project, req).doc();
    ASSERT_EQ(second["jobComplete"], true);
    EXPECT_EQ(second["rows"][1]["f"][0]["v"], "2");
    EXPECT_TRUE(second["rows"][2]["f"][0]["v"].is_null());

    std::string job_id = second["jobReference"]["jobId"];
    json job = rest().jobs_get(project, job_id, second["jobReference"]["location"]).doc();
    EXPECT_EQ(job["status"]["state"], "DONE");
    EXPECT_TRUE(job["configuration"]["query"].contains("destinationTable"));

    g::QueryResultsOptions page;
    page.max_results = 2;
    json p1 = rest().jobs_get_query_results(project, job_id, page).doc();
    EXPECT_EQ(p1["rows"].size(), 2u);
    page.page_token = p1["pageToken"].get<std::string>();
    json p2 = rest().jobs_get_query_results(project, job_id, page).doc();
    EXPECT_EQ(p2["rows"].size(), 1u);
    EXPECT_FALSE(p2.contains("pageToken"));

    json inserted =
        rest()
            .jobs_insert(
                project,
                {{"jobReference", {{"projectId", project}, {"jobId", "job_" + dataset}}},
                 {"configuration", {{"query", {{"query", text}, {"useLegacySql", false}}}}}})
            .doc();
    EXPECT_EQ(inserted["jobReference"]["jobId"], "job_" + dataset);

    auto unknown = error_of([&] {
        rest().jobs_query(project, {{"query", "DROP TABLE x"}, {"useLegacySql", false}});
    });
    EXPECT_EQ(unknown.code(), 400);
}

TEST_F(Rest, StopRequestEndsASlowAnswer) {
    BqStandIn::get().control(
        "POST", "faults",
        {{"kind", "slow"}, {"delay_ms", 30000}, {"match", dataset + "/tables/slow"}});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(rest().tables_get(project, dataset, "slow", stop.get_token()),
                 brindlepot::rt::Cancelled);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
