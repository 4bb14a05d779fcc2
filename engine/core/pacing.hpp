// ReadThrottle: paces the relational readers of one transfer to a number of rows per second over
// all readers together. Calls get consecutive time slots, each as long as its rows take at the
// rate; a caller waits until its own slot begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace brindlepot {

class ReadThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    // Injectable for tests; the default reads the steady clock.
    using NowFn = std::function<TimePoint()>;

    explicit ReadThrottle(double rows_per_sec, NowFn now = {});

    // Reserves the next slot for `rows` and answers how long to wait until it begins (zero for 0
    // rows or a rate not above 0, which change nothing).
    std::chrono::nanoseconds reserve(uint64_t rows);
    // reserve(), then sleep on the runtime's timer. Throws rt::Cancelled when `stop` is requested
    // during the wait.
    void acquire(uint64_t rows, std::stop_token stop = {});

    double rate() const { return rate_; }
    TimePoint next_free() const;

  private:
    TimePoint now() const { return now_ ? now_() : Clock::now(); }

    const double rate_;
    NowFn now_;
    mutable std::mutex mu_;
    TimePoint next_free_;  // guarded by mu_
};

}  // namespace brindlepot
