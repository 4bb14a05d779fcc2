// Send path: memory budget, insert buffer, upload tasks and reap, against an in-memory sink.
#include "engine/core/send.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/core/error.hpp"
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
};

using SendPath = Fixture;

TEST_F(SendPath, BudgetRule) {
    EXPECT_EQ(make_memory_budget(0), nullptr);
    EXPECT_EQ(make_memory_budget(65536)->available(), 65536u);
    EXPECT_EQ(make_memory_budget(~std::uint64_t{0})->available(), kMaxBudgetPermits);
}

TEST_F(SendPath, NoBudgetNeverReservesAndThresholdZeroUploadsEveryBatch) {
    SendCtx ctx = make_ctx(0);
    UploadTasks tasks;
    InsertBuffer buf(0);
    for (int i = 0; i < 5; ++i) {
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 100, i * 100));
        EXPECT_TRUE(buf.batches.empty());
        EXPECT_EQ(buf.buffered_bytes, 0u);
    }
    reap(tasks);
    EXPECT_EQ(ctx.counters->rows_written.load(), 500u);
    EXPECT_EQ(sink->rows("t"), 500u);
    EXPECT_EQ(sink->calls().size(), 5u);
}

TEST_F(SendPath, BufferFlushesAtThresholdAndFlushOfEmptyBufferSpawnsNothing) {
    SendCtx ctx = make_ctx(0);
    UploadTasks tasks;
    auto one = id_batch(schema, 1000);
    InsertBuffer buf(one.memory_size() * 3);
    SendCtx::push_batch(ctx, tasks, buf, schema, one);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 1000));
    EXPECT_EQ(buf.batches.size(), 2u);
    EXPECT_EQ(buf.buffered_bytes, one.memory_size() * 2);
    EXPECT_TRUE(tasks.empty());
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 1000));
    EXPECT_TRUE(buf.batches.empty());
    EXPECT_TRUE(buf.reservations.empty());
    EXPECT_EQ(buf.buffered_bytes, 0u);
    EXPECT_EQ(tasks.size(), 1u);
    SendCtx::flush(ctx, tasks, buf, schema);
    EXPECT_EQ(tasks.size(), 1u);
    reap(tasks);
    reap(tasks);  // an empty set succeeds at once
    EXPECT_EQ(sink->calls(), std::vector<std::string>{"insert_batches t"});
    EXPECT_EQ(sink->rows("t"), 3000u);
}

TEST_F(SendPath, PermitsPerBatch) {
    // Batch larger than the budget takes the whole budget; an empty batch still takes one.
    SendCtx ctx = make_ctx(65536);
    Gate gate;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) { gate.pass(st); };
    UploadTasks tasks;
    InsertBuffer buf(0);
    auto big = id_batch(schema, 25000);
    ASSERT_GT(big.memory_size(), 65536u);
    SendCtx::push_batch(ctx, tasks, buf, schema, big);
    gate.await_waiting(1);
    EXPECT_EQ(ctx.budget->available(), 0u);
    gate.release();
    reap(tasks);
    EXPECT_EQ(ctx.budget->available(), 65536u);

    auto empty_schema = arrow::make_schema({});
    auto empty = arrow::RecordBatch::make(empty_schema, {}, 0);
    ASSERT_EQ(empty.memory_size(), 0u);
    InsertBuffer hold(1 << 30);
    SendCtx::push_batch(ctx, tasks, hold, empty_schema, empty);
    ASSERT_EQ(hold.reservations.size(), 1u);
    EXPECT_EQ(hold.reservations[0].permits(), 1u);
    EXPECT_EQ(ctx.budget->available(), 65535u);
}

TEST_F(SendPath, ShortOfPermitsFlushesOwnBufferBeforeWaiting) {
    // Budget fits two batches; the reader buffers (high threshold), so the third batch would
    // wait forever on its own buffered permits unless the buffer is flushed first.
    auto one = id_batch(schema, 4000);
    const std::uint64_t size = one.memory_size();
    SendCtx ctx = make_ctx(std::max<std::uint64_t>(size * 2, 65536));
    const std::uint64_t per_budget = ctx.budget_bytes / size;
    UploadTasks tasks;
    InsertBuffer buf(1ull << 40);
    for (std::uint64_t i = 0; i < per_budget; ++i) {
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 4000));
    }
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(buf.batches.size(), per_budget);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 4000));
    EXPECT_EQ(buf.batches.size(), 1u);  // the earlier ones went to an upload
    SendCtx::flush(ctx, tasks, buf, schema);
    reap(tasks);
    EXPECT_EQ(sink->rows("t"), 4000 * (per_budget + 1));
    EXPECT_EQ(ctx.budget->available(), ctx.budget_bytes);
}

