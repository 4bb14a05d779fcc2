#include "engine/transfer/partition_driver.hpp"

#include <algorithm>
#include <exception>

#include "engine/core/error.hpp"
#include "engine/core/pacing.hpp"
#include "engine/transfer/staging.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {
namespace {

constexpr const char* kTarget = "brindlepot_core::sync";

double seconds_since(std::chrono::steady_clock::time_point started) {
    auto now = std::chrono::steady_clock::now();
    if (now <= started) return 0.0;
    return std::chrono::duration<double>(now - started).count();
}

}  // namespace

TransferResult drive_partitions(DriveInputs in, const PartitionReader& read_partition) {
    auto config = std::make_shared<const TransferConfig>(std::move(in.config));
    const std::size_t total = in.partitions.size();
    BP_LOG_INFO(kTarget, "brindlepot: transferring into {} across {} partition(s), parallelism={}",
                in.target_table, total, config->parallelism);

    auto counters = std::make_shared<TransferCounters>();
    std::shared_ptr<ReadThrottle> throttle;
    if (config->read_max_rows_per_sec) {
        throttle = std::make_shared<ReadThrottle>(double(*config->read_max_rows_per_sec));
    }
    auto filter =
        std::make_shared<const std::optional<std::string>>(std::move(in.watermark_filter));
    std::shared_ptr<const source::ChunkPlan> chunk_plan;
    if (in.chunk_plan) chunk_plan = std::make_shared<const source::ChunkPlan>(*in.chunk_plan);
    auto source_table = std::make_shared<const std::optional<std::string>>(in.source_table);
    auto source_query = std::make_shared<const std::optional<std::string>>(in.source_query);
    auto reader = std::make_shared<const PartitionReader>(read_partition);

    SendCtx tmpl;
    tmpl.sink = in.sink;
    tmpl.budget = make_memory_budget(config->max_memory_bytes);
    tmpl.budget_bytes = config->max_memory_bytes;
    tmpl.table = std::make_shared<const std::string>(in.target_table);
    tmpl.counters = counters;
    tmpl.on_progress = in.on_progress;
    tmpl.archive = in.archive;
    tmpl.throttle = throttle;
    tmpl.started = in.started;

    {
        // Readers block their threads, so they run on the blocking pool; destroying the set
        // (on the first failure) requests stop on the readers still running and waits for them.
        rt::TaskSet<void> readers;
        const std::size_t limit = std::max<std::uint64_t>(config->parallelism, 1);
        std::size_t next = 0;
        auto start_next = [&] {
            source::Partition partition = std::move(in.partitions[next++]);
            readers.spawn_blocking([=, plan = in.plan, partition = std::move(partition)](
                                       std::stop_token stop) mutable {
                SendCtx ctx = tmpl;
                ctx.stop = stop;
                (*reader)(std::move(partition), *plan, *config, std::move(ctx), *source_table,
                          *source_query, *filter, chunk_plan.get(), stop);
            });
        };
        while (next < total && readers.size() < limit) start_next();
        while (!readers.empty()) {
            try {
                readers.join_next();
            } catch (...) {
                auto failure = std::current_exception();
                readers.abort();
                throw to_etl_error(failure);
            }
            while (next < total && readers.size() < limit) start_next();
        }
    }

    const std::uint64_t rows_written = counters->rows_written.load();
    BP_LOG_INFO(kTarget, "all partitions read: {} rows written", rows_written);

    Sink& sink = *in.sink;
    const auto& dest_columns = in.plan->dest_columns;
    if (config->mode == SyncMode::Full) {
        run_staged_validation(in.validate, sink, in.staging_table, rows_written);
        BP_LOG_INFO(kTarget, "swapping staging table into '{}'", config->dest_table);
        sink.atomic_swap(config->dest_table, in.staging_table, dest_columns);
        drop_promoted_staging(sink, in.staging_table);
    } else if (config->mode == SyncMode::Incremental) {
        if (in.staged) {
            promote_staged_incremental(
                sink, config->dest_table, in.staging_table, config->key, dest_columns, rows_written,
                in.validate, config->merge_prune_partition_by, config->merge_prune_key_range,
                config->delete_stale_in_window, config->watermark);
        }
        if (in.new_watermark) {
            if (config->advance_watermark) {
                BP_LOG_INFO(kTarget, "persisting new watermark: {}", *in.new_watermark);
                sink.persist_watermark(*config, *in.new_watermark, rows_written);
            } else {
                BP_LOG_INFO(kTarget,
                            "advance_watermark=false: computed watermark {} NOT persisted "
                            "(cursor left unchanged)",
                            *in.new_watermark);
            }
        }
    }

    const double elapsed = seconds_since(in.started);
    const double rate = double(rows_written) / std::max(elapsed, 0.001);
    BP_LOG_INFO(kTarget, "transfer complete: {} rows in {:.2f}s ({:.0f} rows/s)", rows_written,
                elapsed, rate);

    TransferResult result;
    result.rows_read = counters->rows_read.load();
    result.rows_written = rows_written;
    result.bytes_written = counters->bytes_written.load();
    result.duration_secs = elapsed;
    result.new_watermark = std::move(in.new_watermark);
    return result;
}

}  // namespace brindlepot
