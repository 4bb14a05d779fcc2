#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace rt = brindlepot::rt;
using namespace std::chrono_literals;

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A flag tasks can wait on.
class Gate {
  public:
    void open() {
        std::lock_guard lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

TEST(Runtime, SpawnJoinValuesAndErrors) {
    rt::Runtime runtime;
    EXPECT_GE(runtime.worker_threads(), 1u);
    EXPECT_EQ(runtime.max_blocking_threads(), 512u);
    auto a = runtime.spawn([] { return 42; });
    auto b = runtime.spawn_blocking([](std::stop_token) { return std::string("blocking"); });
    auto c = runtime.spawn([]() -> int { throw std::runtime_error("task failed"); });
    EXPECT_EQ(a.join(), 42);
    EXPECT_EQ(b.join(), "blocking");
    EXPECT_FALSE(a.valid());
    try {
        c.join();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
}

TEST(Runtime, CurrentOnItsThreadsAndWhenEntered) {
    EXPECT_EQ(rt::Runtime::current(), nullptr);
    EXPECT_THROW(rt::Runtime::require_current(), std::logic_error);
    rt::Runtime runtime;
    EXPECT_EQ(rt::Runtime::current(), nullptr);
    EXPECT_EQ(runtime.spawn([] { return rt::Runtime::current(); }).join(), &runtime);
    EXPECT_EQ(runtime.spawn_blocking([] { return rt::Runtime::current(); }).join(), &runtime);
    {
        rt::Runtime::Enter entered(runtime);
        EXPECT_EQ(rt::Runtime::current(), &runtime);
        // Free functions spawn on the current runtime.
        EXPECT_EQ(rt::spawn([] { return rt::Runtime::current(); }).join(), &runtime);
    }
    EXPECT_EQ(rt::Runtime::current(), nullptr);
}

TEST(Runtime, NoThreadLeftAfterDrop) {
    std::size_t before = thread_count();
    {
        rt::Runtime runtime(rt::Runtime::Options{4, 512});
        Gate gate;
        std::vector<rt::Task<void>> tasks;
        for (int i = 0; i < 20; ++i) tasks.push_back(runtime.spawn_blocking([&] { gate.wait(); }));
        for (int i = 0; i < 8; ++i) tasks.push_back(runtime.spawn([] {}));
        EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() == 20; }));
        EXPECT_GE(thread_count(), before + 24);
        gate.open();
        for (auto& t : tasks) t.join();
    }
    EXPECT_EQ(thread_count(), before);
}