TEST_F(SendPath, ShortOfPermitsKeepsBufferWhileAnotherUploadRunsThenFlushesWhenNoneDoes) {
    // Another reader's upload holds half the budget inside the sink. Our reader, short of
    // permits, keeps its buffered batch (that upload will give permits back) instead of
    // shredding it into a small insert; once the other upload has ended and permits are still
    // short, waiting on our own buffer would never end, so it is flushed.
    Gate gate;
    sink->on_insert = [&](const std::string&, std::uint64_t rows, std::stop_token stop) {
        if (rows == 1000) gate.pass(stop);
    };
    auto one = id_batch(schema, 1000);
    const std::uint64_t size = one.memory_size();
    SendCtx ctx = make_ctx(size * 2);
    UploadTasks other;
    InsertBuffer other_buf(0);
    SendCtx::push_batch(ctx, other, other_buf, schema, id_batch(schema, 1000));
    gate.await_waiting(1);

    auto fut = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        UploadTasks tasks;
        InsertBuffer buf(1ull << 40);
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 999));
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 999));  // waits
        const std::size_t kept = buf.batches.size();
        SendCtx::flush(ctx, tasks, buf, schema);
        reap(tasks);
        return kept;
    });
    while (ctx.budget->waiters() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // several stall checks while the other upload runs
    EXPECT_EQ(sink->calls().size(), 0u) << "the buffer was flushed while an upload was running";
    gate.release();
    reap(other);
    // Permits came back, so the waiting batch joined the buffer unflushed.
    EXPECT_EQ(fut.get(), 2u);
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
            UploadTasks tasks;
            InsertBuffer buf(batch_size * 2);
            for (int i = 0; i < 40; ++i) {
                auto now = in_flight.fetch_add(static_cast<std::int64_t>(batch_size)) +
                           static_cast<std::int64_t>(batch_size);
                std::int64_t p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                SendCtx::push_batch(tmpl, tasks, buf, schema, id_batch(schema, 1000));
                if (i % 8 == 7) reap(tasks);  // like a reader reaping after each chunk
            }
            SendCtx::flush(tmpl, tasks, buf, schema);
            reap(tasks);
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
    UploadTasks t0;
    InsertBuffer b0(0);
    SendCtx holder = ctx;
    holder.budget_bytes = 80 * k;  // clamp: this batch takes min(80k, size) permits
    auto big = id_batch(schema, 20000);
    ASSERT_GE(big.memory_size(), 100 * k);
    SendCtx::push_batch(holder, t0, b0, schema, big);
    first.await_waiting(1);
    EXPECT_EQ(ctx.budget->available(), 20 * k);

    std::atomic<int> order{0};
    int a_done = 0, b_done = 0;
    SendCtx a_ctx = ctx;
    a_ctx.budget_bytes = 90 * k;
    SendCtx b_ctx = ctx;
    b_ctx.budget_bytes = 20 * k;
    UploadTasks ta, tb;
    auto ra = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        InsertBuffer buf(0);
        SendCtx::push_batch(a_ctx, ta, buf, schema, id_batch(schema, 20000));
        a_done = ++order;
    });
    while (ctx.budget->waiters() < 1) std::this_thread::sleep_for(1ms);
    auto rb = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        InsertBuffer buf(0);
        SendCtx::push_batch(b_ctx, tb, buf, schema, id_batch(schema, 20000));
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
    reap(t0);
    reap(ta);
    reap(tb);
    EXPECT_EQ(ctx.budget->available(), 100 * k);
}

