// The waits of the engine's retries: 250 ms doubled per failed attempt, at most 16 s. A destination
// upload request makes at most 4 attempts, so it waits 250 ms, 500 ms, 1 s; shared by every
// destination's row writers, with the words around those attempts (upload_retry_hooks).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/core/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {

inline constexpr rt::Backoff kRetryBackoff{std::chrono::milliseconds(250),
                                           rt::Backoff::Growth::Doubling, 6};

inline constexpr rt::RetryPolicy kUploadRetry{4, kRetryBackoff};

// The hooks of one upload's attempts, whose failures are EtlErrors or texts. Before each wait a
// warning on `target`: "{subject} attempt {n} failed ({failure}); retrying in {wait}". A final
// failure ends the call as it is (a text through `make`); the last attempt's failure ends it with
// make("{failed} failed after {n} attempts: {failure}").
template <class E>
rt::RetryHooks<E> upload_retry_hooks(std::string_view target, std::string subject,
                                     std::string failed, EtlError (*make)(std::string),
                                     rt::Sleep sleep) {
    static_assert(std::is_same_v<E, EtlError> || std::is_same_v<E, std::string>);
    const auto shown = [](const E& failure) -> const std::string& {
        if constexpr (std::is_same_v<E, EtlError>) {
            return failure.display();
        } else {
            return failure;
        }
    };
    return {.retrying =
                [target, subject = std::move(subject), shown](
                    const E& failure, std::uint32_t attempt, const rt::RetryWait& wait) {
                    BP_LOG_WARN(target, "{} attempt {} failed ({}); retrying in {}", subject,
                                attempt, shown(failure), text::duration_debug(wait.duration));
                },
            .give_up =
                [failed = std::move(failed), make, shown](E failure, std::uint32_t attempt,
                                                          bool exhausted) {
                    if (!exhausted) {
                        if constexpr (std::is_same_v<E, EtlError>) {
                            throw std::move(failure);
                        } else {
                            throw make(std::move(failure));
                        }
                    }
                    throw make(fmt::format("{} failed after {} attempts: {}", failed, attempt,
                                           shown(failure)));
                },
            .sleep = std::move(sleep)};
}

}  // namespace brindlepot
