// The driver of one attempt whose source is AppsFlyer, CleverTap or the generic HTTP source: it
// reads the date window through one reader, then finishes the transfer like every other driver.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"
#include "engine/core/types.hpp"
#include "engine/source/api/columns.hpp"

namespace brindlepot {

struct ApiRun {
    SourceConfig source;       // an HTTP-API variant
    TransferConfig config;     // normalised
    std::string target_table;  // the staging table when one was made, else the destination
    source::ApiWindow window;
    std::vector<ColumnType> columns;  // the plan's destination columns
    std::vector<std::string> paths;   // one record path per column
    std::string staging_table;
    bool staged = false;
    std::shared_ptr<Sink> sink;
    ProgressCallback on_progress;
    ValidateCallback validate;
    std::chrono::steady_clock::time_point started;
};

// Reads the window, sends every record batch through one BatchSender (nothing is archived or
// paced), warns about coerced values, then validates, swaps or promotes and stores the window
// end. Throws the first EtlError; the caller drops a staging table in use.
TransferResult run_transfer_api(ApiRun run);

}  // namespace brindlepot
