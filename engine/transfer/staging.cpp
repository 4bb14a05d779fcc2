#include "engine/transfer/staging.hpp"

#include "engine/core/error.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {
namespace {
constexpr const char* kTarget = "brindlepot_core::sync";
}

void run_staged_validation(const ValidateCallback& validate, Sink& sink,
                           const std::string& staging_table, std::uint64_t rows_written) {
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
    if (sink.requires_staging_for_incremental()) {
        BP_LOG_INFO(kTarget, "merging staged incremental rows into '{}'", dest_table);
        sink.merge_into(dest_table, staging_table, key, columns, merge);
    } else {
        BP_LOG_INFO(kTarget, "inserting validated staged rows into '{}'", dest_table);
        sink.insert_select(dest_table, staging_table, columns);
    }
    drop_promoted_staging(sink, staging_table);
}

void drop_promoted_staging(Sink& sink, const std::string& staging_table) {
    try {
        sink.drop_table(staging_table);
    } catch (const EtlError& e) {
        BP_LOG_WARN(kTarget,
                    "failed to drop staging table '{}' after its rows were promoted: {} (the "
                    "rows are in the destination; drop the table by hand)",
                    staging_table, e.what());
    }
}

void cleanup_staging(Sink& sink, const std::string& staging_table) noexcept {
    try {
        sink.drop_table(staging_table);
    } catch (const std::exception& e) {
        BP_LOG_WARN(kTarget, "failed to drop staging table '{}' after a failed transfer: {}",
                    staging_table, e.what());
    } catch (...) {
        BP_LOG_WARN(kTarget, "failed to drop staging table '{}' after a failed transfer: {}",
                    staging_table, "unknown error");
    }
}

}  // namespace brindlepot
