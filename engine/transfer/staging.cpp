/*
 * Runs the optional validate callback over staged rows, then moves them into the destination and
 * drops the staging table. promote_staged_incremental validates first, so a rejection thrown by
 * the callback stops it before any rows reach the destination and before the drop. drop_staging
 * runs only after the merge or insert-select returns. It turns every exception into a warning
 * worded by why the table was being dropped.
 */
#include "engine/transfer/staging.hpp"

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {
namespace {
constexpr std::string_view kTarget = log_targets::kSync;
}

void run_staged_validation(const ValidateCallback& validate, Sink& sink,
                           const std::string& staging_table, std::uint64_t rows_written) {
    // Returns early when the callback is absent or when, dereferenced, it holds nothing callable.
    if (!validate || !*validate) return;
    BP_LOG_INFO(kTarget, "running staged data-quality validation on '{}'", staging_table);
    StagedInfo info;
    info.staging_table = staging_table;
    info.database = std::string(sink.namespace_name());
    info.rows_written = rows_written;
    info.is_bigquery = sink.is_bigquery();
    (*validate)(info);
    BP_LOG_INFO(kTarget, "staged data-quality validation passed for '{}'", staging_table);
}

void promote_staged_incremental(Sink& sink, const std::string& dest_table,
                                const std::string& staging_table,
                                const std::vector<std::string>& key,
                                const std::vector<ColumnType>& columns, std::uint64_t rows_written,
                                const ValidateCallback& validate, const MergeOptions& merge) {
    run_staged_validation(validate, sink, staging_table, rows_written);
    // Sinks that need staging for incremental loads get a keyed merge. Other sinks take a plain
    // insert-select of the validated rows, which uses neither key nor merge options.
    if (sink.requires_staging_for_incremental()) {
        BP_LOG_INFO(kTarget, "merging staged incremental rows into '{}'", dest_table);
        sink.merge_into(dest_table, staging_table, key, columns, merge);
    } else {
        BP_LOG_INFO(kTarget, "inserting validated staged rows into '{}'", dest_table);
        sink.insert_select(dest_table, staging_table, columns);
    }
    drop_staging(sink, staging_table, StagingDrop::AfterPromotion);
}

void drop_staging(Sink& sink, const std::string& staging_table, StagingDrop when) noexcept {
    std::string_view after;
    std::string_view advice;
    switch (when) {
        // Only a drop after promotion adds advice, because the rows have already landed and only a
        // leftover table remains. The other cases leave advice empty, so the warning ends at the
        // error text.
        case StagingDrop::AfterPromotion:
            after = "its rows were promoted";
            advice = " (the rows are in the destination; drop the table by hand)";
            break;
        case StagingDrop::AfterFailedTransfer:
            after = "a failed transfer";
            break;
        case StagingDrop::AfterFailedPreparation:
            after = "a failed destination preparation";
            break;
    }
    const auto warn = [&](std::string_view error) {
        BP_LOG_WARN(kTarget, "failed to drop staging table '{}' after {}: {}{}", staging_table,
                    after, error, advice);
    };
    // Catching everything keeps the noexcept promise; an exception escaping here would call
    // std::terminate.
    try {
        sink.drop_table(staging_table);
    } catch (const std::exception& e) {
        warn(e.what());
    } catch (...) {
        warn("unknown error");
    }
}

}  // namespace brindlepot
