#include "engine/transfer/driver.hpp"

#include <fmt/format.h>

#include <cstdint>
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

constexpr std::string_view kTarget = log_targets::kSync;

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

// What a run set aside is stored before anything else is written (the destination table, a
// row): a run that then fails leaves the next one reading what this one read. With
// advance_watermark=false the run stores nothing, this included.
void store_set_aside(Sink& sink, const TransferConfig& config, const StoredState& stored) {
    if (!config.advance_watermark) return;
    BP_LOG_INFO(kTarget,
                "storing in '{}' what this run goes on from: watermark={}, no chunk cursor",
                config.state_table_name, text::debug_quote_opt(stored.watermark));
    sink.ensure_state_table(config.state_table_name);
    sink.persist_watermark(config, stored.watermark.value_or(""), 0);
}

// A destination table the failed run created and that holds no row is dropped again: the next
// run creates it with its own options (types, keys) instead of finding the failed run's.
void drop_if_created_empty(Sink& sink, const std::string& table) noexcept {
    try {
        const std::optional<std::uint64_t> rows = sink.current_row_count(table);
        if (rows != std::uint64_t{0}) return;
        BP_LOG_INFO(kTarget,
                    "dropping destination table '{}': this failed run created it, and it holds "
                    "no row",
                    table);
        sink.drop_table(table);
    } catch (const std::exception& e) {
        BP_LOG_WARN(kTarget,
                    "failed to drop destination table '{}', which this failed run created and "
                    "left empty: {}",
                    table, e.what());
    }
}

}  // namespace

StoredState read_stored_state(Sink& sink, const TransferConfig& config, bool dest_exists,
                              bool reads_keyset) {
    StoredState stored;
    stored.watermark = sink.read_last_watermark(config);
    if (reads_keyset) stored.chunk = sink.read_chunk_state(config);
    if (!stored.watermark && !stored.chunk) return stored;
    // Without create_if_missing a missing table fails the run in preparation.
    if (!dest_exists && config.create_if_missing) {
        std::vector<std::string> kept;
        if (stored.watermark) {
            kept.push_back("the watermark " + text::debug_quote(*stored.watermark));
        }
        if (stored.chunk) {
            kept.push_back("the chunk cursor " + text::debug_quote(stored.chunk->cursor));
        }
        BP_LOG_WARN(kTarget,
                    "destination table '{}' does not exist: this run creates it and reads as a "
                    "first run does, setting aside {} stored in '{}' for the table that is gone",
                    config.dest_table, fmt::join(kept, " and "), config.state_table_name);
        return {.watermark = std::nullopt, .chunk = std::nullopt, .set_aside = true};
    }
    if (stored.chunk && !config.chunk_rows) {
        BP_LOG_WARN(kTarget,
                    "chunk_rows is not set: this run reads its window whole, setting aside the "
                    "chunk cursor {} that an interrupted chunked read stored in '{}'; the rows up "
                    "to it are read again",
                    text::debug_quote(stored.chunk->cursor), config.state_table_name);
        stored.chunk.reset();
        stored.set_aside = true;
    }
    return stored;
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

    Sink& sink = *in.sink;
    const TransferConfig& config = in.config;
    // Asked once: what is stored is read, and the destination prepared, by one answer.
    const bool existed = sink.table_exists(config.dest_table);
    StoredState stored;
    if (config.mode != SyncMode::Full) {
        stored = read_stored_state(sink, config, existed, source.reads_keyset());
    }
    done.new_watermark = source.bounds(in, stored);
    source.complete_as(done);
    if (stored.set_aside) store_set_aside(sink, config, stored);

    std::string target;
    try {
        target = prepare_target(sink, config, done.dest_columns, in.staging,
                                stage_for_validation(in.validate, config, sink), existed, &plan);
    } catch (...) {
        if (!existed) drop_if_created_empty(sink, config.dest_table);
        throw;
    }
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
        if (!existed) drop_if_created_empty(sink, config.dest_table);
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