TEST_F(SendPath, PermitsReturnAfterSuccessFailureAndAbort) {
    SendCtx ctx = make_ctx(1 << 20);
    const std::uint64_t full = ctx.budget_bytes;
    {
        UploadTasks tasks;
        InsertBuffer buf(0);
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 1000));
        reap(tasks);
        EXPECT_EQ(ctx.budget->available(), full);
    }
    {
        sink->fail("insert_batches", EtlError::clickhouse("insert refused"));
        UploadTasks tasks;
        InsertBuffer buf(0);
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 1000));
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 1000));
        EXPECT_THROW(reap(tasks), EtlError);
        tasks.abort();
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
        auto tasks = std::make_unique<UploadTasks>();
        InsertBuffer buf(0);
        SendCtx::push_batch(c, *tasks, buf, schema, id_batch(schema, 1000));
        SendCtx::push_batch(c, *tasks, buf, schema, id_batch(schema, 1000));
        gate.await_waiting(2);
        EXPECT_LT(ctx.budget->available(), full);
        auto t0 = std::chrono::steady_clock::now();
        tasks.reset();  // a dropped reader aborts its uploads
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_EQ(ctx.budget->available(), full);
        EXPECT_EQ(blocked->rows("t"), 0u);
    }
}

TEST_F(SendPath, CancelledWaitForPermitsGivesUp) {
    SendCtx ctx = make_ctx(65536);
    Gate gate;
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) { gate.pass(st); };
    UploadTasks holder;
    InsertBuffer b0(0);
    SendCtx::push_batch(ctx, holder, b0, schema, id_batch(schema, 20000));  // takes everything
    gate.await_waiting(1);
    std::stop_source stop;
    SendCtx waiting = ctx;
    waiting.stop = stop.get_token();
    auto fut = std::async(std::launch::async, [&] {
        rt::Runtime::Enter e(runtime);
        UploadTasks tasks;
        InsertBuffer buf(0);
        SendCtx::push_batch(waiting, tasks, buf, schema, id_batch(schema, 10));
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
    reap(holder);
    EXPECT_EQ(ctx.budget->available(), 65536u);
}

TEST_F(SendPath, ReapReturnsFirstFailureInCompletionOrder) {
    // The second upload fails at once, the first is slow: reap reports the failure without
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
    UploadTasks tasks;
    InsertBuffer buf(0);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));
    slow.await_waiting(1);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));
    try {
        reap(tasks);
        FAIL() << "reap succeeded";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.display(), "clickhouse error: second insert failed");
    }
    EXPECT_EQ(tasks.size(), 1u);  // the slow one stays in the set
    slow.release();
    reap(tasks);
}

TEST_F(SendPath, UploadThatThrowsSomethingElseIsReportedAsTaskFailure) {
    sink->on_insert = [](const std::string&, std::uint64_t, std::stop_token) {
        throw std::runtime_error("boom");
    };
    SendCtx ctx = make_ctx(0);
    UploadTasks tasks;
    InsertBuffer buf(0);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));
    try {
        reap(tasks);
        FAIL() << "reap succeeded";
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
    UploadTasks tasks;
    InsertBuffer buf(0);
    for (int i = 0; i < 3; ++i) {
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));
        reap(tasks);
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
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));
    reap(tasks);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].elapsed_secs, 0.0);
    EXPECT_EQ(seen[0].rows_per_sec, 0.0);
}

}  // namespace
}  // namespace brindlepot

namespace brindlepot {
namespace {

TEST_F(SendPath, CancelledReaderStopsWaitingInReapAndInterruptsItsUploads) {
    // The sink honours the stop token it is given; the reader's own token reaches it.
    std::atomic<bool> interrupted{false};
    Gate entered;  // counts uploads inside the sink; never opened
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) {
        entered.arrive();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait_for(lk, st, 10s, [] { return false; });
        interrupted = st.stop_requested();
        throw EtlError::clickhouse("insert aborted");
    };
    int uploads = 0;
    for (bool pass_token : {true, false}) {
        interrupted = false;
        std::stop_source reader_stop;
        SendCtx ctx = make_ctx(0);
        ctx.stop = reader_stop.get_token();
        UploadTasks tasks;
        InsertBuffer buf(0);
        SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));
        // Stop the reader once its upload is inside the sink, so the stop must interrupt it.
        auto stopper = std::async(std::launch::async, [&, want = ++uploads] {
            entered.await_waiting(want);
            reader_stop.request_stop();
        });
        auto t0 = std::chrono::steady_clock::now();
        // With the token reap gives up itself (a cancellation) unless the interrupted upload's
        // error arrives first; without it, it sees that error.
        if (pass_token) {
            EXPECT_ANY_THROW(reap(tasks, ctx.stop));
        } else {
            EXPECT_THROW(reap(tasks), EtlError);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // far below the sink's 10 s
        stopper.get();
        tasks.abort();
        EXPECT_TRUE(interrupted);
    }
}

}  // namespace
}  // namespace brindlepot

