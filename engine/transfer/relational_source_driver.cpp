#include "engine/transfer/relational_source_driver.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/source/keyset.hpp"
#include "engine/source/watermark.hpp"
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
    // Keyset chunks are read one after another: a parallelism the caller gave does nothing.
    if (config.parallelism > 1 && !config.parallelism_from_host) {
        BP_LOG_WARN(kTarget,
                    "parallelism={} is unused: chunk_rows reads the source as one stream of "
                    "keyset chunks, one after another",
                    config.parallelism);
    }
}

// The position of an interrupted chunked run, as stored in the state table.
struct ChunkState {
    std::optional<std::string> cursor;  // the text of an integer; none: read from the start
    std::optional<std::string> upper;   // none when the run had no upper bound
};

// The stored cursor goes into SQL, so it must be an integer; a stored empty upper bound means
// the run had none (as a bound it would read `<= ''`). A cursor is a position on the column it
// was stored for: a run that orders by another one reads the interrupted window from its start.
ChunkState chunk_state_of(const StoredChunk& stored, const std::optional<std::string>& column,
                          const TransferConfig& config, StoredState& state) {
    ChunkState out;
    if (!stored.upper.empty()) out.upper = stored.upper;
    if (column && !stored.column.empty() && stored.column != *column) {
        BP_LOG_WARN(kTarget,
                    "the chunk cursor {} stored in '{}' is a position on keyset column '{}', but "
                    "this run orders its chunks by '{}': the cursor is set aside, and the "
                    "interrupted window is read from its start",
                    text::debug_quote(stored.cursor), config.state_table_name, stored.column,
                    *column);
        state.set_aside = true;
        return out;
    }
    std::int64_t key = 0;
    const std::string& text = stored.cursor;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw EtlError::config(
            fmt::format("state table '{}' holds a chunk cursor for '{}' that is not an integer: {}",
                        config.state_table_name, config.dest_table, text::debug_quote(text)));
    }
    out.cursor = std::to_string(key);
    return out;
}

// What an incremental read adds to the job: its filter, the watermark it will store, and the
// keyset plan of a chunked read.
struct IncrementalRead {
    std::optional<std::string> filter;
    std::optional<std::string> upper;
    std::optional<source::ChunkPlan> chunk_plan;
};

// The stored watermark, or else the seed, is the read's lower bound: compared with the column as a
// text the source would guess at ('2024-01-03' against an integer reads as 2024 on MySQL, and the
// rows below the source's maximum are never read), so it must read as the watermark's type before
// anything is created or read. A stored one that does not gives way to a seed that is given.
void check_lower_bound(const source::RelationalSource& source, const TransferConfig& config,
                       const source::SetupResult& setup, StoredState& state) {
    if (!source.watermark_misfit || !setup.watermark_type) return;
    const std::string column = config.watermark.value_or("");
    const SeedWatermark& seed = config.seed_watermark;
    if (state.watermark) {
        const auto type = source.watermark_misfit(config, setup, *state.watermark);
        if (!type) return;
        if (seed.is_unset()) {
            throw EtlError::config(fmt::format(
                "the watermark {} stored in '{}' for '{}' is not a value of watermark column "
                "'{}', which is of type {} at the source (did `watermark` name another column "
                "before?): give seed_watermark, a value of that type, to go on from it, or delete "
                "this transfer's rows from '{}' to read from the start",
                text::debug_quote(*state.watermark), config.state_table_name, config.dest_table,
                column, *type, config.state_table_name));
        }
        BP_LOG_WARN(kTarget,
                    "the watermark {} stored in '{}' is not a value of watermark column '{}', "
                    "which is of type {} at the source: it is set aside, and this run starts "
                    "from {}",
                    text::debug_quote(*state.watermark), config.state_table_name, column, *type,
                    seed.is_value() ? "seed_watermark " + text::debug_quote(seed.value)
                                    : std::string("the source's end (skip_to_max)"));
        // What was stored with it goes too: a cursor is a position in its window.
        state = {.watermark = std::nullopt, .chunk = std::nullopt, .set_aside = true};
    }
    if (!seed.is_value()) return;
    if (const auto type = source.watermark_misfit(config, setup, seed.value)) {
        throw EtlError::config(fmt::format(
            "seed_watermark {} is not a value of watermark column '{}', which is of type {} at "
            "the source: give it as a value of that type",
            text::debug_quote(seed.value), column, *type));
    }
}

IncrementalRead plan_incremental(const source::RelationalSource& source,
                                 const TransferConfig& config, const SelectPlan& plan,
                                 const source::SetupResult& setup, StoredState& state) {
    IncrementalRead out;
    const std::string column = config.watermark.value_or("");
    check_lower_bound(source, config, setup, state);
    std::optional<ChunkState> chunk_state;
    if (state.chunk) {
        chunk_state = chunk_state_of(
            *state.chunk, transform::ordering_column(config, setup.columns), config, state);
    }
    const std::optional<std::string>& stored = state.watermark;
    // A resumed chunked run keeps the bounds of the run it resumes.
    out.upper = chunk_state ? chunk_state->upper : setup.upper_watermark;
    const std::optional<std::string> lower = config.seed_watermark.lower_bound(stored, out.upper);
    BP_LOG_INFO(kTarget, "incremental watermark on '{}': committed={}, upper={}, resuming={}",
                column, text::debug_quote_opt(stored), text::debug_quote_opt(out.upper),
                chunk_state && chunk_state->cursor ? "true" : "false");
    // Refused before anything is created or written, so the stored watermark stays.
    if (!chunk_state && setup.upper_endless) throw source::endless_watermark(column, *out.upper);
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

// A PostgreSQL or MySQL source in the driver: set-up, the incremental bounds and keyset plan, then
// its partitions read concurrently.
class RelationalRun final : public SourceRun {
  public:
    explicit RelationalRun(source::RelationalSource source) : source_(std::move(source)) {}

    void check(const DriverInput& in) override {
        check_chunk_options(in.config, *in.sink,
                            stage_for_validation(in.validate, in.config, *in.sink));
    }

    SelectPlan& plan(DriverInput& in) override {
        setup_ = source_.setup(in.config);
        BP_LOG_INFO(kTarget,
                    "resolved {} source column(s); computed {} partition(s) for parallel read",
                    setup_.columns.size(), setup_.partitions.size());
        job_->plan =
            transform::plan(setup_.columns, in.config, in.sink->is_bigquery(), setup_.skipped);
        job_->source_table = in.config.source_table;
        job_->source_query = in.config.source_query;
        job_->config = in.config;
        if (source_.check_transforms) source_.check_transforms(*job_);
        return job_->plan;
    }

    bool reads_keyset() const override { return true; }

    std::optional<std::string> bounds(const DriverInput& in, StoredState& stored) override {
        if (in.config.mode != SyncMode::Incremental) return std::nullopt;
        IncrementalRead incremental =
            plan_incremental(source_, in.config, job_->plan, setup_, stored);
        job_->watermark_filter = std::move(incremental.filter);
        job_->chunk_plan = std::move(incremental.chunk_plan);
        return std::move(incremental.upper);
    }

    void read(const DriverInput&, const SendCtx& tmpl, bool) override {
        drive_partitions(tmpl, std::move(setup_.partitions), job_, source_.read_partition);
    }

  private:
    source::RelationalSource source_;
    source::SetupResult setup_;
    std::shared_ptr<source::ReadJob> job_ = std::make_shared<source::ReadJob>();
};

}  // namespace

TransferResult run_relational(DriverInput in, source::RelationalSource source) {
    RelationalRun run(std::move(source));
    return drive_transfer(std::move(in), run);
}

}  // namespace brindlepot
