// Send path: memory budget, insert buffer, upload tasks and their collection, through a reader's
// BatchSender against an in-memory sink.
#include "engine/core/send.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/core/error.hpp"
#include "engine/core/pacing.hpp"
#include "tests/cpp/engine/core/memory_sink.hpp"

namespace brindlepot {
namespace {

using namespace std::chrono_literals;
using testing::id_batch;
using testing::id_schema;
using testing::MemorySink;

// A gate that holds uploads inside the sink until opened (or until the upload is stopped).
struct Gate {
    std::mutex m;
    std::condition_variable_any cv;
    bool open = false;
    int waiting = 0;

    void pass(std::stop_token stop) {
        std::unique_lock lk(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, stop, [&] { return open; });
        --waiting;
        if (!open) throw EtlError::clickhouse("insert aborted");
    }
    // Counts an arrival without waiting at the gate.
    void arrive() {
        std::lock_guard g(m);
        ++waiting;
        cv.notify_all();
    }
    void release() {
        std::lock_guard g(m);
        open = true;
        cv.notify_all();
    }
    void await_waiting(int n) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return waiting >= n; });
    }
};

// The row counts of the inserts a sink receives, whatever thread sends them; `then` runs after
// each is counted (to hold or fail it).
class InsertSizes {
  public:
    using Then = std::function<void(std::uint64_t rows, std::stop_token stop)>;

    template <class Sink>
    explicit InsertSizes(Sink& sink, Then then = {}) : then_(std::move(then)) {
        sink.on_insert = [this](const std::string&, std::uint64_t rows, std::stop_token stop) {
            {
                std::lock_guard g(mu_);
                rows_.insert(rows);
            }
            if (then_) then_(rows, stop);
        };
    }
    std::multiset<std::uint64_t> rows() const {
        std::lock_guard g(mu_);
        return rows_;
    }
    void clear() {
        std::lock_guard g(mu_);
        rows_.clear();
    }

  private:
    Then then_;
    mutable std::mutex mu_;
    std::multiset<std::uint64_t> rows_;
};

struct Fixture : ::testing::Test {
    rt::Runtime runtime{rt::Runtime::Options{4, 64}};
    rt::Runtime::Enter entered{runtime};
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    arrow::SchemaPtr schema = id_schema();

    SendCtx make_ctx(std::uint64_t max_memory_bytes) {
        SendCtx ctx;
        ctx.sink = sink;
        ctx.budget = make_memory_budget(max_memory_bytes);
        ctx.budget_bytes = max_memory_bytes;
        ctx.table = std::make_shared<const std::string>("t");
        ctx.counters = std::make_shared<TransferCounters>();
        ctx.started = std::chrono::steady_clock::now();
        return ctx;
    }
    // A reader's sender that collects finished uploads only when asked (push_piece, commit), so
    // that a test decides when failures surface.
    BatchSender open(SendCtx ctx, std::uint64_t insert_threshold) {
        ctx.insert_threshold = insert_threshold;
        return BatchSender(std::move(ctx), schema, std::nullopt, ReapEvery::Piece);
    }
    // Uploads spawned and not yet ended: while the sink holds them, every upload started so far.
    static std::uint64_t uploads_running(const SendCtx& ctx) {
        return ctx.counters->uploads_in_flight.load();
    }
};

using SendPath = Fixture;

TEST_F(SendPath, BudgetRule) {
    EXPECT_EQ(make_memory_budget(0), nullptr);
    EXPECT_EQ(make_memory_budget(65536)->available(), 65536u);
    EXPECT_EQ(make_memory_budget(~std::uint64_t{0})->available(), kMaxBudgetPermits);
}

