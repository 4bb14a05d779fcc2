// The retry helper: backoff formulas, the peer's waits, the loop's decisions and cancellation. The
// waits are recorded by a fake sleep; nothing here sleeps.
#include "platform/runtime/retry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace rt = brindlepot::rt;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

constexpr rt::Backoff kDoubling{250ms, rt::Backoff::Growth::Doubling, 6};

TEST(RetryHelper, BackoffFormulas) {
    struct Case {
        rt::Backoff backoff;
        std::vector<nanoseconds> waits;  // after failed attempts 1, 2, ...
    };
    const Case cases[] = {
        {kDoubling, {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 16s, 16s}},
        {{100ms, rt::Backoff::Growth::Linear}, {100ms, 200ms, 300ms}},
        {{200ms, rt::Backoff::Growth::Linear}, {200ms, 400ms}},
        {{250ms, rt::Backoff::Growth::Doubling, 0}, {250ms, 250ms}},
    };
    for (const Case& c : cases) {
        for (std::uint32_t n = 1; n <= c.waits.size(); ++n) {
            EXPECT_EQ(c.backoff.after(n), c.waits[n - 1]) << "after failed attempt " << n;
        }
    }
    // Far past the cap, and an uncapped doubling far out, stay defined.
    EXPECT_EQ(kDoubling.after(std::numeric_limits<std::uint32_t>::max()), 16s);
    EXPECT_EQ(rt::Backoff({1ms, rt::Backoff::Growth::Doubling, 1000}).after(1000),
              1ms * (std::int64_t{1} << 30));
}

