// What a jobs.insert / jobs.get answer says about a statement job: an error result of any shape
// fails a finished job; an answer that cannot be read is an error, never a finished job.
#include <gtest/gtest.h>

#include "engine/sink/bigquery/jobs.hpp"
#include "platform/google/error.hpp"

namespace brindlepot::sink::bigquery {
namespace {

JobState job(const char* doc) {
    return read_job(google::Answer(nlohmann::json::parse(doc), "jobs.get"));
}

TEST(JobAnswer, ErrorResultOfAnyShapeFailsAFinishedJob) {
    const struct {
        const char* doc;
        std::optional<std::string> failure;
    } cases[] = {
        {R"({"status": {"state": "DONE"}})", std::nullopt},
        {R"({"status": {"state": "DONE", "errorResult": null}})", std::nullopt},
        {R"({"status": {"state": "DONE", "errorResult": {"message": "bad SQL"}}})", "bad SQL"},
        {R"({"status": {"state": "DONE", "errorResult": {"reason": "x"}}})", "unknown error"},
        {R"({"status": {"state": "DONE", "errorResult": {"message": 5}}})", "unknown error"},
        {R"({"status": {"state": "DONE", "errorResult": "quota exceeded"}})", "quota exceeded"},
        {R"({"status": {"state": "DONE", "errorResult": ""}})", "unknown error"},
        {R"({"status": {"state": "DONE", "errorResult": false}})", "unknown error"},
        {R"({"status": {"state": "DONE", "errorResult": []}})", "unknown error"},
    };
    for (const auto& c : cases) {
        const JobState s = job(c.doc);
        EXPECT_TRUE(s.done) << c.doc;
        EXPECT_EQ(s.failure, c.failure) << c.doc;
    }
    // Only a finished job is judged by its error result.
    const JobState running = job(
        R"({"jobReference": {"jobId": "j", "location": "EU"}, "status": {"state": "RUNNING",
            "errorResult": "not yet"}})");
    EXPECT_FALSE(running.done);
    EXPECT_FALSE(running.failure);
    EXPECT_EQ(running.id, "j");
    EXPECT_EQ(running.location, "EU");
}

TEST(JobAnswer, UnreadableAnswersAreErrors) {
    const struct {
        const char* doc;
        const char* error;  // after "bigquery jobs.get: unexpected answer: "
    } cases[] = {
        {R"({"status": "DONE"})", "status is a string, expected an object"},
        {R"({"status": {"state": 1}})", "status.state is a number, expected a string"},
        {R"({"jobReference": {"jobId": 5}, "status": {"state": "DONE"}})",
         "jobReference.jobId is a number, expected a string"},
        // A job still running must say how to follow it.
        {R"({"status": {"state": "RUNNING"}})", "jobReference is absent, expected an object"},
        {R"({"jobReference": {}})", "jobReference.jobId is absent, expected a string"},
    };
    for (const auto& c : cases) {
        try {
            job(c.doc);
            ADD_FAILURE() << "no error for " << c.doc;
        } catch (const google::GoogleError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("bigquery jobs.get: unexpected answer: ") + c.error);
        }
    }
}

}  // namespace
}  // namespace brindlepot::sink::bigquery
