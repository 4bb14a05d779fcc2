// Decoding of a body's pieces (JSON pages, CSV chunks) side by side, finished in the order they
// were started.
//
// Each lane owns what one piece needs (its own batcher, parser and output), so lanes share
// nothing while they decode. Piece i runs on lane i % width; since pieces finish in order, that
// lane is free whenever fewer than `width` pieces are in flight, which also bounds the memory
// held by bodies and batches.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "engine/source/api/record_decoder.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot::source::api {

// At most this many pieces of one read decode at once.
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
    // decoded as it starts.
    template <class Make>
    DecodeLanes(std::size_t width, Make make) : parallel_(rt::Runtime::current() != nullptr) {
        if (!parallel_) width = 1;
        for (std::size_t i = 0; i < width; ++i) lanes_.push_back(std::make_unique<Lane>(make()));
    }

    bool full() const { return in_flight_.size() == lanes_.size(); }
    bool empty() const { return in_flight_.empty(); }

    // Starts `work(lane)` on the next lane; the caller first finishes a piece when full().
    template <class Work>
    void start(Work work) {
        Lane& lane = *lanes_[next_ % lanes_.size()];
        ++next_;
        InFlight f{&lane, {}, {}};
        if (parallel_) {
            f.task = rt::spawn_blocking([&lane, work = std::move(work)]() mutable { work(lane); });
        } else {
            try {
                work(lane);
            } catch (...) {
                f.error = std::current_exception();
            }
        }
        in_flight_.push_back(std::move(f));
    }

    // Waits for the oldest piece and answers its lane; rethrows what its work threw.
    Lane& finish(std::stop_token stop) {
        InFlight f = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (f.task.valid()) f.task.join(std::move(stop));
        if (f.error) std::rethrow_exception(f.error);
        return *f.lane;
    }

  private:
    struct InFlight {
        Lane* lane;
        rt::Task<void> task;
        std::exception_ptr error;
    };

    bool parallel_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::size_t next_ = 0;
    // Declared after the lanes: its tasks, aborted and waited for when dropped, use them.
    std::deque<InFlight> in_flight_;
};

}  // namespace brindlepot::source::api
