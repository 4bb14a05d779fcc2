#include "engine/transfer/relational_source_driver.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/source/keyset.hpp"
#include "engine/transfer/driver.hpp"
#include "engine/transfer/partition_driver.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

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

IncrementalRead plan_incremental(const source::RelationalSource& source, Sink& sink,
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
    out.filter = source.watermark_filter(column, config.watermark_source_expr, lower, out.upper,
                                         config.lookback_seconds, setup.columns);
    if (config.chunk_rows) {
        std::optional<std::string> cursor;
        if (chunk_state) cursor = chunk_state->cursor;
        out.chunk_plan = source::build_chunk_plan(config, plan, setup.columns, *config.chunk_rows,
                                                  stored, out.upper, std::move(cursor));
    }
    return out;
}

}  // namespace

TransferResult run_relational(const source::RelationalSource& source, std::shared_ptr<Sink> sink,
                              TransferConfig config, const std::string& staging,
                              ProgressCallback on_progress, ValidateCallback validate,
                              std::chrono::steady_clock::time_point started,
                              std::shared_ptr<const ArchiveRunInfo> archive) {
    check_chunk_options(config, *sink, stage_for_validation(validate, config, *sink));

    source::SetupResult setup = source.setup(config);
    BP_LOG_INFO(kTarget, "resolved {} source column(s); computed {} partition(s) for parallel read",
                setup.columns.size(), setup.partitions.size());

    auto job = std::make_shared<source::ReadJob>();
    job->plan = transform::plan(setup.columns, config, sink->is_bigquery());
    IncrementalRead incremental;
    if (config.mode == SyncMode::Incremental) {
        incremental = plan_incremental(source, *sink, config, job->plan, setup);
    }
    job->source_table = config.source_table;
    job->source_query = config.source_query;
    job->watermark_filter = std::move(incremental.filter);
    job->chunk_plan = std::move(incremental.chunk_plan);
    job->config = config;

    Completion completion;
    completion.dest_columns = job->plan.dest_columns;
    completion.new_watermark = std::move(incremental.upper);
    completion.validate = std::move(validate);
    completion.started = started;
    return prepare_and_read(*sink, config, staging, std::move(completion),
                            [&](const std::string& target, Completion done) {
                                DriveInputs in;
                                in.job = std::move(job);
                                in.partitions = std::move(setup.partitions);
                                in.target_table = target;
                                in.completion = std::move(done);
                                in.sink = sink;
                                in.on_progress = std::move(on_progress);
                                in.archive = std::move(archive);
                                return drive_partitions(std::move(in), source.read_partition);
                            });
}

}  // namespace brindlepot