// A reader's inserts fit its half of an equal share of the budget (here with as many readers as
// the parallelism), never below one batch and never above insert_bytes. The pool keeps the budget
// (two inserts per reader without one) and, per reader, four batches' worth of blocks the budget
// does not count, at least 32 MiB of them.
TEST(SendRules, InsertThresholdAndPoolLimit) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    struct Case {
        std::uint64_t budget, parallelism, batch_bytes, insert_bytes, threshold, pool;
    };
    const std::vector<Case> cases = {
        {512 * mib, 4, 4 * mib, 32 * mib, 32 * mib, 576 * mib},  // the share does not bind
        {512 * mib, 1, 4 * mib, 32 * mib, 32 * mib, 544 * mib},  // the pool's 32 MiB floor
        {64 * mib, 4, 4 * mib, 32 * mib, 8 * mib, 128 * mib},
        {16 * mib, 4, 4 * mib, 32 * mib, 4 * mib, 80 * mib},  // 2 MiB: below one batch
        {16 * mib, 1, 4 * mib, 32 * mib, 8 * mib, 48 * mib},
        {16 * mib, 8, 4 * mib, 32 * mib, 4 * mib, 144 * mib},
        {0, 2, 4 * mib, 32 * mib, 32 * mib, 160 * mib},          // no budget: nothing to share
        {16 * mib, 4, 4 * mib, 1, 1, 80 * mib},                  // a smaller insert_bytes stays
        {64 * mib, 0, 4 * mib, 32 * mib, 32 * mib, 96 * mib},    // no readers: counted as one
        {64 * mib, 4, cap, 32 * mib, 32 * mib, 64 * mib + cap},  // the room capped at 1 TiB
        {~std::uint64_t{0}, 4, 4 * mib, 32 * mib, 32 * mib, cap + 64 * mib},  // the budget too
    };
    for (const auto& c : cases) {
        TransferConfig config;
        config.max_memory_bytes = c.budget;
        config.parallelism = c.parallelism;
        config.batch_bytes = c.batch_bytes;
        config.insert_bytes = c.insert_bytes;
        EXPECT_EQ(insert_threshold_for(config, c.parallelism), c.threshold)
            << c.budget << " bytes, parallelism " << c.parallelism;
        EXPECT_EQ(pool_limit(config), c.pool)
            << c.budget << " bytes, parallelism " << c.parallelism;
    }
}

TEST_F(SendPath, NoBudgetNeverReservesAndThresholdZeroUploadsEveryBatch) {
    SendCtx ctx = make_ctx(0);
    Gate gate;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) { gate.pass(st); };
    BatchSender sender = open(ctx, 0);
    for (int i = 0; i < 5; ++i) {
        sender.push(id_batch(schema, 100, i * 100));
        // Nothing stays buffered: the batch is an upload of its own at once.
        EXPECT_EQ(uploads_running(ctx), static_cast<std::uint64_t>(i + 1));
    }
    gate.release();
    sender.commit(500);
    EXPECT_EQ(ctx.counters->rows_written.load(), 500u);
    EXPECT_EQ(sink->rows("t"), 500u);
    EXPECT_EQ(sink->calls().size(), 5u);
}

TEST_F(SendPath, BufferFlushesAtThresholdAndFlushOfEmptyBufferSpawnsNothing) {
    // A budget far above what is sent, so the permits held show the bytes buffered.
    const std::uint64_t budget = std::uint64_t{1} << 30;
    SendCtx ctx = make_ctx(budget);
    Gate gate;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) { gate.pass(st); };
    auto one = id_batch(schema, 1000);
    BatchSender sender = open(ctx, one.memory_size() * 3);
    sender.push(one);
    sender.push(id_batch(schema, 1000));
    EXPECT_EQ(ctx.budget->available(), budget - one.memory_size() * 2);
    EXPECT_EQ(uploads_running(ctx), 0u);
    sender.push(id_batch(schema, 1000));
    EXPECT_EQ(uploads_running(ctx), 1u);  // the three buffered batches went out as one upload
    EXPECT_EQ(ctx.budget->available(), budget - one.memory_size() * 3);
    gate.release();
    sender.commit(3000);  // flushes the empty buffer
    EXPECT_EQ(ctx.budget->available(), budget);
    sender.commit(0);  // an empty set succeeds at once
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"insert_batches t"});
    EXPECT_EQ(sink->rows("t"), 3000u);
}

