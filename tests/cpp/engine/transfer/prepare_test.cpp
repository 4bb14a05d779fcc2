// Destination preparation and the staging operations (validation, promotion, clean-up).
#include "engine/transfer/prepare.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <tuple>

#include "engine/core/error.hpp"
#include "engine/transfer/staging.hpp"
#include "tests/cpp/engine/transfer/support.hpp"

namespace brindlepot {
namespace {

using testing::LogCapture;
using testing::MemorySink;
using testing::validator;

// One preparation case: the mode, whether "d" exists, whether the sink acts as BigQuery,
// evolve_schema, whether validation asks for staging, the exact sink calls expected, and the table
// name prepare_target must return.
struct PrepareCase {
    const char* name;
    SyncMode mode;
    bool dest_exists;
    bool bigquery;
    bool evolve;
    bool stage_for_validation;
    std::vector<std::string> calls;
    std::string target;
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

class PrepareTarget : public ::testing::TestWithParam<PrepareCase> {};

// The last argument is computed before the call, so it reports whether "d" existed before
// preparation started.
TEST_P(PrepareTarget, CallsAndTarget) {
    const auto& c = GetParam();
    MemorySink sink;
    sink.bigquery = c.bigquery;
    if (c.dest_exists) sink.add_table("d", 7);
    TransferConfig config;
    config.dest_table = "d";
    config.mode = c.mode;
    config.evolve_schema = c.evolve;
    config.key = {"id"};
    std::vector<ColumnType> columns{testing::id_column()};
    EXPECT_EQ(
        prepare_target(sink, config, columns, "s", c.stage_for_validation, sink.has_table("d")),
        c.target);
    EXPECT_EQ(sink.calls(), c.calls);
    EXPECT_EQ(sink.rows("d"), c.dest_exists ? 7u : 0u);  // preparation never touches rows
}

// The target is "s" whenever rows go through staging and "d" when they are written directly;
// Append writes directly even when staging for validation is asked.
INSTANTIATE_TEST_SUITE_P(
    Modes, PrepareTarget,
    ::testing::Values(
        PrepareCase{"FullExistingClickHouseEvolvesOnlyStaging",
                    SyncMode::Full,
                    true,
                    false,
                    true,
                    false,
                    {"clone_table_structure s d", "add_missing_columns s"},
                    "s"},
        PrepareCase{"FullExistingBigQueryEvolvesDestinationFirst",
                    SyncMode::Full,
                    true,
                    true,
                    true,
                    false,
                    {"add_missing_columns d", "clone_table_structure s d", "add_missing_columns s"},
                    "s"},
        PrepareCase{"FullMissingCreatesBoth",
                    SyncMode::Full,
                    false,
                    false,
                    true,
                    false,
                    {"create_table d", "create_table s"},
                    "s"},
        PrepareCase{"IncrementalClickHouseWritesDirectly",
                    SyncMode::Incremental,
                    true,
                    false,
                    false,
                    false,
                    {"ensure_state_table _brindlepot_state"},
                    "d"},
        PrepareCase{"IncrementalStagesForValidationByClone",
                    SyncMode::Incremental,
                    true,
                    false,
                    true,
                    true,
                    {"add_missing_columns d", "ensure_state_table _brindlepot_state",
                     "clone_table_structure s d"},
                    "s"},
        PrepareCase{"IncrementalStagesForValidationOnNewTable",
                    SyncMode::Incremental,
                    false,
                    false,
                    false,
                    true,
                    {"create_table d", "ensure_state_table _brindlepot_state", "create_table s"},
                    "s"},
        PrepareCase{"IncrementalBigQueryAlwaysStages",
                    SyncMode::Incremental,
                    true,
                    true,
                    false,
                    false,
                    {"ensure_state_table _brindlepot_state", "clone_table_structure s d",
                     "add_missing_columns s"},  // the read-order column
                    "s"},
        PrepareCase{"AppendNeverStages",
                    SyncMode::Append,
                    true,
                    false,
                    false,
                    true,
                    {"ensure_state_table _brindlepot_state"},
                    "d"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first sink reports two columns to add, so their names and the staging table appear in the
// log; the second reports none and must log no evolve_schema line.
TEST(PrepareTargetLog, EvolveMessagesNameTheTableAndEmptyListLogsNothing) {
    LogCapture log;
    MemorySink sink;
    sink.add_table("d");
    sink.columns_to_add = {"a", "b"};
    TransferConfig config;
    config.dest_table = "d";
    config.evolve_schema = true;
    std::vector<ColumnType> columns{testing::id_column()};
    prepare_target(sink, config, columns, "s", false, sink.has_table("d"));
    EXPECT_TRUE(log.has("evolve_schema: added 2 column(s) to staging 's': a, b"));
    EXPECT_TRUE(log.has("destination table 'd' already exists"));
    EXPECT_TRUE(log.has("creating staging table 's'"));

    LogCapture quiet;
    MemorySink none;
    none.add_table("d");
    prepare_target(none, config, columns, "s", false, none.has_table("d"));
    EXPECT_FALSE(quiet.has("evolve_schema"));
}

// Key columns are checked by name against the existing table's columns: an exact match on
// ClickHouse, case ignored on BigQuery, and no check when the table is newly created.
TEST(PrepareTargetLog, AKeyTheExistingTableLacksWarns) {
    struct Case {
        const char* name;
        SyncMode mode;
        bool bigquery, dest_exists;
        std::vector<std::string> key;
        std::vector<std::string> warned;  // key columns named in a warning
    };
    for (const auto& c : std::vector<Case>{
             {"full, misspelt", SyncMode::Full, false, true, {"id", "idd"}, {"idd"}},
             {"incremental, present", SyncMode::Incremental, false, true, {"id"}, {}},
             {"incremental, case differs", SyncMode::Incremental, false, true, {"ID"}, {"ID"}},
             {"BigQuery ignores case", SyncMode::Incremental, true, true, {"ID"}, {}},
             {"append, misspelt", SyncMode::Append, false, true, {"idd"}, {"idd"}},
             {"a new table is made with the key", SyncMode::Full, false, false, {"id"}, {}},
         }) {
        LogCapture log;
        MemorySink sink;
        sink.bigquery = c.bigquery;
        // The live columns are "id" and "v", which the warning text lists as the table's columns.
        sink.live_columns = std::vector<TableColumn>{{"id", "Int32", true}, {"v", "String", true}};
        if (c.dest_exists) sink.add_table("d");
        TransferConfig config;
        config.dest_table = "d";
        config.mode = c.mode;
        config.key = c.key;
        std::vector<ColumnType> columns{testing::id_column()};
        prepare_target(sink, config, columns, "s", false, sink.has_table("d"));
        std::vector<std::string> warned;
        // A key counts as warned when a matching line appears, and every such line must be at WARN
        // level.
        for (const auto& k : c.key) {
            const auto lines = log.lines_containing(
                "key column '" + k +
                "' is not a column of the destination table 'd' (its columns: id, v)");
            for (const auto& l : lines) EXPECT_NE(l.find("WARN"), std::string::npos) << l;
            if (!lines.empty()) warned.push_back(k);
        }
        EXPECT_EQ(warned, c.warned) << c.name;
    }
}

// The rows go into the existing table's columns as it describes them: a failed column-list
// request fails the preparation, before a staging table is made.
TEST(PrepareTargetErrors, AFailedColumnListFails) {
    // Sink whose column listing always throws the stored error; the error must be set before
    // preparation runs.
    struct ColumnsFail : MemorySink {
        std::optional<EtlError> error;
        std::optional<std::vector<TableColumn>> table_columns(const std::string&,
                                                              std::stop_token) override {
            throw *error;
        }
    };
    TransferConfig config;
    config.dest_table = "d";
    std::vector<ColumnType> columns{testing::id_column()};
    for (SyncMode mode : {SyncMode::Full, SyncMode::Incremental, SyncMode::Append}) {
        config.mode = mode;
        ColumnsFail sink;
        sink.error = EtlError::other("bigquery table get error: 503 backend error");
        sink.add_table("d");
        try {
            prepare_target(sink, config, columns, "s", false, sink.has_table("d"));
            FAIL() << "preparation went on without the table's columns";
        } catch (const EtlError& e) {
            // The underlying error is wrapped with context naming the destination table.
            EXPECT_EQ(e.display(),
                      "listing the columns of the destination table 'd': bigquery table get "
                      "error: 503 backend error");
        }
        // No staging table is created once the column listing fails.
        EXPECT_FALSE(sink.has_table("s")) << static_cast<int>(mode);

        ColumnsFail stopped;
        // A cancellation wrapped in context must still report is_cancelled.
        stopped.error = EtlError::context(EtlError::cancelled(), "bigquery table get error");
        stopped.add_table("d");
        try {
            prepare_target(stopped, config, columns, "s", false, stopped.has_table("d"));
            FAIL() << "preparation went on after a stop request";
        } catch (const EtlError& e) {
            EXPECT_TRUE(e.is_cancelled());
        }
    }
}

// The plan's columns take the existing table's NOT NULL and ClickHouse date ranges, matched by
// name (ignoring case on BigQuery); what the table lacks or allows keeps the plan's own.
TEST(PrepareTarget, FitsThePlanToTheExistingTable) {
    // Each planned column's type is one its table column holds.
    const auto planned = [](std::string name, bool nullable, NotNullCause cause,
                            arrow::DataType type = arrow::DataType::date32()) {
        ColumnType c{std::move(name), "Date32", std::move(type), 0, nullable, false, cause};
        return c;
    };
    // Table columns a to e; "f" exists only in the plan, as a column evolve_schema would add.
    const std::vector<TableColumn> ch_table = {
        {"a", "Date", false},
        {"b", "Nullable(DateTime('UTC'))", true},
        {"c", "LowCardinality(String)", false},
        {"d", "Nullable(Date32)", true},
        {"e", "Date32", false},
    };
    SelectPlan plan;
    plan.dest_columns = {
        planned("a", true, NotNullCause::Source),
        planned("b", true, NotNullCause::Source, arrow::DataType::timestamp_us("UTC")),
        planned("c", true, NotNullCause::Source, arrow::DataType::utf8()),
        planned("d", true, NotNullCause::Source),
        planned("e", false, NotNullCause::Key),
        planned("f", true, NotNullCause::Source)};
    plan.dest_columns[3].dates = DateRange::ClickHouseDate;  // the table's own Date32 wins
    plan.dest_columns[5].dates = DateRange::ClickHouseDate;  // added by evolve_schema as planned
    // The last argument is false here and true for the BigQuery plan below, which selects
    // case-insensitive name matching.
    fit_to_table(plan, ch_table, TransferConfig{}, false);
    using R = DateRange;
    // Expected per column: a takes the table's NOT NULL and Date range; b keeps nullable with a
    // DateTime range; c takes NOT NULL with the destination range; d takes the destination range
    // over the plan's; e keeps its key cause; f keeps the plan's own settings.
    const std::vector<std::tuple<bool, NotNullCause, R>> want = {
        {false, NotNullCause::Destination, R::ClickHouseDate},
        {true, NotNullCause::Source, R::ClickHouseDateTime},
        {false, NotNullCause::Destination, R::Destination},
        {true, NotNullCause::Source, R::Destination},
        {false, NotNullCause::Key, R::Destination},
        {true, NotNullCause::Source, R::ClickHouseDate},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        const ColumnType& c = plan.dest_columns[i];
        EXPECT_EQ(std::tuple(c.nullable, c.not_null_cause, c.dates), want[i]) << c.name;
    }

    SelectPlan bq;
    bq.dest_columns = {planned("Id", true, NotNullCause::Source, arrow::DataType::int64()),
                       planned("day", true, NotNullCause::Source)};
    // "Id" matches "ID" only because case is ignored, so it takes the table's NOT NULL; the
    // nullable DATE column gets the destination range.
    fit_to_table(bq, std::vector<TableColumn>{{"ID", "INTEGER", false}, {"day", "DATE", true}},
                 TransferConfig{}, true);
    EXPECT_FALSE(bq.dest_columns[0].nullable);
    EXPECT_EQ(bq.dest_columns[0].not_null_cause, NotNullCause::Destination);
    EXPECT_TRUE(bq.dest_columns[1].nullable);
    EXPECT_EQ(bq.dest_columns[1].dates, R::Destination);
}

// A column that shows its instants in the destination's own zone (a DateTime64 naming none, by an
// override or in the existing table) places a naive source's wall clocks in it: the zone is asked
// for once, before anything is created, and only where a column needs it; one the engine cannot
// load is refused.
TEST(PrepareTarget, AsksTheDestinationsZoneWhereAColumnShowsInIt) {
    // A naive DateTime64 column; `server_zone` marks whether it shows its instants in the
    // destination's zone.
    const auto naive = [](std::string name, bool server_zone) {
        ColumnType c{std::move(name), "DateTime64(6)", arrow::DataType::timestamp_us(), 1114};
        c.fit.server_zone = server_zone;
        return c;
    };
    TransferConfig config;
    config.dest_table = "d";
    // Runs once with a created table and once with an existing one whose column types decide each
    // zone.
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "existing" : "created");
        MemorySink sink;
        sink.zone = "Asia/Kolkata";
        if (exists) {
            sink.add_table("d");
            // In the existing table, b names its own zone, UTC, while a and c name none.
            sink.live_columns = std::vector<TableColumn>{{"a", "Nullable(DateTime64(6))", true},
                                                         {"b", "DateTime64(3, 'UTC')", false},
                                                         {"c", "Nullable(DateTime64(6))", true}};
        }
        SelectPlan plan;
        plan.dest_columns = {naive("a", true), naive("b", false), naive("c", true)};
        const std::vector<ColumnType> columns = plan.dest_columns;
        prepare_target(sink, config, columns, "s", false, sink.has_table("d"), &plan);
        const auto calls = sink.calls();
        // The zone is asked for exactly once and before the call that creates or clones anything.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "time_zone"), 1);
        EXPECT_LT(std::find(calls.begin(), calls.end(), "time_zone") - calls.begin(),
                  std::find(calls.begin(), calls.end(),
                            exists ? "clone_table_structure s d" : "create_table d") -
                      calls.begin());
        EXPECT_EQ(plan.dest_columns[0].fit.zone, "Asia/Kolkata");
        // A created b does not use the server zone, so it gets no zone; an existing b takes the
        // table's UTC.
        EXPECT_EQ(plan.dest_columns[1].fit.zone, exists ? "UTC" : "");
        EXPECT_EQ(plan.dest_columns[2].fit.zone, "Asia/Kolkata");
    }
    // No column needs the destination's zone, so preparation makes only the two create calls and
    // never asks for it.
    MemorySink asked_nothing;
    SelectPlan plan;
    plan.dest_columns = {naive("a", false)};
    prepare_target(asked_nothing, config, plan.dest_columns, "s", false, false, &plan);
    EXPECT_EQ(asked_nothing.calls(),
              (std::vector<std::string>{"create_table d", "create_table s"}));

    // The sink reports a zone the engine cannot load, so preparation throws a configuration error
    // and creates nothing.
    MemorySink unknown;
    unknown.zone = "Mars/Olympus";
    plan.dest_columns = {naive("a", true)};
    try {
        prepare_target(unknown, config, plan.dest_columns, "s", false, false, &plan);
        FAIL() << "a zone the engine does not know was taken";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(),
                  "configuration error: column 'a' (DateTime64(6), without a time zone of its "
                  "own) shows its instants in the destination's time zone 'Mars/Olympus', which "
                  "is none the engine knows, so the source's wall clocks cannot be placed in it: "
                  "name the column's zone, such as DateTime64(6, 'UTC')");
    }
    EXPECT_FALSE(unknown.has_table("d"));
}

// In every mode, a missing destination with create_if_missing off fails before any sink call.
TEST(PrepareTargetErrors, MissingDestinationWithoutCreateIfMissing) {
    for (SyncMode mode : {SyncMode::Full, SyncMode::Incremental, SyncMode::Append}) {
        MemorySink sink;
        TransferConfig config;
        config.dest_table = "d";
        config.mode = mode;
        config.create_if_missing = false;
        try {
            prepare_target(sink, config, {}, "s", false, sink.has_table("d"));
            FAIL() << "preparation succeeded";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(),
                      "configuration error: destination table d does not exist and "
                      "create_if_missing=false");
        }
        EXPECT_EQ(sink.calls(), std::vector<std::string>{});
    }
}

// A key a new table would lack is refused before anything is created: neither the destination
// nor, in the modes that keep a watermark, the state table.
TEST(PrepareTargetErrors, AKeyTheNewTableWouldLackCreatesNothing) {
    // Across both destination kinds and every mode, an order_by column the new table would lack
    // fails before any call, the state table included.
    for (bool bq : {false, true}) {
        for (SyncMode mode : {SyncMode::Full, SyncMode::Incremental, SyncMode::Append}) {
            MemorySink sink;
            sink.bigquery = bq;
            TransferConfig config;
            config.dest_table = "d";
            config.mode = mode;
            config.key = {"id"};
            config.order_by = {"idd"};
            std::vector<ColumnType> columns{testing::id_column()};
            try {
                prepare_target(sink, config, columns, "s", true, sink.has_table("d"));
                FAIL() << "preparation succeeded";
            } catch (const EtlError& e) {
                EXPECT_EQ(e.kind(), EtlError::Kind::Config);
                EXPECT_NE(e.message().find("order_by 'idd' is not a column of the destination "
                                           "table 'd' this run would create (its columns: id)"),
                          std::string::npos)
                    << e.message();
            }
            EXPECT_EQ(sink.calls(), std::vector<std::string>{});
        }
    }
}

// BigQuery incremental without a key fails as a configuration error before any sink call.
TEST(PrepareTargetErrors, IncrementalBigQueryWithoutKeyAsksNothing) {
    MemorySink sink;
    sink.bigquery = true;
    TransferConfig config;
    config.dest_table = "d";
    config.mode = SyncMode::Incremental;
    try {
        prepare_target(sink, config, {}, "s", false, sink.has_table("d"));
        FAIL() << "preparation succeeded";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.kind(), EtlError::Kind::Config);
        EXPECT_NE(e.display().find("key is required for incremental mode with this destination"),
                  std::string::npos);
    }
    EXPECT_TRUE(sink.calls().empty());
}

TEST(PrepareTargetErrors, StagingMadeByPreparationIsDroppedWhenALaterStepFails) {
    LogCapture log;
    MemorySink sink;
    sink.add_table("d");
    // The failure comes after the staging table is made, so preparation must drop it before
    // rethrowing.
    sink.fail("add_missing_columns", EtlError::clickhouse("ALTER refused"));
    TransferConfig config;
    config.dest_table = "d";
    config.evolve_schema = true;
    EXPECT_THROW(prepare_target(sink, config, {}, "s", false, sink.has_table("d")), EtlError);
    EXPECT_FALSE(sink.has_table("s"));
    EXPECT_EQ(sink.calls().back(), "drop_table s");

    // The drop failing too: the original error still wins, the drop is only logged.
    MemorySink worse;
    worse.add_table("d");
    worse.fail("add_missing_columns", EtlError::clickhouse("ALTER refused"));
    worse.fail("drop_table", EtlError::clickhouse("DROP refused"));
    try {
        prepare_target(worse, config, {}, "s", false, worse.has_table("d"));
        FAIL() << "preparation succeeded";
    } catch (const EtlError& e) {
        // The ALTER error is rethrown unchanged even though the drop failed too.
        EXPECT_EQ(e.display(), "clickhouse error: ALTER refused");
    }
    EXPECT_TRUE(log.has("failed to drop staging table 's'"));
}

// --- staging ---

TEST(StagedValidation, WithoutCallbackDoesNothing) {
    // Without a callback, validation neither logs nor calls the sink.
    LogCapture log;
    MemorySink sink;
    run_staged_validation(nullptr, sink, "s", 3);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(sink.calls().empty());
}

TEST(StagedValidation, CallbackSeesTheStagedTableAndCanReject) {
    LogCapture log;
    MemorySink sink;
    sink.bigquery = true;
    StagedInfo seen;
    run_staged_validation(validator([&](const StagedInfo& i) { seen = i; }), sink, "s", 0);
    EXPECT_EQ(seen.staging_table, "s");
    // "testdb" and is_bigquery come from MemorySink, the row count from the argument.
    EXPECT_EQ(seen.database, "testdb");
    EXPECT_EQ(seen.rows_written, 0u);
    EXPECT_TRUE(seen.is_bigquery);
    EXPECT_TRUE(log.has("running staged data-quality validation on 's'"));
    EXPECT_TRUE(log.has("staged data-quality validation passed for 's'"));

    // A rejecting callback's error passes through unchanged.
    auto reject = validator([](const StagedInfo&) { throw EtlError::other("too few rows"); });
    try {
        run_staged_validation(reject, sink, "s", 0);
        FAIL() << "validation passed";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "too few rows");
    }
}

