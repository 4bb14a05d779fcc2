// What the three HTTP-API sources share with the driver: how a read hands over its batches.
#pragma once

#include <functional>
#include <vector>

#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::api {

// Receives batches once they may be sent: a read hands over a page's batches (CleverTap) or all of
// them (AppsFlyer, generic HTTP) only after everything before them parsed, so a failing page or
// report sends nothing of itself. The callee takes the batches out of the vector.
using BatchEmit = std::function<void(std::vector<arrow::RecordBatch>& batches)>;

}  // namespace brindlepot::source::api