TEST(Runtime, BlockingPoolGrowsUpToItsLimit) {
    rt::Runtime runtime(rt::Runtime::Options{1, 3});
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    Gate gate;
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 7; ++i) {
        tasks.push_back(runtime.spawn_blocking([&] {
            int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            gate.wait();
            --running;
        }));
    }
    EXPECT_TRUE(eventually([&] { return running.load() == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runtime.blocking_threads(), 3u);
    EXPECT_EQ(running.load(), 3);
    gate.open();
    for (auto& t : tasks) t.join();
    EXPECT_EQ(peak.load(), 3);
}

// Every worker spawns onto the workers and waits: joining an unstarted task runs it inline.
TEST(Runtime, WorkersWaitingOnWorkersDoNotStarve) {
    rt::Runtime runtime(rt::Runtime::Options{2, 512});
    std::vector<rt::Task<int>> outer;
    for (int i = 0; i < 4; ++i) {
        outer.push_back(runtime.spawn([i] {
            auto& r = rt::Runtime::require_current();
            std::vector<rt::Task<int>> inner;
            for (int k = 0; k < 3; ++k) inner.push_back(r.spawn([k] { return k; }));
            int sum = 0;
            for (auto& t : inner) sum += t.join();
            rt::TaskSet<int> set;
            for (int k = 0; k < 3; ++k) set.spawn([k] { return 10 * k; });
            for (int v : set.reap()) sum += v;
            return i * 100 + sum;
        }));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outer[i].join(), i * 100 + 33);
}

TEST(Runtime, DroppingAHandleAbortsItsTask) {
    rt::Runtime runtime;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    auto start = std::chrono::steady_clock::now();
    {
        auto t = runtime.spawn_blocking([&](std::stop_token st) {
            started = true;
            try {
                rt::sleep_for(1h, st);
            } catch (const rt::Cancelled&) {
                stopped = true;
                throw;
            }
        });
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(stopped.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Runtime, JoinGivesUpWhenItsOwnTokenIsStopped) {
    rt::Runtime runtime;
    Gate gate;
    auto t = runtime.spawn_blocking([&] {
        gate.wait();
        return 5;
    });
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_THROW(t.join(stop.get_token()), rt::Cancelled);
    stopper.join();
    EXPECT_TRUE(t.valid());
    gate.open();
    EXPECT_EQ(t.join(), 5);
}

// Handles that outlive the runtime: the running task is stopped, the queued one never runs.
TEST(Runtime, DropCancelsRunningAndQueuedTasks) {
    rt::Task<int> running;
    rt::Task<int> queued;
    std::atomic<bool> ran_second{false};
    {
        rt::Runtime runtime(rt::Runtime::Options{1, 512});
        std::atomic<bool> started{false};
        running = runtime.spawn([&](std::stop_token st) {
            started = true;
            rt::sleep_for(1h, st);
            return 1;
        });
        queued = runtime.spawn([&] {
            ran_second = true;
            return 2;
        });
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_THROW(running.join(), rt::Cancelled);
    EXPECT_THROW(queued.join(), rt::Cancelled);
    EXPECT_FALSE(ran_second.load());
}

// Aborting a task reaches the tasks it spawned, even while it waits for them without a token.
TEST(Runtime, StopReachesTasksSpawnedByATask) {
    rt::Runtime runtime;
    std::atomic<bool> child_started{false};
    std::atomic<bool> child_stopped{false};
    auto parent = runtime.spawn_blocking([&] {
        rt::TaskSet<void> uploads;
        uploads.spawn([&](std::stop_token st) {
            child_started = true;
            try {
                rt::sleep_for(1h, st);
            } catch (const rt::Cancelled&) {
                child_stopped = true;
                throw;
            }
        });
        uploads.reap();
    });
    ASSERT_TRUE(eventually([&] { return child_started.load(); }));
    auto start = std::chrono::steady_clock::now();
    parent.request_stop();
    EXPECT_THROW(parent.join(), rt::Cancelled);
    EXPECT_TRUE(child_stopped.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A task whose thread is ended from inside (as an embedding interpreter ends threads that wait
// for its lock while it finalises) lets that unwind pass instead of aborting the process; the
// runtime still joins the thread.
TEST(Runtime, ThreadEndedInsideATaskIsNotAnAbort) {
    EXPECT_EXIT(
        {
            {
                std::latch started(1);
                rt::Runtime runtime(rt::Runtime::Options{1, 4});
                // The handle is never dropped: the task never finishes, and dropping waits for it.
                new auto(runtime.spawn([&] {
                    started.count_down();
                    pthread_exit(nullptr);
                }));
                started.wait();
            }  // joins the ended thread
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TaskSet, ResultsInCompletionOrder) {
    rt::Runtime runtime;
    rt::TaskSet<int> set(runtime);
    Gate gates[3];
    for (int i = 0; i < 3; ++i) {
        set.spawn_blocking([&gates, i] {
            gates[i].wait();
            return i;
        });
    }
    EXPECT_EQ(set.size(), 3u);
    for (int i : {2, 0, 1}) {
        gates[i].open();
        auto v = set.join_next();
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, i);
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.join_next());
    set.reap();  // empty set: at once
}

TEST(TaskSet, TryJoinNextNeverWaits) {
    rt::Runtime runtime;
    rt::TaskSet<int> set(runtime);
    EXPECT_FALSE(set.try_join_next());
    Gate slow;
    set.spawn_blocking([&] {
        slow.wait();
        return 1;
    });
    set.spawn([] { return 2; });
    set.spawn([]() -> int { throw std::runtime_error("upload failed"); });
    ASSERT_TRUE(eventually([&] { return !set.empty() && set.size() == 3; }));
    // Collect whatever finished without waiting for the slow one.
    int got = 0;
    bool failed = false;
    ASSERT_TRUE(eventually([&] {
        try {
            while (auto v = set.try_join_next()) got += *v;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "upload failed");
            failed = true;
        }
        return failed && got == 2;
    }));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(set.try_join_next());
    slow.open();
    EXPECT_EQ(set.join_next(), 1);
}

TEST(TaskSet, ReapStopsAtTheFirstFailureAndLeavesTheRest) {
    rt::Runtime runtime;
    std::atomic<bool> slow_stopped{false};
    auto start = std::chrono::steady_clock::now();
    {
        rt::TaskSet<void> set(runtime);
        set.spawn_blocking([&](std::stop_token st) {
            try {
                rt::sleep_for(1h, st);
            } catch (const rt::Cancelled&) {
                slow_stopped = true;
                throw;
            }
        });
        set.spawn([] {});
        set.spawn_blocking([] {
            std::this_thread::sleep_for(20ms);
            throw std::runtime_error("insert failed");
        });
        set.spawn_blocking([](std::stop_token st) {
            rt::sleep_for(200ms, st);
            throw std::runtime_error("later failure");
        });
        try {
            set.reap();
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "insert failed");
        }
        EXPECT_EQ(set.size(), 2u);
        EXPECT_FALSE(slow_stopped.load());
    }  // the destructor aborts what is left
    EXPECT_TRUE(slow_stopped.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A task blocked in a semaphore wait and one in a sleep: abort stops them both and returns once
// they have ended.
TEST(TaskSet, AbortStopsBlockedTasksPromptly) {
    rt::Runtime runtime;
    rt::ByteSemaphore sem(0);
    std::atomic<int> cancelled{0};
    std::atomic<int> started{0};
    auto blocked = [&](auto body) {
        return [&, body](std::stop_token st) {
            ++started;
            try {
                body(st);
            } catch (const rt::Cancelled&) {
                ++cancelled;
                throw;
            }
        };
    };
    rt::TaskSet<void> set(runtime);
    set.spawn_blocking(blocked([&](std::stop_token st) { sem.acquire(10, st); }));
    set.spawn_blocking(blocked([&](std::stop_token st) { rt::sleep_for(1h, st); }));
    ASSERT_TRUE(eventually([&] { return started.load() == 2 && sem.waiters() == 1; }));
    std::this_thread::sleep_for(10ms);
    auto start = std::chrono::steady_clock::now();
    set.abort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(cancelled.load(), 2);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(sem.waiters(), 0u);
}

TEST(ByteSemaphore, WaitersAreServedInArrivalOrder) {
    rt::ByteSemaphore sem(0);
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    const std::uint64_t wants[] = {5, 2, 1};
    std::vector<rt::Permits> held(3);
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            auto p = sem.acquire(wants[i]);
            std::lock_guard lk(m);
            order.push_back(i);
            held[i] = std::move(p);
        });
        ASSERT_TRUE(eventually([&] { return sem.waiters() == static_cast<std::size_t>(i + 1); }));
    }
    // One permit: the small waiter behind the head does not overtake it.
    sem.release(1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sem.waiters(), 3u);
    EXPECT_EQ(sem.available(), 0u);  // collected by the head
    EXPECT_FALSE(sem.try_acquire(1));
    auto recorded = [&](std::size_t n) {
        return eventually([&] {
            std::lock_guard lk(m);
            return order.size() == n;
        });
    };
    sem.release(4);
    ASSERT_TRUE(recorded(1));
    // Again one permit: the second waiter needs two, and the third (needing one) waits behind it.
    sem.release(1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sem.waiters(), 2u);
    EXPECT_TRUE(recorded(1));
    sem.release(1);
    ASSERT_TRUE(recorded(2));
    sem.release(1);
    ASSERT_TRUE(recorded(3));
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sem.available(), 0u);
    for (auto& p : held) p.release();
    EXPECT_EQ(sem.available(), 8u);
}

TEST(ByteSemaphore, CancelledWaiterGivesBackWhatItCollected) {
    rt::ByteSemaphore sem(0);
    std::stop_source stop;
    std::atomic<bool> head_cancelled{false};
    std::thread head([&] {
        EXPECT_THROW(sem.acquire(10, stop.get_token()), rt::Cancelled);
        head_cancelled = true;
    });
    ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
    rt::Permits second;
    std::thread behind([&] { second = sem.acquire(3); });
    ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));
    sem.release(4);  // the head collects all four
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sem.available(), 0u);
    stop.request_stop();
    head.join();
    behind.join();
    EXPECT_TRUE(head_cancelled.load());
    EXPECT_EQ(second.count(), 3u);
    EXPECT_EQ(sem.available(), 1u);
}

TEST(ByteSemaphore, PermitsReturnOnDestructionAndEdgeCounts) {
    rt::ByteSemaphore sem(65536);
    {
        auto p = sem.acquire(65536);
        EXPECT_EQ(p.count(), 65536u);
        EXPECT_EQ(sem.available(), 0u);
        rt::Permits moved = std::move(p);
        EXPECT_EQ(p.count(), 0u);
        EXPECT_EQ(sem.available(), 0u);
    }
    EXPECT_EQ(sem.available(), 65536u);
    EXPECT_EQ(sem.acquire(0).count(), 0u);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(sem.acquire(70000, stopped.get_token()), rt::Cancelled);
    EXPECT_EQ(sem.available(), 65536u);
    EXPECT_THROW(rt::ByteSemaphore(rt::ByteSemaphore::kMaxPermits + 1), std::invalid_argument);
    rt::ByteSemaphore big(rt::ByteSemaphore::kMaxPermits);
    EXPECT_EQ(big.acquire(rt::ByteSemaphore::kMaxPermits).count(), rt::ByteSemaphore::kMaxPermits);
    EXPECT_THROW(big.acquire(rt::ByteSemaphore::kMaxPermits + 1), std::invalid_argument);
}

// Many threads taking and returning random amounts: never more than the budget out at once, and
// the budget whole at the end.
TEST(ByteSemaphore, ConcurrentUseKeepsTheCount) {
    constexpr std::uint64_t kBudget = 1000;
    rt::ByteSemaphore sem(kBudget);
    std::atomic<std::uint64_t> out{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 2000; ++i) {
                std::uint64_t n = 1 + rng() % kBudget;
                auto p = sem.acquire(n);
                if (out.fetch_add(n) + n > kBudget) over = true;
                out.fetch_sub(n);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(sem.available(), kBudget);
    EXPECT_EQ(sem.waiters(), 0u);
}

TEST(Sleep, FinishesOrThrowsWhenStopped) {
    auto start = std::chrono::steady_clock::now();
    rt::sleep_for(5ms);
    rt::sleep_for(-5ms);
    std::stop_source stop;
    rt::sleep_for(5ms, stop.get_token());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    stop.request_stop();
    EXPECT_THROW(rt::sleep_for(1h, stop.get_token()), rt::Cancelled);
    std::stop_source later;
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        later.request_stop();
    });
    EXPECT_THROW(rt::sleep_for(std::chrono::nanoseconds::max(), later.get_token()), rt::Cancelled);
    t.join();
}