TEST_F(SendPath, PermitsPerBatch) {
    // Batch larger than the budget takes the whole budget; an empty batch still takes one.
    SendCtx ctx = make_ctx(65536);
    Gate gate;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) { gate.pass(st); };
    BatchSender sender = open(ctx, 0);
    auto big = id_batch(schema, 25000);
    ASSERT_GT(big.memory_size(), 65536u);
    sender.push(big);
    gate.await_waiting(1);
    EXPECT_EQ(ctx.budget->available(), 0u);
    gate.release();
    sender.commit(25000);
    EXPECT_EQ(ctx.budget->available(), 65536u);

    auto empty_schema = arrow::make_schema({});
    auto empty = arrow::RecordBatch::make(empty_schema, {}, 0);
    ASSERT_EQ(empty.memory_size(), 0u);
    SendCtx holding = ctx;
    holding.insert_threshold = 1 << 30;
    BatchSender hold(holding, empty_schema, std::nullopt, ReapEvery::Piece);
    hold.push(empty);
    EXPECT_EQ(uploads_running(ctx), 0u);  // buffered, holding one permit
    EXPECT_EQ(ctx.budget->available(), 65535u);
}

TEST_F(SendPath, ShortOfPermitsFlushesOwnBufferBeforeWaiting) {
    // Budget fits two batches; the reader buffers (high threshold), so the third batch would
    // wait forever on its own buffered permits unless the buffer is flushed first.
    auto one = id_batch(schema, 4000);
    const std::uint64_t size = one.memory_size();
    SendCtx ctx = make_ctx(std::max<std::uint64_t>(size * 2, 65536));
    const std::uint64_t per_budget = ctx.budget_bytes / size;
    InsertSizes seen(*sink);
    BatchSender sender = open(ctx, 1ull << 40);
    for (std::uint64_t i = 0; i < per_budget; ++i) sender.push(id_batch(schema, 4000));
    // All buffered: no upload started, their permits held.
    EXPECT_EQ(uploads_running(ctx), 0u);
    EXPECT_TRUE(sink->calls().empty());
    EXPECT_EQ(ctx.budget->available(), ctx.budget_bytes - per_budget * size);
    sender.push(id_batch(schema, 4000));
    sender.commit(4000 * (per_budget + 1));
    // The earlier batches went to one upload; the last one stayed buffered until the commit.
    EXPECT_EQ(seen.rows(), (std::multiset<std::uint64_t>{4000 * per_budget, 4000}));
    EXPECT_EQ(sink->rows("t"), 4000 * (per_budget + 1));
    EXPECT_EQ(ctx.budget->available(), ctx.budget_bytes);
}

TEST_F(SendPath, ShortOfPermitsKeepsBufferWhileAnotherUploadRunsThenFlushesWhenNoneDoes) {
    // Another reader's upload holds half the budget inside the sink. Our reader, short of
    // permits, keeps its buffered batch (that upload will give permits back) instead of
    // shredding it into a small insert; once the other upload has ended and permits are still
    // short, waiting on our own buffer would never end, so it is flushed.
    Gate gate;
    InsertSizes seen(*sink, [&](std::uint64_t rows, std::stop_token stop) {
        if (rows == 1000) gate.pass(stop);
    });
    auto one = id_batch(schema, 1000);
    const std::uint64_t size = one.memory_size();
    SendCtx ctx = make_ctx(size * 2);
    BatchSender other = open(ctx, 0);
    other.push(id_batch(schema, 1000));
    gate.await_waiting(1);

    auto fut = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        BatchSender sender = open(ctx, 1ull << 40);
        sender.push(id_batch(schema, 999));
        sender.push(id_batch(schema, 999));  // waits
        sender.commit(2 * 999);
    });
    while (ctx.budget->waiters() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // several stall checks while the other upload runs
    EXPECT_EQ(sink->calls().size(), 0u) << "the buffer was flushed while an upload was running";
    gate.release();
    other.commit(1000);
    fut.get();
    // Permits came back, so the waiting batch joined the buffer unflushed: both went out as one.
    EXPECT_EQ(seen.rows(), (std::multiset<std::uint64_t>{1000, 2 * 999}));
    EXPECT_EQ(sink->rows("t"), 1000u + 2 * 999u);
    EXPECT_EQ(ctx.budget->available(), ctx.budget_bytes);
}

