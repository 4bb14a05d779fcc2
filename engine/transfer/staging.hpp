// Staged validation, promotion of staged incremental rows and staging clean-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"
#include "engine/core/types.hpp"

namespace brindlepot {

// Hands the staged rows to the validate callback (no-op without one). Throws the callback's
// EtlError when it rejects the data.
void run_staged_validation(const ValidateCallback& validate, Sink& sink,
                           const std::string& staging_table, std::uint64_t rows_written);

// Validates staged incremental rows, moves them into the destination (merge where the
// destination requires staging, else insert-select) and drops the staging table.
void promote_staged_incremental(Sink& sink, const std::string& dest_table,
                                const std::string& staging_table,
                                const std::vector<std::string>& key,
                                const std::vector<ColumnType>& columns, std::uint64_t rows_written,
                                const ValidateCallback& validate, const MergeOptions& merge);

// When a staging table is dropped; the warning of a failed drop names it.
enum class StagingDrop {
    AfterPromotion,          // its rows are in the destination
    AfterFailedTransfer,     // the read or the completion failed
    AfterFailedPreparation,  // preparing the destination failed
};

// Drops a staging table; never throws: a failure is only logged. After a promotion failing here
// would make the next run load the rows again; after a failure that failure is what goes on.
void drop_staging(Sink& sink, const std::string& staging_table, StagingDrop when) noexcept;

}  // namespace brindlepot
