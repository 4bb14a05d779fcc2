// Partition driver: the read of a relational source, its partitions read concurrently through the
// send path.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/core/send.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot {

// Reads one partition into the send path; the signature of the relational partition readers.
// `ctx` is the reader's own send context (ctx.stop is its stop token).
using PartitionReader = std::function<void(const source::Partition& partition,
                                           const source::ReadJob& job, const SendCtx& ctx)>;

// Runs at most `parallelism` readers at a time on the blocking pool, each with its own copy of
// `tmpl` (plus the read pacer when the transfer has one), taking their results in completion
// order. The first failure stops the readers still running (through their stop tokens), never
// starts the remaining partitions and is thrown unchanged.
void drive_partitions(SendCtx tmpl, std::vector<source::Partition> partitions,
                      std::shared_ptr<const source::ReadJob> job,
                      const PartitionReader& read_partition);

}  // namespace brindlepot