TEST_F(SendPath, SlowSinkKeepsBytesInFlightWithinBudgetPlusOneBatch) {
    auto probe = id_batch(schema, 1000);
    const std::uint64_t batch_size = probe.memory_size();
    const std::uint64_t budget = std::max<std::uint64_t>(batch_size * 6, 65536);
    SendCtx tmpl = make_ctx(budget);
    std::atomic<std::int64_t> in_flight{0};
    std::atomic<std::int64_t> peak{0};
    sink->on_insert = [&](const std::string&, std::uint64_t rows, std::stop_token) {
        std::this_thread::sleep_for(3ms);
        // The upload's bytes leave the path right after this returns.
        in_flight.fetch_sub(static_cast<std::int64_t>(rows / 1000 * batch_size));
    };
    rt::TaskSet<void> readers;
    for (int r = 0; r < 4; ++r) {
        readers.spawn_blocking([&, tmpl](std::stop_token st) mutable {
            tmpl.stop = st;
            BatchSender sender = open(tmpl, batch_size * 2);
            for (int i = 0; i < 40; ++i) {
                auto now = in_flight.fetch_add(static_cast<std::int64_t>(batch_size)) +
                           static_cast<std::int64_t>(batch_size);
                std::int64_t p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                sender.push(id_batch(schema, 1000));
                if (i % 8 == 7) sender.commit(8000);  // like a reader committing each chunk
            }
        });
    }
    readers.reap();
    EXPECT_EQ(sink->rows("t"), 4u * 40u * 1000u);
    // Each reader may have one batch counted that is still waiting for its permits.
    EXPECT_LE(static_cast<std::uint64_t>(peak.load()), budget + 4 * batch_size);
    EXPECT_EQ(tmpl.budget->available(), budget);
}

TEST_F(SendPath, WaitersAreServedInArrivalOrder) {
    // 80k held by a blocked upload; A asks for 90k, then B for 20k, which would fit right now.
    // B must not overtake A, and after the upload ends only A fits until A's upload ends too.
    const std::uint64_t k = 1000;
    SendCtx ctx = make_ctx(100 * k);
    Gate first;
    Gate second;
    std::atomic<int> inserts{0};
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) {
        if (inserts.fetch_add(1) == 0) {
            first.pass(st);
        } else if (inserts.load() == 2) {
            second.pass(st);
        }
    };
    // Permit counts are driven by budget_bytes clamping: use budget_bytes to size requests.
    SendCtx holder = ctx;
    holder.budget_bytes = 80 * k;  // clamp: this batch takes min(80k, size) permits
    BatchSender s0 = open(holder, 0);
    auto big = id_batch(schema, 20000);
    ASSERT_GE(big.memory_size(), 100 * k);
    s0.push(big);
    first.await_waiting(1);
    EXPECT_EQ(ctx.budget->available(), 20 * k);

    std::atomic<int> order{0};
    int a_done = 0, b_done = 0;
    SendCtx a_ctx = ctx;
    a_ctx.budget_bytes = 90 * k;
    SendCtx b_ctx = ctx;
    b_ctx.budget_bytes = 20 * k;
    BatchSender sa = open(a_ctx, 0);
    BatchSender sb = open(b_ctx, 0);
    auto ra = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        sa.push(id_batch(schema, 20000));
        a_done = ++order;
    });
    while (ctx.budget->waiters() < 1) std::this_thread::sleep_for(1ms);
    auto rb = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        sb.push(id_batch(schema, 20000));
        b_done = ++order;
    });
    while (ctx.budget->waiters() < 2) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rb.wait_for(100ms), std::future_status::timeout);  // B waits behind A
    first.release();
    ra.get();
    second.await_waiting(1);  // A's upload holds 90k: B still waits
    EXPECT_EQ(rb.wait_for(50ms), std::future_status::timeout);
    second.release();
    rb.get();
    EXPECT_EQ(a_done, 1);
    EXPECT_EQ(b_done, 2);
    s0.commit(20000);
    sa.commit(20000);
    sb.commit(20000);
    EXPECT_EQ(ctx.budget->available(), 100 * k);
}

