/*
 * Implements the thread-based runtime: task states, a worker pool and a blocking pool fed by
 * submit(), a first-come byte semaphore, and sleeps that a stop token can cut short. submit()
 * queues a task state and pool_loop() pops it. A pool thread, a helping joiner or an abort races
 * through try_claim(). The winner either runs it via run_claimed() or completes it unstarted, and
 * complete() then wakes waiters and posts the task's id to its TaskSet queue. Thread-local
 * pointers record the current runtime, the runtime a worker serves and the task running on this
 * thread. New tasks use them to link stop requests to their parent, and joiners on a worker use
 * them to run queued tasks inline. shutdown() stops both pools, cancels what is still queued and
 * joins every thread.
 */
#include "platform/runtime/runtime.hpp"

#include <cxxabi.h>
#include <sched.h>

#include <algorithm>
#include <list>
#include <system_error>

namespace brindlepot::rt {

namespace {

// Set by start_thread on every pool thread and by Enter on other threads; current() reads it.
thread_local Runtime* tls_current = nullptr;
// Set only on worker-pool threads, so on_worker_of is false on blocking threads and they never run
// tasks inline.
thread_local const Runtime* tls_worker_of = nullptr;
// Task being run on this thread, or nullptr; link_to_current_task reads it to find a parent.
thread_local detail::TaskStateBase* tls_task = nullptr;

// Counts CPUs in this process's affinity mask, so a process pinned to 4 of 16 cores gets 4.
std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    // hardware_concurrency may report 0 when unknown; the max keeps at least one worker.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// ---- task state ----

namespace detail {

// Catching a forced unwind binds a reference to no object (the unwind carries none), which the
// sanitizer's null check would report.
[[gnu::no_sanitize("null")]] void TaskStateBase::run_claimed(std::stop_token runtime_stop) {
    {
        // The runtime's shutdown reaches the task through its own stop source.
        std::stop_callback link(runtime_stop, [this] { stop_.request_stop(); });
        // Saved and restored because an inline run inside another task's join nests one task
        // inside another on the same thread.
        TaskStateBase* outer = std::exchange(tls_task, this);
        try {
            invoke(stop_.get_token());
        } catch (const abi::__forced_unwind&) {
            // The thread is being ended (an embedding interpreter finalising while a task waits
            // for its lock); swallowing that unwind would abort the process. The process is
            // about to end, so the task is left unfinished.
            tls_task = outer;
            throw;
        } catch (...) {
            // Stored for join or join_next to rethrow; the pool thread carries on.
            error_ = std::current_exception();
        }
        tls_task = outer;
    }
    // Dropping before complete() means captures are released before any waiter sees the task
    // finished.
    drop_function();
    complete();
}

void TaskStateBase::link_to_current_task() {
    if (!tls_task || tls_task == this) return;
    // If the parent is already stopped, the callback runs during emplace, so the child starts out
    // stopped.
    parent_link_.emplace(tls_task->stop_.get_token(),
                         std::function<void()>([this] { stop_.request_stop(); }));
}

bool TaskStateBase::cancel_if_unstarted() noexcept {
    return fail_if_unstarted(
        std::make_exception_ptr(Cancelled("task was cancelled before it started")));
}

bool TaskStateBase::fail_if_unstarted(std::exception_ptr e) noexcept {
    // Only the winner of the claim stores the error; if a pool thread or joiner claimed first, the
    // runner's outcome stands.
    if (!try_claim()) return false;
    error_ = std::move(e);
    drop_function();
    complete();
    return true;
}

void TaskStateBase::complete() noexcept {
    // done_ is set under m_ so wait()'s predicate cannot miss it, and the id is posted after m_ is
    // released, so the two locks are never held together.
    auto q = completion_;
    {
        std::lock_guard lk(m_);
        phase_.store(kDone, std::memory_order_release);
        done_ = true;
        cv_.notify_all();
    }
    if (q) {
        std::lock_guard lk(q->m);
        q->done.push_back(id_);
        q->cv.notify_all();
    }
}

void TaskStateBase::wait() noexcept {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return done_; });
}

void TaskStateBase::wait(std::stop_token st) {
    if (!st.stop_possible()) {
        wait();
        return;
    }
    // Armed before the lock: if stop is already requested the callback runs right here.
    std::stop_callback cb(st, [this] {
        std::lock_guard g(m_);
        cv_.notify_all();
    });
    {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return done_ || st.stop_requested(); });
        if (done_) return;
    }
    // Only the wait gives up; the task keeps running.
    throw Cancelled();
}

