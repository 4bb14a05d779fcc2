#include "engine/transfer/partition_driver.hpp"

#include <algorithm>
#include <exception>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/pacing.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

// Readers block their threads, so they run on the blocking pool; leaving this function on the
// first failure destroys the set, which stops the readers still running and waits for them.
void read_all(std::vector<source::Partition> partitions, std::shared_ptr<const source::ReadJob> job,
              const SendCtx& tmpl, std::shared_ptr<const PartitionReader> reader) {
    rt::TaskSet<void> readers;
    const std::size_t limit = std::max<std::uint64_t>(job->config.parallelism, 1);
    std::size_t next = 0;
    auto start_next = [&] {
        readers.spawn_blocking(
            [=, partition = std::move(partitions[next++])](std::stop_token stop) {
                SendCtx ctx = tmpl;
                ctx.stop = stop;
                (*reader)(partition, *job, ctx);
            });
    };
    while (next < partitions.size() && readers.size() < limit) start_next();
    while (!readers.empty()) {
        try {
            readers.join_next();
        } catch (...) {
            auto failure = std::current_exception();
            readers.abort();
            throw to_etl_error(failure);
        }
        while (next < partitions.size() && readers.size() < limit) start_next();
    }
}

}  // namespace

SendCtx make_send_template(std::shared_ptr<Sink> sink, const TransferConfig& config,
                           std::string target_table, ProgressCallback on_progress,
                           std::shared_ptr<const ArchiveRunInfo> archive,
                           std::chrono::steady_clock::time_point started) {
    SendCtx tmpl;
    tmpl.sink = std::move(sink);
    tmpl.budget = make_memory_budget(config.max_memory_bytes);
    tmpl.budget_bytes = config.max_memory_bytes;
    tmpl.table = std::make_shared<const std::string>(std::move(target_table));
    tmpl.counters = std::make_shared<TransferCounters>();
    tmpl.on_progress = std::move(on_progress);
    tmpl.archive = std::move(archive);
    tmpl.started = started;
    tmpl.pool_lease =
        std::make_shared<const arrow::PoolLease>(static_cast<int64_t>(pool_limit(config)));
    return tmpl;
}

TransferResult drive_partitions(DriveInputs in, const PartitionReader& read_partition) {
    const TransferConfig& config = in.job->config;
    BP_LOG_INFO(kTarget, "brindlepot: transferring into {} across {} partition(s), parallelism={}",
                in.target_table, in.partitions.size(), config.parallelism);
    SendCtx tmpl = make_send_template(in.sink, config, in.target_table, in.on_progress, in.archive,
                                      in.completion.started);
    // Only the relational readers are paced.
    if (config.read_max_rows_per_sec) {
        tmpl.throttle = std::make_shared<ReadThrottle>(double(*config.read_max_rows_per_sec));
    }
    read_all(std::move(in.partitions), in.job, tmpl,
             std::make_shared<const PartitionReader>(read_partition));
    BP_LOG_INFO(kTarget, "all partitions read: {} rows written",
                tmpl.counters->rows_written.load());
    return complete_transfer(*in.sink, config, std::move(in.completion), *tmpl.counters);
}

}  // namespace brindlepot
