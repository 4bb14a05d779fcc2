// Engine callbacks that call the caller's Python `on_progress` and `validate` objects.
#pragma once

#include "python/module/py.hpp"

#include "engine/core/config.hpp"

namespace bpy {

// Each wrapper keeps its own strong reference to `callable` (taken here, lock held) until the
// engine drops its last copy, from whatever thread that happens on.
brindlepot::ProgressCallback make_progress_callback(PyObject* callable);
brindlepot::ValidateCallback make_validate_callback(PyObject* callable);

}  // namespace bpy