bool on_worker_of(const Runtime* rt) noexcept { return rt != nullptr && tls_worker_of == rt; }

void help_if_worker(const std::shared_ptr<TaskStateBase>& s) {
    // All three checks must pass, otherwise join just waits; losing the claim race is harmless
    // because wait() then blocks until the winner finishes.
    if (s->queued() && on_worker_of(s->runtime()) && s->try_claim()) s->runtime()->run_inline(s);
}

}  // namespace detail

// ---- runtime ----

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : worker_count_(options.worker_threads ? options.worker_threads : available_cpus()),
      max_blocking_(std::max<std::size_t>(1, options.max_blocking_threads)) {
    // The lock is released before the catch runs, so shutdown() can take it and join the threads
    // already started.
    try {
        std::lock_guard lk(workers_.m);
        for (std::size_t i = 0; i < worker_count_; ++i) start_thread(workers_, true);
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

// The caller holds pool.m because pool.threads is modified here; emplace_back throws if the thread
// cannot start.
void Runtime::start_thread(Pool& pool, bool worker) {
    pool.threads.emplace_back([this, &pool, worker] {
        tls_current = this;
        if (worker) tls_worker_of = this;
        pool_loop(pool);
    });
}

void Runtime::shutdown() noexcept {
    // Requested first so running tasks see their stop tokens before the join below waits for them.
    shutdown_.request_stop();
    for (Pool* pool : {&workers_, &blocking_}) {
        std::deque<std::shared_ptr<detail::TaskStateBase>> left;
        {
            std::lock_guard lk(pool->m);
            pool->stopping = true;
            left.swap(pool->queue);
            pool->cv.notify_all();
        }
        // Cancelled outside the lock; returns false for a task a joiner claimed meanwhile.
        for (auto& t : left) t->cancel_if_unstarted();
    }
    // No thread is added once a pool is stopping, so the lists are final.
    for (Pool* pool : {&workers_, &blocking_}) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(pool->m);
            // Joined without the lock because exiting threads must take pool.m in pool_loop.
            threads.swap(pool->threads);
        }
        for (auto& t : threads) t.join();
    }
}

Runtime* Runtime::current() noexcept { return tls_current; }

Runtime& Runtime::require_current() {
    if (!tls_current) throw std::logic_error("no runtime is current on this thread");
    return *tls_current;
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lk(blocking_.m);
    return blocking_.threads.size();
}

// Restoring the previous value lets nested guards unwind in reverse order.
Runtime::Enter::Enter(Runtime& rt) noexcept : previous_(tls_current) { tls_current = &rt; }

Runtime::Enter::~Enter() { tls_current = previous_; }

void Runtime::submit(std::shared_ptr<detail::TaskStateBase> s, bool blocking) {
    Pool& pool = blocking ? blocking_ : workers_;
    std::exception_ptr failed;
    {
        std::lock_guard lk(pool.m);
        if (pool.stopping) {
            failed = std::make_exception_ptr(Cancelled("runtime is shutting down"));
        } else {
            pool.queue.push_back(s);
            // Example: after the push idle = 0 and queue = 1, and with 3 of 512 threads a fourth
            // starts; with idle = 2 none does. The worker pool never grows here.
            if (blocking && pool.idle < pool.queue.size() && pool.threads.size() < max_blocking_) {
                try {
                    start_thread(pool, false);
                } catch (...) {
                    // With no thread at all the task would never run: fail it instead. Otherwise
                    // it waits for a busy thread.
                    if (pool.threads.empty()) {
                        // The task pushed just above is still last, since the lock has been held
                        // throughout.
                        pool.queue.pop_back();
                        failed = std::current_exception();
                    }
                }
            }
            pool.cv.notify_one();
        }
    }
    // Failed outside the pool lock because completing it may lock a TaskSet's completion queue.
    if (failed) s->fail_if_unstarted(failed);
}

