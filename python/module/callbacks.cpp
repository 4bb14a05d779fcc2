#include "python/module/callbacks.hpp"

#include <fmt/format.h>

#include "python/module/results.hpp"

#include "engine/core/error.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace bpy {

namespace {

// Takes the interpreter lock for one callback call unless this thread holds it already (by the
// extension's own count; `sync` zeroes its thread's count while the engine runs).
class CallbackLock {
  public:
    CallbackLock() {
        if (lock_holds() == 0) {
            state_ = PyGILState_Ensure();
            ensured_ = true;
        }
        ++lock_holds();
        apply_pending_releases();
    }
    ~CallbackLock() {
        --lock_holds();
        if (ensured_) PyGILState_Release(state_);
    }
    CallbackLock(const CallbackLock&) = delete;
    CallbackLock& operator=(const CallbackLock&) = delete;

  private:
    bool ensured_ = false;
    PyGILState_STATE state_{};
};

// Waits for `m` without holding the interpreter lock, so a thread inside a callback can never
// wait on one that needs the interpreter lock to finish.
void lock_outside_interpreter(std::unique_lock<std::mutex>& m) {
    if (lock_holds() == 0) {
        m.lock();
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    m.lock();
    PyEval_RestoreThread(saved);
}

// One strong reference shared by every copy of a wrapper; the last copy releases it, queued
// when that happens on a thread without the lock.
using SharedCallable = std::shared_ptr<PyObject>;

SharedCallable share(PyObject* callable) {
    Py_INCREF(callable);
    return SharedCallable(callable, [](PyObject* obj) { release_anywhere(obj); });
}

// Fetches the raised exception (normalised), or a SystemError when none is set.
void fetch_exception(PyObject** type, PyObject** value, PyObject** tb) {
    PyErr_Fetch(type, value, tb);
    if (*type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(type, value, tb);
    }
    PyErr_NormalizeException(type, value, tb);
}

// Calls `callable(arg)`, stealing `arg`. Null with the exception set on failure.
PyObject* call_with(PyObject* callable, PyObject* arg) {
    if (arg == nullptr) return nullptr;
    Ref args(PyTuple_New(1));
    if (!args) {
        Py_DECREF(arg);
        return nullptr;
    }
    PyTuple_SetItem(args.get(), 0, arg);  // steals
    return PyObject_Call(callable, args.get(), nullptr);
}

// "<qualified type name>: <str(exc)>".
std::string describe(PyObject* type, PyObject* value) {
    std::string text = "?";
    Ref qualname(PyObject_GetAttrString(type, "__qualname__"));
    if (qualname) {
        if (auto s = str_of(qualname.get())) text = *s;
    } else {
        PyErr_Clear();
    }
    text += ": ";
    auto s = value != nullptr ? str_of(value) : std::optional<std::string>("");
    text += s ? *s : "<exception str() failed>";
    return text;
}

std::atomic<int> exits_pending{0};

// Stops the transfer once a SystemExit is pending: the upload that reported progress fails, and
// with it the attempt.
[[noreturn]] void stop_for_exit() {
    throw brindlepot::EtlError::other("the transfer was stopped: a callback raised SystemExit");
}

}  // namespace

PendingExit::~PendingExit() {
    if (type_ == nullptr) return;
    exits_pending.fetch_sub(1);
    release_anywhere(type_);
    release_anywhere(value_);
    release_anywhere(tb_);
}

bool PendingExit::requested() noexcept { return exits_pending.load() > 0; }

void PendingExit::keep(PyObject* type, PyObject* value, PyObject* tb) {
    {
        std::lock_guard lk(m_);
        if (type_ == nullptr) {
            type_ = type;
            value_ = value;
            tb_ = tb;
            exits_pending.fetch_add(1);
            return;
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

void PendingExit::exit_if_kept() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    {
        std::lock_guard lk(m_);
        if (type_ == nullptr) return;
        type = std::exchange(type_, nullptr);
        value = std::exchange(value_, nullptr);
        tb = std::exchange(tb_, nullptr);
    }
    exits_pending.fetch_sub(1);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(1);
}

brindlepot::ProgressCallback make_progress_callback(PyObject* callable,
                                                    std::shared_ptr<PendingExit> exit) {
    SharedCallable shared = share(callable);
    // Uploads report from their own threads. The callable sees one report at a time, and a
    // traceback (written with the interpreter lock let go between writes) is never cut into by
    // another's.
    auto one_at_a_time = std::make_shared<std::mutex>();
    return std::make_shared<const std::function<void(const brindlepot::Progress&)>>(
        [shared, exit, one_at_a_time](const brindlepot::Progress& p) {
            if (PendingExit::requested()) stop_for_exit();
            std::unique_lock turn(*one_at_a_time, std::defer_lock);
            lock_outside_interpreter(turn);
            CallbackLock lock;
            // Another report may have raised it while this one waited for the lock.
            if (PendingExit::requested()) stop_for_exit();
            ProgressValues v{p.rows_read, p.rows_written, p.bytes_written, p.elapsed_secs,
                             p.rows_per_sec};
            Ref result(call_with(shared.get(), new_progress(v)));
            if (result) return;  // whatever it returned is ignored
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* tb = nullptr;
            fetch_exception(&type, &value, &tb);
            if (PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
                exit->keep(type, value, tb);
                stop_for_exit();
            }
            // Hands it to the interpreter's exception hook (a traceback on stderr); the transfer
            // goes on.
            PyErr_Restore(type, value, tb);
            PyErr_PrintEx(1);
        });
}

brindlepot::ValidateCallback make_validate_callback(PyObject* callable) {
    SharedCallable shared = share(callable);
    return std::make_shared<const std::function<void(const brindlepot::StagedInfo&)>>(
        [shared](const brindlepot::StagedInfo& info) {
            if (PendingExit::requested()) stop_for_exit();
            std::string rejection;
            {
                CallbackLock lock;
                StagedValues v{info.staging_table, info.database,
                               info.is_bigquery ? "bigquery" : "clickhouse", info.rows_written};
                Ref result(call_with(shared.get(), new_staged_info(v)));
                if (result) return;  // any returned value accepts the staged rows
                PyObject* type = nullptr;
                PyObject* value = nullptr;
                PyObject* tb = nullptr;
                fetch_exception(&type, &value, &tb);
                Ref owned_type(type), owned_value(value), owned_tb(tb);
                rejection = describe(type, value);
                PyErr_Clear();
            }
            throw brindlepot::EtlError::other(
                fmt::format("data-quality validation rejected the staged data: {}", rejection));
        });
}

}  // namespace bpy
