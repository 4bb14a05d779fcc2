/*
 * Checks TransferConfig validation through validate_impl: for each invalid combination of options
 * it checks which exact Config message comes back, and which rule's message wins when several are
 * broken. The table-name checks are shown to run only after all the other rules pass. Further
 * tests cover normalize: how it derives parallelism from the CPU count, the memory warnings it
 * logs without changing the budget, and how it clears incremental-only options in full mode. The
 * file also checks the derived keyset column and engine, the kind and state identity of each
 * SourceConfig alternative, and that copying a destination config is deep.
 */
#include "engine/core/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/cpp/engine/core/log_capture.hpp"

namespace brindlepot {
namespace {

// Expected messages, compared as exact text. The R numbers follow the order in which the cases
// exercise them.
constexpr const char* R1 =
    "column_transforms is not supported for an API source (declare the columns instead)";
constexpr const char* R2 =
    "column_transform_types is not supported for an API source (it overrides the decode type for "
    "a column_transforms entry, which is itself unsupported here)";
constexpr const char* R3 = "chunk_rows (keyset resumable reads) is not supported for an API source";
constexpr const char* R4 = "lookback_seconds is not supported for an API source";
constexpr const char* R5 = "either source_table or source_query must be set";
constexpr const char* R6 =
    "watermark column is required for incremental and append mode (it drives the resumable date "
    "window)";
constexpr const char* R7 = "lookback_seconds only applies to incremental mode";
constexpr const char* R8 =
    "append mode is currently supported only for HTTP API sources (CleverTap/AppsFlyer)";
constexpr const char* R9 = "seed_watermark only applies to incremental or append mode";
constexpr const char* R10 = "advance_watermark=false only applies to incremental or append mode";
constexpr const char* R11 =
    "lookback_seconds requires key or order_by (otherwise the re-synced overlap window produces "
    "duplicate rows instead of an upsert)";
constexpr const char* R12 =
    "max_memory_fraction must be between 0.0 (use max_memory_bytes as given) and 1.0";
constexpr const char* R13 = "batch_rows must be >= 1";
constexpr const char* R14 = "max_memory_bytes must be 0 (unbounded) or >= 65536";
constexpr const char* R15 = "read_max_rows_per_sec must be None (unlimited) or >= 1";
constexpr const char* R16 = "chunk_rows must be None (one-shot) or >= 1";
// 9223372036854775807 is 2^63-1, the largest signed 64-bit value. The boundary cases for this rule
// sit just above and at that value.
constexpr const char* R16_MAX =
    "chunk_rows must be <= 9223372036854775807 (the largest row limit a SQL source accepts)";
constexpr const char* R17 = "chunk_rows (keyset resumable reads) only applies to incremental mode";
constexpr const char* R18 =
    "chunk_rows requires a keyset ordering column: set partition_column or key (a NOT NULL "
    "integer column)";
constexpr const char* R19 = "delete_stale_in_window only applies to incremental mode";
constexpr const char* R20 =
    "delete_stale_in_window requires merge_prune_partition_by (the immutable window column to "
    "scope the DELETE); without it, WHEN NOT MATCHED BY SOURCE would delete the ENTIRE destination "
    "history outside the current batch";

// "" when validation passes, else the Config message (anything else thrown fails the test).
std::string validate(const TransferConfig& c, bool is_api, bool into_bigquery) {
    try {
        // Both flags change which rules apply: is_api selects the API-only rules and skips the
        // source-table rule, and into_bigquery = false lifts the delete_stale_in_window rules.
        c.validate_impl(is_api, into_bigquery);
        return "";
    } catch (const EtlError& e) {
        // Every validation failure must be of Config kind, and its display text must be the
        // message with the "configuration error: " prefix.
        EXPECT_EQ(e.kind(), EtlError::Kind::Config);
        EXPECT_EQ(e.display(), "configuration error: " + e.message());
        return e.message();
    }
}

// The "valid table default" case shows that this config passes validation as is.
TransferConfig table_config() {
    TransferConfig c;
    c.dest_table = "orders";
    c.source_table = "public.orders";
    return c;
}

// No source table is set, which the API rules accept, as the "r5 not for api" case shows.
TransferConfig api_config() {
    TransferConfig c;
    c.dest_table = "events";
    return c;
}

// Incremental mode needs a watermark (R6), so this helper sets both at once.
TransferConfig incremental(TransferConfig c) {
    c.mode = SyncMode::Incremental;
    c.watermark = "updated_at";
    return c;
}

// into_bigquery defaults to true, so only the cases that lift the delete rules need to name it.
struct Case {
    const char* name;
    bool api;
    std::function<void(TransferConfig&)> change;
    const char* expected;
    bool into_bigquery = true;
};

TEST(TransferConfigValidate, EachRuleAndItsOrder) {
    // NaN is accepted by R12 because both range comparisons are false for it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case starts from the table or API base config, applies its change, and compares the
    // message. Cases named "X before Y" break two rules at once to pin down which message is
    // reported first.
    std::vector<Case> cases = {
        {"valid table default", false, [](auto&) {}, ""},
        {"valid api default", true, [](auto&) {}, ""},
        {"r1", true, [](auto& c) { c.column_transforms["a"] = "x"; }, R1},
        {"r1 before r3", true,
         [](auto& c) {
             // Both an unsupported transform (R1) and chunk_rows (R3) are set; the transform rule
             // is reported.
             c.column_transforms["a"] = "x";
             c.chunk_rows = 10;
         },
         R1},
        {"r2", true, [](auto& c) { c.column_transform_types["a"] = "Int64"; }, R2},
        {"r3", true, [](auto& c) { c.chunk_rows = 10; }, R3},
        {"r4 not r7", true, [](auto& c) { c.lookback_seconds = 60; }, R4},
        {"api rules skipped for tables", false,
         [](auto& c) {
             // These API-only options are accepted for a table source.
             c.column_transforms["a"] = "x";
             c.column_transform_types["a"] = "Int64";
         },
         ""},
        {"r5", false, [](auto& c) { c.source_table.reset(); }, R5},
        {"r5 before r8", false,
         [](auto& c) {
             // A missing source (R5) is reported before the append-mode restriction (R8).
             c.source_table.reset();
             c.mode = SyncMode::Append;
         },
         R5},
        {"r5 query is enough", false,
         [](auto& c) {
             // A source_query alone satisfies R5.
             c.source_table.reset();
             c.source_query = "select 1";
         },
         ""},
        {"r5 not for api", true, [](auto& c) { c.source_table.reset(); }, ""},
        {"r6 incremental", false, [](auto& c) { c.mode = SyncMode::Incremental; }, R6},
        {"r6 append api", true, [](auto& c) { c.mode = SyncMode::Append; }, R6},
        {"r6 before r8 (bigquery append without watermark)", false,
         [](auto& c) { c.mode = SyncMode::Append; }, R6},
        {"r7 full", false,
         [](auto& c) {
             // The key is set so R11 cannot be the failure; lookback outside incremental mode then
             // gives R7. For an API source the same option gives R4 first.
             c.lookback_seconds = 5;
             c.key = {"id"};
         },
         R7},
        {"r8 append with watermark", false,
         [](auto& c) {
             // Append mode with a watermark is rejected for a table source (R8) but accepted for
             // an API source in the next case. Without a watermark, R6 is reported for both.
             c.mode = SyncMode::Append;
             c.watermark = "ts";
         },
         R8},
        {"append ok for api", true,
         [](auto& c) {
             c.mode = SyncMode::Append;
             c.watermark = "ts";
         },
         ""},
        {"r9", false, [](auto& c) { c.seed_watermark = SeedWatermark::of("2024-01-01"); }, R9},
        {"r9 skip to max", false, [](auto& c) { c.seed_watermark = SeedWatermark::skip_to_max(); },
         R9},
        {"r10", false, [](auto& c) { c.advance_watermark = false; }, R10},
        {"r11", false,
         [](auto& c) {
             // Lookback in incremental mode needs key or order_by (R11); order_by alone is enough.
             c = incremental(c);
             c.lookback_seconds = 60;
         },
         R11},
        {"r11 order_by suffices", false,
         [](auto& c) {
             c = incremental(c);
             c.lookback_seconds = 60;
             c.order_by = {"id"};
         },
         ""},
        {"r12 1.5", false, [](auto& c) { c.max_memory_fraction = 1.5; }, R12},
        {"r12 -0.1", false, [](auto& c) { c.max_memory_fraction = -0.1; }, R12},
        {"r12 0.0", false, [](auto& c) { c.max_memory_fraction = 0.0; }, ""},
        {"r12 1.0", false, [](auto& c) { c.max_memory_fraction = 1.0; }, ""},
        {"r12 NaN passes (no comparison holds)", false,
         [nan](auto& c) { c.max_memory_fraction = nan; }, ""},
        {"r13", false, [](auto& c) { c.batch_rows = 0; }, R13},
        {"r14 65535", false, [](auto& c) { c.max_memory_bytes = 65535; }, R14},
        {"r14 1", false, [](auto& c) { c.max_memory_bytes = 1; }, R14},
        {"r14 0", false, [](auto& c) { c.max_memory_bytes = 0; }, ""},
        {"r14 65536", false, [](auto& c) { c.max_memory_bytes = 65536; }, ""},
        {"r14 huge", false, [](auto& c) { c.max_memory_bytes = UINT64_MAX; }, ""},
        {"r15", false, [](auto& c) { c.read_max_rows_per_sec = 0; }, R15},
        {"r15 one", false, [](auto& c) { c.read_max_rows_per_sec = 1; }, ""},
        {"r16 full with watermark", false,
         [](auto& c) {
             // chunk_rows = 0 fails the value rule R16 even in full mode, before the mode rule R17
             // is checked.
             c.watermark = "ts";
             c.chunk_rows = 0;
         },
         R16},
        {"r16 2^63", false,
         [](auto& c) {
             // The key is set so the keyset rule R18 passes. 2^63 and UINT64_MAX both exceed the
             // limit, while 2^63-1 in the next cases is accepted.
             c = incremental(c);
             c.key = {"id"};
             c.chunk_rows = uint64_t{1} << 63;
         },
         R16_MAX},
        {"r16 max", false,
         [](auto& c) {
             c = incremental(c);
             c.key = {"id"};
             c.chunk_rows = UINT64_MAX;
         },
         R16_MAX},
        {"r16 2^63-1", false,
         [](auto& c) {
             c = incremental(c);
             c.key = {"id"};
             c.chunk_rows = (uint64_t{1} << 63) - 1;
         },
         ""},
        {"r17 full with watermark", false,
         [](auto& c) {
             // A positive chunk_rows in full mode fails R17. A watermark alone in full mode is
             // still valid, per the case after.
             c.watermark = "ts";
             c.chunk_rows = 5000;
         },
         R17},
        {"full with only watermark is valid", false, [](auto& c) { c.watermark = "ts"; }, ""},
        {"r18", false,
         [](auto& c) {
             // Incremental chunking needs a keyset column (R18). The first key column provides
             // one, and so does a partition_column that is set even to "", because only its
             // presence is tested.
             c = incremental(c);
             c.chunk_rows = 100;
         },
         R18},
        {"r18 key gives keyset column", false,
         [](auto& c) {
             c = incremental(c);
             c.chunk_rows = 100;
             c.key = {"id", "ts"};
         },
         ""},
        {"r18 empty partition_column counts as set", false,
         [](auto& c) {
             c = incremental(c);
             c.chunk_rows = 100;
             c.partition_column = "";
         },
         ""},
        {"r19", false, [](auto& c) { c.delete_stale_in_window = true; }, R19},
        {"r20 after chunk rules pass", false,
         [](auto& c) {
             // chunk_rows with a key passes the chunk rules, so the missing
             // merge_prune_partition_by is what gets reported (R20).
             c = incremental(c);
             c.chunk_rows = 100;
             c.key = {"id"};
             c.delete_stale_in_window = true;
         },
         R20},
        {"r20 satisfied", false,
         [](auto& c) {
             c = incremental(c);
             c.delete_stale_in_window = true;
             c.merge_prune_partition_by = "day";
         },
         ""},
        // Into ClickHouse nothing is deleted: the option is a warning of the run, whatever else is
        // set.
        {"r19 not into ClickHouse", false, [](auto& c) { c.delete_stale_in_window = true; }, "",
         false},
        {"r20 not into ClickHouse", false,
         [](auto& c) {
             // With into_bigquery false, delete_stale_in_window is accepted whatever else is set.
             c = incremental(c);
             c.key = {"id"};
             c.delete_stale_in_window = true;
         },
         "", false},
        {"key in full mode is accepted", false, [](auto& c) { c.key = {"id"}; }, ""},
        {"non-ascii names are not checked", false,
         [](auto& c) { c.source_table = "t\u00e4ble \xF0\x9F\x98\x80"; }, ""},
    };
    // The case name is streamed into each expectation so a failure names its case.
    for (const auto& c : cases) {
        TransferConfig cfg = c.api ? api_config() : table_config();
        c.change(cfg);
        EXPECT_EQ(validate(cfg, c.api, c.into_bigquery), c.expected) << c.name;
    }
}

// The names of the tables a transfer writes are checked before anything is sent: an empty name
// or one with a NUL byte reached the destination as an empty identifier, and a state table
// sharing the destination's name was upgraded with the cursor columns, breaking every later run.
TEST(TransferConfigValidate, TableNamesAfterTheOtherRules) {
    using namespace std::string_literals;
    // The string literal keeps the embedded NUL; a plain C string would end at it and hold just
    // "a".
    const std::string nul = "a\0b"s;
    std::vector<Case> cases = {
        {"empty dest_table", false, [](auto& c) { c.dest_table = ""; },
         "dest_table must not be empty"},
        {"empty dest_table for an api source", true, [](auto& c) { c.dest_table = ""; },
         "dest_table must not be empty"},
        {"other rules first", false,
         [](auto& c) {
             // Table-name checks come last: batch_rows = 0 (R13) is reported over the empty
             // dest_table.
             c.dest_table = "";
             c.batch_rows = 0;
         },
         R13},
        {"nul in dest_table", false, [nul](auto& c) { c.dest_table = nul; },
         "dest_table holds a NUL byte"},
        {"nul in state_table_name", false, [nul](auto& c) { c.state_table_name = nul; },
         "state_table_name holds a NUL byte"},
        {"nul in staging_suffix", false, [nul](auto& c) { c.staging_suffix = nul; },
         "staging_suffix holds a NUL byte"},
        {"nul in a rename target", false, [nul](auto& c) { c.rename["id"] = nul; },
         "rename holds a NUL byte"},
        {"nul in a rename source", false, [nul](auto& c) { c.rename[nul] = "x"; },
         "rename holds a NUL byte"},
        {"nul in a key column", false,
         [nul](auto& c) {
             // A NUL in any element of key is reported under the field name "key".
             c.key = {"id", nul};
         },
         "key holds a NUL byte"},
        {"nul in source_query", false, [nul](auto& c) { c.source_query = nul; },
         "source_query holds a NUL byte"},
        {"nul in a transform", false, [nul](auto& c) { c.column_transforms["v"] = nul; },
         "column_transforms holds a NUL byte"},
        {"nul in the seed", false,
         [nul](auto& c) {
             // Incremental mode is set first, so the seed is not rejected by R9 before its NUL is
             // checked.
             c = incremental(c);
             c.seed_watermark = SeedWatermark::of(nul);
         },
         "seed_watermark holds a NUL byte"},
        {"empty rename target", false, [](auto& c) { c.rename["id"] = ""; },
         "rename['id'] is an empty name"},
        {"empty state_table_name", false, [](auto& c) { c.state_table_name = ""; },
         "state_table_name must not be empty"},
        {"state table is the destination", false,
         [](auto& c) { c.state_table_name = c.dest_table; },
         "state_table_name 'orders' names the destination table; the state table must be a table "
         "of its own"},
        {"destination is the default state table", true,
         [](auto& c) { c.dest_table = "_brindlepot_state"; },
         "state_table_name '_brindlepot_state' names the destination table; the state table must "
         "be a table of its own"},
        {"state table named like the staging table", false,
         [](auto& c) { c.state_table_name = "orders_brindlepot_tmp_1718000000000000000"; },
         "state_table_name 'orders_brindlepot_tmp_1718000000000000000' is named like a staging "
         "table of 'orders' ('orders_brindlepot_tmp_' and a run id), which a run creates and "
         "drops; pick another name"},
        {"named like the staging table with its own suffix", false,
         [](auto& c) {
             // With an empty staging suffix, staging tables are named "orders_" plus a run id, so
             // "orders_7" clashes. In these cases only a non-empty tail of digits after the prefix
             // counts as a run id; "orders_brindlepot_tmp_" and "…_1x" pass.
             c.staging_suffix = "";
             c.state_table_name = "orders_7";
         },
         "state_table_name 'orders_7' is named like a staging table of 'orders' ('orders_' and a "
         "run id), which a run creates and drops; pick another name"},
        {"suffix without a run id is a name of its own", false,
         [](auto& c) { c.state_table_name = "orders_brindlepot_tmp_"; }, ""},
        {"suffix and more than a run id", false,
         [](auto& c) { c.state_table_name = "orders_brindlepot_tmp_1x"; }, ""},
        {"another state table name", false, [](auto& c) { c.state_table_name = "etl_state"; }, ""},
        {"empty staging suffix", false, [](auto& c) { c.staging_suffix = ""; }, ""},
    };
    // Same driver as the first test, run over the table-name cases.
    for (const auto& c : cases) {
        TransferConfig cfg = c.api ? api_config() : table_config();
        c.change(cfg);
        EXPECT_EQ(validate(cfg, c.api, c.into_bigquery), c.expected) << c.name;
    }
}

TEST(TransferConfigNormalize, ParallelismFromHost) {
    // With parallelism unset, 8 CPUs give parallelism 8 and parallelism_from_host. Exactly one
    // INFO line is logged, under the brindlepot_core::config target.
    testing::LogCapture log;
    TransferConfig c = table_config();
    c.normalize_with_cpus(8);
    EXPECT_EQ(c.parallelism, 8u);
    EXPECT_TRUE(c.parallelism_from_host);
    auto lines = log.lines_containing("parallelism derived from the host: 8 CPU(s) available");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO"), std::string::npos);
    EXPECT_NE(lines[0].find("brindlepot_core::config"), std::string::npos);

    testing::LogCapture quiet;
    TransferConfig given = table_config();
    // A parallelism that is already given is kept, the host flag stays false, and nothing is
    // logged.
    given.parallelism = 3;
    given.normalize_with_cpus(8);
    EXPECT_EQ(given.parallelism, 3u);
    EXPECT_FALSE(given.parallelism_from_host);
    EXPECT_TRUE(quiet.lines().empty());

    TransferConfig unknown = table_config();
    // A CPU count of 0 still yields parallelism 1.
    unknown.normalize_with_cpus(0);
    EXPECT_EQ(unknown.parallelism, 1u);

    TransferConfig real = table_config();
    // The real host count is used here, so only the lower bound can be checked.
    real.normalize();
    EXPECT_GE(real.parallelism, 1u);
}

TEST(TransferConfigNormalize, MemoryFractionOnlyWarns) {
    struct Case {
        double fraction;
        const char* shown;
    };
    // Shortest decimal form, never an exponent, however small the fraction.
    for (const auto& c : std::vector<Case>{{0.25, "0.25"},
                                           {0.5, "0.5"},
                                           {1.0, "1"},
                                           {0.1, "0.1"},
                                           {0.00001, "0.00001"},
                                           {1e-7, "0.0000001"}}) {
        testing::LogCapture log;
        TransferConfig cfg = table_config();
        // Parallelism is given so normalize logs nothing about it. The expected warning presumes
        // the test host's memory limit cannot be determined, so the fraction only warns and
        // max_memory_bytes keeps 536870912.
        cfg.parallelism = 2;
        cfg.max_memory_fraction = c.fraction;
        cfg.normalize();
        EXPECT_EQ(cfg.max_memory_bytes, 536870912u);
        auto lines =
            log.lines_containing(std::string("max_memory_fraction=") + c.shown +
                                 " was requested but this host's memory limit could not be "
                                 "determined; keeping max_memory_bytes=536870912");
        ASSERT_EQ(lines.size(), 1u) << c.shown;
        EXPECT_NE(lines[0].find("WARN"), std::string::npos);
    }
    // With max_memory_fraction left unset, normalize logs nothing at all.
    testing::LogCapture none;
    TransferConfig zero = table_config();
    zero.parallelism = 2;
    zero.normalize();
    EXPECT_TRUE(none.lines().empty());
}

TEST(TransferConfigNormalize, ABudgetSmallerThanOneBatchWarns) {
    struct Case {
        std::uint64_t budget, batch_bytes;
        bool warned;
    };
    // The warning fires only for a non-zero budget below batch_bytes. For example, 4194303 <
    // 4194304 warns, an equal budget does not, and 0 (unbounded) never does.
    for (const auto& c : std::vector<Case>{{65536, 4194304, true},
                                           {4194303, 4194304, true},
                                           {4194304, 4194304, false},
                                           {536870912, 4194304, false},
                                           {0, 4194304, false}}) {
        testing::LogCapture log;
        TransferConfig cfg = table_config();
        cfg.parallelism = 2;
        cfg.max_memory_bytes = c.budget;
        cfg.batch_bytes = c.batch_bytes;
        cfg.normalize();
        const auto lines = log.lines_containing(
            fmt::format("batch_bytes={} is larger than the whole memory budget "
                        "max_memory_bytes={}: a full batch takes all of the budget, so batches "
                        "are read and sent one at a time",
                        c.batch_bytes, c.budget));
        EXPECT_EQ(lines.size(), c.warned ? 1u : 0u) << c.budget;
        for (const auto& l : lines) EXPECT_NE(l.find("WARN"), std::string::npos) << l;
        EXPECT_EQ(cfg.max_memory_bytes, c.budget);  // a warning only
    }
}

// In full mode normalize clears the watermark, its source expression, chunk_rows and the seed, but
// keeps key.
TEST(TransferConfigNormalize, FullModeClearsIncrementalOptions) {
    TransferConfig c = table_config();
    c.parallelism = 1;
    c.watermark = "ts";
    c.watermark_source_expr = "coalesce(ts, now())";
    c.chunk_rows = 10;
    c.seed_watermark = SeedWatermark::of("x");
    c.lookback_seconds = 0;
    c.key = {"id"};
    c.normalize();
    EXPECT_FALSE(c.watermark);
    EXPECT_FALSE(c.watermark_source_expr);
    EXPECT_FALSE(c.chunk_rows);
    EXPECT_TRUE(c.seed_watermark.is_unset());
    EXPECT_EQ(c.key, std::vector<std::string>{"id"});

    // In incremental mode the same options survive normalize unchanged.
    TransferConfig inc = incremental(table_config());
    inc.parallelism = 1;
    inc.chunk_rows = 10;
    inc.seed_watermark = SeedWatermark::skip_to_max();
    inc.normalize();
    EXPECT_EQ(inc.watermark, "updated_at");
    EXPECT_EQ(inc.chunk_rows, 10u);
    EXPECT_TRUE(inc.seed_watermark.is_skip_to_max());
}

TEST(TransferConfigDerived, KeysetColumnAndEngine) {
    // With no key and no partition_column there is no keyset column. Otherwise partition_column
    // wins even when it is "", and without it the first key column ("id") is used.
    TransferConfig c = table_config();
    EXPECT_EQ(c.keyset_column(), std::nullopt);
    c.key = {"id", "ts"};
    EXPECT_EQ(c.keyset_column(), "id");
    c.partition_column = "";
    EXPECT_EQ(c.keyset_column(), "");
    c.partition_column = "pk";
    EXPECT_EQ(c.keyset_column(), "pk");

    TransferConfig e = table_config();
    // Without an explicit engine, incremental mode gets ReplacingMergeTree and the other modes get
    // MergeTree. An explicit engine is used in every mode.
    EXPECT_EQ(e.effective_engine(), "MergeTree");
    e.mode = SyncMode::Append;
    EXPECT_EQ(e.effective_engine(), "MergeTree");
    e.mode = SyncMode::Incremental;
    EXPECT_EQ(e.effective_engine(), "ReplacingMergeTree");
    e.engine = "ReplacingMergeTree(version)";
    for (auto m : {SyncMode::Full, SyncMode::Incremental, SyncMode::Append}) {
        e.mode = m;
        EXPECT_EQ(e.effective_engine(), "ReplacingMergeTree(version)");
    }
    EXPECT_EQ(debug_name(SyncMode::Full), "Full");
    EXPECT_EQ(debug_name(SyncMode::Incremental), "Incremental");
    EXPECT_EQ(debug_name(SyncMode::Append), "Append");
}

TEST(SourceConfig, KindAndStateIdentity) {
    SourceConfig::AppsFlyer af;
    af.app_id = "myapp";
    af.report_type = "installs_report";
    SourceConfig::CleverTap ct;
    ct.event_name = "App Launched";
    SourceConfig::HttpApi http;
    http.url = "https://api.example.com/r?from={from}";
    // A state_id that is set, even to "", replaces the URL-based identity.
    SourceConfig::HttpApi http_id = http;
    http_id.state_id = "";

    struct Case {
        SourceConfig source;
        std::string_view kind;
        bool api;
        std::optional<std::string> identity;
    };
    // SQL kinds are not API sources and have no state identity. API kinds build it as "kind:"
    // followed by their fields, and api_columns is non-null exactly for API kinds.
    std::vector<Case> cases = {
        {SourceConfig::Postgres{}, "postgres", false, std::nullopt},
        {SourceConfig::MySQL{}, "mysql", false, std::nullopt},
        {SourceConfig::BigQuery{}, "bigquery", false, std::nullopt},
        {ct, "clevertap", true, "clevertap:App Launched"},
        {af, "appsflyer", true, "appsflyer:myapp:installs_report"},
        {http, "http", true, "http:https://api.example.com/r?from={from}"},
        {http_id, "http", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.source.kind(), c.kind);
        EXPECT_EQ(c.source.is_api(), c.api) << c.kind;
        EXPECT_EQ(c.source.api_state_identity(), c.identity) << c.kind;
        EXPECT_EQ(c.source.api_columns() != nullptr, c.api) << c.kind;
    }
}

TEST(Records, DeepCopies) {
    ClickHouseConfig ch;
    ch.settings["max_threads"] = "4";
    // Positional initialization; bucket, prefix and compression are the fields this test relies
    // on.
    ch.archive = S3ArchiveConfig{
        "bucket", "p/", "eu", std::nullopt, std::nullopt, std::nullopt, ArchiveCompression::Snappy};
    DestinationConfig d = ch;
    DestinationConfig copy = d;
    // Changing the optional archive inside the copy leaves the original's bucket untouched, which
    // shows the copy is deep. get_if of the other alternative gives nullptr.
    copy.get_if<DestinationConfig::ClickHouse>()->archive->bucket = "other";
    EXPECT_EQ(d.get_if<DestinationConfig::ClickHouse>()->archive->bucket, "bucket");
    EXPECT_EQ(d.get_if<DestinationConfig::BigQuery>(), nullptr);
}

}  // namespace
}  // namespace brindlepot