TEST(PromoteStagedIncremental, ClickHouseInsertSelectsAndBigQueryMerges) {
    for (bool bq : {false, true}) {
        MemorySink sink;
        sink.bigquery = bq;
        sink.add_table("d", 5);
        sink.add_table("s", 3);
        // Merge options that the ClickHouse path ignores and the BigQuery merge must receive field
        // for field.
        const MergeOptions merge{.prune_partition_by = "day",
                                 .prune_key_range = false,
                                 .delete_stale_in_window = true,
                                 .watermark = "ts"};
        // Promotes 3 staged rows into "d" on key "id" with no validator: ClickHouse inserts by
        // select, BigQuery merges, and both then drop staging.
        promote_staged_incremental(sink, "d", "s", {"id"}, {}, 3, nullptr, merge);
        EXPECT_EQ(sink.calls(), (std::vector<std::string>{
                                    bq ? "merge_into d s" : "insert_select d s", "drop_table s"}));
        if (bq) {
            // The options reach the destination as given.
            const std::optional<MergeOptions> seen = sink.merged_with();
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->prune_partition_by, merge.prune_partition_by);
            EXPECT_EQ(seen->prune_key_range, merge.prune_key_range);
            EXPECT_EQ(seen->delete_stale_in_window, merge.delete_stale_in_window);
            EXPECT_EQ(seen->watermark, merge.watermark);
        }
        // 5 rows already in "d" + 3 promoted = 8.
        EXPECT_EQ(sink.rows("d"), 8u);
        EXPECT_FALSE(sink.has_table("s"));
    }
}

