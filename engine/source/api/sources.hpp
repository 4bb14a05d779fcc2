// What the three HTTP-API sources share with their reader: where a read hands over its batches.
#pragma once

#include <functional>
#include <vector>

#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::api {

// Receives batches once they may be sent. The callee takes the batches out of the vector.
using BatchEmit = std::function<void(std::vector<arrow::RecordBatch>& batches)>;

// The reader's BatchSender as a source sees it (read_window builds one; a test may collect
// instead). Unless `early`, a read hands over a page's batches (CleverTap) or all of them
// (AppsFlyer, generic HTTP) only after everything before them parsed, so a failing page or report
// sends nothing of itself. With `early` (the run writes into a staging table, which a failure
// drops) every batch leaves as soon as it is complete, so uploads overlap the reading.
struct BatchTarget {
    BatchEmit push_piece;
    bool early = false;
    // Called, when set, once all that the read has left to hand over is in memory (fetched, and
    // decoding): the sender then lets the end of the read split it into concurrent uploads.
    std::function<void()> hold_to_end = nullptr;

    void last_stretch() const {
        if (hold_to_end) hold_to_end();
    }

    // The callback the parsers call after each completed batch: none unless early.
    const BatchEmit* as_soon_as_complete() const { return early ? &push_piece : nullptr; }
};

}  // namespace brindlepot::source::api
