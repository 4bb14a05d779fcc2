#include "platform/runtime/retry.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/runtime/runtime.hpp"

namespace brindlepot::rt {

std::chrono::nanoseconds Backoff::after(std::uint32_t failed_attempt) const {
    const std::uint32_t n = std::max<std::uint32_t>(failed_attempt, 1);
    if (growth == Growth::Linear) return first * static_cast<std::int64_t>(n);
    // Past 30 doublings any first wait is longer than anyone waits; the cap keeps the shift sound.
    const std::uint32_t doublings = std::min({n - 1, max_doublings, std::uint32_t{30}});
    return first * (std::int64_t{1} << doublings);
}

RetryWait retry_wait(const Backoff& backoff, std::uint32_t failed_attempt,
                     std::optional<std::uint64_t> asked_secs) {
    using std::chrono::nanoseconds;
    if (!asked_secs) return {backoff.after(failed_attempt), std::nullopt};
    constexpr std::uint64_t kMaxSecs =
        static_cast<std::uint64_t>(nanoseconds::max().count()) / 1000000000u;
    const nanoseconds wait = *asked_secs > kMaxSecs
                                 ? nanoseconds::max()
                                 : nanoseconds(static_cast<std::int64_t>(*asked_secs) * 1000000000);
    return {wait, asked_secs};
}

void wait_between(const Sleep& sleep, std::chrono::nanoseconds d, const std::stop_token& stop) {
    if (stop.stop_requested()) throw Cancelled();
    if (sleep) {
        sleep(d, stop);
    } else {
        sleep_for(d, stop);
    }
    // A wait that ended early because of the stop request did not wait its time out.
    if (stop.stop_requested()) throw Cancelled();
}

namespace detail {

void gave_up_without_throwing() {
    throw std::logic_error("a retry's give_up hook returned instead of throwing");
}

}  // namespace detail

}  // namespace brindlepot::rt
