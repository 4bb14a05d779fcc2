// Both row writers against the BigQuery stand-in, which takes a value into a field as the service
// does: a float, a date or a time stamp bound for a STRING field lands as its text, the same text
// from either writer, and a value a field cannot hold (a double for an INT64, a time stamp for a
// DATE) fails the write instead of being cut.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/google/client.hpp"
#include "tests/cpp/platform/google/standin.hpp"

namespace brindlepot::sink::bigquery {
namespace {

using arrow::DataType;
using bp_test::BqStandIn;
using nlohmann::json;

constexpr const char* kProject = "writers-project";
constexpr const char* kDataset = "writers";

std::unique_ptr<BigQuerySink> sink_for(bool storage_write) {
    auto& s = BqStandIn::get();
    s.use_endpoints();
    s.control("POST", "dataset", {{"project", kProject}, {"dataset", kDataset}});
    return std::make_unique<BigQuerySink>(
        kProject, kDataset,
        std::make_unique<google::BigQueryClient>(
            google::client_config(google::parse_credentials(s.read("service_account.json")))),
        storage_write, [](std::chrono::nanoseconds, std::stop_token) {});
}

// A table name no other case or test process uses.
std::string fresh_table(const std::string& base) {
    // The static counter gives each call in one process a new suffix, texts_1, texts_2 and so on,
    // before bp_test::unique is applied.
    static int made = 0;
    return bp_test::unique(fmt::format("{}_{}", base, ++made));
}

// Table `table` with fields id INTEGER and v of `type`.
void make_table(const std::string& table, const std::string& type) {
    BqStandIn::get().control(
        "POST", "table",
        {{"project", kProject},
         {"dataset", kDataset},
         {"table", table},
         {"schema",
          {{"fields", json::array({{{"name", "id"}, {"type", "INTEGER"}},
                                   {{"name", "v"}, {"type", type}, {"mode", "NULLABLE"}}})}}}});
}

// v in the table's rows, by id.
std::vector<json> stored(const std::string& table) {
    const json t = BqStandIn::get().control(
        "GET", fmt::format("table?project={}&dataset={}&table={}", kProject, kDataset, table));
    // The vector is sized to the row count and each row lands at its id, so ids must run from 0 to
    // n-1 as batch_of makes them; ids come back as strings and are parsed with stoul, and at()
    // throws on any id past the end.
    std::vector<json> out(t["rows"].size());
    for (const json& r : t["rows"]) out.at(std::stoul(r["id"].get<std::string>())) = r["v"];
    return out;
}

// A batch of (id, v): ids from 0, v of `type` built by `fill`.
template <class Builder, class T>
arrow::RecordBatch batch_of(const DataType& type, const std::vector<T>& values) {
    arrow::Int64Builder ids;
    // if constexpr picks the constructor: builders that take the Arrow type, such as
    // TimestampBuilder, get it, and the others are default-built.
    Builder v = [&] {
        if constexpr (std::is_constructible_v<Builder, DataType>) {
            return Builder(type);
        } else {
            return Builder();
        }
    }();
    for (std::size_t i = 0; i < values.size(); ++i) {
        ids.append(static_cast<int64_t>(i));
        v.append(values[i]);
    }
    return arrow::RecordBatch::make(
        arrow::make_schema({arrow::Field("id", DataType::int64()), arrow::Field("v", type)}),
        {ids.finish(), v.finish()});
}

struct Writer {
    const char* name;
    bool storage_write;
};
// Every case runs once per writer: insertAll with storage_write false and Storage Write with true.
constexpr Writer kWriters[] = {{"insertAll", false}, {"Storage Write", true}};

TEST(BigQueryWriters, FloatsDatesAndTimeStampsLandInAStringFieldAsTheirText) {
    constexpr int64_t kMicros = 1'718'445'600'123'456;  // 2024-06-15T10:00:00.123456
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        arrow::RecordBatch batch;
        std::vector<std::string> texts;
    };
    // Doubles land as their shortest round-trip text, so 0.1 + 0.2 gives 0.30000000000000004 and
    // 1e300 gives 1e+300; 16777217.0f is already 16777216 as a float, because a float holds
    // integers exactly only up to 2^24; day -719162 is 0001-01-01 and -1 is the day before
    // 1970-01-01.
    const std::vector<Case> cases = {
        {"double",
         batch_of<arrow::Float64Builder, double>(
             DataType::float64(), {0.1, 1e300, -0.0, 1.0, 1e16, 123456789012345680000.0, 5e-324,
                                   0.1 + 0.2, std::nan(""), kInf, -kInf}),
         {"0.1", "1e+300", "-0", "1", "1e+16", "1.2345678901234568e+20", "5e-324",
          "0.30000000000000004", "NaN", "Infinity", "-Infinity"}},
        {"float",
         batch_of<arrow::Float32Builder, float>(DataType::float32(),
                                                {0.1f, 3.4028235e38f, -1.5f, 16777217.0f}),
         {"0.1", "3.4028235e+38", "-1.5", "16777216"}},
        {"date",
         batch_of<arrow::Date32Builder, int32_t>(DataType::date32(),
                                                 {19'889, -719'162, 2'932'896, -1}),
         {"2024-06-15", "0001-01-01", "9999-12-31", "1969-12-31"}},
        {"naive time stamp",
         batch_of<arrow::TimestampBuilder, int64_t>(DataType::timestamp_us(), {kMicros, -1, 0}),
         {"2024-06-15T10:00:00.123456", "1969-12-31T23:59:59.999999",
          "1970-01-01T00:00:00.000000"}},
        {"instant",
         batch_of<arrow::TimestampBuilder, int64_t>(DataType::timestamp_us("UTC"), {kMicros, -1}),
         {"2024-06-15T10:00:00.123456Z", "1969-12-31T23:59:59.999999Z"}},
    };
    for (const Writer& w : kWriters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} into STRING by {}", c.what, w.name));
            const std::string table = fresh_table("texts");
            make_table(table, "STRING");
            // A new sink for each case, so the field types that table_exists learns come from this
            // case's table alone.
            auto sink = sink_for(w.storage_write);
            ASSERT_TRUE(sink->table_exists(table));  // learns the table's STRING fields
            sink->insert_batches(table, c.batch.schema(), {c.batch});
            std::vector<json> want;
            for (const std::string& t : c.texts) want.emplace_back(t);
            EXPECT_EQ(stored(table), want);
        }
    }
}