TEST(PromoteStagedIncremental, RejectionLeavesDestinationAndStagingForTheCaller) {
    MemorySink sink;
    sink.add_table("d", 5);
    sink.add_table("s", 3);
    auto reject = validator([](const StagedInfo&) { throw EtlError::other("no"); });
    // The validator rejects before any sink call, so "d" and "s" are both left for the caller to
    // handle.
    EXPECT_THROW(promote_staged_incremental(sink, "d", "s", {}, {}, 3, reject, MergeOptions{}),
                 EtlError);
    EXPECT_TRUE(sink.calls().empty());
    EXPECT_EQ(sink.rows("d"), 5u);
    EXPECT_TRUE(sink.has_table("s"));
}

TEST(PromoteStagedIncremental, FailedFinalDropIsOnlyAWarning) {
    LogCapture log;
    MemorySink sink;
    sink.add_table("d");
    sink.add_table("s", 3);
    // The drop fails after promotion, so the 3 rows stay in "d" and only a warning is logged.
    sink.fail("drop_table", EtlError::clickhouse("DROP refused"));
    EXPECT_NO_THROW(promote_staged_incremental(sink, "d", "s", {}, {}, 3, nullptr, MergeOptions{}));
    EXPECT_EQ(sink.rows("d"), 3u);
    EXPECT_TRUE(
        log.has("failed to drop staging table 's' after its rows were promoted: "
                "clickhouse error: DROP refused"));
}

