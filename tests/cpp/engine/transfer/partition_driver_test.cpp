// The driver reading partitions through the partition driver: concurrency limit, completion order,
// prompt cancellation, finishing steps, the staging table dropped on failure.
#include "engine/transfer/partition_driver.hpp"

#include "engine/transfer/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "engine/core/error.hpp"
#include "engine/core/pacing.hpp"
#include "tests/cpp/engine/transfer/support.hpp"

namespace brindlepot {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MemorySink;
using testing::validator;

// A one-shot event one reader raises and another waits for (bounded, so a fault fails the test
// instead of hanging it).
struct Signal {
    std::mutex m;
    std::condition_variable cv;
    // Stays true once set, so a wait that begins after set() returns at once through its
    // predicate.
    bool raised = false;

    void set() {
        std::lock_guard g(m);
        raised = true;
        cv.notify_all();
    }
    // Returns false if the limit passes without set(), letting the caller fail the test instead of
    // blocking.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, limit, [&] { return raised; });
    }
};

// A source of one Int64 column "id" in `partitions` partitions, each read by the test's reader
// through the partition driver; its bounds answer `watermark`.
class PartitionsRun final : public SourceRun {
  public:
    // Builds unbounded partitions named range-0 to range-(partitions-1); the driver hands each one
    // to `reader`.
    PartitionsRun(int partitions, PartitionReader reader, std::optional<std::string> watermark)
        : reader_(std::move(reader)), watermark_(std::move(watermark)) {
        for (int i = 0; i < partitions; ++i) {
            partitions_.push_back({"range-" + std::to_string(i), std::nullopt});
        }
    }

    // Fills the shared job with the run's config and a one-column plan; readers receive this same
    // job from drive_partitions, so they see the plan filled here.
    SelectPlan& plan(DriverInput& in) override {
        job_->config = in.config;
        job_->plan.select_columns = {"id"};
        job_->plan.transforms = {std::nullopt};
        job_->plan.dest_columns = {testing::id_column()};
        return job_->plan;
    }
    // Returns the fixed watermark given at construction; the watermark tests expect it back as the
    // result's new_watermark.
    std::optional<std::string> bounds(const DriverInput&, StoredState&) override {
        return watermark_;
    }
    // Every partition is read through drive_partitions with the driver's template context; the
    // bool argument is not used.
    void read(const DriverInput&, const SendCtx& tmpl, bool) override {
        drive_partitions(tmpl, partitions_, job_, reader_);
    }

  private:
    std::vector<source::Partition> partitions_;
    PartitionReader reader_;
    std::optional<std::string> watermark_;
    // Held by shared_ptr because the plan returned by plan() lives inside it and drive_partitions
    // takes the same job.
    std::shared_ptr<source::ReadJob> job_ = std::make_shared<source::ReadJob>();
};

struct Driver : ::testing::Test {
    rt::Runtime runtime{rt::Runtime::Options{4, 64}};
    rt::Runtime::Enter entered{runtime};
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();

    // A transfer into "d" (100 rows), staged in "s" in full mode.
    DriverInput inputs(SyncMode mode, std::uint64_t parallelism) {
        DriverInput in;
        in.config.dest_table = "d";
        in.config.mode = mode;
        in.config.parallelism = parallelism;
        in.config.watermark = "id";
        in.config.insert_bytes = 0;
        // A 1 MiB memory budget; the threshold test overrides it along with the insert sizes.
        in.config.max_memory_bytes = 1 << 20;
        in.staging = "s";
        in.started = std::chrono::steady_clock::now();
        in.sink = sink;
        // Registers "d" with 100 rows in the current sink, so tests that replace `sink` must do so
        // before calling inputs().
        sink->add_table("d", 100);
        return in;
    }

    TransferResult drive(DriverInput in, int partitions, PartitionReader reader,
                         std::optional<std::string> watermark = std::nullopt) {
        // The run lives only for this call; drive_transfer works on it by reference and returns
        // the result.
        PartitionsRun run(partitions, std::move(reader), std::move(watermark));
        return drive_transfer(std::move(in), run);
    }
};

