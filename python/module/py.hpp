// Small helpers over the CPython limited API shared by every file of the extension.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace bpy {

// An owned (strong) reference; releases it on destruction. Only used with the lock held.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.release()) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.release();
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// --- interpreter lock bookkeeping -------------------------------------------------------------
//
// The limited API has no way to ask whether this thread holds the lock, so the extension keeps
// its own per-thread count: every entry point raises it while it runs, `sync` zeroes it while
// the engine runs, and callbacks decide from it whether they must take the lock.

int& lock_holds();

// Releases references that engine threads dropped while not holding the lock. Lock held.
void apply_pending_releases();

// Drops a reference from any thread: at once when this thread holds the lock (by our count),
// else queued until the next entry through the extension.
void release_anywhere(PyObject* obj);

// Marks an entry from the interpreter (lock held by the caller) for the length of a scope.
class EntryScope {
  public:
    EntryScope() {
        ++lock_holds();
        apply_pending_releases();
    }
    ~EntryScope() { --lock_holds(); }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
};

// --- errors -----------------------------------------------------------------------------------

// The private BaseException subclass raised for broken invariants instead of ending the process.
bool init_panic_type();
void raise_panic(const char* what);

// Sets a Python exception for a C++ exception escaping an entry point.
void raise_from_current_exception();

// Runs `f` (returning PyObject* or int) as an entry point: marks the lock held and turns any
// escaping C++ exception into the panic exception.
template <class R, class F>
R guarded(R on_error, F&& f) {
    EntryScope scope;
    try {
        return f();
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread during its finalisation
    } catch (...) {
        raise_from_current_exception();
        return on_error;
    }
}

// --- small conversions ------------------------------------------------------------------------

// New str from UTF-8 bytes (invalid sequences are not expected from our own texts).
PyObject* new_str(const std::string& s);

// The bare `__name__` of an object's type ("NoneType", "int", ...).
std::string type_name_of(PyObject* obj);
std::string type_name(PyObject* type);

// str(obj) as UTF-8, undecodable characters replaced; nullopt with the error cleared on failure.
std::optional<std::string> str_of(PyObject* obj);

}  // namespace bpy