TEST_F(SendPath, PermitsReturnAfterSuccessFailureAndAbort) {
    SendCtx ctx = make_ctx(1 << 20);
    const std::uint64_t full = ctx.budget_bytes;
    {
        BatchSender sender = open(ctx, 0);
        sender.push(id_batch(schema, 1000));
        sender.commit(1000);
        EXPECT_EQ(ctx.budget->available(), full);
    }
    {
        sink->fail("insert_batches", EtlError::clickhouse("insert refused"));
        auto sender = std::make_unique<BatchSender>(ctx, schema, std::nullopt, ReapEvery::Piece);
        // The second push already reports the failure when the first upload has failed by then.
        EXPECT_THROW(
            {
                sender->push(id_batch(schema, 1000));
                sender->push(id_batch(schema, 1000));
                sender->commit(2000);
            },
            EtlError);
        sender.reset();  // the failed reader drops what is left
        EXPECT_EQ(ctx.budget->available(), full);
        EXPECT_EQ(ctx.counters->rows_written.load(), 1000u);  // failed uploads count nothing
    }
    {
        auto blocked = std::make_shared<MemorySink>();
        Gate gate;
        blocked->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) {
            gate.pass(st);
        };
        SendCtx c = ctx;
        c.sink = blocked;
        auto sender = std::make_unique<BatchSender>(c, schema, std::nullopt, ReapEvery::Piece);
        sender->push(id_batch(schema, 1000));
        sender->push(id_batch(schema, 1000));
        gate.await_waiting(2);
        EXPECT_LT(ctx.budget->available(), full);
        auto t0 = std::chrono::steady_clock::now();
        sender.reset();  // a dropped reader aborts its uploads
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the gate would hold it forever
        EXPECT_EQ(ctx.budget->available(), full);
        EXPECT_EQ(blocked->rows("t"), 0u);
    }
}

TEST_F(SendPath, CancelledWaitForPermitsGivesUp) {
    SendCtx ctx = make_ctx(65536);
    Gate gate;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) { gate.pass(st); };
    BatchSender holder = open(ctx, 0);
    holder.push(id_batch(schema, 20000));  // takes everything
    gate.await_waiting(1);
    std::stop_source stop;
    SendCtx waiting = ctx;
    waiting.stop = stop.get_token();
    auto fut = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        BatchSender sender = open(waiting, 0);
        sender.push(id_batch(schema, 10));
    });
    while (ctx.budget->waiters() < 1) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    try {
        fut.get();
        ADD_FAILURE() << "the wait for permits did not give up";
    } catch (const EtlError& e) {
        EXPECT_TRUE(e.is_cancelled());
        EXPECT_EQ(e.display(), "operation cancelled");
    }
    gate.release();
    holder.commit(20000);
    EXPECT_EQ(ctx.budget->available(), 65536u);
}

TEST_F(SendPath, CommitReturnsFirstFailureInCompletionOrder) {
    // The second upload fails at once, the first is slow: the commit reports the failure without
    // waiting for the slow one.
    std::atomic<int> n{0};
    Gate slow;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) {
        if (n.fetch_add(1) == 0) {
            slow.pass(st);
        } else {
            throw EtlError::clickhouse("second insert failed");
        }
    };
    SendCtx ctx = make_ctx(0);
    BatchSender sender = open(ctx, 0);
    sender.push(id_batch(schema, 10));
    slow.await_waiting(1);
    sender.push(id_batch(schema, 10));
    try {
        sender.commit(20);
        FAIL() << "the commit succeeded";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "clickhouse error: second insert failed");
    }
    EXPECT_EQ(uploads_running(ctx), 1u);  // the slow one is still running
    slow.release();
    sender.commit(0);
}

// A failed upload (a refused insert, or a progress report that stops the transfer) ends what the
// reader waits on at once instead of when the source sends more, the read reports the upload's
// failure, and nothing of what the reader still had is sent after it.
TEST_F(SendPath, AFailedUploadStopsTheReadAndNothingIsSentAfterIt) {
    struct Case {
        const char* name;
        bool progress_stops;
        const char* reported;
    };
    const Case cases[] = {
        {"an insert refused", false, "clickhouse error: insert refused"},
        {"a progress report stops the transfer", true, "the transfer was stopped"},
    };
    for (const Case& c : cases) {
        sink = std::make_shared<MemorySink>();
        std::atomic<int> inserts{0};
        sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token) {
            ++inserts;
            if (!c.progress_stops) throw EtlError::clickhouse("insert refused");
        };
        SendCtx ctx = make_ctx(0);
        if (c.progress_stops) {
            ctx.on_progress = std::make_shared<const std::function<void(const Progress&)>>(
                [](const Progress&) { throw EtlError::other("the transfer was stopped"); });
        }
        BatchSender sender = open(ctx, 0);
        const std::stop_token stop = sender.read_stop();
        sender.push(id_batch(schema, 10));
        // The source is silent for a minute: the wait ends when the upload fails.
        std::mutex m;
        std::condition_variable_any silent;
        try {
            sender.reading([&] {
                std::unique_lock lock(m);
                silent.wait_for(lock, stop, 60s, [] { return false; });
                if (stop.stop_requested()) throw EtlError::cancelled();
            });
            ADD_FAILURE() << c.name << ": the source's silence ended the wait";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), c.reported) << c.name;
        }
        std::vector<arrow::RecordBatch> rest{id_batch(schema, 10, 10), id_batch(schema, 10, 20)};
        try {
            sender.push_piece(rest);
            ADD_FAILURE() << c.name << ": the rest was pushed";
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), c.reported) << c.name;
        }
        EXPECT_EQ(inserts.load(), 1) << c.name;
    }
}

