// The module's working function `sync`.
#pragma once

#include "python/module/py.hpp"

namespace bpy {

PyMethodDef* sync_method_def();

}  // namespace bpy
