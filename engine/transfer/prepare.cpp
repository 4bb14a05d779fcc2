#include "engine/transfer/prepare.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/transfer/staging.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

void evolve(Sink& sink, const std::string& table, const std::vector<ColumnType>& columns,
            const TransferConfig& config, const char* what) {
    auto added = sink.add_missing_columns(table, columns, config);
    if (!added.empty()) {
        BP_LOG_INFO(kTarget, "evolve_schema: added {} column(s) to {}'{}': {}", added.size(), what,
                    table, fmt::join(added, ", "));
    }
}

// A key naming a column the existing table lacks is most likely a misspelling, and no later step
// refuses it on every destination (an existing ClickHouse table keeps its own sort key). The
// check is advice: a column list that cannot be read costs the warning, never the run.
void warn_on_missing_key_columns(Sink& sink, const TransferConfig& config) {
    if (config.key.empty()) return;
    std::optional<std::vector<std::string>> existing;
    try {
        existing = sink.column_names(config.dest_table);
    } catch (const EtlError& e) {
        if (e.is_cancelled()) throw;
        BP_LOG_WARN(kTarget,
                    "could not list the columns of the destination table '{}' to check the key "
                    "columns ({}); going on without that check",
                    config.dest_table, e.display());
        return;
    }
    if (!existing) return;
    for (const auto& name : missing_names(*existing, config.key, sink.is_bigquery())) {
        BP_LOG_WARN(kTarget,
                    "key column '{}' is not a column of the destination table '{}' (its columns: "
                    "{})",
                    name, config.dest_table, fmt::join(*existing, ", "));
    }
}

// Full step 3, shared by every mode: create the missing destination or refuse. It is the first
// thing any mode creates, so a key the new table would lack is refused here with nothing made.
void create_destination(Sink& sink, const TransferConfig& config,
                        const std::vector<ColumnType>& columns) {
    if (!config.create_if_missing) {
        throw EtlError::config(fmt::format(
            "destination table {} does not exist and create_if_missing=false", config.dest_table));
    }
    transform::check_key_columns(columns, config, sink.is_bigquery());
    BP_LOG_INFO(kTarget, "destination table '{}' does not exist; creating it", config.dest_table);
    sink.create_table(config.dest_table, columns, config);
}

// Runs `step` on a staging table this call just created; when it fails the staging table is
// dropped (failure only logged) before the error goes on, so nothing is left behind.
template <class F>
void with_staging_undo(Sink& sink, const std::string& staging, F&& step) {
    try {
        step();
    } catch (...) {
        drop_staging(sink, staging, StagingDrop::AfterFailedPreparation);
        throw;
    }
}

std::string prepare_full(Sink& sink, const TransferConfig& config,
                         const std::vector<ColumnType>& columns, const std::string& staging) {
    const std::string& dest = config.dest_table;
    const bool existed = sink.table_exists(dest);
    if (existed) {
        BP_LOG_DEBUG(kTarget, "destination table '{}' already exists", dest);
        if (config.evolve_schema && sink.requires_destination_evolution_for_full()) {
            evolve(sink, dest, columns, config, "");
        }
        warn_on_missing_key_columns(sink, config);
    } else {
        create_destination(sink, config, columns);
    }
    BP_LOG_INFO(kTarget, "creating staging table '{}'", staging);
    if (existed) {
        sink.clone_table_structure(staging, dest);
        if (config.evolve_schema) {
            with_staging_undo(sink, staging,
                              [&] { evolve(sink, staging, columns, config, "staging "); });
        }
    } else {
        sink.create_table(staging, columns, config);
    }
    return staging;
}

std::string prepare_incremental(Sink& sink, const TransferConfig& config,
                                const std::vector<ColumnType>& columns, const std::string& staging,
                                bool stage_for_validation) {
    const std::string& dest = config.dest_table;
    if (sink.requires_staging_for_incremental() && config.key.empty()) {
        throw EtlError::config(
            "key is required for incremental mode with this destination (used as the MERGE "
            "match key; this destination has no engine-level dedup, unlike ClickHouse's "
            "ReplacingMergeTree)");
    }
    const bool existed = sink.table_exists(dest);
    if (existed) {
        BP_LOG_DEBUG(kTarget, "destination table '{}' already exists", dest);
        if (config.evolve_schema) evolve(sink, dest, columns, config, "");
        warn_on_missing_key_columns(sink, config);
    } else {
        create_destination(sink, config, columns);
    }
    sink.ensure_state_table(config.state_table_name);
    if (sink.requires_staging_for_incremental() || stage_for_validation) {
        BP_LOG_INFO(kTarget, "creating staging table '{}' for incremental load", staging);
        const bool merged = merges_staged_rows(sink, config);
        if (existed) {
            sink.clone_table_structure(staging, dest);
            if (merged) {
                const ColumnType read_order = read_order_column();
                with_staging_undo(sink, staging, [&] {
                    sink.add_missing_columns(staging, {&read_order, 1}, config);
                });
            }
        } else {
            std::vector<ColumnType> staged = columns;
            if (merged) staged.push_back(read_order_column());
            sink.create_table(staging, staged, config);
        }
        return staging;
    }
    return dest;
}

std::string prepare_append(Sink& sink, const TransferConfig& config,
                           const std::vector<ColumnType>& columns) {
    const std::string& dest = config.dest_table;
    if (sink.table_exists(dest)) {
        if (config.evolve_schema) evolve(sink, dest, columns, config, "");
        warn_on_missing_key_columns(sink, config);
    } else {
        create_destination(sink, config, columns);
    }
    sink.ensure_state_table(config.state_table_name);
    return dest;
}

}  // namespace

bool merges_staged_rows(const Sink& sink, const TransferConfig& config) {
    return config.mode == SyncMode::Incremental && sink.requires_staging_for_incremental();
}

std::string prepare_target(Sink& sink, const TransferConfig& config,
                           const std::vector<ColumnType>& columns, const std::string& staging,
                           bool stage_for_validation) {
    switch (config.mode) {
        case SyncMode::Full:
            return prepare_full(sink, config, columns, staging);
        case SyncMode::Incremental:
            return prepare_incremental(sink, config, columns, staging, stage_for_validation);
        case SyncMode::Append:
            return prepare_append(sink, config, columns);
    }
    throw EtlError::internal("prepare_target: unknown sync mode");
}

}  // namespace brindlepot
