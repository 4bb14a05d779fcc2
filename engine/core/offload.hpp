// Off-thread decoding (a reader decodes one piece of its source while it fetches the next), and
// the coercion warnings every reader emits once its reading (or a keyset chunk) is done.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/civil.hpp"
#include "engine/core/error.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {

// What a decode task hands back: the decoder itself, and either what the piece completed or the
// decoder's error.
template <class Decoder, class Batches>
struct FedDecoder {
    Decoder decoder;
    std::optional<Batches> batches;  // set on success (possibly empty)
    std::optional<EtlError> error;   // set when the decoding threw an EtlError
};

// Decodes one piece on the runtime's blocking pool, so the reader fetches the next piece
// meanwhile, and returns the task handle at once. The decoder is moved into the task and
// `work(decoder)` runs there; the task hands the decoder back with what work returned, or with
// the EtlError it threw. Any other exception fails the task itself (join rethrows it). Must be
// called on a thread that has a current runtime.
template <class Decoder, class Work>
auto decode_off_thread(Decoder decoder, Work work) {
    using Result = FedDecoder<Decoder, std::invoke_result_t<Work&, Decoder&>>;
    return rt::spawn_blocking(
        [decoder = std::move(decoder), work = std::move(work)]() mutable -> Result {
            Result out{std::move(decoder), std::nullopt, std::nullopt};
            try {
                out.batches.emplace(work(out.decoder));
            } catch (EtlError& e) {
                out.error.emplace(std::move(e));
            }
            return out;
        });
}

// Waits for a decode task, puts its decoder back into `decoder` and answers what the piece
// completed. Throws the decoder's error; EtlError::cancelled() when `stop` is requested first;
// `failed(join failure)` for a task that could not hand its decoder back.
template <class Decoder, class Batches>
Batches join_decoded(rt::Task<FedDecoder<Decoder, Batches>>& task, Decoder& decoder,
                     const std::stop_token& stop, EtlError (*failed)(std::exception_ptr)) {
    FedDecoder<Decoder, Batches> fed = [&] {
        try {
            return task.join(stop);
        } catch (...) {
            if (stop.stop_requested()) throw EtlError::cancelled();
            throw failed(std::current_exception());
        }
    }();
    decoder = std::move(fed.decoder);
    if (fed.error) throw std::move(*fed.error);
    return std::move(*fed.batches);
}

// What one chunk's decoding completes: the batches, and the chunk itself, emptied with its
// storage kept, so that the reader fetches into it again instead of growing a fresh buffer (and
// touching fresh pages) for every chunk.
template <class Batches, class Chunk>
struct DecodedChunk {
    Batches batches;
    Chunk spent;
};

// decode_off_thread for one chunk of COPY data: Decoder::feed(std::span<const uint8_t>) returns
// the completed batches or throws EtlError; the task hands them back with the emptied chunk (a
// DecodedChunk). A task that failed otherwise is reported with decode_task_failed. There is no
// reactor here: the name says the decoding leaves the reading thread, which fetches the next
// chunk meanwhile.
template <class Decoder, class Chunk>
auto feed_off_reactor(Decoder decoder, Chunk chunk) {
    return decode_off_thread(std::move(decoder), [chunk = std::move(chunk)](Decoder& d) mutable {
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(std::data(chunk)),
                                       std::size(chunk));
        auto batches = d.feed(bytes);
        chunk.clear();
        return DecodedChunk<decltype(batches), Chunk>{std::move(batches), std::move(chunk)};
    });
}

// The error for a decode task that failed or was cancelled instead of handing its decoder back:
// "COPY decode task failed: {}".
EtlError decode_task_failed(std::exception_ptr failure);

// How many source values a decoder had to change: stored as NULL, or flattened to a boolean; and
// the date window its dates were held to.
struct Coercions {
    std::uint64_t scalars = 0;
    std::uint64_t dates = 0;  // outside `window`
    std::uint64_t decimals = 0;
    std::uint64_t bools = 0;
    DateWindow window = kClickHouseDates;
    // Outside the narrower range of their column's type, by range (ClickHouse's Date, DateTime,
    // DateTime64(9)).
    std::uint64_t narrow_dates[3] = {};
    // Texts their column does not hold (no UUID for a UUID column, longer than a FixedString).
    std::uint64_t texts = 0;
    // Wall clocks their column's zone skips (its clocks going forward).
    std::uint64_t wall_gaps = 0;
    // What the decimals counted did not fit, each named once ("the destination's Decimal(10, 2)").
    std::vector<std::string> decimal_holders = {};

    // Counts a decimal stored as NULL because `holder` does not hold it (or it was NaN or an
    // infinity, which no decimal holds).
    void count_decimal(std::string_view holder) {
        ++decimals;
        if (std::find(decimal_holders.begin(), decimal_holders.end(), holder) ==
            decimal_holders.end()) {
            decimal_holders.emplace_back(holder);
        }
    }

    // The count of the dates held to `held`, a column's window (window_of).
    std::uint64_t& dates_outside(const DateWindow& held) {
        return held.range == DateRange::Destination
                   ? dates
                   : narrow_dates[static_cast<std::size_t>(held.range) - 1];
    }
    // Adds the counts of `other`, a decoder of the same columns, and zeroes them there.
    void absorb(Coercions& other);
};

// The warnings of one read or keyset chunk: those below, in this order, for each count above 0.
void warn_coerced(std::string_view label, const Coercions& coerced);

// One WARN event (target brindlepot_core::sync) when count is above 0; never fails. The dates'
// warning names the window they were held to.
void warn_coerced_dates(std::string_view label, uint64_t count, const DateWindow& window);
void warn_coerced_scalars(std::string_view label, uint64_t count);
void warn_collapsed_bools(std::string_view label, uint64_t count);
// The decimals' warning names what they did not fit (`holders`, as Coercions keeps them).
void warn_coerced_decimals(std::string_view label, uint64_t count,
                           std::span<const std::string> holders = {});

}  // namespace brindlepot
