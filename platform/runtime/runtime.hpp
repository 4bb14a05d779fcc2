// Per-call runtime: a fixed worker pool, a growing blocking pool, task handles and task sets.
//
// Threads take the place of an asynchronous runtime: an "asynchronous operation" is an ordinary
// function that blocks its thread, and cancellation is cooperative through std::stop_token.
//
// Thread plan and starvation:
//  - spawn() queues onto the worker pool: one thread per available CPU, fixed for the runtime's
//    life. Worker tasks are meant for work that finishes on its own (an upload, an encode).
//  - spawn_blocking() queues onto the blocking pool, which starts a new thread whenever a task is
//    queued and no blocking thread is idle, up to max_blocking_threads (512). Anything that waits
//    on other tasks for long (readers, drivers, waits on a semaphore fed by worker tasks) belongs
//    here or on the calling thread (with the runtime entered), never on a worker.
//  - A worker that joins a task of its own runtime which has not started yet runs it inline, and a
//    worker reaping a TaskSet with nothing finished runs one of the set's unstarted tasks inline.
//    So a worker task may spawn onto the workers and wait for the result without deadlocking even
//    when every worker does the same. We chose this over growing the worker pool because it keeps
//    the worker count at one per CPU while removing the only wait that can queue behind itself.
//  - A task spawned while another task runs on the same thread inherits its stop requests:
//    aborting a reader also stops the uploads it spawned, even while it waits for them.
//  - Every thread is joined by ~Runtime. Tasks still queued then complete as cancelled without
//    running; running tasks see their stop token requested and are waited for. A runtime must not
//    be destroyed from one of its own threads.
//
// Runtime::current() is set on the runtime's own threads and, while an Enter guard lives, on the
// calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace brindlepot::rt {

// Thrown by every wait that gives up because its stop token was requested, and by join() on a task
// that was aborted before it could run.
class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("operation cancelled") {}
    explicit Cancelled(const std::string& what) : std::runtime_error(what) {}
};

class Runtime;

namespace detail {

// Ids of finished tasks of one TaskSet, in completion order.
struct CompletionQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::uint64_t> done;
};

class TaskStateBase {
  public:
    enum Phase : int { kQueued = 0, kRunning = 1, kDone = 2 };

    virtual ~TaskStateBase() = default;

    // Moves the task from queued to running; only one party (a pool thread, a helping joiner or an
    // abort) wins.
    bool try_claim() noexcept {
        int expected = kQueued;
        return phase_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
    }
    bool queued() const noexcept { return phase_.load(std::memory_order_acquire) == kQueued; }
    bool finished() const noexcept { return phase_.load(std::memory_order_acquire) == kDone; }

    // Runs a claimed task to completion; exceptions are stored, never propagated, except the
    // forced unwind of a thread being ended, which must pass.
    void run_claimed(std::stop_token runtime_stop);
    // Completes a task that never ran with Cancelled. False when it had already started.
    bool cancel_if_unstarted() noexcept;
    // Completes a task that never ran with the given error. False when it had already started.
    bool fail_if_unstarted(std::exception_ptr e) noexcept;

    void request_stop() noexcept { stop_.request_stop(); }
    // Waits until the task has finished. With a stop token, throws Cancelled when it is requested
    // first.
    void wait() noexcept;
    void wait(std::stop_token st);

    bool failed() const noexcept { return error_ != nullptr; }
    // Moves the stored exception out, so the thread that rethrows it is the only one that holds
    // it (the pool thread may drop the state later).
    std::exception_ptr take_error() noexcept { return std::exchange(error_, nullptr); }

    void attach(std::shared_ptr<CompletionQueue> q, std::uint64_t id) {
        completion_ = std::move(q);
        id_ = id;
    }
    Runtime* runtime() const noexcept { return runtime_; }
    void set_runtime(Runtime* rt) noexcept { runtime_ = rt; }
    // When called on a thread that is running a task, a stop request of that task reaches this
    // one too.
    void link_to_current_task();

  protected:
    // Calls the function and stores its value; then drops the function so that what it captured
    // (permits, buffers) is released before anyone sees the task finished.
    virtual void invoke(std::stop_token st) = 0;
    virtual void drop_function() noexcept = 0;

