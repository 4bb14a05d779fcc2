// Checked reads of REST answers: members of another type than documented fail with the call and
// the member named, absent and null members read alike.
#include <gtest/gtest.h>

#include <functional>

#include "platform/google/answer.hpp"
#include "platform/google/error.hpp"
#include "platform/google/rest.hpp"

namespace g = brindlepot::google;
using nlohmann::json;

namespace {

// The error text of reading `doc` as the answer of tables.get, "" when the read succeeds.
std::string read_error(const char* doc, const std::function<void(const g::Answer&)>& read) {
    try {
        read(g::Answer(json::parse(doc), "tables.get"));
    } catch (const g::GoogleError& e) {
        EXPECT_EQ(e.kind(), g::ErrorKind::Transport);  // retried where unreadable answers are
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Answer, MembersOfAnotherTypeNameTheCallAndTheMember) {
    auto fields = [](const g::Answer& a) { g::schema_fields(a); };
    auto progress = [](const g::Answer& a) { g::query_progress(a); };
    auto rows = [](const g::Answer& a) { a.root().count("numRows"); };
    const struct {
        const char* doc;
        std::function<void(const g::Answer&)> read;
        const char* error;  // after "bigquery tables.get: unexpected answer: "
    } cases[] = {
        {"[]", fields, "the answer is an array, expected an object"},
        {R"("x")", fields, "the answer is a string, expected an object"},
        {R"({"schema": []})", fields, "schema is an array, expected an object"},
        {R"({"schema": {"fields": {}}})", fields, "schema.fields is an object, expected an array"},
        {R"({"schema": {"fields": ["id"]}})", fields,
         "schema.fields[0] is a string, expected an object"},
        {R"({"schema": {"fields": [{"name": "a", "type": "INT64"}, {"name": 5, "type": "INT64"}]}})",
         fields, "schema.fields[1].name is a number, expected a string"},
        {R"({"schema": {"fields": [{"name": "a", "type": null}]}})", fields,
         "schema.fields[0].type is absent, expected a string"},
        {R"({"schema": {"fields": [{"name": "a", "type": "INT64", "mode": true}]}})", fields,
         "schema.fields[0].mode is a boolean, expected a string"},
        {R"({"jobComplete": "yes"})", progress, "jobComplete is a string, expected a boolean"},
        {R"({"jobComplete": false})", progress, "jobReference is absent, expected an object"},
        {R"({"jobComplete": false, "jobReference": {"jobId": 7}})", progress,
         "jobReference.jobId is a number, expected a string"},
        {R"({"numRows": true})", rows, "numRows is a boolean, expected an unsigned integer"},
        {R"({"numRows": -1})", rows, "numRows is a number, expected an unsigned integer"},
        {R"({"numRows": 1.5})", rows, "numRows is a number, expected an unsigned integer"},
        {R"({"numRows": "-1"})", rows, "numRows is a string that is not an unsigned integer"},
        {R"({"numRows": "18446744073709551616"})", rows,
         "numRows is a string that is not an unsigned integer"},
        {R"({"numRows": ""})", rows, "numRows is a string that is not an unsigned integer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.doc, c.read),
                  std::string("bigquery tables.get: unexpected answer: ") + c.error)
            << c.doc;
    }
}

TEST(Answer, AbsentAndNullReadAlike) {
    for (const char* doc : {R"({})", R"({"schema": null, "numRows": null, "status": null})"}) {
        const g::Answer a(json::parse(doc), "tables.get");
        EXPECT_FALSE(g::schema_fields(a)) << doc;
        EXPECT_FALSE(a.root().count("numRows")) << doc;
        EXPECT_FALSE(a.root().object("status")) << doc;
    }
    EXPECT_EQ(
        read_error(R"({"name": null})", [](const g::Answer& a) { a.root().required_text("name"); }),
        "bigquery tables.get: unexpected answer: name is absent, expected a string");
    const g::Answer counts(json::parse(R"({"a": 7, "b": "18446744073709551615"})"), "tables.get");
    EXPECT_EQ(counts.root().count("a"), 7u);
    EXPECT_EQ(counts.root().count("b"), 18446744073709551615u);
    const g::Answer done(json::parse(R"({"jobComplete": true, "rows": []})"), "jobs.query");
    EXPECT_TRUE(g::query_progress(done).complete);
}
