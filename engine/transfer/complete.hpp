// The end of every transfer once all reading is done: validation and promotion of staged rows,
// the new watermark, the completion log and the result. Shared by every source's driver.
#pragma once

#include <optional>
#include <string>

#include "engine/core/config.hpp"
#include "engine/core/send.hpp"
#include "engine/core/sink.hpp"
#include "engine/core/types.hpp"

namespace brindlepot {

struct DriverInput;

// What the driver learned on the way to completion.
struct Completion {
    bool staged = false;  // the rows went into the attempt's staging table
    std::vector<ColumnType> dest_columns;
    std::optional<std::string> new_watermark;
    // An HTTP-API run: its watermark is the window end, and it may run in append mode.
    bool window_end = false;
    // The completion line shows every digit of the rate (BigQuery source), not whole rows/s.
    bool unrounded_rate = false;
};

// Full mode: validate, swap the staging table in and drop it. Incremental mode: promote staged
// rows (validate, merge or insert-select, drop), then store the new watermark unless advancing
// is switched off. Append mode: only the watermark. Logs the completion and returns the result
// built from the counters. The sink, configuration, staging table, validation callback and start
// time are the attempt's (`in`).
TransferResult complete_transfer(const DriverInput& in, Completion completion,
                                 const TransferCounters& counters);

}  // namespace brindlepot
