/*
 * Keeps the bookkeeping that lets engine threads drop Python references without holding the
 * interpreter lock, and holds the shared error and string helpers. A per-thread count says whether
 * this thread holds the lock. `release_anywhere` either decrements a reference at once or queues
 * it under a mutex, and `apply_pending_releases` drains that queue on the next entry. The panic
 * exception type is created once by `init_panic_type`, and `raise_panic` falls back to SystemError
 * until then. The string helpers encode with replacement characters and clear any error they meet,
 * so they never leave an exception pending.
 */
#include "python/module/py.hpp"

#include <mutex>
#include <new>
#include <vector>

namespace bpy {

namespace {

// Never destroyed: engine threads may still queue releases while the process exits.
std::mutex pending_mutex;
std::vector<PyObject*>& pending = *new std::vector<PyObject*>;  // guarded by pending_mutex

// Stays null until `init_panic_type` succeeds; `raise_panic` reads it to choose between this type
// and SystemError.
PyObject* panic_exception = nullptr;

}  // namespace

int& lock_holds() {
    // Each thread starts at zero. `EntryScope` raises it for each nested entry, and `run` in
    // sync.cpp sets it to zero while the engine works and restores it afterwards.
    thread_local int holds = 0;
    return holds;
}

void apply_pending_releases() {
    std::vector<PyObject*> drop;
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        if (pending.empty()) return;
        // Swapping under the mutex lets the decrements and any finalisers they run happen with the
        // mutex free, so engine threads that queue meanwhile are not blocked.
        drop.swap(pending);
    }
    // Releasing may run arbitrary finalisers, which may in turn queue more; they wait for the
    // next entry.
    for (PyObject* obj : drop) Py_DECREF(obj);
}

void release_anywhere(PyObject* obj) {
    if (obj == nullptr) return;
    // A positive count means this thread entered through the extension with the lock held, so the
    // decrement can happen immediately.
    if (lock_holds() > 0) {
        Py_DECREF(obj);
        return;
    }
    std::lock_guard<std::mutex> lock(pending_mutex);
    pending.push_back(obj);
}

bool init_panic_type() {
    // Repeated calls after one success return true and create no second type.
    if (panic_exception != nullptr) return true;
    panic_exception = PyErr_NewExceptionWithDoc(
        "brindlepot.PanicException",
        "An internal invariant of the extension broke; the operation was abandoned.",
        PyExc_BaseException, nullptr);
    return panic_exception != nullptr;
}

void raise_panic(const char* what) {
    PyErr_SetString(panic_exception != nullptr ? panic_exception : PyExc_SystemError, what);
}

void raise_from_current_exception() {
    try {
        // Rethrows the exception being handled, so this must only be called from inside a catch
        // handler.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown internal failure");
    }
}

PyObject* new_str(const std::string& s) {
    // With "replace", invalid UTF-8 becomes replacement characters instead of making the call
    // fail.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

std::string type_name(PyObject* type) {
    Ref name(PyObject_GetAttrString(type, "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        Ref bytes(PyUnicode_AsEncodedString(name.get(), "utf-8", "replace"));
        if (bytes) {
            char* data = nullptr;
            Py_ssize_t len = 0;
            if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) == 0)
                return std::string(data, static_cast<size_t>(len));
        }
    }
    // Clears whatever error getattr, encoding or byte access left, so the "?" fallback returns
    // with no exception pending.
    PyErr_Clear();
    return "?";
}

std::string type_name_of(PyObject* obj) {
    return type_name(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
}

std::optional<std::string> str_of(PyObject* obj) {
    Ref s(PyObject_Str(obj));
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    Ref bytes(PyUnicode_AsEncodedString(s.get(), "utf-8", "replace"));
    if (!bytes) {
        PyErr_Clear();
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace bpy
