/*
 * Waits on a database socket while an eventfd-based Waker can interrupt the wait, and derives
 * statement time limits. A stop callback (WakeOnStop) signals the Waker. wait_socket polls the
 * socket and the Waker together and checks the stop predicate before every poll. A wake-up that
 * the predicate does not confirm is cleared and the wait continues. The last two functions turn
 * the configured statement timeout into a silence bound and a millisecond limit.
 */
#include "engine/source/socket_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"

namespace brindlepot::source {

// The eventfd is non-blocking, so signal and clear never stall the thread, and close-on-exec keeps
// it out of child processes.
Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw EtlError::io(IoError::from_errno(errno, "eventfd"));
}

Waker::~Waker() { ::close(fd_); }

// Adds one to the eventfd counter, which makes the fd readable until clear runs.
void Waker::signal() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

// One read resets the counter to zero. A read on an unsignalled non-blocking eventfd simply fails
// and is ignored.
void Waker::clear() const noexcept {
    std::uint64_t count;
    [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
}

Ready wait_socket(int fd, short events, const Waker* waker, const std::function<bool()>& stopped,
                  std::optional<WaitClock::time_point> deadline) {
    // A missing predicate means the wait is never stopped.
    const auto is_stopped = [&] { return stopped && stopped(); };
    // Without a waker the second entry is a placeholder; only the first entry is polled then.
    pollfd fds[2] = {{fd, events, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
    for (;;) {
        // Checked before every poll, so a stop that landed before the wait, or during an earlier
        // round, ends the wait without blocking.
        if (is_stopped()) return Ready::Stopped;
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - WaitClock::now());
            // Rounds up so the wait never ends early. A deadline already passed gives 0 (poll
            // returns at once), and a huge one is capped at 2^31-1 ms. With no deadline, -1 waits
            // indefinitely.
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7fffffff));
        }
        const int n = ::poll(fds, waker ? 2 : 1, wait_ms);
        // A signal interrupts poll; the loop recomputes the remaining time and polls again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EtlError::io(IoError::from_errno(errno, "poll"));
        if (n == 0) {
            // poll's clock may run a little ahead of ours: only a passed deadline ends the wait.
            if (deadline && WaitClock::now() >= *deadline) return Ready::TimedOut;
            continue;
        }
        // Any revents on the socket counts as ready, including POLLERR and POLLHUP.
        if (fds[0].revents != 0) return Ready::Socket;
        // Woken for a token that is not ours any more: clear the wake-up and wait on.
        if (!is_stopped()) waker->clear();
    }
}

std::optional<std::chrono::seconds> statement_silence_limit(std::uint64_t statement_timeout_secs,
                                                            std::chrono::seconds margin) {
    // Zero means no statement limit, so there is no silence bound either.
    if (statement_timeout_secs == 0) return std::nullopt;
    constexpr std::uint64_t kMax = 0x7fffffff;
    // A negative margin counts as zero.
    const auto extra = static_cast<std::uint64_t>(std::max<std::int64_t>(margin.count(), 0));
    // Capped at 2^31-1 without overflowing the addition. For example, a 30 s limit with the 60 s
    // margin gives 90 s.
    const std::uint64_t secs =
        statement_timeout_secs >= kMax ? kMax : std::min(kMax, statement_timeout_secs + extra);
    return std::chrono::seconds(secs);
}

std::uint64_t statement_timeout_ms(std::uint64_t statement_timeout_secs) {
    // Checked before multiplying so the product cannot wrap. For example, 5 s gives 5000 ms.
    if (statement_timeout_secs > kMaxStatementTimeoutSecs) {
        throw EtlError::config(fmt::format("statement_timeout_secs={} is out of range (0 to {})",
                                           statement_timeout_secs, kMaxStatementTimeoutSecs));
    }
    return statement_timeout_secs * 1000;
}

}  // namespace brindlepot::source
