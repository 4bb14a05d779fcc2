// One transfer attempt driven through a test source behind the relational interfaces.
#include "engine/transfer/attempt.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <regex>

#include "engine/core/error.hpp"
#include "engine/transfer/relational_sources.hpp"
#include "engine/transfer/transfer.hpp"
#include "platform/text/text.hpp"
#include "tests/cpp/engine/transfer/support.hpp"

namespace brindlepot {
namespace {

using testing::LogCapture;
using testing::MemorySink;
using testing::validator;

// Fixture that runs whole transfer attempts against a MemorySink and a relational source whose
// setup and per-partition read are replaced by test code. Each test sets the fields below, calls
// run(), then checks what the sink recorded and what the reads were handed. Tests that loop over
// cases build a fresh sink each pass, so counters and stored state start over for every case.
struct Attempt : ::testing::Test {
    rt::Runtime runtime{rt::Runtime::Options{4, 64}};
    // Declared after runtime so that the runtime is constructed before it is entered and is still
    // alive when this member is destroyed, since members are destroyed in reverse order.
    rt::Runtime::Enter entered{runtime};
    // Tests may swap this pointer for a fresh sink mid-test. build_sink reads it through this at
    // call time, so each run uses whichever sink is current.
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    // Counts build_sink calls, so a test can tell whether a refusal came before the destination
    // was built.
    int sinks_built = 0;
    // Counts setup calls; zero means the run was refused before the source was contacted.
    int setups = 0;
    // Returned by setup as the source's upper watermark. Tests expect "42" as the new watermark
    // unless they change this field.
    std::optional<std::string> upper = "42";
    // Passed through as upper_endless. When true, the incremental run must refuse to store the
    // value.
    bool upper_endless = false;
    // Guards filters and resumed, because with parallelism 2 the two partition reads can push at
    // the same time.
    std::mutex m;
    std::vector<std::optional<std::string>> filters;  // what each reader was given
    // Only keyset (chunked) reads add an entry, so this stays empty for plain reads. A nullopt
    // entry means the read started from the window's beginning.
    std::vector<std::optional<std::string>> resumed;  // each keyset read's resume cursor
    // Called after the read's arguments are recorded and before any rows are sent. Tests throw
    // from it to fail one partition, or use it to change the sink mid-read.
    std::function<void(const source::Partition&)> before_read;
    // Returned by setup as the resolved source columns. One test appends a second column "k" so
    // partition_column can name it.
    std::vector<ColumnType> columns = {testing::id_column()};  // the source's

    // Builds fresh hooks for each run. The sink builder counts calls and returns the current sink.
    // The relational hook starts from the real relational_source for the config, then replaces
    // only setup and read_partition, so everything else comes from the real source.
    AttemptHooks hooks() {
        AttemptHooks h;
        h.build_sink = [this](DestinationConfig) {
            ++sinks_built;
            return sink;
        };
        h.relational = [this](const SourceConfig& src) {
            source::RelationalSource s = source::relational_source(src);
            s.setup = [this](const TransferConfig&) {
                ++setups;
                source::SetupResult r;
                r.columns = columns;
                // Two partitions with no bounds of their own. The partition name is what
                // before_read tests match on to fail just "range-1".
                r.partitions = {{"range-0", std::nullopt}, {"range-1", std::nullopt}};
                r.upper_watermark = upper;
                r.upper_endless = upper_endless;
                return r;
            };
            s.read_partition = [this](const source::Partition& p, const source::ReadJob& job,
                                      const SendCtx& ctx) {
                {
                    std::lock_guard g(m);
                    filters.push_back(job.watermark_filter);
                    // Records the chunk plan's resume cursor only when the job carries a chunk
                    // plan.
                    if (job.chunk_plan) resumed.push_back(job.chunk_plan->resume_cursor);
                }
                if (before_read) before_read(p);
                // The assertions below count 20 rows per partition from this call, so 40 for a run
                // that reads both partitions.
                testing::read_synthetic(ctx, 2, 10);
            };
            return s;
        };
        return h;
    }

    // Full mode gets no watermark column. Incremental and Append use "id", the single column the
    // fixture's source reports.
    TransferConfig config(SyncMode mode) {
        TransferConfig c;
        c.dest_table = "d";
        c.source_table = "public.src";
        c.mode = mode;
        c.parallelism = 2;
        if (mode != SyncMode::Full) c.watermark = "id";
        return c;
    }

