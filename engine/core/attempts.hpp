// Attempts of one destination upload request: at most kUploadAttempts, the waits doubling from
// kFirstUploadRetryWait (250 ms, 500 ms, 1 s). Shared by every destination's row writers.
#pragma once

#include <chrono>

namespace brindlepot {

inline constexpr int kUploadAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstUploadRetryWait{250};

// The wait after the failed attempt `failed_attempt` (1-based).
inline std::chrono::milliseconds upload_retry_wait(int failed_attempt) {
    return kFirstUploadRetryWait * (1 << (failed_attempt - 1));
}

}  // namespace brindlepot
