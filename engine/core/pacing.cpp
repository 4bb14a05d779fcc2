/*
 * Hands each call a consecutive time slot as long as its rows take at the rate, starting at the
 * later of now and the previous slot's end; reserve computes the wait under the mutex, and acquire
 * sleeps it on the runtime timer.
 */
#include "engine/core/pacing.hpp"

#include <cmath>

#include "platform/runtime/runtime.hpp"

namespace brindlepot {

namespace {
// Longest slot handed out: far beyond any real wait, and small enough that adding slots to a time
// point never overflows it.
constexpr int64_t kMaxSlotNanos = int64_t{1} << 60;
}  // namespace

ReadThrottle::ReadThrottle(double rows_per_sec, NowFn now)
    : rate_(rows_per_sec), now_(std::move(now)), next_free_(this->now()) {}

std::chrono::nanoseconds ReadThrottle::reserve(uint64_t rows) {
    if (rows == 0 || !(rate_ > 0.0)) return std::chrono::nanoseconds::zero();
    const double secs = static_cast<double>(rows) / rate_;
    const double nanos = std::round(secs * 1e9);
    const int64_t length =
        nanos >= static_cast<double>(kMaxSlotNanos) ? kMaxSlotNanos : static_cast<int64_t>(nanos);

    std::lock_guard lock(mu_);
    const TimePoint now = this->now();
    // With a rate of 1000 rows/s, 500 rows get a 500 ms slot; if next_free_ lies 200 ms ahead, the
    // wait is 200 ms and next_free_ moves to now plus 700 ms.
    const TimePoint start = std::max(now, next_free_);
    const auto max_point = TimePoint::max();
    // Comparing before adding keeps next_free_ from overflowing; it saturates at the latest time
    // point instead.
    if (max_point - start <= std::chrono::nanoseconds(length)) {
        next_free_ = max_point;
    } else {
        next_free_ = start + std::chrono::nanoseconds(length);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(start - now);
}

void ReadThrottle::acquire(uint64_t rows, std::stop_token stop) {
    const auto wait = reserve(rows);
    // Zero means the slot has already begun, so no sleep is needed.
    if (wait <= std::chrono::nanoseconds::zero()) return;
    rt::sleep_for(wait, std::move(stop));
}

ReadThrottle::TimePoint ReadThrottle::next_free() const {
    std::lock_guard lock(mu_);
    return next_free_;
}

}  // namespace brindlepot
