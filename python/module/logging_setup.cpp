#include "python/module/logging_setup.hpp"

#include "platform/log/log.hpp"

#include <mutex>

namespace bpy {

namespace {
std::once_flag INIT_LOGGING;
}

void ensure_logging() {
    // A subscriber installed earlier by other code wins, and then nothing is said of
    // BRINDLEPOT_LOG; ours names on standard error what of it was ignored.
    std::call_once(INIT_LOGGING, [] { brindlepot::log::init_from_env(); });
}

}  // namespace bpy