namespace brindlepot {
namespace {

TEST_F(SendPath, ReapWithoutWaitingCollectsOnlyFinishedUploads) {
    Gate gate;
    std::atomic<int> n{0};
    sink->on_insert = [&](const std::string&, std::uint64_t, std::stop_token st) {
        const int i = n.fetch_add(1);
        if (i == 0) gate.pass(st);
        if (i == 2) throw EtlError::clickhouse("third failed");
    };
    SendCtx ctx = make_ctx(0);
    UploadTasks tasks;
    InsertBuffer buf(0);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));  // held by the gate
    gate.await_waiting(1);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));
    // The second upload counts its rows before its task is marked finished, so poll the
    // non-waiting reap itself until it has taken that task. It returning at all while the
    // first upload is still held shows it never waits; the gated task must stay in the set.
    auto t0 = std::chrono::steady_clock::now();
    while (tasks.size() > 1) {
        reap(tasks, false);
        ASSERT_LT(std::chrono::steady_clock::now() - t0, 60s) << "second upload never finished";
        if (tasks.size() > 1) std::this_thread::sleep_for(1ms);  // poll interval only
    }
    EXPECT_EQ(tasks.size(), 1u);
    EXPECT_EQ(ctx.counters->rows_written.load(), 10u);
    SendCtx::push_batch(ctx, tasks, buf, schema, id_batch(schema, 10));  // fails
    t0 = std::chrono::steady_clock::now();
    for (;;) {
        try {
            reap(tasks, false);
        } catch (const EtlError& e) {
            EXPECT_EQ(e.display(), "clickhouse error: third failed");
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - t0, 60s) << "third upload never failed";
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(tasks.size(), 1u);  // the gated one is still running
    gate.release();
    reap(tasks, true);
    EXPECT_TRUE(tasks.empty());
}

// The row counts of the inserts a sink receives, whatever thread sends them.
class InsertSizes {
  public:
    template <class Sink>
    explicit InsertSizes(Sink& sink) {
        sink.on_insert = [this](const std::string&, std::uint64_t rows, std::stop_token) {
            std::lock_guard g(mu_);
            rows_.insert(rows);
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
    mutable std::mutex mu_;
    std::multiset<std::uint64_t> rows_;
};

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
        BatchSender sender(ctx, schema, std::uint64_t{1} << 40, std::nullopt, ReapEvery::Piece);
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

TEST_F(SendPath, TheHeldRestOfAReadGoesOutSplitAtItsEnd) {
    const std::int64_t m = std::int64_t{1} << 17;  // just over a MiB of int64 ids
    InsertSizes seen(*sink);
    SendCtx ctx = make_ctx(std::uint64_t{1} << 30);
    BatchSender sender(ctx, schema, std::uint64_t{8} << 20, std::nullopt, ReapEvery::Piece);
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
    BatchSender wide(more, schema, std::uint64_t{4} << 20, std::nullopt, ReapEvery::Piece);
    wide.hold_to_end();
    for (int i = 0; i < 30; ++i) wide.push(id_batch(schema, m, i * m));
    wide.finish(ReadEnd{std::nullopt, static_cast<std::uint64_t>(30 * m), {}}, "test read");
    EXPECT_EQ(seen.rows().size(), 8u);
    EXPECT_LE(*seen.rows().rbegin(), static_cast<std::uint64_t>(4 * m));
    EXPECT_EQ(more.counters->rows_written.load(), static_cast<std::uint64_t>(30 * m));
}

}  // namespace
}  // namespace brindlepot
