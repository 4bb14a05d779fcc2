// Retrying one operation: a policy (how many attempts, the waits between them), each attempt
// judging its own outcome (done, worth another attempt, or final), and the caller's hooks that
// word the waits and the final failure, so every caller keeps its own texts. The waits give way
// to a stop request at once, and tests replace them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlepot::rt {

// The wait after a failed attempt.
struct Backoff {
    enum class Growth { Doubling, Linear };

    std::chrono::milliseconds first{0};
    Growth growth = Growth::Doubling;
    // Doubling only: the wait stops growing after this many doublings.
    std::uint32_t max_doublings = 0;

    // After failed attempt `failed_attempt` (from 1): first << min(failed_attempt - 1,
    // max_doublings) when doubling, first * failed_attempt when linear.
    std::chrono::nanoseconds after(std::uint32_t failed_attempt) const;
};

struct RetryPolicy {
    std::uint32_t attempts = 1;  // at most, the first one included; 0 counts as 1
    Backoff backoff;
};

// The wait before the next attempt, as the retry hooks see it.
struct RetryWait {
    std::chrono::nanoseconds duration{0};
    // The seconds the peer asked for (a Retry-After answer), when they set the wait.
    std::optional<std::uint64_t> asked_secs;
};

// The peer's seconds when it asked (saturating at the longest duration), else the backoff.
RetryWait retry_wait(const Backoff& backoff, std::uint32_t failed_attempt,
                     std::optional<std::uint64_t> asked_secs);

// Waits `d`, throwing Cancelled when the token is requested first (rt::sleep_for by default).
using Sleep = std::function<void(std::chrono::nanoseconds, std::stop_token)>;

// Waits `d` with `sleep` (rt::sleep_for when empty): the wait between two attempts, or between
// two looks at something that is not done yet. Cancelled when `stop` is requested before or
// during the wait.
void wait_between(const Sleep& sleep, std::chrono::nanoseconds d, const std::stop_token& stop);

// The verdict on one attempt: done with its value, or a failure E that another attempt may mend
// (retry, optionally after the wait the peer asked for) or not (fail).
template <class T, class E>
class Verdict {
  public:
    using value_type = T;
    using error_type = E;

  private:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  public:
    static Verdict done(Value value) requires(!std::is_void_v<T>) {
        return Verdict(std::in_place_index<0>, std::move(value));
    }
    static Verdict done() requires std::is_void_v<T> {
        return Verdict(std::in_place_index<0>, std::monostate{});
    }
    static Verdict retry(E error, std::optional<std::uint64_t> asked_secs = std::nullopt) {
        Verdict v(std::in_place_index<1>, std::move(error));
        v.retryable_ = true;
        v.asked_secs_ = asked_secs;
        return v;
    }
    static Verdict fail(E error) { return Verdict(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return state_.index() == 0; }
    bool retryable() const { return retryable_; }
    std::optional<std::uint64_t> asked_secs() const { return asked_secs_; }
    E& error() { return std::get<1>(state_); }
    T value() && {
        if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(state_));
    }

  private:
    template <std::size_t I, class A>
    Verdict(std::in_place_index_t<I> i, A&& a) : state_(i, std::forward<A>(a)) {}

    std::variant<Value, E> state_;
    bool retryable_ = false;
    std::optional<std::uint64_t> asked_secs_;
};

// The caller's words around the loop.
template <class E>
struct RetryHooks {
    // Before each wait, when set: usually the warning that names the attempt, its failure and the
    // wait. It may throw to refuse the wait.
    std::function<void(const E& failure, std::uint32_t attempt, const RetryWait& wait)> retrying{};
    // Throws what the call fails with: the failure of attempt `attempt`, which ends the call
    // because it is final or, `exhausted`, because no attempt is left.
    std::function<void(E failure, std::uint32_t attempt, bool exhausted)> give_up{};
    Sleep sleep{};  // rt::sleep_for when empty
};

namespace detail {

template <class F>
using verdict_of = std::invoke_result_t<F&, std::uint32_t>;

[[noreturn]] void gave_up_without_throwing();

}  // namespace detail

// Runs attempt(n) for n = 1, 2, ... until one is done (its value is returned), fails, or is the
// last the policy allows (hooks.give_up throws then). Between attempts: hooks.retrying, then the
// wait.
template <class F>
typename detail::verdict_of<F>::value_type retry(
    const RetryPolicy& policy, std::stop_token stop, F&& attempt,
    const RetryHooks<typename detail::verdict_of<F>::error_type>& hooks) {
    const std::uint32_t attempts = policy.attempts == 0 ? 1 : policy.attempts;
    for (std::uint32_t n = 1;; ++n) {
        detail::verdict_of<F> outcome = attempt(n);
        if (outcome.ok()) return std::move(outcome).value();
        const bool retryable = outcome.retryable();
        if (!retryable || n >= attempts) {
            hooks.give_up(std::move(outcome.error()), n, retryable);
            detail::gave_up_without_throwing();
        }
        const RetryWait wait = retry_wait(policy.backoff, n, outcome.asked_secs());
        if (hooks.retrying) hooks.retrying(outcome.error(), n, wait);
        wait_between(hooks.sleep, wait.duration, stop);
    }
}

}  // namespace brindlepot::rt