TEST(DropStaging, DropsAndNeverThrows) {
    // Each StagingDrop reason has its own log text, and only the after-promotion text tells the
    // user to drop the table by hand.
    struct Case {
        StagingDrop when;
        std::string logged;
    } cases[] = {
        {StagingDrop::AfterFailedTransfer,
         "failed to drop staging table 's' after a failed transfer: clickhouse error: gone wrong"},
        {StagingDrop::AfterFailedPreparation,
         "failed to drop staging table 's' after a failed destination preparation: clickhouse "
         "error: gone wrong"},
        {StagingDrop::AfterPromotion,
         "failed to drop staging table 's' after its rows were promoted: clickhouse error: gone "
         "wrong (the rows are in the destination; drop the table by hand)"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        MemorySink sink;
        sink.add_table("s");
        // The first drop succeeds; the second is made to fail and must be logged, not thrown.
        drop_staging(sink, "s", c.when);
        EXPECT_FALSE(sink.has_table("s"));
        sink.fail("drop_table", EtlError::clickhouse("gone wrong"));
        EXPECT_NO_THROW(drop_staging(sink, "s", c.when));
        EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
}

// Promoted rows stay promoted whatever the drop throws: a failure that is no EtlError is logged
// too, not passed on to fail the run after its rows landed.
TEST(DropStaging, AnyFailureAfterPromotionIsOnlyLogged) {
    // Sink whose drop throws a std::runtime_error rather than an EtlError.
    struct DropThrows : MemorySink {
        void drop_table(const std::string&, std::stop_token) override {
            throw std::runtime_error("connection reset");
        }
    } sink;
    LogCapture log;
    EXPECT_NO_THROW(drop_staging(sink, "s", StagingDrop::AfterPromotion));
    // The standard exception's message is logged in the after-promotion wording.
    EXPECT_TRUE(
        log.has("failed to drop staging table 's' after its rows were promoted: "
                "connection reset (the rows are in the destination"));
}

}  // namespace
}  // namespace brindlepot