// A reader that reads 3 batches of 10 rows.
PartitionReader rows_reader() {
    // Each partition pushes 3 batches of 10 rows, 30 rows in all.
    return [](const source::Partition&, const source::ReadJob&, const SendCtx& ctx) {
        testing::read_synthetic(ctx, 3, 10);
    };
}

TEST_F(Driver, FullModeReadsSwapsAndDrops) {
    LogCapture log;
    // 4 partitions × 30 rows = 120 rows, read by at most 2 readers at once.
    auto result = drive(inputs(SyncMode::Full, 2), 4, rows_reader());
    EXPECT_EQ(result.rows_read, 120u);
    EXPECT_EQ(result.rows_written, 120u);
    EXPECT_GT(result.bytes_written, 0u);
    // No new watermark, because PartitionsRun's bounds default to none.
    EXPECT_FALSE(result.new_watermark);
    EXPECT_EQ(sink->rows("d"), 120u);
    EXPECT_FALSE(sink->has_table("s"));
    auto calls = sink->calls();
    ASSERT_GE(calls.size(), 2u);
    // The last two sink calls must be the swap of staging into "d" followed by the drop of
    // staging.
    EXPECT_EQ(calls[calls.size() - 2], "atomic_swap d s");
    EXPECT_EQ(calls.back(), "drop_table s");
    EXPECT_TRUE(log.has("brindlepot: transferring into s across 4 partition(s), parallelism=2"));
    EXPECT_TRUE(log.has("all partitions read: 120 rows written"));
    EXPECT_TRUE(log.has("swapping staging table into 'd'"));
    EXPECT_TRUE(log.has("transfer complete: 120 rows in "));
}

TEST_F(Driver, ParallelismBoundsReadersAndKeepsListOrder) {
    for (std::uint64_t parallelism : {1, 2, 3, 8}) {
        // Expected peak is the smaller of the parallelism and the 5 partitions: 1, 2, 3 and 8 give
        // 1, 2, 3 and 5.
        const int expected = static_cast<int>(std::min<std::uint64_t>(parallelism, 5));
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> started;
        int running = 0, peak = 0;
        PartitionReader reader = [&](const source::Partition& p, const source::ReadJob&,
                                     const SendCtx& ctx) {
            {
                // Hold every reader until `expected` run at once (or give up after a while), so
                // the peak shows the limit even on a slow machine.
                std::unique_lock lk(m);
                started.push_back(p.name);
                peak = std::max(peak, ++running);
                cv.notify_all();
                // wait_for releases the lock while waiting, so other readers can enter and raise
                // the peak; after 30 s a reader goes on anyway and the peak check then fails.
                cv.wait_for(lk, 30s, [&] { return peak >= expected; });
            }
            testing::read_synthetic(ctx, 1, 5);
            std::lock_guard g(m);
            --running;
        };
        // A fresh sink per iteration, created before inputs() registers "d" in it, so each run
        // starts from 100 rows with no earlier calls.
        sink = std::make_shared<MemorySink>();
        auto result = drive(inputs(SyncMode::Full, parallelism), 5, reader);
        // 5 partitions × 1 batch of 5 rows = 25 rows.
        EXPECT_EQ(result.rows_written, 25u);
        EXPECT_EQ(peak, expected) << "parallelism " << parallelism;
        // With a single reader, partitions must start in the order they are listed.
        if (parallelism == 1) {
            EXPECT_EQ(started, (std::vector<std::string>{"range-0", "range-1", "range-2", "range-3",
                                                         "range-4"}));
        }
    }
}

// The budget is shared by the readers that run at once: 16 MiB caps 32 MiB inserts at 4 MiB for
// four readers (one batch, the floor), at 8 MiB for one. A source read as fewer partitions than
// the parallelism, and a source read by one reader (BigQuery, the HTTP sources), keep the larger
// inserts.
class OneReaderRun final : public SourceRun {
  public:
    explicit OneReaderRun(std::function<void(const SendCtx&)> read) : read_(std::move(read)) {}
    SelectPlan& plan(DriverInput&) override {
        plan_.select_columns = {"id"};
        plan_.transforms = {std::nullopt};
        plan_.dest_columns = {testing::id_column()};
        return plan_;
    }
    std::optional<std::string> bounds(const DriverInput&, StoredState&) override {
        return std::nullopt;
    }
    void read(const DriverInput&, const SendCtx& tmpl, bool) override {
        // The whole read runs once through read_on_blocking_pool, outside the partition driver.
        read_on_blocking_pool(tmpl, read_);
    }

