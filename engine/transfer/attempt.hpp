// One transfer attempt: checks, run id and staging name, destination object, and the driver of
// the source kind.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/config.hpp"
#include "engine/core/sink.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot {

// Current UTC time in whole nanoseconds since the epoch, in decimal.
std::string new_run_id();

// "{dest}{suffix}_{run_id}".
std::string staging_name(const TransferConfig& config, const std::string& run_id);

// What the attempt calls outside the engine. The defaults are the real destination factory and
// the table of relational sources; tests swap in their own.
struct AttemptHooks {
    std::function<std::shared_ptr<Sink>(DestinationConfig)> build_sink;
    // Called for a PostgreSQL or MySQL source only.
    std::function<source::RelationalSource(const SourceConfig&)> relational;

    static AttemptHooks defaults();
};

// Runs one transfer attempt (one try of the whole-transfer retry); throws the first failure
// unchanged (EtlError).
TransferResult run_transfer_impl(SourceConfig source, DestinationConfig destination,
                                 TransferConfig config, ProgressCallback on_progress,
                                 ValidateCallback validate);

TransferResult run_transfer_impl(SourceConfig source, DestinationConfig destination,
                                 TransferConfig config, ProgressCallback on_progress,
                                 ValidateCallback validate, const AttemptHooks& hooks);

}  // namespace brindlepot
