#include "engine/transfer/driver.hpp"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/transfer/prepare.hpp"
#include "engine/transfer/staging.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {
namespace {

// The send context every reader of an attempt copies: the attempt's sink, memory budget, insert
// threshold, target table, fresh counters, progress callback and archive (a source that paces
// adds the read pacer). The threshold is a lone reader's, as every source but the relational ones
// reads; the partition driver shares the budget among the partitions it reads at once.
SendCtx make_send_template(const DriverInput& in, std::string target_table) {
    SendCtx tmpl;
    tmpl.sink = in.sink;
    tmpl.budget = make_memory_budget(in.config.max_memory_bytes);
    tmpl.budget_bytes = in.config.max_memory_bytes;
    tmpl.insert_threshold = insert_threshold_for(in.config, 1);
    tmpl.table = std::make_shared<const std::string>(std::move(target_table));
    tmpl.counters = std::make_shared<TransferCounters>();
    tmpl.on_progress = in.on_progress;
    tmpl.archive = in.archive;
    tmpl.started = in.started;
    tmpl.pool_lease =
        std::make_shared<const arrow::PoolLease>(static_cast<int64_t>(pool_limit(in.config)));
    return tmpl;
}

}  // namespace

StoredState read_stored_state(Sink& sink, const TransferConfig& config) {
    StoredState stored;
    stored.watermark = sink.read_last_watermark(config);
    if (config.chunk_rows) stored.chunk = sink.read_chunk_state(config);
    // Without create_if_missing a missing table fails the run in preparation.
    if ((!stored.watermark && !stored.chunk) || !config.create_if_missing) return stored;
    if (sink.table_exists(config.dest_table)) return stored;
    std::vector<std::string> kept;
    if (stored.watermark) kept.push_back("the watermark " + text::debug_quote(*stored.watermark));
    if (stored.chunk) kept.push_back("the chunk cursor " + text::debug_quote(stored.chunk->first));
    BP_LOG_WARN(log_targets::kSync,
                "destination table '{}' does not exist: this run creates it and reads as a first "
                "run does, setting aside {} stored in '{}' for the table that is gone",
                config.dest_table, fmt::join(kept, " and "), config.state_table_name);
    return {};
}

bool stage_for_validation(const ValidateCallback& validate, const TransferConfig& config,
                          const Sink& sink) {
    return validate && *validate && config.mode == SyncMode::Incremental &&
           !sink.requires_staging_for_incremental();
}

TransferResult drive_transfer(DriverInput in, SourceRun& source) {
    source.check(in);
    Completion done;
    SelectPlan& plan = [&]() -> SelectPlan& {
        try {
            return source.plan(in);
        } catch (const EtlError& e) {
            if (!e.unsupported()) throw;
            throw e.for_destination(in.sink->is_bigquery() ? "BigQuery" : "ClickHouse");
        }
    }();
    done.dest_columns = plan.dest_columns;
    done.new_watermark = source.bounds(in);
    source.complete_as(done);

    Sink& sink = *in.sink;
    const TransferConfig& config = in.config;
    const std::string target =
        prepare_target(sink, config, done.dest_columns, in.staging,
                       stage_for_validation(in.validate, config, sink), &plan);
    const bool staged = target != config.dest_table;
    done.staged = staged;
    try {
        SendCtx tmpl = make_send_template(in, target);
        if (staged && merges_staged_rows(sink, config)) {
            tmpl.read_order = std::make_shared<std::atomic<std::uint64_t>>(0);
        }
        source.read(in, tmpl, staged);
        return complete_transfer(in, std::move(done), *tmpl.counters);
    } catch (...) {
        if (staged) drop_staging(sink, in.staging, StagingDrop::AfterFailedTransfer);
        throw;
    }
}

void read_on_blocking_pool(const SendCtx& tmpl, const std::function<void(const SendCtx&)>& read) {
    rt::TaskSet<void> reader;
    reader.spawn_blocking([&](std::stop_token stop) {
        SendCtx ctx = tmpl;
        ctx.stop = std::move(stop);
        read(ctx);
    });
    try {
        reader.join_next();
    } catch (...) {
        throw to_etl_error(std::current_exception());
    }
}

}  // namespace brindlepot
