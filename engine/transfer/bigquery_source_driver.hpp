// The whole-transfer driver of a BigQuery source: option checks, set-up, watermark restriction,
// destination preparation, the Storage Read, then validation, promotion and the watermark.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/core/archive.hpp"
#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"

namespace brindlepot {

// Drops its own staging table when it fails; throws EtlError.
TransferResult run_transfer_bigquery(const BigQuerySourceConfig& settings, TransferConfig config,
                                     std::shared_ptr<Sink> sink, std::string staging,
                                     std::chrono::steady_clock::time_point started,
                                     ProgressCallback on_progress, ValidateCallback validate,
                                     std::shared_ptr<const ArchiveRunInfo> archive);

}  // namespace brindlepot
