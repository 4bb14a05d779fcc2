// Whole-transfer retry: transient-only retries, delays, the warning and the label.
#include <gtest/gtest.h>

#include "engine/core/error.hpp"
#include "engine/core/retry_policies.hpp"
#include "engine/source/postgres/errors.hpp"
#include "engine/transfer/retry.hpp"
#include "tests/cpp/engine/transfer/support.hpp"

namespace brindlepot {
namespace {

using namespace std::chrono_literals;
using source::postgres::pg_etl_error;
using source::postgres::PgError;
using source::postgres::PgServerReport;
using testing::LogCapture;

// Builds a Postgres server error with SQLSTATE 40001, the failure these tests use as the case
// run_transfer retries; the deadlock code 40P01 in NonTransientFailureEndsTheTransfer is not
// retried.
EtlError serialization_failure() {
    return pg_etl_error(
        PgError::from_server(PgServerReport{"ERROR", "40001", "could not serialize", {}, {}}));
}

// Records one run. attempts counts calls to the attempt function and indexes the failure list.
// sleeps holds each delay the retry loop asked for, since no real waiting happens. configs_seen
// holds the dest_table each attempt received.
struct Attempts {
    int attempts = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> configs_seen;
};

// Runs a transfer whose attempts fail with failures[i] (none = success).
TransferResult run_with(Attempts& run, std::uint32_t max_attempts,
                        std::vector<std::optional<EtlError>> failures,
                        SourceConfig source = SourceConfig::Postgres{},
                        std::optional<std::string> source_table = "public.orders") {
    // With dest_table "orders" and the default source_table, the label prefixed to errors and
    // warnings is "public.orders -> orders".
    TransferConfig config;
    config.dest_table = "orders";
    config.source_table = std::move(source_table);
    config.retry_max_attempts = max_attempts;
    // The config arrives by value. The attempt records it, then changes its own copy, so a retry
    // that passed along an earlier attempt's copy would show up in configs_seen.
    AttemptFn attempt = [&](SourceConfig, DestinationConfig, TransferConfig c, ProgressCallback,
                            ValidateCallback) {
        run.configs_seen.push_back(c.dest_table);
        c.dest_table = "changed by the attempt";  // a later attempt must not see this
        // Post-increment means attempt 1 reads failures[0]. at() bounds-checks, so an attempt
        // beyond the given list throws std::out_of_range instead of reading past the end.
        auto& f = failures.at(static_cast<std::size_t>(run.attempts++));
        if (f) throw EtlError(*f);
        TransferResult r;
        // rows_written holds the 1-based attempt number, so a test can tell which attempt's result
        // came back.
        r.rows_written = static_cast<std::uint64_t>(run.attempts);
        return r;
    };
    // The injected sleep only records the duration, which keeps the backoff tests instant.
    RetrySleep sleep = [&](std::chrono::milliseconds d) { run.sleeps.push_back(d); };
    // Progress and validation callbacks are null; only the attempt and sleep hooks matter here.
    return run_transfer(std::move(source), DestinationConfig::ClickHouse{}, std::move(config),
                        nullptr, nullptr, attempt, sleep);
}

TEST(Retry, DelayDoublesFrom250msUpTo16s) {
    // want[n-1] is the wait after failed attempt n: 250ms doubled n-1 times. It reaches exactly
    // 16000 at n=7 (250 × 64) and stays capped there.
    const std::vector<long> want{250, 500, 1000, 2000, 4000, 8000, 16000, 16000, 16000};
    for (std::uint32_t n = 1; n <= want.size(); ++n) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(kRetryBackoff.after(n));
        EXPECT_EQ(wait.count(), want[n - 1]) << "after failed attempt " << n;
    }
}

// Ten transient failures with ten attempts allowed: every attempt runs, nine sleeps and nine
// warnings come between them, and the last error is thrown wrapped in the label.
TEST(Retry, TransientFailuresThroughoutUseEveryAttemptThenWrapTheLast) {
    LogCapture log;
    Attempts run;
    try {
        run_with(run, 10, std::vector<std::optional<EtlError>>(10, serialization_failure()));
        FAIL() << "transfer succeeded";
    } catch (const EtlError& e) {
        // The error that comes out is a Context wrapper whose display is the label followed by the
        // last attempt's error.
        EXPECT_EQ(e.kind(), EtlError::Kind::Context);
        EXPECT_EQ(e.display(),
                  "public.orders -> orders: postgres error: ERROR [40001] could not serialize");
    }
    EXPECT_EQ(run.attempts, 10);
    std::vector<std::chrono::milliseconds> want{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 16s, 16s};
    EXPECT_EQ(run.sleeps, want);
    // One warning per retried attempt, so attempts minus one; the final failure is thrown rather
    // than warned about.
    EXPECT_EQ(log.count("failed with a transient source error"), 9u);
    EXPECT_TRUE(
        log.has("public.orders -> orders: attempt 1/10 failed with a transient source "
                "error (postgres error: ERROR [40001] could not serialize); retrying the "
                "whole transfer in 250ms"));
    EXPECT_TRUE(
        log.has("attempt 9/10 failed with a transient source error (postgres error: "
                "ERROR [40001] could not serialize); retrying the whole transfer in 16s"));
    // Every attempt starts from the caller's records, not a copy an earlier attempt changed.
    EXPECT_EQ(run.configs_seen, std::vector<std::string>(10, "orders"));
}

// A limit of 0 behaves like 1: one attempt, no sleep, no warning.
TEST(Retry, SingleAttemptReturnsTransientFailureAtOnce) {
    for (std::uint32_t max : {0u, 1u}) {
        LogCapture log;
        Attempts run;
        EXPECT_THROW(run_with(run, max, {serialization_failure()}), EtlError);
        EXPECT_EQ(run.attempts, 1);
        EXPECT_TRUE(run.sleeps.empty());
        EXPECT_FALSE(log.has("transient"));
    }
}

// ClickHouse, config and Postgres deadlock errors each end the run after the first attempt, yet
// are still wrapped with the label, and inner() keeps the original kind.
TEST(Retry, NonTransientFailureEndsTheTransfer) {
    for (auto error :
         {EtlError::clickhouse("table is read-only"), EtlError::config("batch_rows must be >= 1"),
          pg_etl_error(PgError::from_server(
              PgServerReport{"ERROR", "40P01", "deadlock detected", {}, {}}))}) {
        Attempts run;
        try {
            run_with(run, 5, {error});
            FAIL() << "transfer succeeded";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), "public.orders -> orders: " + error.display());
            ASSERT_NE(e.inner(), nullptr);
            EXPECT_EQ(e.inner()->kind(), error.kind());
        }
        EXPECT_EQ(run.attempts, 1);
        EXPECT_TRUE(run.sleeps.empty());
    }
}

