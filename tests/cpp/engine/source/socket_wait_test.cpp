// Waiting on a connection's socket: a peer that accepts and never answers ends the wait only at
// the deadline or on a stop request; a byte ends it at once.
#include "engine/source/socket_wait.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>

#include "engine/core/error.hpp"
#include "tests/cpp/engine/source/listener.hpp"

namespace src = brindlepot::source;
using namespace std::chrono_literals;

TEST(SocketWait, SilentPeerEndsOnDeadlineStopOrByte) {
    brindlepot::testing::Listener silent(brindlepot::testing::Listener::Mode::Silent);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(silent.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    src::Waker waker;
    std::stop_source stop;
    const auto stopped = [&] { return stop.stop_requested(); };

    EXPECT_EQ(src::wait_socket(fd, POLLIN, &waker, stopped, src::WaitClock::now() + 20ms),
              src::Ready::TimedOut);
    // Writable at once; a wake-up that is no stop is cleared and does not end the wait.
    waker.signal();
    EXPECT_EQ(src::wait_socket(fd, POLLOUT, &waker, stopped, std::nullopt), src::Ready::Socket);
    EXPECT_EQ(src::wait_socket(fd, POLLIN, &waker, stopped, src::WaitClock::now() + 20ms),
              src::Ready::TimedOut);
    {
        src::StopLink link(stop.get_token(), src::WakeOnStop{&waker});
        std::jthread stopper([&] {
            std::this_thread::sleep_for(20ms);
            stop.request_stop();
        });
        EXPECT_EQ(src::wait_socket(fd, POLLIN, &waker, stopped, std::nullopt), src::Ready::Stopped);
    }
    ::close(fd);
}

TEST(SocketWait, SilenceAllowedUnderAStatementLimit) {
    using std::chrono::seconds;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t limit;
        seconds margin;
        std::optional<seconds> want;
    } cases[] = {
        {0, 60s, std::nullopt},
        {1, 60s, 61s},
        {30, 0s, 30s},
        {0x7fffffff - 10, 60s, seconds(0x7fffffff)},
        {kMax, 60s, seconds(0x7fffffff)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(src::statement_silence_limit(c.limit, c.margin), c.want) << c.limit;
    }
    EXPECT_EQ(src::statement_silence_limit(30), 90s);  // the margin is a minute
}

// The servers take the limit in milliseconds: one whose milliseconds do not fit in 64 bits is
// refused, never wrapped into a short limit (2^63 + 1 seconds) or none (2^63).
TEST(SocketWait, StatementLimitInMilliseconds) {
    constexpr std::uint64_t kTop = 18446744073709551;  // 2^64 - 1 milliseconds, in seconds
    const std::string range = " is out of range (0 to 18446744073709551)";
    struct Case {
        std::uint64_t secs;
        std::uint64_t ms;  // 0 with an error
        std::string error;
    } cases[] = {
        {0, 0, ""},
        {30, 30000, ""},
        {kTop, kTop * 1000, ""},
        {kTop + 1, 0, "statement_timeout_secs=18446744073709552" + range},
        {std::uint64_t{1} << 63, 0, "statement_timeout_secs=9223372036854775808" + range},
        {(std::uint64_t{1} << 63) + 1, 0, "statement_timeout_secs=9223372036854775809" + range},
        {std::numeric_limits<std::uint64_t>::max(), 0,
         "statement_timeout_secs=18446744073709551615" + range},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_EQ(src::statement_timeout_ms(c.secs), c.ms) << c.secs;
            continue;
        }
        try {
            src::statement_timeout_ms(c.secs);
            ADD_FAILURE() << "accepted " << c.secs;
        } catch (const brindlepot::EtlError& e) {
            EXPECT_EQ(e.kind(), brindlepot::EtlError::Kind::Config);
            EXPECT_EQ(e.message(), c.error);
        }
    }
}
