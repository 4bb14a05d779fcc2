// Statement jobs against the BigQuery stand-in: a running job is followed with jobs.get, 500 ms
// apart, until it is done, and a finished job's error result fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/google/client.hpp"
#include "tests/cpp/platform/google/standin.hpp"

namespace brindlepot::sink::bigquery {
namespace {

using namespace std::chrono_literals;
using bp_test::BqStandIn;
using nlohmann::json;

TEST(StatementJob, FollowedUntilDoneThenFailedByItsErrorResult) {
    auto& s = BqStandIn::get();
    s.use_endpoints();
    const std::string project = "jobs-project", table = bp_test::unique("polled");
    std::vector<std::chrono::nanoseconds> waits;
    BigQuerySink sink(
        project, "ds",
        std::make_unique<google::BigQueryClient>(
            google::client_config(google::parse_credentials(s.read("service_account.json")))),
        false, [&](std::chrono::nanoseconds d, std::stop_token) { waits.push_back(d); });
    // Two jobs.get answers say RUNNING, the third DONE with the error.
    const std::string job_prefix = "brindlepot_swap_" + table + "_";
    s.control("POST", "faults",
              {{"kind", "job_error"},
               {"match", job_prefix},
               {"message", "Query exceeded resource limits"},
               {"pending_polls", 2}});
    try {
        sink.run_statement_job("swap", table, "SELECT 1", "swap job error: {}", {});
        ADD_FAILURE() << "the job's error result should fail it";
    } catch (const EtlError& e) {
        EXPECT_THAT(e.display(),
                    testing::MatchesRegex("bigquery job " + job_prefix +
                                          "[0-9]+ failed: Query exceeded resource limits"));
    }
    std::size_t polls = 0;
    // The log holds the gRPC calls of other tests too, which have neither method nor path.
    for (const json& r : s.control("GET", "requests")) {
        polls += r.value("method", "") == "GET" &&
                 r.value("path", "").find("/jobs/" + job_prefix) != std::string::npos;
    }
    EXPECT_EQ(polls, 3u);
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{500ms, 500ms, 500ms}));
}

}  // namespace
}  // namespace brindlepot::sink::bigquery
