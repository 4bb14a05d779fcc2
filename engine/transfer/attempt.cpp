#include "engine/transfer/attempt.hpp"

#include <openssl/ssl.h>

#include <charconv>
#include <chrono>
#include <string>

#include "engine/core/archive.hpp"
#include "engine/core/error.hpp"
#include "engine/core/plan.hpp"
#include "engine/sink/factory.hpp"
#include "engine/source/api/columns.hpp"
#include "engine/transfer/api_driver.hpp"
#include "engine/transfer/bigquery.hpp"
#include "engine/transfer/prepare.hpp"
#include "engine/transfer/staging.hpp"
#include "engine/transfer/transfer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {
namespace {

constexpr const char* kTarget = "brindlepot_core::sync";

// OpenSSL 3 loads its default provider process-wide on first initialisation and ignores
// later calls, which is exactly the "install once, keep an existing default" rule.
void install_tls_provider() { OPENSSL_init_ssl(0, nullptr); }

source::Source relational_source(const SourceConfig& src, const TransferConfig& config) {
    if (const auto* pg = src.get_if<SourceConfig::Postgres>()) {
        source::PostgresSource s;
        s.dsn = pg->dsn;
        s.application_name = config.application_name;
        s.ca_cert_file = pg->ca_cert_file;
        s.client_cert_file = pg->client_cert_file;
        s.client_key_file = pg->client_key_file;
        s.statement_timeout_secs = pg->statement_timeout_secs;
        return s;
    }
    const auto& my = *src.get_if<SourceConfig::MySQL>();
    source::MySqlSource s;
    s.dsn = my.dsn;
    s.ca_cert_file = my.ca_cert_file;
    s.client_cert_file = my.client_cert_file;
    s.client_key_file = my.client_key_file;
    s.require_tls = my.require_tls;
    s.statement_timeout_secs = my.statement_timeout_secs;
    return s;
}

// Keyset chunks commit straight into the destination, which only ClickHouse supports and which
// leaves no staging table for a validation callback to gate.
void check_chunk_options(const TransferConfig& config, const Sink& sink,
                         bool stage_for_validation) {
    if (!config.chunk_rows) return;
    if (sink.requires_staging_for_incremental()) {
        throw EtlError::config(
            "chunk_rows (keyset resumable reads) is only supported for a ClickHouse destination "
            "in this version");
    }
    if (stage_for_validation) {
        throw EtlError::config(
            "data-quality validation (validate=) is not supported together with chunk_rows: "
            "chunked keyset reads commit each chunk directly into the destination, leaving no "
            "single staging table to gate. Drop chunk_rows to validate, or validate "
            "downstream.");
    }
}

// The position of an interrupted chunked run, as stored in the state table.
struct ChunkState {
    std::string cursor;                // the text of an integer
    std::optional<std::string> upper;  // none when the run had no upper bound
};

// The stored cursor goes into SQL, so it must be an integer; a stored empty upper bound means
// the run had none (as a bound it would read `<= ''`).
std::optional<ChunkState> read_chunk_state(Sink& sink, const TransferConfig& config) {
    auto stored = sink.read_chunk_state(config);
    if (!stored) return std::nullopt;
    std::int64_t key = 0;
    const std::string& text = stored->first;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw EtlError::config(
            fmt::format("state table '{}' holds a chunk cursor for '{}' that is not an integer: {}",
                        config.state_table_name, config.dest_table, text::debug_quote(text)));
    }
    ChunkState state{std::to_string(key), std::nullopt};
    if (!stored->second.empty()) state.upper = std::move(stored->second);
    return state;
}

// What an incremental read adds to the job: its filter, the watermark it will store, and the
// keyset plan of a chunked read.
struct IncrementalRead {
    std::optional<std::string> filter;
    std::optional<std::string> upper;
    std::optional<source::ChunkPlan> chunk_plan;
};

