// The S3 client against the signature-checking stand-in (botocore recomputes every signature)
// and against s3rver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <numeric>

#include "platform/runtime/runtime.hpp"
#include "platform/s3/client.hpp"
#include "platform/s3/upload.hpp"
#include "tests/cpp/platform/http/mini_server.hpp"
#include "tests/cpp/platform/s3/service.hpp"

using namespace brindlepot;
using nlohmann::json;

namespace {

s3::ClientConfig config_for(const bp_test::Service& svc, std::string bucket = "archive") {
    s3::ClientConfig c;
    c.bucket = std::move(bucket);
    c.endpoint = svc.url();
    c.allow_http = true;
    c.access_key_id = bp_test::kStandinKey;
    c.secret_access_key = bp_test::kStandinSecret;
    c.imds_disabled = true;
    return c;
}

json state(const bp_test::Service& svc) {
    http::Client h;
    http::Request r;
    r.url = svc.url() + "/__control/state";
    return json::parse(h.send(r).body);
}

void control(const bp_test::Service& svc, const std::string& path) {
    http::Client h;
    http::Request r;
    r.method = "POST";
    r.url = svc.url() + path;
    ASSERT_EQ(h.send(r).status, 200);
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(ObjectPath, SegmentsAreEncodedAndEmptyOnesDropped) {
    struct Case {
        const char* key;
        const char* path;
    } cases[] = {
        {"exports/orders/dt=2024-06-30/run=1/part-range-0.parquet",
         "exports/orders/dt%3D2024-06-30/run%3D1/part-range-0.parquet"},
        {"/a//b/", "a/b"},
        {"./../x", "%2E/%2E%2E/x"},
        {"sp ace/\xc3\xbc+%", "sp%20ace/%C3%BC%2B%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(s3::object_path(c.key), c.path) << c.key;
}

TEST(S3Client, ConfigurationErrors) {
    auto base = [] {
        s3::ClientConfig c;
        c.bucket = "b";
        return c;
    };
    struct Case {
        std::function<void(s3::ClientConfig&)> change;
        const char* error;
    } cases[] = {
        {[](auto& c) { c.bucket.clear(); }, "bucket name is empty"},
        {[](auto& c) { c.access_key_id = "AKID"; },
         "an access key id was given without a secret access key"},
        {[](auto& c) { c.secret_access_key = "s"; },
         "a secret access key was given without an access key id"},
        {[](auto& c) { c.endpoint = "ftp://host"; }, "endpoint 'ftp://host' is not an http(s) URL"},
        {[](auto& c) { c.endpoint = "http://host:9000"; },
         "endpoint 'http://host:9000' uses plain HTTP, which is allowed only for an explicitly "
         "configured endpoint"},
        {[](auto& c) { c.endpoint = "https://user:pw@host"; },
         "endpoint 'https://user:***@host' must be scheme://host[:port][/path] without "
         "credentials or query"},
    };
    for (const auto& c : cases) {
        s3::ClientConfig cfg = base();
        c.change(cfg);
        EXPECT_EQ(error_of([&] { s3::Client client(cfg); }), c.error);
    }

    // A password with a raw delimiter ends the host early: none of it shows, and it is never
    // taken for a host and a path.
    const std::string shape = "' must be scheme://host[:port][/path] without credentials or query";
    const std::string scheme = "' is not an http(s) URL";
    const struct {
        std::string endpoint, shown, why;
    } hidden[] = {
        {"https://user:Kx7/Pq4@host", "https://***@host", shape},
        {"https://user:12/Pq4@host", "https://***@host", shape},
        {"https://user:Kx7?Pq4@host", "https://***", shape},
        {"ftp://user:Kx7#Pq4@host", "ftp://***", scheme},
        {"user:Kx7@host", "***@host", scheme},
    };
    for (const auto& h : hidden) {
        s3::ClientConfig cfg = base();
        cfg.endpoint = h.endpoint;
        EXPECT_EQ(error_of([&] { s3::Client client(cfg); }), "endpoint '" + h.shown + h.why);
    }
}

TEST(S3Client, SinglePutIsSignedCorrectly) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    auto client = std::make_shared<const s3::Client>(config_for(svc));
    auto bytes = pattern(1000);
    s3::Upload up(client, s3::object_path("t/dt=2024-06-30/part-all.parquet"));
    up.write(bytes.data(), bytes.size());
    up.finish();
    EXPECT_FALSE(up.multipart());
    std::string got = client->get_object(s3::object_path("t/dt=2024-06-30/part-all.parquet"));
    EXPECT_EQ(got, std::string(bytes.begin(), bytes.end()));
    json st = state(svc);
    EXPECT_EQ(st["objects"], json({{"archive/t/dt=2024-06-30/part-all.parquet", 1000}}));
}

TEST(S3Client, MultipartWithPartsInFlight) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}, /*small_parts=*/true));
    auto client = std::make_shared<const s3::Client>(config_for(svc));
    auto bytes = pattern(20 * 1000 + 7);
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        s3::Upload up(client, "big", 1000);
        // Uneven writes: part boundaries fall inside writes.
        for (size_t i = 0; i < bytes.size(); i += 333) {
            up.write(bytes.data() + i, std::min<size_t>(333, bytes.size() - i));
        }
        up.finish();
        EXPECT_TRUE(up.multipart());
    }
    EXPECT_EQ(client->get_object("big"), std::string(bytes.begin(), bytes.end()));
    json st = state(svc);
    EXPECT_EQ(st["completed"], 1);
    EXPECT_EQ(st["open_uploads"], 0);
    int parts = 0;
    for (const auto& e : st["log"]) parts += e["op"] == "UploadPart";
    EXPECT_EQ(parts, 21);
}

