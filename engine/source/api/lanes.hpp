// Decoding of a body's pieces (JSON pages, CSV chunks) side by side, finished in the order they
// were started.
//
// Each lane owns what one piece needs (its own batcher, parser and output), so lanes share
// nothing while they decode. A piece takes a free lane, and a new lane is made only when none is
// free, up to `width`: when decoding keeps up with what feeds it, one or two lanes (and their
// parsers' memory) serve the whole read. At most `width` pieces are in flight, which bounds the
// memory held by bodies and batches.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/offload.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot::source::api {

// At most this many pieces of one read decode at once. One thread decoded ~100k records per
// 46 ms while the next page sat fetched; side by side, fetching bounds a paged read again. Lanes
// are made only when none is free: four taken in turn gave each its own parser and batcher
// memory for no gain (JSON run: 2.2 -> ~1.6 us CPU per record with one or two in use).
inline constexpr std::size_t kDecodeLanes = 4;

// What every lane holds: a batcher shaped like the reader's, the batches of its current piece.
struct LaneOutput {
    explicit LaneOutput(const ApiBatcher& shape) : batcher(shape.sibling()) {}

    ApiBatcher batcher;
    std::vector<arrow::RecordBatch> batches;

    // Ends a piece: its last, partial batch joins the piece's batches.
    void close_piece() {
        if (batcher.rows_in_batch() != 0) batches.push_back(batcher.flush_batch());
    }
    // Hands the finished piece over to the reader's own batcher and batch list, in piece order,
    // so counts and coercion warnings come out as one batcher reading every piece would give.
    void hand_over(ApiBatcher& reader, std::vector<arrow::RecordBatch>& out) {
        reader.absorb_counts(batcher);
        for (auto& b : batches) out.push_back(std::move(b));
        batches.clear();
    }
};

template <class Lane>
class DecodeLanes {
  public:
    // Lanes run on the blocking pool when the thread has a runtime; without one each piece is
    // decoded as it starts. `make()` builds a lane.
    template <class Make>
    DecodeLanes(std::size_t width, Make make)
        : parallel_(rt::Runtime::current() != nullptr),
          width_(parallel_ ? width : 1),
          make_(std::move(make)) {}

    bool full() const { return in_flight_.size() == width_; }
    bool empty() const { return in_flight_.empty(); }
    // True when the oldest piece has ended, so finish() will not wait.
    bool oldest_done() const {
        return !in_flight_.empty() &&
               (!in_flight_.front().task.valid() || in_flight_.front().task.is_finished());
    }

    // Before a start(): hands every piece that has ended to `finish_one` (which calls finish()),
    // then the oldest one too when every lane is busy, waiting for it.
    template <class FinishOne>
    void make_room(FinishOne&& finish_one) {
        while (oldest_done()) finish_one();
        if (full()) finish_one();
    }

    // Starts `work(lane)` on a free lane; the caller first makes room when full().
    template <class Work>
    void start(Work work) {
        if (free_.empty()) free_.push_back(std::make_unique<Lane>(make_()));
        InFlight f{std::move(free_.back()), {}, {}};
        free_.pop_back();
        if (parallel_) {
            // The lane travels with its task and comes back with it.
            f.task = decode_off_thread(
                std::move(f.lane), [work = std::move(work)](std::unique_ptr<Lane>& lane) mutable {
                    work(*lane);
                    return std::monostate{};
                });
        } else {
            try {
                work(*f.lane);
            } catch (...) {
                f.error = std::current_exception();
            }
        }
        in_flight_.push_back(std::move(f));
    }

    // Waits for the oldest piece and answers its lane, which the next start() may take once the
    // caller is done with it; rethrows what the piece's work threw.
    Lane& finish(std::stop_token stop) {
        InFlight f = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (f.task.valid()) {
            auto fed = f.task.join(std::move(stop));
            f.lane = std::move(fed.decoder);
            if (fed.error) f.error = std::make_exception_ptr(std::move(*fed.error));
        }
        free_.push_back(std::move(f.lane));
        if (f.error) std::rethrow_exception(f.error);
        return *free_.back();
    }

  private:
    using Task = rt::Task<FedDecoder<std::unique_ptr<Lane>, std::monostate>>;
    struct InFlight {
        std::unique_ptr<Lane> lane;  // none while its task holds it
        Task task;
        std::exception_ptr error;
    };

    bool parallel_;
    std::size_t width_;
    std::function<Lane()> make_;
    std::vector<std::unique_ptr<Lane>> free_;
    std::deque<InFlight> in_flight_;
};

}  // namespace brindlepot::source::api
