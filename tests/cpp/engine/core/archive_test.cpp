// The Parquet archive end to end: keys, run information, objects written through s3rver and the
// signature-checking stand-in, read back with hyparquet; and the error texts of bad input.
#include <gtest/gtest.h>

#include "engine/core/archive.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/client.hpp"
#include "platform/text/text.hpp"
#include "tests/cpp/platform/s3/service.hpp"

using namespace brindlepot;
using nlohmann::json;

namespace {

const auto kNoon = std::chrono::system_clock::from_time_t(1719748800);  // 2024-06-30T12:00:00Z

// Both columns are used by every writer and batch here: a non-null int64 "id" and a nullable utf8
// "name". The read-back checks rely on this order and these types.
arrow::SchemaPtr schema() {
    return arrow::make_schema({arrow::Field{"id", arrow::DataType::int64(), false, {}},
                               arrow::Field{"name", arrow::DataType::utf8(), true, {}}});
}

// Builds the rows from, from+1, …, from+n-1. A name is null when its id is divisible by 5 and
// "n<id>" otherwise. For example, batch(0,3) then batch(3,4) yields ids 0..6, with null names at 0
// and 5, which is exactly the expected rows list below.
arrow::RecordBatch batch(int64_t from, int64_t n) {
    arrow::Int64Builder id;
    arrow::StringBuilder name;
    for (int64_t i = from; i < from + n; ++i) {
        id.append(i);
        if (i % 5 == 0) {
            name.append_null();
        } else {
            name.append(std::string_view("n" + std::to_string(i)));
        }
    }
    return arrow::RecordBatch::make(schema(), {id.finish(), name.finish()});
}

// The prefix carries slashes on both ends, so archive keys built from this config start at
// "exports/". The default bucket "archive" is the one the services below are created with, so
// passing another name reaches a bucket that does not exist.
S3ArchiveConfig archive_config(const bp_test::Service& svc, std::string bucket = "archive") {
    S3ArchiveConfig c;
    c.bucket = std::move(bucket);
    c.prefix = "/exports/";
    c.endpoint = svc.url();
    c.access_key_id = bp_test::kStandinKey;
    c.secret_access_key = bp_test::kStandinSecret;
    return c;
}

// Only the URL is set on the request. The status is discarded and just the body is returned, so a
// failing control call shows up as a parse or comparison failure in the caller.
std::string fetch(const bp_test::Service& svc, const std::string& what) {
    http::Client h;
    http::Request r;
    r.url = svc.url() + what;
    return h.send(r).body;
}

// The control state is JSON; the tests read its objects, completed, aborted, open_uploads and log
// fields.
json state(const bp_test::Service& svc) { return json::parse(fetch(svc, "/__control/state")); }

// The control endpoint names an object by bucket and key joined with "/". That whole path is
// percent-encoded before it goes into the query string.
std::string object(const bp_test::Service& svc, const std::string& key) {
    return fetch(
        svc, "/__control/object?key=" + text::percent_encode("archive/" + key, text::kFormSafe));
}

// Only EtlError is caught, and its display() text is returned; any other exception escapes and
// fails the test. When nothing is thrown, the fixed "<no error>" string makes an expected-message
// comparison fail visibly.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EtlError& e) {
        return e.display();
    }
    return "<no error>";
}

}  // namespace

