// Off-thread decoding of PostgreSQL COPY chunks, and the coercion warnings every reader emits once
// its reading (or a keyset chunk) is done.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/core/error.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {

// What a decode task hands back: the decoder itself, and either the batches the chunk completed or
// the decoder's error.
template <class Decoder, class Batches>
struct FedDecoder {
    Decoder decoder;
    std::optional<Batches> batches;  // set on success (possibly empty)
    std::optional<EtlError> error;   // set when feed threw an EtlError
};

// Moves decoding of one chunk onto the runtime's blocking pool and returns the task handle at once.
// The decoder and the chunk are moved into the task; the chunk is released as soon as it is
// decoded. Decoder::feed(std::span<const uint8_t>) returns the completed batches or throws
// EtlError. Any other exception fails the task itself (join rethrows it): report it with
// decode_task_failed. Must be called on a thread that has a current runtime.
template <class Decoder, class Chunk>
auto feed_off_reactor(Decoder decoder, Chunk chunk) {
    using Batches =
        decltype(std::declval<Decoder&>().feed(std::declval<std::span<const uint8_t>>()));
    using Result = FedDecoder<Decoder, Batches>;
    return rt::spawn_blocking(
        [decoder = std::move(decoder), chunk = std::move(chunk)]() mutable -> Result {
            Result out{std::move(decoder), std::nullopt, std::nullopt};
            {
                Chunk owned = std::move(chunk);
                std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(std::data(owned)),
                                               std::size(owned));
                try {
                    out.batches.emplace(out.decoder.feed(bytes));
                } catch (EtlError& e) {
                    out.error.emplace(std::move(e));
                }
            }
            return out;
        });
}

// The error for a decode task that failed or was cancelled instead of handing its decoder back:
// "COPY decode task failed: {}".
EtlError decode_task_failed(std::exception_ptr failure);

// One WARN event (target brindlepot_core::sync) when count is above 0; never fails.
void warn_coerced_dates(std::string_view label, uint64_t count);
void warn_coerced_scalars(std::string_view label, uint64_t count);
void warn_collapsed_bools(std::string_view label, uint64_t count);
void warn_coerced_decimals(std::string_view label, uint64_t count);

}  // namespace brindlepot