    // Defaults to a Postgres source and always targets ClickHouse. Hooks are rebuilt per call, so
    // later changes to before_read or upper take effect on the next run.
    TransferResult run(TransferConfig c, ValidateCallback validate = nullptr,
                       SourceConfig source = SourceConfig::Postgres{}) {
        return run_transfer_impl(std::move(source), DestinationConfig::ClickHouse{}, std::move(c),
                                 nullptr, std::move(validate), hooks());
    }

    // Returns the first staging table that was created or cloned, taken as the second
    // space-separated token of that call. For example, "create_table d_brindlepot_tmp_123 x" gives
    // "d_brindlepot_tmp_123". It returns "" when no such call was made.
    std::string only_staging_table_seen() {
        for (const auto& c : sink->calls()) {
            if (c.rfind("create_table d_brindlepot_tmp_", 0) == 0 ||
                c.rfind("clone_table_structure d_brindlepot_tmp_", 0) == 0) {
                auto name = c.substr(c.find(' ') + 1);
                return name.substr(0, name.find(' '));
            }
        }
        return "";
    }
};

// With dest "events", suffix "_tmp" and run id "R", the name is "events_tmp_R". Run ids are 19
// digits with a nonzero first digit, and two calls give different ids.
TEST(RunId, StagingNameJoinsTableSuffixAndRunId) {
    TransferConfig c;
    c.dest_table = "events";
    c.staging_suffix = "_tmp";
    EXPECT_EQ(staging_name(c, "R"), "events_tmp_R");
    auto a = new_run_id();
    EXPECT_TRUE(std::regex_match(a, std::regex("[1-9][0-9]{18}"))) << a;
    EXPECT_NE(a, new_run_id());
}

// The 5 existing rows are replaced, not added to: d ends with 40 rows. Afterwards d is the only
// table left, so the staging table was dropped. Full reads get no watermark filter at all.
TEST_F(Attempt, FullModeStagesSwapsAndDropsUnderTheRunsStagingName) {
    LogCapture log;
    sink->add_table("d", 5);
    auto result = run(config(SyncMode::Full));
    EXPECT_EQ(result.rows_read, 40u);
    EXPECT_EQ(result.rows_written, 40u);
    EXPECT_FALSE(result.new_watermark);
    EXPECT_EQ(sink->rows("d"), 40u);
    const std::string staging = only_staging_table_seen();
    EXPECT_TRUE(std::regex_match(staging, std::regex("d_brindlepot_tmp_[0-9]{19}"))) << staging;
    EXPECT_EQ(sink->tables(), std::vector<std::string>{"d"});
    EXPECT_EQ(filters, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_TRUE(log.has("starting postgres sync: public.src -> d (mode=Full)"));
    EXPECT_TRUE(log.has("resolved 1 source column(s); computed 2 partition(s) for parallel read"));
}

TEST_F(Attempt, FailedReadDropsTheStagingTableAndReturnsTheReadError) {
    // Runs the same failure twice: once with a working drop, once with a drop that fails. The read
    // error must surface either way.
    for (bool drop_fails : {false, true}) {
        LogCapture log;
        // A fresh sink per pass, so the calls and tables checked below belong to this pass only.
        sink = std::make_shared<MemorySink>();
        sink->add_table("d", 5);
        if (drop_fails) sink->fail("drop_table", EtlError::clickhouse("DROP refused"));
        before_read = [](const source::Partition& p) {
            if (p.name == "range-1") throw EtlError::decode("bad COPY tuple");
        };
        try {
            run(config(SyncMode::Full));
            FAIL() << "attempt succeeded";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), "decode error: bad COPY tuple");
        }
        EXPECT_EQ(sink->rows("d"), 5u);
        // Cleanup is the final sink call, and it drops exactly the staging table that was created.
        EXPECT_EQ(sink->calls().back(), "drop_table " + only_staging_table_seen());
        if (drop_fails) {
            // A failed drop is only logged, prefixed as happening after a failed transfer; it does
            // not replace the read error.
            EXPECT_TRUE(log.has("after a failed transfer: clickhouse error: DROP refused"));
        } else {
            // Only when the drop works is the staging table actually gone.
            EXPECT_EQ(sink->tables(), std::vector<std::string>{"d"});
        }
    }
}

TEST_F(Attempt, FullModeValidationRejectionKeepsDestinationAndDropsStaging) {
    sink->add_table("d", 5);
    // The validator sees all 40 staged rows before it rejects them. Its rejection leaves d with
    // its original 5 rows.
    auto reject = validator([](const StagedInfo& info) {
        EXPECT_EQ(info.rows_written, 40u);
        throw EtlError::other("rejected");
    });
    EXPECT_THROW(run(config(SyncMode::Full), reject), EtlError);
    EXPECT_EQ(sink->rows("d"), 5u);
    EXPECT_EQ(sink->tables(), std::vector<std::string>{"d"});
}

// The stored watermark "5" is the lower bound and setup's "42" the upper. Both appear quoted in
// the filter, and "42" is persisted with the 40 rows written. The state table is created alongside
// d.
TEST_F(Attempt, IncrementalFiltersAboveStoredWatermarkAndPersistsTheUpperBound) {
    LogCapture log;
    sink->add_table("d");
    sink->stored_watermark = "5";
    auto result = run(config(SyncMode::Incremental));
    EXPECT_EQ(result.new_watermark, "42");
    EXPECT_EQ(sink->rows("d"), 40u);
    EXPECT_EQ(sink->persisted(), (std::vector<std::pair<std::string, std::uint64_t>>{{"42", 40}}));
    ASSERT_EQ(filters.size(), 2u);
    ASSERT_TRUE(filters[0]);
    EXPECT_NE(filters[0]->find("'5'"), std::string::npos) << *filters[0];
    EXPECT_NE(filters[0]->find("'42'"), std::string::npos) << *filters[0];
    EXPECT_TRUE(
        log.has("incremental watermark on 'id': committed=Some(\"5\"), upper=Some(\"42\"), "
                "resuming=false"));
    EXPECT_EQ(sink->tables(), (std::vector<std::string>{"_brindlepot_state", "d"}));
}

// Stored, an infinity let no later row pass: every later run read nothing, without a word.
TEST_F(Attempt, EndlessUpperBoundIsRefusedBeforeAnythingIsWritten) {
    sink->add_table("d");
    sink->stored_watermark = "5";
    upper = "infinity";
    upper_endless = true;
    // Neither the unset seed nor skip_to_max gets around the refusal, because the refusal concerns
    // the upper bound.
    for (const auto& seed : {SeedWatermark::unset(), SeedWatermark::skip_to_max()}) {
        auto cfg = config(SyncMode::Incremental);
        cfg.seed_watermark = seed;
        try {
            run(cfg);
            FAIL();
        } catch (const EtlError& e) {
            EXPECT_EQ(e.kind(), EtlError::Kind::Config);
            EXPECT_EQ(e.display(),
                      "configuration error: the largest value of watermark column 'id' is "
                      "'infinity', which is not a finite value and cannot be stored as the "
                      "watermark: past 'infinity' or 'NaN' no later row would ever be read. Leave "
                      "those rows out with source_query (and state_key naming this transfer's "
                      "state row), read the watermark through watermark_source_expr, or choose "
                      "another watermark column; the stored watermark is unchanged");
        }
    }
    // Each refused run made only these three reads of the sink and wrote nothing. Two runs give
    // the sequence twice.
    const std::vector<std::string> reads = {"table_exists d", "read_last_watermark",
                                            "read_chunk_state"};
    std::vector<std::string> twice = reads;
    twice.insert(twice.end(), reads.begin(), reads.end());
    EXPECT_EQ(sink->calls(), twice);
    // The source was never read.
    EXPECT_TRUE(filters.empty());

    // The same text read from a column it is no infinity of is an ordinary bound.
    upper_endless = false;
    // The text "infinity" alone is not refused; only the upper_endless flag from setup triggers
    // the refusal.
    EXPECT_EQ(run(config(SyncMode::Incremental)).new_watermark, "infinity");
}

// The seed gives the lower bound only when nothing is stored. Seed "3" gives '3'. A stored "7"
// wins over seed "3". skip_to_max with nothing stored starts above the upper bound, so the filter
// holds > '42'. An unset seed with nothing stored means no lower bound, so the filter has no '>'.
TEST_F(Attempt, SeedDecidesTheLowerBoundOnlyWithoutStoredWatermark) {
    struct Case {
        SeedWatermark seed;
        std::optional<std::string> stored;
        std::optional<std::string> lower;  // the literal expected in the filter, if any
    };
    for (const auto& c : {Case{SeedWatermark::of("3"), std::nullopt, "'3'"},
                          Case{SeedWatermark::of("3"), "7", "'7'"},
                          Case{SeedWatermark::skip_to_max(), std::nullopt, "> '42'"},
                          Case{SeedWatermark::unset(), std::nullopt, std::nullopt}}) {
        sink = std::make_shared<MemorySink>();
        sink->add_table("d");
        sink->stored_watermark = c.stored;
        filters.clear();
        auto cfg = config(SyncMode::Incremental);
        cfg.seed_watermark = c.seed;
        run(cfg);
        // The filter exists in every case, since the upper bound is always present.
        ASSERT_TRUE(filters[0]);
        if (c.lower) {
            EXPECT_NE(filters[0]->find(*c.lower), std::string::npos) << *filters[0];
        } else {
            EXPECT_EQ(filters[0]->find(">"), std::string::npos) << *filters[0];
        }
    }
}

// With validation, incremental rows go through a staging table and are then inserted into d: 5
// existing plus 40 new gives 45. The watermark is persisted as the very last call.
TEST_F(Attempt, IncrementalWithValidationStagesThenInsertSelects) {
    sink->add_table("d", 5);
    bool called = false;
    auto result =
        run(config(SyncMode::Incremental), validator([&](const StagedInfo&) { called = true; }));
    EXPECT_TRUE(called);
    EXPECT_EQ(sink->rows("d"), 45u);
    auto calls = sink->calls();
    const std::string staging = only_staging_table_seen();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "insert_select d " + staging), calls.end());
    EXPECT_EQ(sink->tables(), (std::vector<std::string>{"_brindlepot_state", "d"}));
    EXPECT_EQ(calls.back(), "persist_watermark 42");
}