TEST(S3Client, ExactlyOnePartSizeIsASinglePut) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    auto client = std::make_shared<const s3::Client>(config_for(svc));
    auto bytes = pattern(1000);
    s3::Upload up(client, "edge", 1000);
    up.write(bytes.data(), bytes.size());
    up.finish();
    EXPECT_FALSE(up.multipart());
}

TEST(S3Client, FailedPartAbortsTheUploadAndLeavesNoObject) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}, true));
    auto client = std::make_shared<const s3::Client>(config_for(svc));
    control(svc, "/__control/fail?op=UploadPart&status=500");
    auto bytes = pattern(5000);
    std::string err = error_of([&] {
        s3::Upload up(client, "k", 1000);
        up.write(bytes.data(), bytes.size());
        up.finish();
    });
    EXPECT_EQ(
        err, "UploadPart s3://archive/k: 500 Internal Server Error: InternalError: injected fault");
    json st = state(svc);
    EXPECT_EQ(st["objects"], json::object());
    EXPECT_EQ(st["aborted"], 1);
    EXPECT_EQ(st["open_uploads"], 0);
}

TEST(S3Client, DroppedUploadIsAborted) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}, true));
    auto client = std::make_shared<const s3::Client>(config_for(svc));
    auto bytes = pattern(3500);
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        s3::Upload up(client, "k", 1000);
        up.write(bytes.data(), bytes.size());
        EXPECT_TRUE(up.multipart());
    }
    json st = state(svc);
    EXPECT_EQ(st["objects"], json::object());
    EXPECT_EQ(st["aborted"], 1);
    EXPECT_EQ(st["open_uploads"], 0);
}

TEST(S3Client, BadInputErrorTexts) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    auto put = [](s3::ClientConfig cfg) {
        return error_of([&] {
            auto client = std::make_shared<const s3::Client>(cfg);
            s3::Upload up(client, "k");
            up.write(reinterpret_cast<const uint8_t*>("x"), 1);
            up.finish();
        });
    };
    auto wrong_secret = config_for(svc);
    wrong_secret.secret_access_key = "not-the-secret";
    std::string err = put(wrong_secret);
    EXPECT_EQ(err,
              "PUT s3://archive/k: 403 Forbidden: SignatureDoesNotMatch: The request signature we "
              "calculated does not match the signature you provided.");
    EXPECT_EQ(err.find("not-the-secret"), std::string::npos);

    auto wrong_key = config_for(svc);
    wrong_key.access_key_id = "AKIDWRONG";
    EXPECT_EQ(put(wrong_key),
              "PUT s3://archive/k: 403 Forbidden: InvalidAccessKeyId: The AWS Access Key Id you "
              "provided does not exist in our records.");

    EXPECT_EQ(
        put(config_for(svc, "missing")),
        "PUT s3://missing/k: 404 Not Found: NoSuchBucket: The specified bucket does not exist");

    auto unreachable = config_for(svc);
    unreachable.endpoint = "http://127.0.0.1:" + std::to_string(bp_test::closed_port());
    err = put(unreachable);
    EXPECT_EQ(err.rfind("PUT s3://archive/k: ", 0), 0u) << err;
    EXPECT_EQ(state(svc)["objects"], json::object());
}

