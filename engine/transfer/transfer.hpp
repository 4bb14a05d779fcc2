// Blocking entry: one transfer on a runtime of its own, through the whole-transfer retry.
#pragma once

#include "engine/core/config.hpp"

namespace brindlepot {

// Runs one transfer on a runtime built for this call; every thread it started is joined
// before it returns. Throws EtlError on failure.
TransferResult run_transfer_blocking(SourceConfig source, DestinationConfig destination,
                                     TransferConfig config, ProgressCallback on_progress,
                                     ValidateCallback validate);

}  // namespace brindlepot
