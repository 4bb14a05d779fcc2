// Engine callbacks that call the caller's Python `on_progress` and `validate` objects.
#pragma once

#include "python/module/py.hpp"

#include "engine/core/config.hpp"

#include <memory>
#include <mutex>

namespace bpy {

// A SystemExit that a progress callable raised during one `sync` call.
//
// Ending the process from an engine thread would finalise the interpreter while the engine's
// other threads still run (and may be about to enter the interpreter). Instead the callback keeps
// the exception and stops the transfer; once the engine has stopped, the thread that called
// `sync` hands it to the interpreter, which ends the process with its status.
class PendingExit {
  public:
    PendingExit() = default;
    PendingExit(const PendingExit&) = delete;
    PendingExit& operator=(const PendingExit&) = delete;
    ~PendingExit();

    // Whether any call of the process has a SystemExit pending: callbacks then stay out of the
    // interpreter.
    static bool requested() noexcept;

    // Lock held. Keeps the exception (stealing the references) unless one is kept already.
    void keep(PyObject* type, PyObject* value, PyObject* tb);

    // Lock held, the engine stopped. With a kept exception: prints it the way the interpreter
    // prints every SystemExit, which ends the process. Returns only when there is none or the
    // interpreter chose not to exit.
    void exit_if_kept();

  private:
    std::mutex m_;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// Each wrapper keeps its own strong reference to `callable` (taken here, lock held) until the
// engine drops its last copy, from whatever thread that happens on.
brindlepot::ProgressCallback make_progress_callback(PyObject* callable,
                                                    std::shared_ptr<PendingExit> exit);
brindlepot::ValidateCallback make_validate_callback(PyObject* callable);

}  // namespace bpy