// Keys take the form prefix/table/dt=<date>/run=<id>/part-<part>.parquet. Leading and trailing
// slashes of the prefix are dropped, so "///" and "" both vanish and "p" gains one separator. A
// table name holding "/" stays as two path segments.
TEST(ArchiveKey, Layout) {
    struct Case {
        const char* prefix;
        const char* table;
        const char* part;
        const char* key;
    } cases[] = {
        {"/exports/", "orders", "range-0",
         "exports/orders/dt=2024-06-30/run=R/part-range-0.parquet"},
        {"", "orders", "all", "orders/dt=2024-06-30/run=R/part-all.parquet"},
        {"///", "orders", "keyset", "orders/dt=2024-06-30/run=R/part-keyset.parquet"},
        {"a/b/", "t", "null-key", "a/b/t/dt=2024-06-30/run=R/part-null-key.parquet"},
        {"p", "sch/t", "all", "p/sch/t/dt=2024-06-30/run=R/part-all.parquet"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(archive_key(c.prefix, c.table, "2024-06-30", "R", c.part), c.key);
    }
}

TEST(ArchiveRunInfo, FromConfigurationAndClock) {
    // Without an archive configuration there is no run information at all, so nothing is archived.
    EXPECT_EQ(build_archive_run_info(std::nullopt, "t"), nullptr);

    S3ArchiveConfig c;
    c.bucket = "b";
    c.prefix = "/p/";
    c.region = "eu-west-1";
    c.endpoint = "http://127.0.0.1:1";  // plain HTTP is fine with an explicit endpoint
    c.compression = ArchiveCompression::Snappy;
    // The clock value is passed in. run_date is taken from it as a calendar date, and run_id is
    // its Unix seconds as text.
    auto info = build_archive_run_info(c, "orders", kNoon);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->prefix, "/p/");
    EXPECT_EQ(info->dest_table, "orders");
    EXPECT_EQ(info->run_date, "2024-06-30");
    EXPECT_EQ(info->run_id, "1719748800");
    EXPECT_EQ(info->compression, ArchiveCompression::Snappy);
    EXPECT_EQ(info->store->region(), "eu-west-1");

    // A non-http(s) scheme fails while the S3 client is built. The error is a Config error, so its
    // display text gets the "configuration error: " prefix.
    c.endpoint = "ftp://somewhere";
    EXPECT_EQ(error_of([&] { build_archive_run_info(c, "orders"); }),
              "configuration error: s3 archive: failed to build S3 client: endpoint "
              "'ftp://somewhere' is not an http(s) URL");
}

// Each parameter pairs a compression setting with the codec name the Parquet column metadata must
// report for it.
class ArchiveCodecs : public ::testing::TestWithParam<std::pair<ArchiveCompression, const char*>> {
};

TEST_P(ArchiveCodecs, ObjectUnderItsKeyReadsBackExactly) {
    // The sigcheck service verifies request signatures. A successful upload here therefore also
    // shows that the writer signs with the key and secret from archive_config.
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    S3ArchiveConfig cfg = archive_config(svc);
    cfg.compression = GetParam().first;
    auto info = build_archive_run_info(cfg, "orders", kNoon);
    // The writer's key is derived from the run information: prefix, table, run date, run id and
    // the part label.
    S3ArchiveWriter w = info->writer_for("range-0", schema());
    std::string key = "exports/orders/dt=2024-06-30/run=1719748800/part-range-0.parquet";
    EXPECT_EQ(w.key(), key);
    // Two batches of 3 and 4 rows go into one file, giving 7 rows with ids 0..6.
    w.write(batch(0, 3));
    w.write(batch(3, 4));
    // Nothing is visible before close.
    EXPECT_EQ(state(svc)["objects"], json::object());
    w.close();

    // The object is fetched through the control endpoint, not through the writer's own client.
    json r = bp_test::read_back(object(svc, key));
    EXPECT_EQ(r["num_rows"], 7);
    // Column 0's metadata must list exactly one codec, the one matching the chosen compression.
    EXPECT_EQ(r["columns"][0]["codecs"], json::array({GetParam().second}));
    EXPECT_EQ(r["rows"], json::parse(R"([["0",null],["1","n1"],["2","n2"],["3","n3"],["4","n4"],
                                          ["5",null],["6","n6"]])"));
}

