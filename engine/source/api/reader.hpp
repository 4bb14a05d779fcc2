// The reader of an HTTP-API source: one date window read from AppsFlyer, CleverTap or the generic
// HTTP source into the send path.
#pragma once

#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/send.hpp"
#include "engine/core/types.hpp"
#include "engine/source/api/columns.hpp"

namespace brindlepot::source::api {

struct WindowRead {
    SourceConfig source;  // an HTTP-API variant
    ApiWindow window;
    std::vector<ColumnType> columns;  // the plan's destination columns
    std::vector<std::string> paths;   // one record path per column
    DateWindow date_window;           // the dates the destination is given (the plan's)
    // The run writes into a staging table, which a failed read drops: batches may leave at once.
    bool early = false;
};

// Reads the window through one BatchSender (nothing is archived or paced) and finishes it (uploads
// awaited, rows counted, progress, coercion warnings), then warns about declared date/time columns
// that were NULL for every value. Throws EtlError.
void read_window(const WindowRead& read, const TransferConfig& config, const SendCtx& ctx);

}  // namespace brindlepot::source::api