  private:
    SelectPlan plan_;
    std::function<void(const SendCtx&)> read_;
};

TEST_F(Driver, InsertThresholdSharesTheBudgetAmongTheReadersThatRun) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    struct Case {
        std::uint64_t parallelism;
        int partitions;  // 0: one reader outside the partition driver
        std::uint64_t threshold;
    };
    // Expected thresholds: parallelism 4 with 4, 8 or 2 partitions gives 4 MiB; parallelism 4 with
    // one partition, parallelism 1, and the lone reader outside the partition driver at
    // parallelism 64 give 8 MiB.
    for (const Case c : {Case{4, 4, 4 * mib}, Case{4, 8, 4 * mib}, Case{4, 2, 4 * mib},
                         Case{4, 1, 8 * mib}, Case{1, 3, 8 * mib}, Case{64, 0, 8 * mib}}) {
        sink = std::make_shared<MemorySink>();
        auto in = inputs(SyncMode::Full, c.parallelism);
        in.config.insert_bytes = 32 * mib;
        in.config.max_memory_bytes = 16 * mib;
        in.config.batch_bytes = 4 * mib;
        std::mutex m;
        std::set<std::uint64_t> seen;
        // Records the threshold each reader was given; the lock is needed because several readers
        // may run at once.
        auto note = [&](const SendCtx& ctx) {
            std::lock_guard g(m);
            seen.insert(ctx.insert_threshold);
        };
        if (c.partitions == 0) {
            OneReaderRun run(note);
            drive_transfer(std::move(in), run);
        } else {
            drive(std::move(in), c.partitions,
                  [&](const source::Partition&, const source::ReadJob&, const SendCtx& ctx) {
                      note(ctx);
                  });
        }
        // A one-element set means every reader of the run saw the same threshold.
        EXPECT_EQ(seen, std::set<std::uint64_t>{c.threshold})
            << "parallelism " << c.parallelism << ", partitions " << c.partitions;
    }
}

// read_max_rows_per_sec gives every reader of the transfer one shared pacer at that rate, and
// what a reader pushes takes its slots; without the option nothing is paced.
TEST_F(Driver, ReadPacingIsSharedByEveryReader) {
    // Runs once at 1,000,000 rows per second (1 µs a row) and once with no rate set.
    for (const std::optional<std::uint64_t> rate :
         {std::optional<std::uint64_t>(1000000), std::optional<std::uint64_t>()}) {
        sink = std::make_shared<MemorySink>();
        auto in = inputs(SyncMode::Full, 1);
        in.config.read_max_rows_per_sec = rate;
        // Unlocked vectors are enough here because the parallelism is 1, so readers run one after
        // another.
        std::vector<ReadThrottle*> seen;
        std::vector<std::chrono::nanoseconds> reserved;
        PartitionReader reader = [&](const source::Partition&, const source::ReadJob&,
                                     const SendCtx& ctx) {
            seen.push_back(ctx.throttle.get());
            // Snapshot of the pacer's next free slot before the read; the difference afterwards is
            // the time the read reserved.
            const auto before =
                ctx.throttle ? ctx.throttle->next_free() : ReadThrottle::TimePoint{};
            testing::read_synthetic(ctx, 3, 10);
            if (ctx.throttle) reserved.push_back(ctx.throttle->next_free() - before);
        };
        drive(std::move(in), 3, reader);
        ASSERT_EQ(seen.size(), 3u);
        if (!rate) {
            EXPECT_EQ(seen, (std::vector<ReadThrottle*>{nullptr, nullptr, nullptr}));
            continue;
        }
        ASSERT_NE(seen[0], nullptr);
        // All three readers hold the same pacer object, so they share a single rate.
        EXPECT_EQ(seen, (std::vector<ReadThrottle*>{seen[0], seen[0], seen[0]}));
        // Each reader's 30 rows took at least their 30 us of slots.
        ASSERT_EQ(reserved.size(), 3u);
        // At 1 µs a row, 30 rows must push the next free slot forward by at least 30 µs.
        for (const auto r : reserved) EXPECT_GE(r, std::chrono::microseconds(30));
    }
}

