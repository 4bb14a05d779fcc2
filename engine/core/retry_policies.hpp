// The waits of the engine's retries: 250 ms doubled per failed attempt, at most 16 s. A destination
// upload request makes at most 4 attempts, so it waits 250 ms, 500 ms, 1 s; shared by every
// destination's row writers.
#pragma once

#include <chrono>

#include "platform/runtime/retry.hpp"

namespace brindlepot {

inline constexpr rt::Backoff kRetryBackoff{std::chrono::milliseconds(250),
                                           rt::Backoff::Growth::Doubling, 6};

inline constexpr rt::RetryPolicy kUploadRetry{4, kRetryBackoff};

}  // namespace brindlepot