TEST_F(SendPath, UploadThatThrowsSomethingElseIsReportedAsTaskFailure) {
    sink->on_insert = [](const std::string&, std::uint64_t, std::stop_token) {
        throw std::runtime_error("boom");
    };
    SendCtx ctx = make_ctx(0);
    BatchSender sender = open(ctx, 0);
    sender.push(id_batch(schema, 10));
    try {
        sender.commit(10);
        FAIL() << "the commit succeeded";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.kind(), EtlError::Kind::Other);
        EXPECT_EQ(e.display(), "upload task failed: task panicked: boom");
    }
}

TEST_F(SendPath, ProgressReportsCountersAfterEachUpload) {
    std::mutex m;
    std::vector<Progress> seen;
    SendCtx ctx = make_ctx(0);
    ctx.on_progress =
        std::make_shared<const std::function<void(const Progress&)>>([&](const Progress& p) {
            std::lock_guard g(m);
            seen.push_back(p);
        });
    {
        BatchSender sender = open(ctx, 0);
        for (int i = 0; i < 3; ++i) {
            sender.push(id_batch(schema, 10));
            sender.commit(0);
        }
    }
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].rows_read, 0u);  // the reader has not finished yet
        EXPECT_EQ(seen[i].rows_written, 10 * (i + 1));
        EXPECT_GT(seen[i].bytes_written, 0u);
        EXPECT_GE(seen[i].elapsed_secs, 0.0);
        if (seen[i].elapsed_secs > 0) {
            EXPECT_DOUBLE_EQ(seen[i].rows_per_sec, seen[i].rows_written / seen[i].elapsed_secs);
        }
    }
    // A start in the future reads as elapsed 0 and rate 0.
    ctx.started = std::chrono::steady_clock::now() + 1h;
    seen.clear();
    BatchSender later = open(ctx, 0);
    later.push(id_batch(schema, 10));
    later.commit(0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].elapsed_secs, 0.0);
    EXPECT_EQ(seen[0].rows_per_sec, 0.0);
}

