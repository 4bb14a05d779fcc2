// The driver of one attempt whose source is a PostgreSQL or MySQL table or query: set-up, column
// plan, watermark bounds and keyset plan, destination preparation, then the partition driver.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/core/archive.hpp"
#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot {

namespace source {
// The entry of a PostgreSQL or MySQL source (the table lives here, where every source may be
// named); EtlError::Internal for any other kind.
RelationalSource relational_source(const SourceConfig& source);
}  // namespace source

// Drops the staging table when reading fails; throws EtlError.
TransferResult run_relational(const source::RelationalSource& source, std::shared_ptr<Sink> sink,
                              TransferConfig config, const std::string& staging,
                              ProgressCallback on_progress, ValidateCallback validate,
                              std::chrono::steady_clock::time_point started,
                              std::shared_ptr<const ArchiveRunInfo> archive);

}  // namespace brindlepot
