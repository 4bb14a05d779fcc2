#include "engine/transfer/transfer.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>

#include "engine/core/error.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {
namespace {

constexpr const char* kTarget = "brindlepot_core::sync";

}  // namespace

std::string source_label(const SourceConfig& source, const TransferConfig& config) {
    if (config.source_table) return *config.source_table;
    if (config.source_query) return *config.source_query;
    return std::string(source.kind());
}

std::string transfer_label(const SourceConfig& source, const TransferConfig& config) {
    return source_label(source, config) + " -> " + config.dest_table;
}

std::chrono::milliseconds retry_delay(std::uint32_t failed_attempt) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failed_attempt - 1, 6);
    return std::chrono::milliseconds(250) * (std::int64_t{1} << doublings);
}

// Catching a forced unwind binds a reference to no object (the unwind carries none), which the
// sanitizer's null check would report.
[[gnu::no_sanitize("null")]] TransferResult run_transfer(
    SourceConfig source, DestinationConfig destination, TransferConfig config,
    ProgressCallback on_progress, ValidateCallback validate, const AttemptFn& attempt,
    const RetrySleep& sleep) {
    const std::string label = transfer_label(source, config);
    const std::uint32_t max = std::max<std::uint32_t>(config.retry_max_attempts, 1);
    for (std::uint32_t n = 1;; ++n) {
        std::exception_ptr failure;
        try {
            if (max == 1) {
                return attempt(std::move(source), std::move(destination), std::move(config),
                               std::move(on_progress), std::move(validate));
            }
            return attempt(source, destination, config, on_progress, validate);
        } catch (const abi::__forced_unwind&) {
            throw;  // the embedding interpreter is ending this thread
        } catch (...) {
            failure = std::current_exception();
        }
        EtlError e = to_etl_error(failure);
        if (n < max && e.is_transient_source()) {
            const auto delay = retry_delay(n);
            BP_LOG_WARN(kTarget,
                        "{}: attempt {}/{} failed with a transient source error ({}); retrying the "
                        "whole transfer in {}",
                        label, n, max, e.display(), text::duration_debug(delay));
            sleep(delay);
            continue;
        }
        throw EtlError::context(std::move(e), label);
    }
}

}  // namespace brindlepot