TEST_F(SendPath, CancelledReaderStopsWaitingForItsUploadsAndInterruptsThem) {
    // The sink honours the stop token it is given; the reader's own token reaches it.
    std::atomic<bool> interrupted{false};
    Gate entered;  // counts uploads inside the sink; never opened
    Gate left;     // counts uploads that stopped waiting inside the sink
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) {
        entered.arrive();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait_for(lk, st, 10s, [] { return false; });
        interrupted = st.stop_requested();
        left.arrive();
        throw EtlError::clickhouse("insert aborted");
    };
    std::stop_source reader_stop;
    SendCtx ctx = make_ctx(0);
    ctx.stop = reader_stop.get_token();
    BatchSender sender = open(ctx, 0);
    sender.push(id_batch(schema, 10));
    // Stop the reader once its upload is inside the sink, so the stop must interrupt it.
    auto stopper = std::async(std::launch::async, [&] {
        entered.await_waiting(1);
        reader_stop.request_stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    // The commit gives up itself (a cancellation) unless the interrupted upload's error arrives
    // first.
    EXPECT_THROW(sender.commit(10), EtlError);
    stopper.get();
    // The reader's stop reached the upload itself, before anything dropped the sender.
    left.await_waiting(1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // far below the sink's 10 s
    EXPECT_TRUE(interrupted);
}

TEST_F(SendPath, CollectingWithoutWaitingTakesOnlyFinishedUploads) {
    Gate gate;
    std::atomic<int> n{0};
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) {
        const int i = n.fetch_add(1);
        if (i == 0) gate.pass(st);
        if (i == 2) throw EtlError::clickhouse("third failed");
    };
    SendCtx ctx = make_ctx(0);
    BatchSender sender = open(ctx, 0);
    std::vector<arrow::RecordBatch> none;  // an empty piece: push_piece only collects
    sender.push(id_batch(schema, 10));     // held by the gate
    gate.await_waiting(1);
    sender.push(id_batch(schema, 10));
    // Poll the collection until the second upload has ended. It returning at all while the
    // first upload is still held shows it never waits.
    auto t0 = std::chrono::steady_clock::now();
    while (uploads_running(ctx) > 1) {
        sender.push_piece(none);
        ASSERT_LT(std::chrono::steady_clock::now() - t0, 60s) << "second upload never finished";
        std::this_thread::sleep_for(1ms);  // poll interval only
    }
    sender.push_piece(none);
    EXPECT_EQ(uploads_running(ctx), 1u);
    EXPECT_EQ(ctx.counters->rows_written.load(), 10u);
    sender.push(id_batch(schema, 10));  // fails
    t0 = std::chrono::steady_clock::now();
    for (;;) {
        try {
            sender.push_piece(none);
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), "clickhouse error: third failed");
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - t0, 60s) << "third upload never failed";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(uploads_running(ctx), 1u);  // the gated one is still running
    gate.release();
    sender.commit(0);
    EXPECT_EQ(uploads_running(ctx), 0u);
}

// The end of a read goes out as a few concurrent inserts of whole batches, none below the
// smallest piece worth its own insert.
TEST_F(SendPath, LastFlushIsSplitIntoConcurrentInsertsOfWholeBatches) {
    const std::int64_t mib_rows = std::int64_t{1} << 17;  // just over a MiB of int64 ids
    struct Case {
        std::vector<std::int64_t> batches;  // rows per batch
        std::multiset<std::uint64_t> inserts;
    };
    const std::int64_t m = mib_rows;
    const std::vector<Case> cases = {
        {{m, m, m}, {3 * m}},                               // too small to split
        {std::vector<std::int64_t>(8, m), {4 * m, 4 * m}},  // two pieces of 4 MiB
        {std::vector<std::int64_t>(9, m), {5 * m, 4 * m}},  // shares rounded up
        {std::vector<std::int64_t>(32, m), {8 * m, 8 * m, 8 * m, 8 * m}},
        {{32 * m}, {32 * m}},                     // one batch is never cut
        {{12 * m, m, m, m, m}, {12 * m, 4 * m}},  // a big batch fills its share
    };
    for (const auto& c : cases) {
        InsertSizes seen(*sink);
        SendCtx ctx = make_ctx(std::uint64_t{1} << 30);
        BatchSender sender = open(ctx, std::uint64_t{1} << 40);
        std::uint64_t total = 0;
        for (auto rows : c.batches) {
            sender.push(id_batch(schema, rows, static_cast<std::int64_t>(total)));
            total += static_cast<std::uint64_t>(rows);
        }
        sender.finish(ReadEnd{std::nullopt, total, {}}, "test read");
        EXPECT_EQ(seen.rows(), c.inserts) << c.batches.size() << " batches";
        EXPECT_EQ(ctx.counters->rows_written.load(), total);
        EXPECT_EQ(ctx.counters->rows_read.load(), total);
        EXPECT_EQ(ctx.budget->available(), std::uint64_t{1} << 30);
    }
}