TEST_F(Attempt, FailedUnstagedIncrementalReadKeepsWhatWasWrittenAndStoresNoWatermark) {
    // With parallelism 1, range-0 finishes before range-1 throws.
    before_read = [](const source::Partition& p) {
        if (p.name == "range-1") throw EtlError::decode("bad");
    };
    auto cfg = config(SyncMode::Incremental);
    cfg.parallelism = 1;
    EXPECT_THROW(run(cfg), EtlError);
    // Without staging, rows already inserted are not rolled back, and no watermark is persisted.
    EXPECT_EQ(sink->rows("d"), 20u);  // range-0's whole uploads stay
    EXPECT_TRUE(sink->persisted().empty());
}

// Both chunk_rows refusals happen after the sink is built, since the BigQuery flag lives on the
// sink, but before any setup or sink call.
TEST_F(Attempt, RefusalsBeforeTheSourceIsContacted) {
    {
        auto cfg = config(SyncMode::Incremental);
        cfg.chunk_rows = 100;
        cfg.key = {"id"};
        sink->bigquery = true;
        try {
            run(cfg);
            FAIL();
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(),
                      "configuration error: chunk_rows (keyset resumable reads) is only supported "
                      "for a ClickHouse destination in this version");
        }
        sink->bigquery = false;
        try {
            run(cfg, validator([](const StagedInfo&) {}));
            FAIL();
        } catch (const EtlError& e) {
            EXPECT_NE(e.display().find("data-quality validation (validate=) is not supported "
                                       "together with chunk_rows"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(setups, 0);
    EXPECT_TRUE(sink->calls().empty());

    // Validation of the description comes first of all.
    auto bad = config(SyncMode::Full);
    bad.batch_rows = 0;
    try {
        run(bad);
        FAIL();
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "configuration error: batch_rows must be >= 1");
    }
    // Only the two chunk_rows runs built a sink; the batch_rows check fired before build_sink was
    // reached.
    EXPECT_EQ(sinks_built, 2);
}

// The stored chunk cursor goes into the next chunk's SQL unquoted: only an integer resumes.
TEST_F(Attempt, StoredChunkCursorMustBeAnInteger) {
    // Accepted cursors are an optional '-' followed by digits that fit in int64:
    // 9223372036854775807 passes and 9223372036854775808 does not. Signs like '+', hex,
    // whitespace, empty text and any SQL text are all refused.
    struct Case {
        const char* stored;
        std::optional<std::string> resumed;  // none: refused before the source is read
    } cases[] = {
        {"500", "500"},
        {"-3", "-3"},
        {"9223372036854775807", "9223372036854775807"},
        {"1; DROP TABLE d", std::nullopt},
        {"1 OR 1=1", std::nullopt},
        {"0x10", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        sink = std::make_shared<MemorySink>();
        sink->add_table("d");
        // Stored chunk state with the case's cursor, window upper bound "42" and keyset column
        // "id".
        sink->chunk_state = StoredChunk{c.stored, "42", "id"};
        resumed.clear();
        auto cfg = config(SyncMode::Incremental);
        // chunk_rows plus key make this a keyset read, which is the only kind that consults the
        // stored cursor.
        cfg.chunk_rows = 10;
        cfg.key = {"id"};
        if (c.resumed) {
            run(cfg);
            ASSERT_FALSE(resumed.empty()) << c.stored;
            EXPECT_EQ(resumed.front(), c.resumed) << c.stored;
            continue;
        }
        try {
            run(cfg);
            ADD_FAILURE() << c.stored << " was resumed from";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(),
                      "configuration error: state table '_brindlepot_state' holds a "
                      "chunk cursor for 'd' that is not an integer: " +
                          text::debug_quote(c.stored));
        }
        // A refused cursor stops the run before any read and before the state table is created.
        EXPECT_TRUE(resumed.empty()) << c.stored;
        EXPECT_EQ(sink->tables(), std::vector<std::string>{"d"}) << c.stored;
    }
}

// What is stored belongs to the table that was dropped: the run that creates it anew reads as a
// first run does, and its own watermark replaces the stored one.
TEST_F(Attempt, ADroppedDestinationIsReadAsAFirstRunDoes) {
    // Start of the warning for a missing destination. Each case appends what was set aside, then
    // the tail.
    const std::string aside =
        "destination table 'd' does not exist: this run creates it and reads as a first run "
        "does, setting aside ";
    const std::string tail = " stored in '_brindlepot_state' for the table that is gone";
    struct Case {
        const char* name;
        bool exists;
        SeedWatermark seed;
        std::optional<StoredChunk> chunk;
        std::optional<std::string> lower;  // the lower bound in the filter; none: no lower bound
        const char* warned;                // what the warning sets aside; empty: no warning
    };
    // Only "kept" has d present. A dropped d ignores the stored "5": the seed, skip_to_max or no
    // lower bound applies, and a stored chunk cursor is not resumed.
    const Case cases[] = {
        {"dropped", false, SeedWatermark::unset(), {}, {}, "the watermark \"5\""},
        {"dropped, seeded", false, SeedWatermark::of("3"), {}, "> '3'", "the watermark \"5\""},
        {"dropped, skip_to_max",
         false,
         SeedWatermark::skip_to_max(),
         {},
         "> '42'",
         "the watermark \"5\""},
        {"dropped mid-way through a keyset read",
         false,
         SeedWatermark::unset(),
         StoredChunk{"500", "42", "id"},
         {},
         "the watermark \"5\" and the chunk cursor \"500\""},
        {"kept", true, SeedWatermark::unset(), {}, "> '5'", ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        sink = std::make_shared<MemorySink>();
        if (c.exists) sink->add_table("d");
        sink->stored_watermark = "5";
        sink->chunk_state = c.chunk;
        filters.clear();
        resumed.clear();
        auto cfg = config(SyncMode::Incremental);
        cfg.seed_watermark = c.seed;
        // A stored chunk is only consulted by a keyset read, so those cases get chunk_rows and
        // key.
        if (c.chunk) {
            cfg.chunk_rows = 10;
            cfg.key = {"id"};
            cfg.parallelism = 1;
        }
        EXPECT_EQ(run(cfg).new_watermark, "42") << c.name;
        ASSERT_FALSE(filters.empty()) << c.name;
        ASSERT_TRUE(filters[0]) << c.name;
        if (c.lower) {
            EXPECT_NE(filters[0]->find(*c.lower), std::string::npos) << *filters[0];
        } else {
            EXPECT_EQ(filters[0]->find(">"), std::string::npos) << *filters[0];
        }
        if (c.chunk) {
            ASSERT_FALSE(resumed.empty()) << c.name;
            EXPECT_EQ(resumed.front(), std::nullopt) << c.name;
        }
        const std::vector<std::string> warnings = log.messages("WARN");
        // warned is a C string; an empty one means no warning is expected.
        if (*c.warned) {
            EXPECT_EQ(warnings, std::vector<std::string>{aside + c.warned + tail}) << c.name;
        } else {
            EXPECT_TRUE(warnings.empty()) << c.name;
        }
        // The run's own upper bound replaces the stored "5".
        EXPECT_EQ(sink->persisted().back().first, "42") << c.name;
    }
}

// A dropped destination whose re-creating run fails: the setting aside was stored before the
// table was created, and the table the run left without a row is dropped again, so the next run
// reads as a first run does too and creates the table with its own options.
TEST_F(Attempt, WhatARunSetsAsideIsStoredBeforeTheTableItCreates) {
    // Expected sink call sequences. When a watermark is to be advanced, the set-aside is stored
    // first as "persist_watermark " with an empty value, before create_table.
    // advance_watermark=false stores no set-aside.
    struct Case {
        const char* name;
        bool advance;
        bool read_fails;
        std::uint64_t rows_left;  // rows the failed read left in the table
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the read fails",
         true,
         true,
         0,
         {"table_exists d", "read_last_watermark", "read_chunk_state",
          "ensure_state_table _brindlepot_state", "persist_watermark ", "create_table d",
          "ensure_state_table _brindlepot_state", "drop_table d"}},
        {"rows landed before it failed",
         true,
         true,
         3,
         {"table_exists d", "read_last_watermark", "read_chunk_state",
          "ensure_state_table _brindlepot_state", "persist_watermark ", "create_table d",
          "ensure_state_table _brindlepot_state"}},
        {"advance_watermark=false stores nothing",
         false,
         true,
         0,
         {"table_exists d", "read_last_watermark", "read_chunk_state", "create_table d",
          "ensure_state_table _brindlepot_state", "drop_table d"}},
        {"the run succeeds",
         true,
         false,
         0,
         {"table_exists d", "read_last_watermark", "read_chunk_state",
          "ensure_state_table _brindlepot_state", "persist_watermark ", "create_table d",
          "ensure_state_table _brindlepot_state", "insert_batches d", "insert_batches d",
          "persist_watermark 42"}},
    };
    for (const auto& c : cases) {
        sink = std::make_shared<MemorySink>();
        sink->stored_watermark = "5";
        auto cfg = config(SyncMode::Incremental);
        cfg.parallelism = 1;
        cfg.advance_watermark = c.advance;
        // Mimics rows landing in the table the run created: it gives the sink a d holding
        // rows_left rows, then fails the read.
        before_read = [&](const source::Partition&) {
            if (!c.read_fails) return;
            sink->add_table("d", c.rows_left);
            throw EtlError::decode("bad COPY tuple");
        };
        if (c.read_fails) {
            EXPECT_THROW(run(cfg), EtlError) << c.name;
        } else {
            run(cfg);
        }
        EXPECT_EQ(sink->calls(), c.calls) << c.name;
        // d survives only a successful run or a failed one that left rows. An empty d is dropped
        // again, so the next run also starts as a first run.
        EXPECT_EQ(sink->has_table("d"), !c.read_fails || c.rows_left > 0) << c.name;
    }
}

// A stored cursor is a position on the keyset column it was stored with; a run that orders by
// another one, or reads without chunk_rows, sets it aside with a warning (the set-aside stored
// before anything is written) and reads the window from its start.
TEST_F(Attempt, AStoredCursorHoldsOnlyForItsKeysetColumn) {
    struct Case {
        const char* name;
        StoredChunk stored;
        std::optional<std::uint64_t> chunk_rows;
        std::optional<std::string> partition_column;
        std::optional<std::string> resumed;  // the keyset read's cursor; none: from the start
        const char* warned;                  // empty: no warning
    };
    const std::string other =
        "the chunk cursor \"30\" stored in '_brindlepot_state' is a position on keyset column "
        "'id', but this run orders its chunks by 'k': the cursor is set aside, and the "
        "interrupted window is read from its start";
    const std::string whole =
        "chunk_rows is not set: this run reads its window whole, setting aside the chunk cursor "
        "\"30\" that an interrupted chunked read stored in '_brindlepot_state'; the rows up to "
        "it are read again";
    // A cursor stored with an empty column is accepted even for 'k'. A different column discards
    // the cursor. Without chunk_rows the read is not keyset at all, so the stored cursor is set
    // aside.
    const Case cases[] = {
        {"same column", {"30", "42", "id"}, 10, std::nullopt, "30", ""},
        {"stored without its column", {"30", "42", ""}, 10, "k", "30", ""},
        {"another column", {"30", "42", "id"}, 10, "k", std::nullopt, other.c_str()},
        {"no chunk_rows",
         {"30", "42", "id"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         whole.c_str()},
    };
    ColumnType k = testing::id_column();
    k.name = "k";
    // Gives the source a second column 'k' for partition_column to order by.
    columns.push_back(k);
    for (const auto& c : cases) {
        LogCapture log;
        sink = std::make_shared<MemorySink>();
        sink->add_table("d");
        sink->stored_watermark = "5";
        sink->chunk_state = c.stored;
        resumed.clear();
        filters.clear();
        auto cfg = config(SyncMode::Incremental);
        cfg.key = {"id"};
        cfg.parallelism = 1;
        cfg.chunk_rows = c.chunk_rows;
        cfg.partition_column = c.partition_column;
        // Set each pass. It lets the filter show whether the run kept the interrupted window's
        // bound 42 or read to the source's maximum.
        upper = "99";  // the source's maximum, past the interrupted window's upper bound 42
        run(cfg);
        if (c.chunk_rows) {
            ASSERT_FALSE(resumed.empty()) << c.name;
            EXPECT_EQ(resumed.front(), c.resumed) << c.name;
        }
        const std::vector<std::string> warnings = log.messages("WARN");
        if (*c.warned) {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warned}) << c.name;
            // Stored with the watermark it goes on from, before anything else is written.
            const auto calls = sink->calls();
            const auto stored = std::find(calls.begin(), calls.end(), "persist_watermark 5");
            ASSERT_NE(stored, calls.end()) << c.name;
            // The set-aside is stored as the fifth sink call, before anything is written, and
            // carries the stored watermark 5 that the run goes on from.
            EXPECT_EQ(stored - calls.begin(), 4) << c.name;
        } else {
            EXPECT_TRUE(warnings.empty()) << c.name;
        }
        // The interrupted window keeps its upper bound; a run without chunk_rows reads to the
        // source's maximum.
        ASSERT_FALSE(filters.empty());
        // chunk_rows keeps the stored window's upper bound '42'; without it the run reads to '99'.
        EXPECT_NE(filters[0]->find(c.chunk_rows ? "'42'" : "'99'"), std::string::npos)
            << *filters[0];
    }
}

// Append with validation is refused before any sink is built (sinks_built stays 0), using a
// CleverTap source with no source_table.
TEST_F(Attempt, ValidationCallbackWithAppendIsRefused) {
    auto cfg = config(SyncMode::Append);
    cfg.source_table.reset();
    try {
        run(cfg, validator([](const StagedInfo&) {}), SourceConfig::CleverTap{});
        FAIL();
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(),
                  "configuration error: data-quality validation is not supported for append mode "
                  "(rows insert directly with no staging table to gate)");
    }
    EXPECT_EQ(sinks_built, 0);
}

