// What the three HTTP-API sources share with the driver: how a read hands over its batches.
#pragma once

#include <functional>
#include <vector>

#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::api {

// Receives batches once they may be sent. The callee takes the batches out of the vector.
using BatchEmit = std::function<void(std::vector<arrow::RecordBatch>& batches)>;

// Where a read sends its batches. Unless `early`, a read hands over a page's batches (CleverTap) or
// all of them (AppsFlyer, generic HTTP) only after everything before them parsed, so a failing page
// or report sends nothing of itself. With `early` (the run writes into a staging table, which a
// failure drops) every batch leaves as soon as it is complete, so uploads overlap the reading.
struct Emitter {
    BatchEmit emit;
    bool early = false;
    // Called, when set, once all that the read has left to hand over is in memory (fetched, and
    // decoding): the driver then lets the end of the read split it into concurrent uploads.
    std::function<void()> rest_in_memory = nullptr;

    void last_stretch() const {
        if (rest_in_memory) rest_in_memory();
    }

    // The callback the parsers call after each completed batch: none unless early.
    const BatchEmit* as_soon_as_complete() const { return early ? &emit : nullptr; }
};

}  // namespace brindlepot::source::api