  private:
    void complete() noexcept;

    std::atomic<int> phase_{kQueued};
    std::stop_source stop_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;  // guarded by m_
    std::exception_ptr error_;
    std::shared_ptr<CompletionQueue> completion_;
    std::uint64_t id_ = 0;
    Runtime* runtime_ = nullptr;
    // Declared after stop_, so it is unregistered before stop_ goes away.
    std::optional<std::stop_callback<std::function<void()>>> parent_link_;
};

template <class T>
class TaskState : public TaskStateBase {
  public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
};

template <class F>
decltype(auto) call_with_token(F& f, std::stop_token st) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(std::move(st));
    } else {
        return f();
    }
}

template <class F>
using task_result_t = std::conditional_t<std::is_invocable_v<std::decay_t<F>&, std::stop_token>,
                                         std::invoke_result<std::decay_t<F>&, std::stop_token>,
                                         std::invoke_result<std::decay_t<F>&>>::type;

template <class T, class F>
class TaskImpl final : public TaskState<T> {
  public:
    explicit TaskImpl(F f) : fn_(std::move(f)) {}

  protected:
    void invoke(std::stop_token st) override {
        if constexpr (std::is_void_v<T>) {
            call_with_token(*fn_, std::move(st));
            this->value.emplace();
        } else {
            this->value.emplace(call_with_token(*fn_, std::move(st)));
        }
    }
    void drop_function() noexcept override { fn_.reset(); }

  private:
    std::optional<F> fn_;
};

bool on_worker_of(const Runtime* rt) noexcept;
// Runs a queued task inline when the calling thread is a worker of its runtime.
void help_if_worker(const std::shared_ptr<TaskStateBase>& s);

}  // namespace detail

// Handle of one spawned task. join() gives the value or rethrows the task's exception. Destroying
// a handle that was not joined aborts the task (requests stop, then waits), so a task never
// outlives what it references.
template <class T>
class Task {
  public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            abort();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { abort(); }

    bool valid() const noexcept { return state_ != nullptr; }
    bool is_finished() const noexcept { return state_ && state_->finished(); }
    void request_stop() noexcept {
        if (state_) state_->request_stop();
    }

    // Waits for the task. With a stop token, throws Cancelled if it is requested first (the handle
    // stays valid). The handle is empty afterwards.
    T join(std::stop_token st = {}) {
        if (!state_) throw std::logic_error("join on an empty task handle");
        detail::help_if_worker(state_);
        state_->wait(std::move(st));
        auto s = std::move(state_);
        if (s->failed()) std::rethrow_exception(s->take_error());
        if constexpr (!std::is_void_v<T>) return std::move(*s->value);
    }

    // Requests stop and waits until the task has ended; its outcome is discarded.
    void abort() noexcept {
        if (!state_) return;
        // A finished task's stop source is left alone: it would still reach tasks it spawned and
        // handed out.
        if (!state_->finished()) state_->request_stop();
        state_->cancel_if_unstarted();
        state_->wait();
        state_.reset();
    }

  private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

class Runtime {
  public:
    static constexpr std::size_t kDefaultMaxBlockingThreads = 512;

    struct Options {
        std::size_t worker_threads = 0;  // 0: one per available CPU
        std::size_t max_blocking_threads = kDefaultMaxBlockingThreads;
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime whose thread this is, or that the thread entered; nullptr elsewhere.
    static Runtime* current() noexcept;
    // current(), or std::logic_error when there is none.
    static Runtime& require_current();

    std::size_t worker_threads() const noexcept { return worker_count_; }
    std::size_t max_blocking_threads() const noexcept { return max_blocking_; }
    // Blocking threads started so far (they stay until the runtime is destroyed).
    std::size_t blocking_threads() const;

    // Makes current() answer this runtime on the calling thread while the guard lives.
    class Enter {
      public:
        explicit Enter(Runtime& rt) noexcept;
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

      private:
        Runtime* previous_;
    };