TEST(BigQueryWriters, AFieldThatCannotHoldTheValueRefusesIt) {
    constexpr int64_t kMicros = 1'718'445'600'000'000;  // 2024-06-15T10:00:00
    struct Case {
        const char* what;
        std::string field;
        arrow::RecordBatch batch;
        const char* insert_all;     // the insertAll error's reason (none: not refused there)
        const char* storage_write;  // the Storage Write error's
    };
    // The two writers word their refusals differently: an instant bound for DATE is shown by
    // insertAll as its text and by Storage Write as its raw microsecond count, while a wall clock
    // reads the same in both.
    const std::vector<Case> cases = {
        {"a fraction", "INT64", batch_of<arrow::Float64Builder, double>(DataType::float64(), {0.1}),
         "Cannot convert value to integer (bad value): 0.1",
         "the proto field type double, BigQuery field type INT64"},
        {"a whole double", "INTEGER",
         batch_of<arrow::Float64Builder, double>(DataType::float64(), {2.0}), nullptr,
         "the proto field type double, BigQuery field type INTEGER"},
        {"an instant", "DATE",
         batch_of<arrow::TimestampBuilder, int64_t>(DataType::timestamp_us("UTC"), {kMicros}),
         "Invalid date: '2024-06-15T10:00:00.000000Z'", "Invalid date: '1718445600000000'"},
        {"a wall clock", "DATE",
         batch_of<arrow::TimestampBuilder, int64_t>(DataType::timestamp_us(), {kMicros}),
         "Invalid date: '2024-06-15T10:00:00.000000'",
         "Invalid date: '2024-06-15T10:00:00.000000'"},
    };
    for (const Writer& w : kWriters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} into {} by {}", c.what, c.field, w.name));
            const std::string table = fresh_table("refused");
            make_table(table, c.field);
            auto sink = sink_for(w.storage_write);
            // Picks the reason expected from the writer under test; a null reason skips the case
            // after its table has been made.
            const char* reason = w.storage_write ? c.storage_write : c.insert_all;
            if (!reason) continue;  // JSON does not tell 2.0 from 2
            try {
                sink->insert_batches(table, c.batch.schema(), {c.batch});
                // Reaching this line means the value was stored, so the stored value is printed to
                // show what the writer wrote.
                ADD_FAILURE() << "stored " << stored(table).at(0).dump();
            } catch (const EtlError& e) {
                EXPECT_THAT(e.message(), testing::HasSubstr(reason));
            }
            // A refused write must leave no row at all, neither cut nor partial.
            EXPECT_TRUE(stored(table).empty());
        }
    }
}

}  // namespace
}  // namespace brindlepot::sink::bigquery