TEST(Retry, TransientInsideContextCountsAndALaterSuccessIsReturned) {
    Attempts run;
    // The transient error sits under two Context layers; the retry still happens, so the check
    // looks through the wrappers.
    auto wrapped = EtlError::context(EtlError::context(serialization_failure(), "reading"), "copy");
    auto result = run_with(run, 3, {wrapped, std::nullopt});
    EXPECT_EQ(run.attempts, 2);
    // Attempt 1 fails, attempt 2 succeeds, so rows_written is 2 and only one 250ms sleep is
    // recorded.
    EXPECT_EQ(result.rows_written, 2u);  // the second attempt's own result
    EXPECT_EQ(run.sleeps, std::vector<std::chrono::milliseconds>{250ms});
}

TEST(Retry, ThreeAttemptsLogTwoWarnings) {
    LogCapture log;
    Attempts run;
    EXPECT_THROW(run_with(run, 3, std::vector<std::optional<EtlError>>(3, serialization_failure())),
                 EtlError);
    // With three attempts, only attempts 1 and 2 log a warning.
    EXPECT_EQ(log.count("failed with a transient source error"), 2u);
    EXPECT_TRUE(log.has("attempt 1/3 failed"));
    EXPECT_TRUE(log.has("attempt 2/3 failed"));
    EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
}

TEST(Retry, Label) {
    TransferConfig c;
    c.dest_table = "events";
    // With neither source_table nor source_query set, the label falls back to a short source name.
    EXPECT_EQ(transfer_label(SourceConfig::CleverTap{}, c), "clevertap -> events");
    EXPECT_EQ(transfer_label(SourceConfig::AppsFlyer{}, c), "appsflyer -> events");
    c.source_query = "SELECT 1";
    // source_query is used when it is set and source_table is unset.
    EXPECT_EQ(transfer_label(SourceConfig::MySQL{}, c), "SELECT 1 -> events");
    c.source_table = "public.orders";
    // source_table is now set alongside the query, and it takes precedence.
    EXPECT_EQ(transfer_label(SourceConfig::Postgres{}, c), "public.orders -> events");

    Attempts run;
    try {
        // source_table is passed as nullopt so the HttpApi label falls back to "http".
        run_with(run, 1, {EtlError::other("x")}, SourceConfig::HttpApi{}, std::nullopt);
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "http -> orders: x");
    }
}

// An exception that is not an EtlError becomes an Internal inner error under the label. It is not
// retried even though three attempts are allowed.
TEST(Retry, ForeignExceptionBecomesAnInternalErrorWithTheLabel) {
    TransferConfig config;
    config.dest_table = "d";
    config.retry_max_attempts = 3;
    int attempts = 0;
    try {
        run_transfer(
            SourceConfig::BigQuery{}, DestinationConfig::ClickHouse{}, config, nullptr, nullptr,
            [&](auto&&...) -> TransferResult {
                ++attempts;
                throw std::runtime_error("bad_alloc-like failure");
            },
            [](std::chrono::milliseconds) {});
        FAIL() << "transfer succeeded";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.inner()->kind(), EtlError::Kind::Internal);
        // rfind(…, 0) == 0 is a starts-with test. The text inside the parentheses is left
        // unchecked, and the next line pins only what follows it.
        EXPECT_EQ(e.display().rfind("bigquery -> d: internal error (", 0), 0u) << e.display();
        EXPECT_NE(e.display().find("): bad_alloc-like failure"), std::string::npos);
    }
    EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace brindlepot