void Runtime::pool_loop(Pool& pool) {
    for (;;) {
        std::shared_ptr<detail::TaskStateBase> t;
        {
            std::unique_lock lk(pool.m);
            // idle counts threads waiting here; submit compares it with the queue length.
            ++pool.idle;
            pool.cv.wait(lk, [&] { return !pool.queue.empty() || pool.stopping; });
            --pool.idle;
            // The queue is empty here only when stopping, since shutdown() swaps out what was
            // left.
            if (pool.queue.empty()) return;
            t = std::move(pool.queue.front());
            pool.queue.pop_front();
        }
        // A helping joiner or an abort may have claimed it meanwhile.
        if (t->try_claim()) t->run_claimed(shutdown_.get_token());
    }
}

void Runtime::run_inline(const std::shared_ptr<detail::TaskStateBase>& s) {
    // The caller must already have claimed s; the runtime's shutdown token still reaches the
    // inline run.
    s->run_claimed(shutdown_.get_token());
}

// ---- byte semaphore ----

struct ByteSemaphore::State {
    // Lives on the acquiring thread's stack; the line holds only pointers to it.
    struct Waiter {
        explicit Waiter(std::uint64_t n) : need(n) {}
        std::uint64_t need;
        std::uint64_t got = 0;
        bool done = false;
        std::condition_variable cv;
    };

    mutable std::mutex m;
    std::uint64_t available = 0;
    std::list<Waiter*> line;

    // Hands free permits to the waiters in arrival order; the head keeps what it collects until
    // it has all it needs. Called with m held.
    void distribute() {
        while (!line.empty() && available > 0) {
            Waiter* w = line.front();
            // Example: available 10, need 8, got 3: take is 5, leaving 5 for the next waiter.
            std::uint64_t take = std::min(available, w->need - w->got);
            w->got += take;
            available -= take;
            // A partly served head stops the loop, so later waiters get nothing even if their
            // request would fit.
            if (w->got < w->need) break;
            w->done = true;
            line.pop_front();
            w->cv.notify_one();
        }
    }
};

ByteSemaphore::ByteSemaphore(std::uint64_t permits) : state_(std::make_shared<State>()) {
    if (permits > kMaxPermits) {
        throw std::invalid_argument("a semaphore holds at most 2^61 - 1 permits");
    }
    state_->available = permits;
}

Permits ByteSemaphore::acquire(std::uint64_t n, std::stop_token st) {
    return acquire(n, std::move(st), std::chrono::milliseconds::zero(), {});
}