// Counts this process's threads as the entries of /proc/self/task other than "." and "..". It
// returns 0 when the directory cannot be opened.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (auto* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The blocking entry prefixes errors with "source_table -> dest_table". Both runs fail on
// configuration, and the thread count returns to its starting value, so every thread the entry
// started was joined.
TEST(BlockingEntry, JoinsEveryThreadAndLabelsTheError) {
    const std::size_t before = thread_count();
    TransferConfig cfg;
    cfg.dest_table = "orders";
    cfg.source_table = "public.orders";
    cfg.batch_rows = 0;
    try {
        run_transfer_blocking(SourceConfig::Postgres{}, DestinationConfig::ClickHouse{}, cfg,
                              nullptr, nullptr);
        FAIL();
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(),
                  "public.orders -> orders: configuration error: batch_rows must be >= 1");
    }
    cfg.batch_rows = 10;
    // With batch_rows valid, the next refusal comes from the source kind: column_transforms is
    // rejected for a BigQuery source.
    cfg.column_transforms["id"] = "id + 1";
    try {
        run_transfer_blocking(SourceConfig::BigQuery{}, DestinationConfig::ClickHouse{}, cfg,
                              nullptr, nullptr);
        FAIL();
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(),
                  "public.orders -> orders: configuration error: column_transforms is not "
                  "supported for a BigQuery source — express the transform in a "
                  "source_query instead");
    }
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace brindlepot
