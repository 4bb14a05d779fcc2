// The read-only result classes `Progress`, `StagedInfo` and `TransferResult`.
#pragma once

#include "python/module/forms.hpp"
#include "python/module/py.hpp"

namespace bpy {

// New Python objects holding the values (lock held). Null with the exception set on failure.
PyObject* new_progress(const ProgressValues& v);
PyObject* new_staged_info(const StagedValues& v);
PyObject* new_transfer_result(const ResultValues& v);

}  // namespace bpy
