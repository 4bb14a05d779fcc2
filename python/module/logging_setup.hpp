// The process-wide logging set-up, run once by the first `sync` call.
#pragma once

namespace bpy {

void ensure_logging();

}  // namespace bpy