    // f is callable as f(std::stop_token) or f().
    template <class F>
    Task<detail::task_result_t<F>> spawn(F&& f) {
        using T = detail::task_result_t<F>;
        auto s = make_state<T>(std::forward<F>(f));
        submit(s, false);
        return Task<T>(std::move(s));
    }
    template <class F>
    Task<detail::task_result_t<F>> spawn_blocking(F&& f) {
        using T = detail::task_result_t<F>;
        auto s = make_state<T>(std::forward<F>(f));
        submit(s, true);
        return Task<T>(std::move(s));
    }

    // Low-level submission used by TaskSet; the state must be freshly made and queued.
    void submit(std::shared_ptr<detail::TaskStateBase> s, bool blocking);

    template <class T, class F>
    std::shared_ptr<detail::TaskState<T>> make_state(F&& f) {
        auto s = std::make_shared<detail::TaskImpl<T, std::decay_t<F>>>(std::forward<F>(f));
        s->set_runtime(this);
        s->link_to_current_task();
        return s;
    }

    // Runs a task claimed by a helping joiner on the calling thread.
    void run_inline(const std::shared_ptr<detail::TaskStateBase>& s);

  private:
    struct Pool {
        mutable std::mutex m;
        std::condition_variable cv;
        std::deque<std::shared_ptr<detail::TaskStateBase>> queue;
        std::vector<std::thread> threads;
        std::size_t idle = 0;
        bool stopping = false;
    };

    void start_thread(Pool& pool, bool worker);
    void pool_loop(Pool& pool);
    void shutdown() noexcept;

    std::size_t worker_count_;
    std::size_t max_blocking_;
    Pool workers_;
    Pool blocking_;
    std::stop_source shutdown_;
};

// Spawns on Runtime::require_current().
template <class F>
auto spawn(F&& f) {
    return Runtime::require_current().spawn(std::forward<F>(f));
}
template <class F>
auto spawn_blocking(F&& f) {
    return Runtime::require_current().spawn_blocking(std::forward<F>(f));
}

// A set of tasks producing T, reaped in completion order. Destroying the set aborts what is left.
template <class T>
class TaskSet {
  public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // Spawns onto Runtime::current() at the time of each spawn.
    TaskSet() = default;
    explicit TaskSet(Runtime& rt) : rt_(&rt) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { abort(); }

    template <class F>
    void spawn(F&& f) {
        add(std::forward<F>(f), false);
    }
    template <class F>
    void spawn_blocking(F&& f) {
        add(std::forward<F>(f), true);
    }

    std::size_t size() const noexcept { return tasks_.size(); }
    bool empty() const noexcept { return tasks_.empty(); }

    // Takes the next task to finish: its value, or its exception rethrown (the task is removed
    // either way). nullopt when the set is empty. With a stop token, throws Cancelled when it is
    // requested while waiting.
    std::optional<Value> join_next(std::stop_token st = {}) {
        if (tasks_.empty()) return std::nullopt;
        for (;;) {
            std::uint64_t id = 0;
            bool got = false;
            {
                std::unique_lock lk(done_->m);
                if (!done_->done.empty()) {
                    id = done_->done.front();
                    done_->done.pop_front();
                    got = true;
                }
            }
            if (got) {
                auto node = tasks_.extract(id);
                if (node.empty()) continue;  // left over from an abort
                auto& s = node.mapped();
                if (s->failed()) std::rethrow_exception(s->take_error());
                return std::move(*s->value);
            }
            if (help_one()) continue;
            wait_for_completion(st);
        }
    }

    // Like join_next() but never waits: nullopt when no task has finished yet (or the set is
    // empty).
    std::optional<Value> try_join_next() {
        for (;;) {
            std::uint64_t id = 0;
            {
                std::lock_guard lk(done_->m);
                if (done_->done.empty()) return std::nullopt;
                id = done_->done.front();
                done_->done.pop_front();
            }
            auto node = tasks_.extract(id);
            if (node.empty()) continue;  // left over from an abort
            auto& s = node.mapped();
            if (s->failed()) std::rethrow_exception(s->take_error());
            return std::move(*s->value);
        }
    }

    // Takes finished tasks in completion order until the set is empty; the first failure is
    // rethrown at once and the remaining tasks stay in the set.
    std::conditional_t<std::is_void_v<T>, void, std::vector<T>> reap(std::stop_token st = {}) {
        if constexpr (std::is_void_v<T>) {
            while (join_next(st)) {
            }
        } else {
            std::vector<T> out;
            while (auto v = join_next(st)) out.push_back(std::move(*v));
            return out;
        }
    }