TEST_F(Driver, FirstFailureCancelsBlockedSiblingPromptlyAndStartsNothingElse) {
    LogCapture log;
    std::atomic<bool> sibling_stopped{false};
    std::mutex m;
    std::vector<std::string> started;
    Signal sibling_blocked;
    PartitionReader reader = [&](const source::Partition& p, const source::ReadJob&,
                                 const SendCtx& ctx) {
        // The context's stop token is the only thing that ends range-0's blocking read early.
        const std::stop_token& stop = ctx.stop;
        {
            std::lock_guard g(m);
            started.push_back(p.name);
        }
        // With parallelism 2, range-0 and range-1 start together; range-0 blocks while range-1
        // fails.
        if (p.name == "range-0") {
            // A long blocking read (10 s) that only a stop request cuts short.
            std::mutex wm;
            std::condition_variable_any cv;
            std::unique_lock lk(wm);
            sibling_blocked.set();
            // The predicate never holds, so the wait ends only on a stop request or after 10 s;
            // the comma operator then checks whether a stop was requested.
            if (cv.wait_for(lk, stop, 10s, [] { return false; }), stop.stop_requested()) {
                sibling_stopped = true;
                throw EtlError::cancelled();
            }
            // Reached only if 10 s pass without a stop, which the elapsed-time check below would
            // catch.
            return;
        }
        // Fail only once the sibling is inside its blocking read.
        EXPECT_TRUE(sibling_blocked.wait(10s));
        // range-1's failure is the first failure of the run, so its message is the one the driver
        // throws.
        throw EtlError::clickhouse("partition range-1 failed");
    };
    auto t0 = std::chrono::steady_clock::now();
    try {
        drive(inputs(SyncMode::Full, 2), 4, reader);
        FAIL() << "driver succeeded";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "clickhouse error: partition range-1 failed");
    }
    // Finishing far under range-0's 10 s wait shows the stop request reached the blocked sibling.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // far below the sibling's 10 s
    EXPECT_TRUE(sibling_stopped);
    // Read without the lock because drive() has returned and no reader still runs.
    EXPECT_EQ(started.size(), 2u);  // range-2 and range-3 never started
    EXPECT_FALSE(log.has("all partitions read"));
    // A failed read must not swap staging into place or persist a watermark.
    for (const auto& c : sink->calls()) {
        EXPECT_EQ(c.find("atomic_swap"), std::string::npos);
        EXPECT_EQ(c.find("persist_watermark"), std::string::npos);
    }
}

