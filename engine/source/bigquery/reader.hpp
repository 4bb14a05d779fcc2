// The BigQuery source reader: one Storage Read session over the resolved table, its streams read
// one after another, every row decoded into the planned columns and pushed into the send path.
#pragma once

#include <optional>
#include <string>

#include "engine/core/config.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/source/bigquery/client.hpp"

namespace brindlepot::source::bigquery {

struct TableRead {
    std::string parent_project;  // the session is billed to the connected project
    TableRef table;
    const SelectPlan* plan = nullptr;
    std::optional<std::string> row_restriction;
};

// Reads the whole session into the send path and finishes the sender (archive object "all",
// uploads awaited, rows counted). Throws EtlError.
void read_table(google::BigQueryClient& client, const TableRead& read, const TransferConfig& config,
                const SendCtx& ctx);

}  // namespace brindlepot::source::bigquery