INSTANTIATE_TEST_SUITE_P(Codecs, ArchiveCodecs,
                         ::testing::Values(std::pair{ArchiveCompression::Zstd, "ZSTD"},
                                           std::pair{ArchiveCompression::Snappy, "SNAPPY"},
                                           std::pair{ArchiveCompression::Uncompressed,
                                                     "UNCOMPRESSED"}));

// This service is given the fixed "S3RVER" credentials instead of archive_config's. The empty
// prefix makes the key start at the table name.
TEST(Archive, ReaderWithoutBatchesLeavesAValidEmptyFile) {
    bp_test::Service svc(bp_test::Service::s3rver({"archive"}));
    S3ArchiveConfig cfg = archive_config(svc);
    cfg.access_key_id = "S3RVER";
    cfg.secret_access_key = "S3RVER";
    cfg.prefix = "";
    auto info = build_archive_run_info(cfg, "t", kNoon);
    S3ArchiveWriter w = info->writer_for("keyset", schema());
    // Closing without any write still uploads a file. It has zero rows, both columns, and the
    // Arrow schema stored in its metadata.
    w.close();
    // This read goes through the store's own get_object, so it also exercises the client's GET
    // path.
    json r = bp_test::read_back(info->store->get_object(
        s3::object_path("t/dt=2024-06-30/run=1719748800/part-keyset.parquet")));
    EXPECT_EQ(r["num_rows"], 0);
    EXPECT_EQ(r["columns"].size(), 2u);
    EXPECT_EQ(r["arrow_schema"][0]["name"], "id");
}

TEST(Archive, LargeFileGoesMultipart) {
    // Eleven 1 MiB strings, uncompressed: one row group of about 11 MiB, so two parts.
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    S3ArchiveConfig cfg = archive_config(svc);
    cfg.compression = ArchiveCompression::Uncompressed;
    auto info = build_archive_run_info(cfg, "big", kNoon);
    // The runtime is entered for the writer's whole life, close included, and is left at the
    // closing brace.
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        S3ArchiveWriter w = info->writer_for("all", schema());
        // Batches hold at most 4 rows: b = 0, 4, 8 gives 4, 4 and 3 rows, 11 in all.
        for (int b = 0; b < 11; b += 4) {
            arrow::Int64Builder id;
            arrow::StringBuilder name;
            for (int i = b; i < std::min(b + 4, 11); ++i) {
                id.append(i);
                // Row i holds 1 MiB of the letter 'a'+i. Row 0 is therefore all 'a' and row 10 all
                // 'k', which is what the last check expects.
                name.append(std::string_view(std::string(1 << 20, static_cast<char>('a' + i))));
            }
            w.write(arrow::RecordBatch::make(schema(), {id.finish(), name.finish()}));
        }
        w.close();
    }
    json st = state(svc);
    EXPECT_EQ(st["completed"], 1);
    int parts = 0;
    // Each log entry whose op is UploadPart adds 1, since the bool comparison converts to 0 or 1.
    for (const auto& e : st["log"]) parts += e["op"] == "UploadPart";
    EXPECT_EQ(parts, 2);
    // With the "0,10" argument, the result is expected to hold the file's total row_count and just
    // rows 0 and 10.
    json r = bp_test::read_back(
        object(svc, "exports/big/dt=2024-06-30/run=1719748800/part-all.parquet"), "0,10");
    EXPECT_EQ(r["row_count"], 11);
    EXPECT_EQ(r["rows"], json::array({json::array({"0", std::string(1 << 20, 'a')}),
                                      json::array({"10", std::string(1 << 20, 'k')})}));
}