    // Requests stop of every task, then waits for all of them; the set is empty afterwards.
    void abort() noexcept {
        for (auto& [id, s] : tasks_) {
            if (!s->finished()) s->request_stop();
            s->cancel_if_unstarted();
        }
        for (auto& [id, s] : tasks_) s->wait();
        tasks_.clear();
        std::lock_guard lk(done_->m);
        done_->done.clear();
    }

  private:
    template <class F>
    void add(F&& f, bool blocking) {
        Runtime& rt = rt_ ? *rt_ : Runtime::require_current();
        auto s = rt.template make_state<T>(std::forward<F>(f));
        std::uint64_t id = next_id_++;
        s->attach(done_, id);
        tasks_.emplace(id, s);
        rt.submit(s, blocking);
    }

    // On a worker thread with nothing finished, runs one unstarted task of the set inline.
    bool help_one() {
        for (auto& [id, s] : tasks_) {
            if (s->queued() && detail::on_worker_of(s->runtime())) {
                if (s->try_claim()) {
                    s->runtime()->run_inline(s);
                    return true;
                }
            }
        }
        return false;
    }

    void wait_for_completion(std::stop_token st) {
        auto q = done_;
        std::optional<std::stop_callback<std::function<void()>>> cb;
        if (st.stop_possible()) {
            cb.emplace(st, std::function<void()>([q] {
                           std::lock_guard g(q->m);
                           q->cv.notify_all();
                       }));
        }
        {
            std::unique_lock lk(q->m);
            q->cv.wait(lk, [&] { return !q->done.empty() || st.stop_requested(); });
            if (!q->done.empty()) return;
        }
        throw Cancelled();
    }

    Runtime* rt_ = nullptr;
    std::shared_ptr<detail::CompletionQueue> done_ = std::make_shared<detail::CompletionQueue>();
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskState<T>>> tasks_;
    std::uint64_t next_id_ = 0;
};

class ByteSemaphore;

// Permits taken from a ByteSemaphore; given back when destroyed (or by release()).
class Permits {
  public:
    Permits() = default;
    Permits(Permits&& o) noexcept
        : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}
    Permits& operator=(Permits&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;
    ~Permits() { release(); }

    std::uint64_t count() const noexcept { return count_; }
    void release() noexcept;

  private:
    friend class ByteSemaphore;
    Permits(std::shared_ptr<void> state, std::uint64_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<void> state_;
    std::uint64_t count_ = 0;
};

// Counting semaphore of byte permits. Waiters are served strictly in arrival order: the first
// waiter collects released permits until it has all it asked for, and nobody behind it overtakes
// it. A waiter that is cancelled gives back what it had collected. Copies share one semaphore.
class ByteSemaphore {
  public:
    static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

    // std::invalid_argument when permits > kMaxPermits.
    explicit ByteSemaphore(std::uint64_t permits);

    // Waits in line for n permits. Throws Cancelled when st is requested first (after giving back
    // any permits already collected), std::invalid_argument when n > kMaxPermits.
    Permits acquire(std::uint64_t n, std::stop_token st = {});
    // The same, calling `on_wait` (without any lock held, still in line) every `period` the wait
    // lasts, so a waiter can release what it holds elsewhere when nothing else will.
    Permits acquire(std::uint64_t n, std::stop_token st, std::chrono::milliseconds period,
                    const std::function<void()>& on_wait);
    // n permits at once when they are free and nobody is waiting; otherwise nullopt.
    std::optional<Permits> try_acquire(std::uint64_t n);
    // Adds permits (also used by Permits on release).
    void release(std::uint64_t n) noexcept;

    std::uint64_t available() const noexcept;
    std::size_t waiters() const noexcept;

  private:
    struct State;
    static void give_back(State& s, std::uint64_t n) noexcept;
    std::shared_ptr<State> state_;
    friend class Permits;
};

// Sleeps for d, or until st is requested: then throws Cancelled.
void sleep_for(std::chrono::nanoseconds d, std::stop_token st = {});
void sleep_until(std::chrono::steady_clock::time_point t, std::stop_token st = {});

}  // namespace brindlepot::rt
