// Waiting on a database connection's socket without blocking past a stop request (an eventfd that
// stop callbacks signal, polled beside the socket) or past a frozen server (a bound on silence
// while a statement runs under a time limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

namespace brindlepot::source {

// A readable eventfd once signalled: the wake-up that stop callbacks give a thread waiting on a
// socket.
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const noexcept { return fd_; }
    void signal() noexcept;
    // Takes back the signals given so far.
    void clear() const noexcept;

  private:
    int fd_;
};

// A stop callback that signals a waker.
struct WakeOnStop {
    Waker* waker;
    void operator()() const noexcept { waker->signal(); }
};
using StopLink = std::stop_callback<WakeOnStop>;

enum class Ready { Socket, Stopped, TimedOut };

using WaitClock = std::chrono::steady_clock;

// Until `fd` is ready for `events` (an error or hang-up counts as ready), `stopped()` holds, or
// `deadline` passes. `waker` (may be null) is polled beside the socket; a wake-up that `stopped()`
// does not confirm is cleared and the wait goes on.
Ready wait_socket(int fd, short events, const Waker* waker, const std::function<bool()>& stopped,
                  std::optional<WaitClock::time_point> deadline);

// A server ends a statement that passes its time limit itself and reports that; this much more
// silence while a statement runs means a server that is gone or frozen (one whose kernel still
// acknowledges, which TCP keepalives cannot tell from a busy one).
inline constexpr std::chrono::seconds kStatementSilenceMargin{60};

// How long a wait on a running statement may see no byte: the statement time limit plus
// `margin`, at most 2^31-1 seconds; none without a limit.
std::optional<std::chrono::seconds> statement_silence_limit(
    std::uint64_t statement_timeout_secs, std::chrono::seconds margin = kStatementSilenceMargin);

// The statement time limit in milliseconds, as the servers take it; a limit whose milliseconds
// would not fit in 64 bits is a configuration error naming statement_timeout_secs and its range,
// never a wrapped, shorter one.
std::uint64_t statement_timeout_ms(std::uint64_t statement_timeout_secs);

}  // namespace brindlepot::source