IncrementalRead plan_incremental(const source::Source& source, Sink& sink,
                                 const TransferConfig& config, const SelectPlan& plan,
                                 const source::SetupResult& setup) {
    IncrementalRead out;
    const std::string column = config.watermark.value_or("");
    std::optional<std::string> stored = sink.read_last_watermark(config);
    std::optional<ChunkState> chunk_state;
    if (config.chunk_rows) chunk_state = read_chunk_state(sink, config);
    // A resumed chunked run keeps the bounds of the run it resumes.
    out.upper = chunk_state ? chunk_state->upper : setup.upper_watermark;
    const std::optional<std::string> lower = config.seed_watermark.lower_bound(stored, out.upper);
    BP_LOG_INFO(kTarget, "incremental watermark on '{}': committed={}, upper={}, resuming={}",
                column, text::debug_quote_opt(stored), text::debug_quote_opt(out.upper),
                chunk_state ? "true" : "false");
    if (!config.watermark_source_expr && config.source_query) {
        BP_LOG_INFO(
            kTarget,
            "incremental sync reads via source_query: the watermark filter binds to "
            "source_query's own '{0}' output column. If that column is anything other than a "
            "bare pass-through of an indexed base-table column (e.g. it's cast or otherwise "
            "transformed), this predicate cannot use an index and every incremental run will "
            "full-scan. See watermark_source_expr= to filter on a raw, indexed column while "
            "source_query still projects a transformed '{0}'.",
            column);
    }
    if (std::holds_alternative<source::PostgresSource>(source)) {
        out.filter =
            source::build_watermark_filter_pg(column, config.watermark_source_expr, lower,
                                              out.upper, config.lookback_seconds, setup.columns);
    } else {
        out.filter = source::build_watermark_filter_mysql(
            column, config.watermark_source_expr, lower, out.upper, config.lookback_seconds);
    }
    if (config.chunk_rows) {
        std::optional<std::string> cursor;
        if (chunk_state) cursor = chunk_state->cursor;
        out.chunk_plan = source::build_chunk_plan(config, plan, setup.columns, *config.chunk_rows,
                                                  stored, out.upper, std::move(cursor));
    }
    return out;
}

TransferResult run_relational(const SourceConfig& src, DestinationConfig destination,
                              TransferConfig config, ProgressCallback on_progress,
                              ValidateCallback validate, const AttemptHooks& hooks,
                              std::chrono::steady_clock::time_point started,
                              std::shared_ptr<const ArchiveRunInfo> archive,
                              const std::string& staging) {
    auto source = std::make_shared<const source::Source>(relational_source(src, config));
    std::shared_ptr<Sink> sink = hooks.build_sink(std::move(destination));
    const bool stage_for_validation = validate && *validate &&
                                      config.mode == SyncMode::Incremental &&
                                      !sink->requires_staging_for_incremental();
    check_chunk_options(config, *sink, stage_for_validation);

    source::SetupResult setup = hooks.setup(*source, config);
    BP_LOG_INFO(kTarget, "resolved {} source column(s); computed {} partition(s) for parallel read",
                setup.columns.size(), setup.partitions.size());

    auto job = std::make_shared<source::ReadJob>();
    job->plan = transform::plan(setup.columns, config, sink->is_bigquery());
    IncrementalRead incremental;
    if (config.mode == SyncMode::Incremental) {
        incremental = plan_incremental(*source, *sink, config, job->plan, setup);
    }
    const std::string target =
        prepare_target(*sink, config, job->plan.dest_columns, staging, stage_for_validation);

    DriveInputs in;
    in.completion.staging_table = staging;
    in.completion.staged = target != config.dest_table;
    in.completion.dest_columns = job->plan.dest_columns;
    in.completion.new_watermark = std::move(incremental.upper);
    in.completion.validate = std::move(validate);
    in.completion.started = started;
    job->source_table = config.source_table;
    job->source_query = config.source_query;
    job->watermark_filter = std::move(incremental.filter);
    job->chunk_plan = std::move(incremental.chunk_plan);
    job->config = std::move(config);
    in.job = std::move(job);
    in.partitions = std::move(setup.partitions);
    in.target_table = target;
    in.sink = sink;
    in.on_progress = std::move(on_progress);
    in.archive = std::move(archive);
    const bool staged = in.completion.staged;
    try {
        return drive_partitions(std::move(in), hooks.reader(source));
    } catch (...) {
        if (staged) cleanup_staging(*sink, staging);
        throw;
    }
}