TEST(Archive, BadInputFailsWithTheTextsAndLeavesNoObject) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    const std::string key = "exports/t/dt=2024-06-30/run=1719748800/part-all.parquet";
    // Ten small rows fit in one object, so each bad setup fails at close. The message therefore
    // names the finalize step and a single PUT.
    auto run = [&](S3ArchiveConfig cfg) {
        return error_of([&] {
            auto info = build_archive_run_info(cfg, "t", kNoon);
            S3ArchiveWriter w = info->writer_for("all", schema());
            w.write(batch(0, 10));
            w.close();
        });
    };
    auto wrong_secret = archive_config(svc);
    wrong_secret.secret_access_key = "definitely-wrong-secret";
    std::string err = run(wrong_secret);
    EXPECT_EQ(err, "s3 archive: failed to finalize parquet file '" + key + "': PUT s3://archive/" +
                       key +
                       ": 403 Forbidden: SignatureDoesNotMatch: The request signature we "
                       "calculated does not match the signature you provided.");
    // The error text must not echo the secret access key.
    EXPECT_EQ(err.find("definitely-wrong-secret"), std::string::npos);

    // The bucket "missing" was never created on the service, so the PUT gets NoSuchBucket.
    EXPECT_EQ(run(archive_config(svc, "missing")),
              "s3 archive: failed to finalize parquet file '" + key + "': PUT s3://missing/" + key +
                  ": 404 Not Found: NoSuchBucket: The specified bucket does not exist");

    auto unreachable = archive_config(svc);
    // Nothing listens on a closed port, so the connection fails before any HTTP status exists.
    unreachable.endpoint = "http://127.0.0.1:" + std::to_string(bp_test::closed_port());
    err = run(unreachable);
    // Only the prefix is compared, because the connection-failure text after it depends on the
    // platform. rfind(…, 0) == 0 tests "starts with".
    EXPECT_EQ(err.rfind("s3 archive: failed to finalize parquet file '" + key +
                            "': PUT s3://archive/" + key + ": ",
                        0),
              0u)
        << err;

    // None of the three failed runs may leave an object behind.
    EXPECT_EQ(state(svc)["objects"], json::object());
}

TEST(Archive, FailedPartDuringWriteAndDroppedWriterLeaveNothing) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    S3ArchiveConfig cfg = archive_config(svc);
    cfg.compression = ArchiveCompression::Uncompressed;
    auto info = build_archive_run_info(cfg, "t", kNoon);
    // A full row group (1,048,576 rows) holding 11 MiB completes inside write(), so the first
    // part goes out there.
    auto sch = arrow::make_schema({arrow::Field{"v", arrow::DataType::utf8(), false, {}}});
    arrow::StringBuilder v;
    v.append(std::string_view(std::string(11 << 20, 'x')));
    // One 11 MiB string followed by 1,048,575 empty ones makes 1,048,576 rows, the full row group
    // the comment above relies on.
    for (int i = 1; i < 1048577; ++i) v.append(std::string_view());
    auto big = arrow::RecordBatch::make(sch, {v.finish()});

    http::Client h;
    http::Request fail;
    fail.method = "POST";
    // The fault is injected before either writer starts. The second writer's write is expected to
    // succeed, so in this test the fault hits only the first UploadPart.
    fail.url = svc.url() + "/__control/fail?op=UploadPart&status=500";
    ASSERT_EQ(h.send(fail).status, 200);
    {
        S3ArchiveWriter w = info->writer_for("range-0", sch);
        // The part upload happens inside write(), so the failure comes from write(), not close(),
        // and its text says "parquet write error".
        std::string err = error_of([&] { w.write(big); });
        EXPECT_EQ(err, "s3 archive: parquet write error for '" + w.key() +
                           "': UploadPart s3://archive/" + w.key() +
                           ": 500 Internal Server Error: InternalError: injected fault");
    }
    // A reader that fails elsewhere drops its writer after a part went out.
    {
        S3ArchiveWriter w = info->writer_for("range-1", sch);
        w.write(big);
    }
    json st = state(svc);
    EXPECT_EQ(st["objects"], json::object());
    // Two aborts are expected, one for the writer that failed and one for the writer that was
    // dropped, and no upload may stay open.
    EXPECT_EQ(st["aborted"], 2);
    EXPECT_EQ(st["open_uploads"], 0);
}
