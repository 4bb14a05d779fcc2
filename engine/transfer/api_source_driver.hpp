// The driver of one attempt whose source is AppsFlyer, CleverTap or the generic HTTP source: it
// settles the declared columns and the date window, prepares the destination, reads the window
// through one reader, then finishes the transfer like every other driver.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"
#include "engine/core/types.hpp"
#include "engine/source/api/columns.hpp"
#include "engine/transfer/complete.hpp"

namespace brindlepot {

struct ApiRun {
    SourceConfig source;       // an HTTP-API variant
    TransferConfig config;     // normalised
    std::string target_table;  // the staging table when one was made, else the destination
    source::ApiWindow window;
    std::vector<std::string> paths;  // one record path per destination column
    std::shared_ptr<Sink> sink;
    ProgressCallback on_progress;
    Completion completion;  // with the plan's destination columns and the window end to store
};

// Reads the window, sends every record batch through one BatchSender (nothing is archived or
// paced), warns about coerced values, then validates, swaps or promotes and stores the window
// end. Throws the first EtlError; the caller drops a staging table in use.
TransferResult run_transfer_api(ApiRun run);

// The attempt of an HTTP-API source: declared columns, column plan, stored watermark and date
// window, destination preparation, then run_transfer_api; drops the staging table when that
// fails.
TransferResult run_api_source(SourceConfig source, std::shared_ptr<Sink> sink,
                              TransferConfig config, const std::string& staging,
                              ProgressCallback on_progress, ValidateCallback validate,
                              std::chrono::steady_clock::time_point started);

}  // namespace brindlepot
