// Partition driver: reads the partitions of a relational source concurrently through the send
// path, then validates/promotes staged rows and stores the new watermark.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/core/sink.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot {

// Reads one partition into the send path; the signature of the relational partition readers.
using PartitionReader = std::function<void(
    source::Partition partition, const SelectPlan& plan, const TransferConfig& config, SendCtx ctx,
    const std::optional<std::string>& source_table, const std::optional<std::string>& source_query,
    const std::optional<std::string>& watermark_filter, const source::ChunkPlan* chunk_plan,
    std::stop_token stop)>;

struct DriveInputs {
    TransferConfig config;
    std::string target_table;
    std::vector<source::Partition> partitions;
    std::string staging_table;
    std::optional<std::string> watermark_filter;
    std::optional<source::ChunkPlan> chunk_plan;
    std::optional<std::string> source_table;
    std::optional<std::string> source_query;
    std::optional<std::string> new_watermark;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<const SelectPlan> plan;
    ProgressCallback on_progress;
    std::shared_ptr<const ArchiveRunInfo> archive;
    ValidateCallback validate;
    bool staged = false;
};

// Runs at most `parallelism` readers at a time on the blocking pool, taking their results in
// completion order. The first failure stops the readers still running (through their stop
// tokens), never starts the remaining partitions and is thrown unchanged.
TransferResult drive_partitions(DriveInputs in, const PartitionReader& read_partition);

}  // namespace brindlepot