TEST(RetryHelper, ThePeersWaitReplacesTheBackoff) {
    EXPECT_EQ(rt::retry_wait(kDoubling, 3, std::nullopt).duration, 1s);
    EXPECT_FALSE(rt::retry_wait(kDoubling, 3, std::nullopt).asked_secs);
    EXPECT_EQ(rt::retry_wait(kDoubling, 1, 7).duration, 7s);
    EXPECT_EQ(rt::retry_wait(kDoubling, 1, 7).asked_secs, 7u);
    EXPECT_EQ(rt::retry_wait(kDoubling, 1, 0).duration, 0s);
    const std::uint64_t max_secs =
        static_cast<std::uint64_t>(nanoseconds::max().count()) / 1000000000;
    EXPECT_EQ(rt::retry_wait(kDoubling, 1, max_secs).duration, std::chrono::seconds(max_secs));
    for (std::uint64_t huge : {max_secs + 1, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(rt::retry_wait(kDoubling, 1, huge).duration, nanoseconds::max()) << huge;
    }
}

// One scripted run: attempt n answers script[n - 1]; what the hooks and the sleep saw.
struct Scripted {
    enum Step { Done, Retry, Fail };
    std::vector<Step> script;
    std::optional<std::uint64_t> asked{};
    std::stop_source stop{};
    int attempts = 0;
    std::vector<std::string> retrying{};  // "attempt/failure/wait"
    std::vector<nanoseconds> sleeps{};
    std::string gave_up{};

    int go(std::uint32_t max_attempts) {
        return rt::retry(
            rt::RetryPolicy{max_attempts, kDoubling}, stop.get_token(),
            [&](std::uint32_t n) {
                ++attempts;
                EXPECT_EQ(n, static_cast<std::uint32_t>(attempts));
                const std::string failure = "failure " + std::to_string(n);
                switch (script.at(n - 1)) {
                    case Done:
                        return rt::Verdict<int, std::string>::done(static_cast<int>(n) * 10);
                    case Retry:
                        return rt::Verdict<int, std::string>::retry(failure, asked);
                    case Fail:
                        break;
                }
                return rt::Verdict<int, std::string>::fail(failure);
            },
            {.retrying =
                 [&](const std::string& failure, std::uint32_t n, const rt::RetryWait& w) {
                     retrying.push_back(std::to_string(n) + "/" + failure + "/" +
                                        std::to_string(w.duration.count()));
                 },
             .give_up =
                 [&](std::string failure, std::uint32_t n, bool exhausted) {
                     gave_up = failure + (exhausted ? " after " + std::to_string(n) : "");
                     throw std::runtime_error(gave_up);
                 },
             .sleep = [&](nanoseconds d, std::stop_token) { sleeps.push_back(d); }});
    }
};

TEST(RetryHelper, LoopDecisions) {
    struct Case {
        const char* name;
        std::vector<Scripted::Step> script;
        std::uint32_t max_attempts;
        int want_value;  // 0: the call throws `want_gave_up`
        std::string want_gave_up;
        std::vector<nanoseconds> want_sleeps;
    };
    using enum Scripted::Step;
    const Case cases[] = {
        {"first attempt done", {Done}, 4, 10, "", {}},
        {"done after two retries", {Retry, Retry, Done}, 4, 30, "", {250ms, 500ms}},
        {"retries run out",
         {Retry, Retry, Retry, Retry},
         4,
         0,
         "failure 4 after 4",
         {250ms, 500ms, 1s}},
        {"a final failure ends at once", {Retry, Fail}, 4, 0, "failure 2", {250ms}},
        {"one attempt allowed", {Retry}, 1, 0, "failure 1 after 1", {}},
        {"zero attempts count as one", {Retry}, 0, 0, "failure 1 after 1", {}},
    };
    for (const Case& c : cases) {
        Scripted run{c.script};
        if (c.want_value) {
            EXPECT_EQ(run.go(c.max_attempts), c.want_value) << c.name;
        } else {
            EXPECT_THROW(run.go(c.max_attempts), std::runtime_error) << c.name;
            EXPECT_EQ(run.gave_up, c.want_gave_up) << c.name;
        }
        EXPECT_EQ(run.attempts, static_cast<int>(c.script.size())) << c.name;
        EXPECT_EQ(run.sleeps, c.want_sleeps) << c.name;
        EXPECT_EQ(run.retrying.size(), c.want_sleeps.size()) << c.name;
    }
}

TEST(RetryHelper, HooksSeeTheAttemptTheFailureAndTheWait) {
    Scripted run{{Scripted::Retry, Scripted::Retry, Scripted::Done}};
    run.asked = 7;
    EXPECT_EQ(run.go(4), 30);
    EXPECT_EQ(run.retrying,
              (std::vector<std::string>{"1/failure 1/7000000000", "2/failure 2/7000000000"}));
    EXPECT_EQ(run.sleeps, (std::vector<nanoseconds>{7s, 7s}));
}

TEST(RetryHelper, ARetryingHookThatThrowsRefusesTheWait) {
    int attempts = 0;
    int slept = 0;
    EXPECT_THROW(
        rt::retry(rt::RetryPolicy{4, kDoubling}, {},
                  [&](std::uint32_t) {
                      ++attempts;
                      return rt::Verdict<void, int>::retry(1);
                  },
                  {.retrying = [](const int&, std::uint32_t,
                                  const rt::RetryWait&) { throw std::invalid_argument("long"); },
                   .give_up = [](int, std::uint32_t, bool) { throw std::runtime_error("x"); },
                   .sleep = [&](nanoseconds, std::stop_token) { ++slept; }}),
        std::invalid_argument);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(slept, 0);
}

TEST(RetryHelper, AGiveUpHookMustThrow) {
    EXPECT_THROW(rt::retry(rt::RetryPolicy{1, kDoubling}, {},
                           [](std::uint32_t) { return rt::Verdict<void, int>::fail(1); },
                           {.give_up = [](int, std::uint32_t, bool) {}}),
                 std::logic_error);
}

// A stop request ends the call with Cancelled instead of another attempt: requested before the
// wait (no wait happens), during a wait that returns anyway, or during the real sleep.
TEST(RetryHelper, StopEndsTheWaitAndTheCall) {
    {
        Scripted run{{Scripted::Retry, Scripted::Done}};
        run.stop.request_stop();
        EXPECT_THROW(run.go(4), rt::Cancelled);
        EXPECT_EQ(run.attempts, 1);
        EXPECT_TRUE(run.sleeps.empty());
    }
    {
        std::stop_source stop;
        int attempts = 0;
        EXPECT_THROW(
            rt::retry(rt::RetryPolicy{4, kDoubling}, stop.get_token(),
                      [&](std::uint32_t) {
                          ++attempts;
                          return rt::Verdict<void, int>::retry(1);
                      },
                      {.give_up = [](int, std::uint32_t, bool) { throw std::runtime_error(""); },
                       .sleep = [&](nanoseconds, std::stop_token) { stop.request_stop(); }}),
            rt::Cancelled);
        EXPECT_EQ(attempts, 1);
    }
    {
        // The default sleep: an hour's wait given up as soon as the stop arrives.
        std::stop_source stop;
        std::jthread stopper;
        int attempts = 0;
        EXPECT_THROW(
            rt::retry(rt::RetryPolicy{4, {1h, rt::Backoff::Growth::Linear}}, stop.get_token(),
                      [&](std::uint32_t) {
                          ++attempts;
                          return rt::Verdict<void, int>::retry(1);
                      },
                      {.retrying =
                           [&](const int&, std::uint32_t, const rt::RetryWait&) {
                               stopper = std::jthread([&] { stop.request_stop(); });
                           },
                       .give_up = [](int, std::uint32_t, bool) { throw std::runtime_error(""); }}),
            rt::Cancelled);
        EXPECT_EQ(attempts, 1);
    }
}

}  // namespace
