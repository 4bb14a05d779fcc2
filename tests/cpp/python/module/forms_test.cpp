// Connection strings and the printed forms of the module's objects.
#include "python/module/forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bpy {
namespace {

using std::nullopt;

struct DsnCase {
    OptText host;
    std::optional<uint16_t> port;
    OptText user, password, database;
    std::string expected;
};

TEST(ResolveDsn, AssemblesUrlFromParts) {
    const DsnCase cases[] = {
        {"db", 5432, "etl", nullopt, "sales", "postgresql://etl@db:5432/sales"},
        {"db", nullopt, nullopt, nullopt, nullopt, "postgresql://db/"},
        {"db", nullopt, "a.b", nullopt, "x y", "postgresql://a%2Eb@db/x%20y"},
        {"db", nullopt, nullopt, "any", nullopt, "postgresql://db/"},
        {"db", nullopt, "", nullopt, nullopt, "postgresql://@db/"},
        {"db", 0, nullopt, nullopt, nullopt, "postgresql://db:0/"},
        {"db", nullopt, "\xC3\xBC-x", nullopt, nullopt, "postgresql://%C3%BC%2Dx@db/"},
        {"db", nullopt, "u", "p@ss w~_", nullopt, "postgresql://u:p%40ss%20w%7E%5F@db/"},
        {"db", nullopt, "u", "", "", "postgresql://u:@db/"},
        // The host is taken as given: neither encoded nor bracketed.
        {"::1", 65535, nullopt, nullopt, "d", "postgresql://::1:65535/d"},
    };
    for (const DsnCase& c : cases) {
        std::string error;
        auto got = resolve_dsn("postgresql", "Postgres", nullopt, c.host, c.port, c.user,
                               c.password, c.database, error);
        ASSERT_TRUE(got.has_value()) << error;
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(ResolveDsn, DsnWinsAndIsKeptVerbatim) {
    std::string error;
    auto got = resolve_dsn("mysql", "MySQL", std::string("not a url at all"), nullopt, 3306, "u",
                           "p", "d", error);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "not a url at all");
    got = resolve_dsn("mysql", "MySQL", std::string(), nullopt, nullopt, nullopt, nullopt, nullopt,
                      error);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
}

TEST(ResolveDsn, RefusesBothOrNeither) {
    std::string error;
    EXPECT_FALSE(resolve_dsn("mysql", "MySQL", std::string(""), std::string(""), nullopt, nullopt,
                             nullopt, nullopt, error));
    EXPECT_EQ(error, "MySQL: pass either `dsn` or discrete host/port/user/... fields, not both");
    EXPECT_FALSE(resolve_dsn("postgresql", "Postgres", nullopt, nullopt, 5432, "u", nullopt,
                             nullopt, error));
    EXPECT_EQ(error,
              "Postgres: pass a `dsn`, or discrete `host` (with optional "
              "port/user/password/database)");
}

TEST(PrintedForms, UrlsShowNoPasswordQueryOrFragment) {
    struct Case {
        std::string url, clickhouse, httpapi;
    };
    // ClickHouse and S3 endpoints keep a user name; an API's may be its key.
    const Case cases[] = {
        {"https://user:secret@host:8443/path?q=1", "https://user:***@host:8443/path",
         "https://host:8443/path"},
        {"https://user@host/", "https://user@host/", "https://host/"},
        {"https://host/a:b@c", "https://***@c", "https://c"},
        {"http://u:p@q:r@host", "http://u:***@host", "http://host"},
        {"https://u:@host", "https://u:***@host", "https://host"},
        {"http://u:Kx7/Pq4@host:8123", "http://***@host:8123", "http://host:8123"},
        {"http://u:Kx7?Pq4@host/", "http://***", "http://***"},
        {"http://u:Kx7#Pq4@host/p?a=1", "http://***", "http://***"},
        {"https://api/v1?api_key=Kx7&day=1#top", "https://api/v1", "https://api/v1"},
        {"https://host:8123", "https://host:8123", "https://host:8123"},
        {"host:8123", "host:8123", "host:8123"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        ClickHouseDesc ch;
        ch.url = c.url;
        EXPECT_EQ(repr_clickhouse(ch), "ClickHouse(url=\"" + c.clickhouse + "\", database=\"\")");
        S3ArchiveDesc s3;
        s3.endpoint = c.url;
        EXPECT_EQ(repr_s3archive(s3),
                  "S3Archive(bucket=\"\", prefix=\"\", endpoint=Some(\"" + c.clickhouse + "\"))");
        HttpApiDesc api;
        api.url = c.url;
        EXPECT_EQ(repr_httpapi(api),
                  "HttpApi(url=\"" + c.httpapi + "\", method=\"\", columns=0, headers=***)");
    }
}

TEST(PrintedForms, ResultClasses) {
    EXPECT_EQ(format_progress({0, 1500, 0, 1.26, 1234.4}),
              "Progress(rows_written=1500, rows_per_sec=1234, elapsed_secs=1.3)");
    EXPECT_EQ(format_result({1, 2, 3, 2.0, nullopt}),
              "TransferResult(rows_read=1, rows_written=2, bytes_written=3, duration_secs=2.000, "
              "new_watermark=None)");
    EXPECT_EQ(format_result({18446744073709551615ULL, 0, 0, 0.0005, std::string("2024-01-01")}),
              "TransferResult(rows_read=18446744073709551615, rows_written=0, bytes_written=0, "
              "duration_secs=0.001, new_watermark=Some(\"2024-01-01\"))");
    EXPECT_EQ(
        format_staged({"t_\"x\"", "db", "clickhouse", 7}),
        "StagedInfo(staging_table=\"t_\\\"x\\\"\", database=\"db\", dest_kind=\"clickhouse\", "
        "rows_written=7)");
}

TEST(PrintedForms, DescriptorsNeverShowCredentials) {
    ClickHouseDesc ch;
    ch.url = "https://etl:hunter2@ch.example:8443/";
    ch.database = "default";
    ch.password = "hunter2";
    EXPECT_EQ(repr_clickhouse(ch),
              "ClickHouse(url=\"https://etl:***@ch.example:8443/\", database=\"default\")");
    HttpApiDesc http;
    http.url = "https://a:b@api/x";
    http.method = "GET";
    http.headers = {{"Authorization", "Bearer t"}};
    http.columns.resize(3);
    EXPECT_EQ(repr_httpapi(http),
              "HttpApi(url=\"https://api/x\", method=\"GET\", columns=3, headers=***)");
    S3ArchiveDesc s3;
    s3.bucket = "b";
    s3.secret_access_key = "sk";
    s3.endpoint = "http://minio:minio123@s3.local:9000";
    EXPECT_EQ(
        repr_s3archive(s3),
        "S3Archive(bucket=\"b\", prefix=\"\", endpoint=Some(\"http://minio:***@s3.local:9000\"))");
}

}  // namespace
}  // namespace bpy