Permits ByteSemaphore::acquire(std::uint64_t n, std::stop_token st,
                               std::chrono::milliseconds period,
                               const std::function<void()>& on_wait) {
    if (n > kMaxPermits) throw std::invalid_argument("cannot acquire more than 2^61 - 1 permits");
    auto s = state_;
    // Zero permits are granted at once without joining the line.
    if (n == 0) return Permits(s, 0);
    State::Waiter w(n);
    std::optional<std::stop_callback<std::function<void()>>> cb;
    if (st.stop_possible()) {
        // cb is declared after w, so it is unregistered before w goes out of scope.
        cb.emplace(st, std::function<void()>([s, &w] {
                       std::lock_guard g(s->m);
                       w.cv.notify_all();
                   }));
    }
    {
        std::unique_lock lk(s->m);
        // The fast path needs an empty line so a newcomer cannot overtake a waiter.
        if (s->line.empty() && s->available >= n) {
            s->available -= n;
            return Permits(s, n);
        }
        if (st.stop_requested()) throw Cancelled();
        s->line.push_back(&w);
        // std::list iterators stay valid while other waiters are erased, so leave() can remove
        // this entry wherever it sits.
        auto pos = std::prev(s->line.end());
        // Leave the line and hand on whatever was collected.
        const auto leave = [&] {
            s->line.erase(pos);
            s->available += w.got;
            w.got = 0;
            s->distribute();
        };
        // Lets the new head collect a partial amount now, e.g. 3 free of 5 needed.
        s->distribute();
        const auto ready = [&] { return w.done || st.stop_requested(); };
        if (on_wait && period > std::chrono::milliseconds::zero()) {
            // If on_wait throws, whatever was collected (or granted meanwhile) goes back.
            const auto unwind = [&] {
                lk.lock();
                if (!w.done) {
                    leave();
                } else {
                    // Once done, all n were granted, so all n go back.
                    s->available += n;
                    s->distribute();
                }
            };
            struct OnThrow {
                const decltype(unwind)& f;
                bool armed = true;
                ~OnThrow() {
                    if (armed) f();
                }
            };
            // wait_for returns false on timeout with ready still false; on_wait then runs unlocked
            // while w stays in line.
            while (!w.cv.wait_for(lk, period, ready)) {
                lk.unlock();
                OnThrow guard{unwind};
                on_wait();
                guard.armed = false;
                lk.lock();
            }
        } else {
            w.cv.wait(lk, ready);
        }
        // A grant wins over a stop requested at the same moment.
        if (w.done) return Permits(s, n);
        leave();
    }
    throw Cancelled();
}

std::optional<Permits> ByteSemaphore::try_acquire(std::uint64_t n) {
    // Unlike acquire, an oversized request gives nullopt rather than throwing.
    if (n > kMaxPermits) return std::nullopt;
    std::lock_guard lk(state_->m);
    if (n == 0) return Permits(state_, 0);
    if (!state_->line.empty() || state_->available < n) return std::nullopt;
    state_->available -= n;
    return Permits(state_, n);
}

void ByteSemaphore::release(std::uint64_t n) noexcept { give_back(*state_, n); }

void ByteSemaphore::give_back(State& s, std::uint64_t n) noexcept {
    if (n == 0) return;
    std::lock_guard lk(s.m);
    s.available += n;
    s.distribute();
}

std::uint64_t ByteSemaphore::available() const noexcept {
    std::lock_guard lk(state_->m);
    return state_->available;
}

std::size_t ByteSemaphore::waiters() const noexcept {
    std::lock_guard lk(state_->m);
    return state_->line.size();
}

void Permits::release() noexcept {
    // state_ is cast back from shared_ptr<void>; resetting it below makes a second release give
    // nothing back.
    if (state_ && count_ > 0) {
        ByteSemaphore::give_back(*std::static_pointer_cast<ByteSemaphore::State>(state_), count_);
    }
    state_.reset();
    count_ = 0;
}

// ---- sleeping ----

void sleep_until(std::chrono::steady_clock::time_point t, std::stop_token st) {
    if (st.stop_requested()) throw Cancelled();
    if (!st.stop_possible()) {
        std::this_thread::sleep_until(t);
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    std::stop_callback cb(st, [&] {
        std::lock_guard g(m);
        cv.notify_all();
    });
    {
        std::unique_lock lk(m);
        // wait_until returns the predicate, false at the deadline, which is the normal end of the
        // sleep.
        if (!cv.wait_until(lk, t, [&] { return st.stop_requested(); })) return;
    }
    throw Cancelled();
}

void sleep_for(std::chrono::nanoseconds d, std::stop_token st) {
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::steady_clock::time_point::max() - now;
    // Clamped so now + d cannot overflow: nanoseconds::max() exceeds room, giving
    // time_point::max().
    auto t = d >= room ? std::chrono::steady_clock::time_point::max()
                       : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    sleep_until(t, std::move(st));
}

}  // namespace brindlepot::rt