TEST_F(Driver, FailedUploadFailsTheReaderAndAbortsSiblingUploads) {
    // range-1's upload fails; range-0's upload is stuck in the sink until it is stopped.
    Signal stuck;
    // range-1 inserts 7 rows and range-0 inserts 5, so the row count decides which upload fails
    // and which one hangs until stopped.
    sink->on_insert = [&](const std::string&, std::uint64_t rows, std::stop_token stop) {
        if (rows == 7) throw EtlError::clickhouse("insert failed");
        stuck.set();
        std::mutex wm;
        std::condition_variable_any cv;
        std::unique_lock lk(wm);
        cv.wait_for(lk, stop, 10s, [] { return false; });
        throw EtlError::clickhouse("insert aborted");
    };
    PartitionReader reader = [&](const source::Partition& p, const source::ReadJob&,
                                 const SendCtx& ctx) {
        if (p.name == "range-1") {
            // range-1 reads only after range-0's upload is stuck, so its failure happens while a
            // sibling upload is blocked.
            EXPECT_TRUE(stuck.wait(10s));
        }
        testing::read_synthetic(ctx, 1, p.name == "range-1" ? 7 : 5);
    };
    auto in = inputs(SyncMode::Full, 2);
    auto t0 = std::chrono::steady_clock::now();
    try {
        drive(std::move(in), 2, reader);
        FAIL() << "driver succeeded";
    } catch (const EtlError& e) {
        // The first failure wins; the sibling's later "insert aborted" is not what the caller
        // sees.
        EXPECT_EQ(e.display(), "clickhouse error: insert failed");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // far below the stuck upload's 10 s
}

TEST_F(Driver, FullModeValidationRejectionLeavesDestinationUntouched) {
    auto in = inputs(SyncMode::Full, 2);
    in.validate = validator([](const StagedInfo& info) {
        // 2 partitions × 30 rows = 60 rows reach staging before validation rejects them.
        EXPECT_EQ(info.rows_written, 60u);
        throw EtlError::other("data-quality validation rejected the staged data: no");
    });
    EXPECT_THROW(drive(std::move(in), 2, rows_reader()), EtlError);
    // "d" keeps the 100 rows registered by inputs(), since no swap happened.
    EXPECT_EQ(sink->rows("d"), 100u);
    EXPECT_FALSE(sink->has_table("s"));  // the driver's failure path drops it
    EXPECT_EQ(sink->calls().back(), "drop_table s");
}

TEST_F(Driver, DropFailureAfterSwapIsOnlyAWarning) {
    LogCapture log;
    // Makes the sink's drop_table throw; the swap has already put the 30 rows into "d", so the run
    // still succeeds.
    sink->fail("drop_table", EtlError::clickhouse("DROP refused"));
    auto result = drive(inputs(SyncMode::Full, 1), 1, rows_reader());
    EXPECT_EQ(result.rows_written, 30u);
    EXPECT_EQ(sink->rows("d"), 30u);
    EXPECT_TRUE(log.has("failed to drop staging table 's' after its rows were promoted"));
}

// One incremental case: whether a validator stages the run, the advance_watermark setting, the
// watermark bounds return, whether it must be persisted, and the expected log line (empty: no line
// may mention "watermark").
struct WatermarkCase {
    const char* name;
    bool staged;
    bool advance;
    std::optional<std::string> new_watermark;
    bool persisted;
    const char* line;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const WatermarkCase& c, std::ostream* os) { *os << c.name; }

class DriverWatermark : public Driver, public ::testing::WithParamInterface<WatermarkCase> {};

TEST_P(DriverWatermark, Incremental) {
    const auto& c = GetParam();
    LogCapture log;
    auto in = inputs(SyncMode::Incremental, 2);
    // A validation callback stages an incremental run into this destination.
    if (c.staged) in.validate = validator([](const StagedInfo&) {});
    in.config.advance_watermark = c.advance;
    auto result = drive(std::move(in), 2, rows_reader(), c.new_watermark);
    EXPECT_EQ(result.new_watermark, c.new_watermark);
    // Incremental runs append: 100 existing rows + 2 partitions × 30 = 160.
    EXPECT_EQ(sink->rows("d"), 160u);
    EXPECT_FALSE(sink->has_table("s"));
    if (c.persisted) {
        // The persisted entry pairs the watermark with the 60 rows written.
        EXPECT_EQ(sink->persisted(),
                  (std::vector<std::pair<std::string, std::uint64_t>>{{*c.new_watermark, 60}}));
    } else {
        EXPECT_TRUE(sink->persisted().empty());
    }
    // An empty `line` means no log line may mention "watermark" at all.
    if (*c.line) {
        EXPECT_TRUE(log.has(c.line));
    } else {
        EXPECT_FALSE(log.has("watermark"));
    }
    auto calls = sink->calls();
    // Only the staged case promotes, by exactly one insert_select from "s" into "d".
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "insert_select d s"), c.staged ? 1 : 0);
}

// Test names come from each case's `name` field.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverWatermark,
    ::testing::Values(
        WatermarkCase{"Persists", false, true, "42", true, "persisting new watermark: 42"},
        WatermarkCase{"StagedPromotesThenPersists", true, true, "42", true,
                      "persisting new watermark: 42"},
        WatermarkCase{"AdvanceOff", false, false, "42", false,
                      "advance_watermark=false: computed watermark 42 NOT persisted (cursor left "
                      "unchanged)"},
        WatermarkCase{"NoWatermark", false, true, std::nullopt, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlepot
