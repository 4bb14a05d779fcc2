/*
 * Adapts an HTTP-API source to drive_transfer through the SourceRun slots. plan resolves the
 * declared columns and fills columns_ and plan_; bounds checks the watermark against columns_ and
 * derives the date window into read_; read copies the plan's columns into read_ and hands read_ to
 * the window reader. read_ is the state these slots share, so plan has to run before bounds and
 * read.
 */
#include "engine/transfer/api_source_driver.hpp"

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/source/api/columns.hpp"
#include "engine/source/api/reader.hpp"
#include "engine/source/watermark.hpp"
#include "engine/transfer/driver.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

// An HTTP-API source in the driver: the declared columns, the stored watermark and the date window,
// then one reader for the window.
class ApiRun final : public SourceRun {
  public:
    explicit ApiRun(SourceConfig source) { read_.source = std::move(source); }

    SelectPlan& plan(DriverInput& in) override {
        TransferConfig& config = in.config;
        const SourceConfig& source = read_.source;
        // Without an explicit state_key the source's own identity keys the stored watermark.
        if (!config.state_key) config.state_key = source.api_state_identity();
        // The optional is dereferenced without a check, so every source reaching here must declare
        // its columns.
        const std::vector<ApiColumn> declared = *source.api_columns();
        // The overrides are seeded into config before the plan is made, so the BigQuery plan sees
        // them.
        if (in.sink->is_bigquery()) source::seed_api_type_overrides(config, declared);
        columns_ = source::resolve_api_columns(declared);
        plan_ = transform::plan(columns_, config, in.sink->is_bigquery());
        // One record path per selected column, in the plan's order.
        read_.paths = source::api_record_paths(plan_.select_columns, declared);
        return plan_;
    }

    std::optional<std::string> bounds(const DriverInput& in, StoredState& stored) override {
        const TransferConfig& config = in.config;
        if (config.mode != SyncMode::Full) {
            // A missing watermark setting is checked as the column name "", so it normally fails
            // as not found.
            source::ensure_watermark_column(config.watermark.value_or(""), columns_);
        }
        read_.window = source::derive_api_window(config, read_.source, stored.watermark);
        // A window ending before the stored watermark's day reads nothing: read returns at once.
        if (read_.window.ends_before_stored) {
            BP_LOG_WARN(kTarget,
                        "{}: to_date {} falls before the stored watermark's day {}: nothing is "
                        "read or inserted, and the watermark stays at {}",
                        config.mode == SyncMode::Append ? "append" : "incremental", read_.window.to,
                        read_.window.from, read_.window.from);
        }
        return read_.window.persist;
    }

    // Marks the completion as storing the window end.
    void complete_as(Completion& done) const override { done.window_end = true; }

    void read(const DriverInput& in, const SendCtx& tmpl, bool staged) override {
        const source::ApiWindow& window = read_.window;
        if (window.ends_before_stored) return;
        BP_LOG_INFO(kTarget, "brindlepot: {} API transfer into {} for [{}, {}]",
                    read_.source.kind(), *tmpl.table, window.from, window.to);
        read_.early = staged;
        read_.columns = plan_.dest_columns;
        read_.date_window = plan_.date_window;
        // The callback captures read_ and in by reference; the reader sends batches through the
        // context it is given.
        read_on_blocking_pool(
            tmpl, [&](const SendCtx& ctx) { source::api::read_window(read_, in.config, ctx); });
        // Read after the reader finishes, so the count covers the whole window.
        const std::uint64_t written = tmpl.counters->rows_written.load();
        BP_LOG_INFO(kTarget, "api read complete: {} rows written", written);
        if (in.config.mode == SyncMode::Full) warn_if_shrinking(*in.sink, in.config, written);
    }

  private:
    void warn_if_shrinking(Sink& sink, const TransferConfig& config, std::uint64_t written) const {
        std::optional<std::uint64_t> existing;
        try {
            existing = sink.current_row_count(config.dest_table);
        } catch (const EtlError&) {
            // Only the warning below depends on it.
        }
        // With 1000 rows in the destination and 200 read, a full refresh warns that the table will
        // shrink; an unknown count warns about nothing.
        if (existing && written < *existing) {
            BP_LOG_WARN(kTarget,
                        "full-refresh will REPLACE '{}' ({} row(s)) with only {} row(s) from "
                        "window [{}, {}] — the destination will SHRINK. If you meant to "
                        "append/upsert rather than replace, use mode=\"incremental\" with key=.",
                        config.dest_table, *existing, written, read_.window.from, read_.window.to);
        }
    }

    source::api::WindowRead read_;
    std::vector<ColumnType> columns_;  // the declared columns, resolved
    SelectPlan plan_;
};

}  // namespace

TransferResult run_transfer_api(DriverInput in, SourceConfig source) {
    ApiRun run(std::move(source));
    return drive_transfer(std::move(in), run);
}

}  // namespace brindlepot
