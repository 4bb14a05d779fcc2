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

// Drops a staging table whose rows were already promoted. A failure is only logged: the rows
// are in the destination, so failing here would make the next run load them again.
void drop_promoted_staging(Sink& sink, const std::string& staging_table);

// Drops the staging table of a failed read; never throws (a failure is logged).
void cleanup_staging(Sink& sink, const std::string& staging_table) noexcept;

}  // namespace brindlepot