TEST(S3Client, CredentialChain) {
    bp_test::Service svc(bp_test::Service::sigcheck({"archive"}));
    auto put_with = [&](s3::ClientConfig cfg) {
        cfg.bucket = "archive";
        cfg.endpoint = svc.url();
        cfg.allow_http = true;
        auto client = std::make_shared<const s3::Client>(cfg);
        s3::Upload up(client, "k");
        up.write(reinterpret_cast<const uint8_t*>("x"), 1);
        up.finish();
    };

    // Environment.
    setenv("AWS_ACCESS_KEY_ID", bp_test::kStandinKey, 1);
    setenv("AWS_SECRET_ACCESS_KEY", bp_test::kStandinSecret, 1);
    setenv("AWS_REGION", "us-east-1", 1);
    EXPECT_NO_THROW(put_with(s3::ClientConfig::from_env()));
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    unsetenv("AWS_REGION");

    // Shared credentials file, named profile.
    std::string file = "/tmp/bp_s3_credentials_" + std::to_string(getpid());
    {
        std::ofstream f(file);
        f << "[default]\naws_access_key_id = AKIDWRONG\naws_secret_access_key = nope\n\n"
          << "[archive]\naws_access_key_id = " << bp_test::kStandinKey
          << "\naws_secret_access_key = " << bp_test::kStandinSecret << "\n";
    }
    s3::ClientConfig from_file;
    from_file.shared_credentials_file = file;
    from_file.profile = "archive";
    from_file.imds_disabled = true;
    EXPECT_NO_THROW(put_with(from_file));
    std::remove(file.c_str());

    // Instance metadata service (IMDSv2), which also hands out a session token.
    s3::ClientConfig from_imds;
    from_imds.shared_credentials_file = "/nonexistent/credentials";
    from_imds.imds_endpoint = svc.url();
    EXPECT_NO_THROW(put_with(from_imds));

    // Nothing anywhere: no file, or one that is no regular file (a FIFO without a writer would
    // block the open).
    ::mkfifo(file.c_str(), 0600);
    for (const std::string& missing : {std::string("/nonexistent/credentials"), file}) {
        s3::ClientConfig none;
        none.shared_credentials_file = missing;
        none.imds_disabled = true;
        EXPECT_EQ(error_of([&] { put_with(none); }),
                  "PUT s3://archive/k: no AWS credentials: none given, none in the environment or "
                  "the shared credentials file, and the instance metadata service is disabled");
    }
    std::remove(file.c_str());
}

// Answers that never end, from the instance metadata service or the object store, fail once they
// pass the limit of a service answer; of an error answer only the excerpt is read.
TEST(S3Client, AnswersThatNeverEndFailAtOnce) {
    using testing_http::MiniServer;
    using testing_http::SeenRequest;
    struct Case {
        const char* name;
        bool from_imds;
        std::string head;   // of every answer, followed by a body that does not end
        std::string error;  // "{base}" is the server's URL
    } cases[] = {
        {"instance metadata", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "PUT s3://archive/k: no AWS credentials: none given, none in the environment or the "
         "shared credentials file, and the instance metadata service failed: the answer is larger "
         "than the 16 MiB limit of a service answer (PUT {base}/latest/api/token)"},
        {"object store", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "PUT s3://archive/k: the answer is larger than the 16 MiB limit of a service answer (PUT "
         "{base}/archive/k)"},
        {"object store error", false,
         "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n",
         "PUT s3://archive/k: 403 Forbidden"},
    };
    for (const auto& c : cases) {
        std::atomic<std::size_t> sent{0};
        MiniServer server([&](const SeenRequest&) { return c.head; },
                          MiniServer::long_body(std::size_t{256} << 20, true, sent));
        s3::ClientConfig cfg;
        cfg.bucket = "archive";
        cfg.endpoint = server.url("");
        cfg.allow_http = true;
        if (c.from_imds) {
            cfg.shared_credentials_file = "/nonexistent/credentials";
            cfg.imds_endpoint = server.url("");
        } else {
            cfg.access_key_id = "AKID";
            cfg.secret_access_key = "secret";
        }
        auto client = std::make_shared<const s3::Client>(cfg);
        std::string want = c.error;
        if (const auto at = want.find("{base}"); at != std::string::npos) {
            want.replace(at, 6, server.url(""));
        }
        EXPECT_EQ(error_of([&] {
                      s3::Upload up(client, "k");
                      up.write(reinterpret_cast<const uint8_t*>("x"), 1);
                      up.finish();
                  }),
                  want)
            << c.name;
        EXPECT_LT(sent.load(), std::size_t{64} << 20) << c.name;
    }
}

TEST(S3Client, AgainstS3rver) {
    bp_test::Service svc(bp_test::Service::s3rver({"archive"}));
    s3::ClientConfig cfg;
    cfg.bucket = "archive";
    cfg.endpoint = svc.url();
    cfg.allow_http = true;
    cfg.access_key_id = "S3RVER";
    cfg.secret_access_key = "S3RVER";
    auto client = std::make_shared<const s3::Client>(cfg);

    auto small = pattern(4096);
    auto big = pattern(10 * 1024 * 1024 + 1024);  // two parts
    rt::Runtime runtime;
    {
        rt::Runtime::Enter entered(runtime);
        s3::Upload one(client, s3::object_path("a/dt=2024-06-30/small.parquet"));
        one.write(small.data(), small.size());
        one.finish();
        s3::Upload multi(client, s3::object_path("a/big.parquet"));
        multi.write(big.data(), big.size());
        multi.finish();
        EXPECT_TRUE(multi.multipart());
    }
    EXPECT_EQ(client->get_object(s3::object_path("a/dt=2024-06-30/small.parquet")),
              std::string(small.begin(), small.end()));
    EXPECT_EQ(client->get_object(s3::object_path("a/big.parquet")),
              std::string(big.begin(), big.end()));

    // s3rver checks the access key id but not V4 signatures (the stand-in above does).
    cfg.access_key_id = "WRONG";
    auto bad = std::make_shared<const s3::Client>(cfg);
    EXPECT_EQ(error_of([&] { bad->put_object("x", small); }),
              "PUT s3://archive/x: 403 Forbidden: InvalidAccessKeyId: The AWS Access Key Id you "
              "provided does not exist in our records.");
}
