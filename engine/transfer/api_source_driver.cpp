#include "engine/transfer/api_source_driver.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/offload.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/source/api/appsflyer.hpp"
#include "engine/source/api/clevertap.hpp"
#include "engine/source/api/http.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "engine/source/watermark.hpp"
#include "engine/transfer/complete.hpp"
#include "engine/transfer/driver.hpp"
#include "engine/transfer/partition_driver.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;
constexpr const char* kLabel = "api read";

// The one reader of an API run: builds its source, reads the window and sends every batch.
void read_window(const ApiRun& run, const SendCtx& ctx) {
    namespace api = source::api;
    const TransferConfig& config = run.config;
    api::ApiBatcher batcher(run.completion.dest_columns, run.paths, config.batch_rows,
                            config.batch_bytes);
    BatchSender sender(ctx, batcher.schema(), config.insert_bytes, std::nullopt, ReapEvery::Batch);
    // Into a staging table batches may leave at once: a failed read drops the table with them.
    api::Emitter emit;
    emit.early = run.completion.staged;
    emit.emit = [&](std::vector<arrow::RecordBatch>& batches) { sender.push_piece(batches); };
    emit.rest_in_memory = [&sender] { sender.hold_to_end(); };
    const std::string& from = run.window.from;
    const std::string& to = run.window.to;
    if (const auto* http = run.source.get_if<SourceConfig::HttpApi>()) {
        api::HttpApiSource(*http).read(from, to, batcher, emit, ctx.stop);
    } else if (const auto* af = run.source.get_if<SourceConfig::AppsFlyer>()) {
        api::AppsFlyerSource(*af).read(from, to, batcher, emit, ctx.stop);
    } else if (const auto* ct = run.source.get_if<SourceConfig::CleverTap>()) {
        const api::CleverTapSource source(*ct);
        const std::uint32_t from_n = api::iso_to_yyyymmdd(from);
        const std::uint32_t to_n = api::iso_to_yyyymmdd(to);
        source.read(from_n, to_n, batcher, emit, ctx.stop);
    } else {
        throw EtlError::internal("API driver reached with a non-API source");
    }
    sender.finish(read_end(batcher), kLabel);
    for (const auto& c : batcher.fully_coerced_temporal_columns()) {
        BP_LOG_WARN(kTarget,
                    "api read: declared date/time column '{}' was NULL for all {} non-empty "
                    "source value(s) (e.g. raw {}) — likely a unit/format mismatch, not genuine "
                    "nulls. Verify the declared type matches the source field's format.",
                    c.column, c.count, text::debug_quote(c.sample));
    }
}

}  // namespace

TransferResult run_transfer_api(ApiRun run) {
    BP_LOG_INFO(kTarget, "brindlepot: {} API transfer into {} for [{}, {}]", run.source.kind(),
                run.target_table, run.window.from, run.window.to);
    const SendCtx tmpl = make_send_template(run.sink, run.config, run.target_table, run.on_progress,
                                            nullptr, run.completion.started);
    read_on_blocking_pool(tmpl, [&run](const SendCtx& ctx) { read_window(run, ctx); });
    const std::uint64_t written = tmpl.counters->rows_written.load();
    BP_LOG_INFO(kTarget, "api read complete: {} rows written", written);

    const TransferConfig& config = run.config;
    if (config.mode == SyncMode::Full) {
        std::optional<std::uint64_t> existing;
        try {
            existing = run.sink->current_row_count(config.dest_table);
        } catch (const EtlError&) {
            // Only the warning below depends on it.
        }
        if (existing && written < *existing) {
            BP_LOG_WARN(kTarget,
                        "full-refresh will REPLACE '{}' ({} row(s)) with only {} row(s) from "
                        "window [{}, {}] — the destination will SHRINK. If you meant to "
                        "append/upsert rather than replace, use mode=\"incremental\" with key=.",
                        config.dest_table, *existing, written, run.window.from, run.window.to);
        }
    }
    return complete_transfer(*run.sink, config, std::move(run.completion), *tmpl.counters);
}

TransferResult run_api_source(SourceConfig source, std::shared_ptr<Sink> sink,
                              TransferConfig config, const std::string& staging,
                              ProgressCallback on_progress, ValidateCallback validate,
                              std::chrono::steady_clock::time_point started) {
    if (!config.state_key) config.state_key = source.api_state_identity();
    const std::vector<ApiColumn> declared = *source.api_columns();
    if (sink->is_bigquery()) source::seed_api_type_overrides(config, declared);
    const std::vector<ColumnType> columns = source::resolve_api_columns(declared);
    SelectPlan plan = transform::plan(columns, config, sink->is_bigquery());
    std::vector<std::string> paths = source::api_record_paths(plan.select_columns, declared);

    std::optional<std::string> stored;
    if (config.mode != SyncMode::Full) {
        source::ensure_watermark_column(config.watermark.value_or(""), columns);
        stored = sink->read_last_watermark(config);
    }
    source::ApiWindow window = source::derive_api_window(config, source, std::move(stored));
    Completion completion;
    completion.dest_columns = std::move(plan.dest_columns);
    completion.new_watermark = window.persist;
    completion.validate = std::move(validate);
    completion.started = started;
    completion.window_end = true;
    return prepare_and_read(*sink, config, staging, std::move(completion),
                            [&](const std::string& target, Completion done) {
                                ApiRun run;
                                run.source = std::move(source);
                                run.config = config;
                                run.target_table = target;
                                run.window = std::move(window);
                                run.paths = std::move(paths);
                                run.sink = sink;
                                run.on_progress = std::move(on_progress);
                                run.completion = std::move(done);
                                return run_transfer_api(std::move(run));
                            });
}

}  // namespace brindlepot