// Rows staged for a merge carry their place in the read as a last column, numbered as their
// uploads leave the reader, whatever order the uploads then run in.
TEST_F(SendPath, StagedRowsCarryTheirPlaceInTheRead) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // (id, its read order)
    std::set<std::string> last_fields;
    sink->on_batches = [&](const arrow::SchemaPtr& s,
                           const std::vector<arrow::RecordBatch>& batches) {
        std::unique_lock lk(m);
        // The first upload lands last.
        if (batches.front().column(0).value<std::int64_t>(0) == 0) {
            cv.wait(lk, [&] { return seen.size() == 4; });
        }
        for (const auto& b : batches) {
            for (std::int64_t i = 0; i < b.num_rows(); ++i) {
                seen.emplace_back(b.column(0).value<std::int64_t>(i),
                                  b.column(b.num_columns() - 1).value<std::int64_t>(i));
            }
        }
        last_fields.insert(s->fields().back().name);
        cv.notify_all();
    };
    SendCtx ctx = make_ctx(0);
    ctx.read_order = std::make_shared<std::atomic<std::uint64_t>>(10);
    BatchSender sender = open(ctx, 0);  // one upload per batch
    for (std::int64_t i = 0; i < 3; ++i) sender.push(id_batch(schema, 2, 2 * i));
    sender.finish(ReadEnd{std::nullopt, 6, {}}, "test read");
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                        {0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}, {5, 15}}));
    EXPECT_EQ(last_fields, std::set<std::string>{std::string(kReadOrderColumn)});
    EXPECT_EQ(ctx.read_order->load(), 16u);
}

TEST_F(SendPath, TheHeldRestOfAReadGoesOutSplitAtItsEnd) {
    const std::int64_t m = std::int64_t{1} << 17;  // just over a MiB of int64 ids
    InsertSizes seen(*sink);
    SendCtx ctx = make_ctx(std::uint64_t{1} << 30);
    BatchSender sender = open(ctx, std::uint64_t{8} << 20);
    std::uint64_t total = 0;
    const auto push = [&](int batches) {
        for (int i = 0; i < batches; ++i) {
            sender.push(id_batch(schema, m, static_cast<std::int64_t>(total)));
            total += static_cast<std::uint64_t>(m);
        }
    };
    push(8);  // reaches the threshold: one insert
    sender.hold_to_end();
    push(20);  // 20 MiB held: no insert at the threshold, four at the end (none above 8 MiB)
    sender.finish(ReadEnd{std::nullopt, total, {}}, "test read");
    EXPECT_EQ(seen.rows(), (std::multiset<std::uint64_t>{8 * m, 5 * m, 5 * m, 5 * m, 5 * m}));
    EXPECT_EQ(ctx.counters->rows_written.load(), total);
    EXPECT_EQ(ctx.budget->available(), std::uint64_t{1} << 30);

    // Held beyond four inserts' worth: as many inserts as the threshold asks for.
    seen.clear();
    SendCtx more = make_ctx(std::uint64_t{1} << 30);
    BatchSender wide = open(more, std::uint64_t{4} << 20);
    wide.hold_to_end();
    for (int i = 0; i < 30; ++i) wide.push(id_batch(schema, m, i * m));
    wide.finish(ReadEnd{std::nullopt, static_cast<std::uint64_t>(30 * m), {}}, "test read");
    EXPECT_EQ(seen.rows().size(), 8u);
    EXPECT_LE(*seen.rows().rbegin(), static_cast<std::uint64_t>(4 * m));
    EXPECT_EQ(more.counters->rows_written.load(), static_cast<std::uint64_t>(30 * m));
}

// Reads are paced batch by batch: each pushed batch takes its slot at the rate (waiting only for
// the slots before it), while the part batch a read ends with takes none, so a read of one batch
// is not paced at all.
TEST_F(SendPath, ReadsArePacedBatchByBatchAndTheLastPartBatchIsNot) {
    const auto frozen = std::chrono::steady_clock::now();
    SendCtx ctx = make_ctx(0);
    // A billion rows a second on a clock that stands still: the slots add up to a nanosecond a
    // row, and the waits stay that short.
    ctx.throttle = std::make_shared<ReadThrottle>(1e9, [frozen] { return frozen; });
    BatchSender sender = open(ctx, std::uint64_t{1} << 40);
    for (std::int64_t i = 0; i < 3; ++i) sender.push(id_batch(schema, 100, i * 100));
    EXPECT_EQ(ctx.throttle->next_free() - frozen, 300ns);
    sender.finish(ReadEnd{id_batch(schema, 40, 300), 340, {}}, "test read");
    EXPECT_EQ(ctx.throttle->next_free() - frozen, 300ns);
    EXPECT_EQ(ctx.counters->rows_written.load(), 340u);
}

}  // namespace
}  // namespace brindlepot
