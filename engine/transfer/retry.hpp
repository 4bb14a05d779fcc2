// The whole-transfer retry, and the labels log lines and errors name a transfer by.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "engine/core/config.hpp"

namespace brindlepot {

// "{source_table | source_query | kind}": what a transfer reads, as its log lines name it.
std::string source_label(const SourceConfig& source, const TransferConfig& config);

// "{source label} -> {dest_table}".
std::string transfer_label(const SourceConfig& source, const TransferConfig& config);

using AttemptFn = std::function<TransferResult(SourceConfig, DestinationConfig, TransferConfig,
                                               ProgressCallback, ValidateCallback)>;
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// Runs attempts until one succeeds, a failure is not a transient source error, or the
// attempts run out; the final failure is wrapped in a context error carrying the label.
TransferResult run_transfer(SourceConfig source, DestinationConfig destination,
                            TransferConfig config, ProgressCallback on_progress,
                            ValidateCallback validate, const AttemptFn& attempt,
                            const RetrySleep& sleep);

}  // namespace brindlepot