TransferResult run_api(SourceConfig src, DestinationConfig destination, TransferConfig config,
                       ProgressCallback on_progress, ValidateCallback validate,
                       const AttemptHooks& hooks, std::chrono::steady_clock::time_point started,
                       const std::string& staging) {
    std::shared_ptr<Sink> sink = hooks.build_sink(std::move(destination));
    if (!config.state_key) config.state_key = src.api_state_identity();
    const std::vector<ApiColumn> declared = *src.api_columns();
    if (sink->is_bigquery()) source::seed_api_type_overrides(config, declared);
    const std::vector<ColumnType> columns = source::resolve_api_columns(declared);
    SelectPlan plan = transform::plan(columns, config, sink->is_bigquery());
    std::vector<std::string> paths = source::api_record_paths(plan.select_columns, declared);

    std::optional<std::string> stored;
    if (config.mode != SyncMode::Full) {
        source::ensure_watermark_column(config.watermark.value_or(""), columns);
        stored = sink->read_last_watermark(config);
    }
    source::ApiWindow window = source::derive_api_window(config, src, std::move(stored));
    const bool stage_for_validation = validate && *validate &&
                                      config.mode == SyncMode::Incremental &&
                                      !sink->requires_staging_for_incremental();
    const std::string target =
        prepare_target(*sink, config, plan.dest_columns, staging, stage_for_validation);

    ApiRun run;
    run.staged = target != config.dest_table;
    run.source = std::move(src);
    run.config = std::move(config);
    run.target_table = target;
    run.window = std::move(window);
    run.columns = std::move(plan.dest_columns);
    run.paths = std::move(paths);
    run.staging_table = staging;
    run.sink = sink;
    run.on_progress = std::move(on_progress);
    run.validate = std::move(validate);
    run.started = started;
    const bool staged = run.staged;
    try {
        return run_transfer_api(std::move(run));
    } catch (...) {
        if (staged) cleanup_staging(*sink, staging);
        throw;
    }
}

}  // namespace

PartitionReader reader_for(std::shared_ptr<const source::Source> src) {
    return [src = std::move(src)](const source::Partition& partition, const source::ReadJob& job,
                                  const SendCtx& ctx) {
        if (const auto* pg = std::get_if<source::PostgresSource>(src.get())) {
            source::transfer_partition_postgres(partition, *pg, job, ctx);
        } else {
            source::transfer_partition_mysql(partition, std::get<source::MySqlSource>(*src), job,
                                             ctx);
        }
    };
}

std::string new_run_id() { return text::epoch_nanos(); }

std::string staging_name(const std::string& dest_table, const std::string& staging_suffix,
                         const std::string& run_id) {
    return dest_table + staging_suffix + "_" + run_id;
}

AttemptHooks AttemptHooks::defaults() {
    AttemptHooks h;
    h.build_sink = [](DestinationConfig d) { return ::brindlepot::build_sink(std::move(d)); };
    h.setup = [](const source::Source& src, const TransferConfig& config) {
        if (const auto* pg = std::get_if<source::PostgresSource>(&src)) {
            return source::setup_postgres(*pg, config, config.source_table, config.source_query,
                                          config.watermark);
        }
        return source::setup_mysql(std::get<source::MySqlSource>(src), config, config.source_table,
                                   config.source_query, config.watermark);
    };
    h.reader = [](std::shared_ptr<const source::Source> src) { return reader_for(std::move(src)); };
    return h;
}

TransferResult run_transfer_impl(SourceConfig source, DestinationConfig destination,
                                 TransferConfig config, ProgressCallback on_progress,
                                 ValidateCallback validate) {
    return run_transfer_impl(std::move(source), std::move(destination), std::move(config),
                             std::move(on_progress), std::move(validate), AttemptHooks::defaults());
}

TransferResult run_transfer_impl(SourceConfig source, DestinationConfig destination,
                                 TransferConfig config, ProgressCallback on_progress,
                                 ValidateCallback validate, const AttemptHooks& hooks) {
    install_tls_provider();
    config.validate_impl(source.is_api());
    config.normalize();
    if (validate && *validate && config.mode == SyncMode::Append) {
        throw EtlError::config(
            "data-quality validation is not supported for append mode (rows insert directly "
            "with no staging table to gate)");
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string_view kind = source.kind();
    BP_LOG_INFO(kTarget, "starting {} sync: {} -> {} (mode={})", kind, source_label(source, config),
                config.dest_table, debug_name(config.mode));

    std::shared_ptr<const ArchiveRunInfo> archive;
    if (const auto* ch = destination.get_if<DestinationConfig::ClickHouse>()) {
        if (ch->archive) archive = build_archive_run_info(ch->archive, config.dest_table);
    }
    const std::string run_id = new_run_id();
    const std::string staging = staging_name(config.dest_table, config.staging_suffix, run_id);

    if (source.get_if<SourceConfig::Postgres>() || source.get_if<SourceConfig::MySQL>()) {
        return run_relational(source, std::move(destination), std::move(config),
                              std::move(on_progress), std::move(validate), hooks, started,
                              std::move(archive), staging);
    }
    if (const auto* bq = source.get_if<SourceConfig::BigQuery>()) {
        return run_transfer_bigquery(
            *bq, std::move(config), hooks.build_sink(std::move(destination)), staging, started,
            std::move(on_progress), std::move(validate), std::move(archive));
    }
    return run_api(std::move(source), std::move(destination), std::move(config),
                   std::move(on_progress), std::move(validate), hooks, started, staging);
}

}  // namespace brindlepot
