// The partition reader of a MySQL source.
#pragma once

#include "engine/core/config.hpp"
#include "engine/core/send.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot::source {

// Reads one partition (or, with a chunk plan, runs the keyset read) into the send path.
// `ctx` is the reader's own copy of the attempt's send context; ctx.stop is its stop token.
void transfer_partition_mysql(const Partition& partition, const MySqlSourceConfig& source,
                              const ReadJob& job, const SendCtx& ctx);

// Refuses a transformed column whose expression gives values the plan cannot read, as the server
// describes the prepared selection, without reading a row.
void check_transforms_mysql(const MySqlSourceConfig& source, const ReadJob& job);

}  // namespace brindlepot::source
