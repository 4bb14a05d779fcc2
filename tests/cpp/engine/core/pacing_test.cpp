/*
 * Checks ReadThrottle, which gives each reader a time slot of rows divided by a rate in rows per
 * second and returns how long the caller waits for its slot to begin. Most tests inject a
 * FakeClock through the NowFn argument so that waits compare exactly; the last one sleeps on the
 * real clock through acquire.
 */
#include "engine/core/pacing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace brindlepot {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The time point sits behind a shared_ptr, so the lambda that fn() returns sees every later
// advance; it starts at 1000 s.
struct FakeClock {
    std::shared_ptr<ReadThrottle::TimePoint> now =
        std::make_shared<ReadThrottle::TimePoint>(ReadThrottle::TimePoint(1000s));
    ReadThrottle::NowFn fn() const {
        auto p = now;
        return [p] { return *p; };
    }
    void advance(nanoseconds d) { *now += d; }
};

TEST(ReadThrottle, ZeroRowsChangeNothing) {
    FakeClock clock;
    ReadThrottle t(100, clock.fn());
    const auto before = t.next_free();
    EXPECT_EQ(t.reserve(0), 0ns);
    EXPECT_EQ(t.next_free(), before);
}

// At 100 rows/s each 50-row slot lasts 500 ms. Each call waits for all the slots before it, so
// next_free lands 1500 ms after the start.
TEST(ReadThrottle, BackToBackSlotsFromOneReader) {
    FakeClock clock;
    ReadThrottle t(100, clock.fn());
    const auto first = *clock.now;
    EXPECT_EQ(t.reserve(50), 0ns);
    EXPECT_EQ(t.reserve(50), 500ms);
    EXPECT_EQ(t.reserve(50), 1000ms);
    EXPECT_EQ(t.next_free(), first + 1500ms);
}

TEST(ReadThrottle, TwoReadersAtTheSameMoment) {
    FakeClock clock;
    auto t = std::make_shared<ReadThrottle>(1000, clock.fn());
    EXPECT_EQ(t->reserve(1000), 0ns);
    EXPECT_EQ(t->reserve(1000), 1s);
}

// The second call comes 400 ms into the first 1 s slot, so it waits 600 ms. After 10 s more, the
// free point is in the past and the slot starts at the current time.
TEST(ReadThrottle, ElapsedTimeShortensTheWait) {
    FakeClock clock;
    ReadThrottle t(10, clock.fn());
    EXPECT_EQ(t.reserve(10), 0ns);  // slot until +1s
    clock.advance(400ms);
    EXPECT_EQ(t.reserve(10), 600ms);  // starts at +1s, until +2s
    clock.advance(10s);
    EXPECT_EQ(t.reserve(10), 0ns);  // long after: start is now
    EXPECT_EQ(t.next_free(), *clock.now + 1s);
}

// Each slot's length is rounded to whole nanoseconds before it is added. One row at 3 rows/s is
// 333333333.3 ns, so two slots end at 666666666. One two-row slot of 666666666.7 ns rounds to
// 666666667.
TEST(ReadThrottle, RoundsToTheNearestNanosecond) {
    FakeClock clock;
    ReadThrottle t(3, clock.fn());
    t.reserve(1);
    EXPECT_EQ(t.reserve(1), nanoseconds(333333333));
    EXPECT_EQ(t.reserve(1), nanoseconds(666666666));
    ReadThrottle u(3, clock.fn());
    u.reserve(2);
    EXPECT_EQ(u.reserve(1), nanoseconds(666666667));
}

TEST(ReadThrottle, NonPositiveRateNeverWaits) {
    FakeClock clock;
    for (double rate : {0.0, -5.0}) {
        ReadThrottle t(rate, clock.fn());
        EXPECT_EQ(t.reserve(1000), 0ns);
        EXPECT_EQ(t.reserve(1000), 0ns);
    }
}

// A UINT64_MAX reservation at 1 row/s is past the range of a 64-bit nanosecond count. Waits must
// stay huge and later ones must exceed earlier ones, never turning small or negative.
TEST(ReadThrottle, HugeReservationsSaturateInsteadOfOverflowing) {
    FakeClock clock;
    ReadThrottle t(1, clock.fn());
    EXPECT_EQ(t.reserve(UINT64_MAX), 0ns);
    auto wait = t.reserve(UINT64_MAX);
    EXPECT_GT(wait, nanoseconds(int64_t{1} << 59));
    for (int i = 0; i < 20; ++i) t.reserve(UINT64_MAX);  // keeps saturating, no wrap-around
    EXPECT_GT(t.reserve(1), wait);
}

// There are 400 reservations of 100 ms each. With the clock frozen, 400 distinct waits from 0 to
// 39.9 s show that no slot was handed out twice or skipped.
TEST(ReadThrottle, ConcurrentReadersGetDisjointSlots) {
    FakeClock clock;  // frozen: every wait is the sum of the slots reserved before it
    ReadThrottle t(100, clock.fn());
    const auto t0 = *clock.now;
    constexpr int kThreads = 8, kCalls = 50;
    std::vector<std::vector<nanoseconds>> waits(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kCalls; ++k) waits[i].push_back(t.reserve(10));
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (const auto& w : waits)
        for (auto d : w) all.insert(d.count());
    ASSERT_EQ(all.size(), size_t{kThreads * kCalls});  // no two callers share a slot
    EXPECT_EQ(*all.begin(), 0);
    EXPECT_EQ(*all.rbegin(), (kThreads * kCalls - 1) * 100'000'000LL);
    EXPECT_EQ(t.next_free(), t0 + kThreads * kCalls * 100ms);
}

// Runs at 100 rows/s. acquire(1) takes a 10 ms slot at once, and acquire(5) sleeps until that slot
// ends.
TEST(ReadThrottle, AcquireSleepsOnTheRealClock) {
    ReadThrottle t(100);
    const auto start = std::chrono::steady_clock::now();
    t.acquire(1);  // first slot: no wait
    t.acquire(5);  // waits about 10 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
}

}  // namespace
}  // namespace brindlepot
