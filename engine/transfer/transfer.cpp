#include "engine/transfer/transfer.hpp"

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/core/error.hpp"
#include "engine/transfer/attempt.hpp"
#include "engine/transfer/retry.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {

// Catching a forced unwind binds a reference to no object (the unwind carries none), which the
// sanitizer's null check would report.
[[gnu::no_sanitize("null")]] TransferResult run_transfer_blocking(SourceConfig source,
                                                                  DestinationConfig destination,
                                                                  TransferConfig config,
                                                                  ProgressCallback on_progress,
                                                                  ValidateCallback validate) {
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (const std::system_error& e) {
        throw EtlError::io(IoError::from_errno(e.code().value()));
    }
    std::exception_ptr failure;
    std::optional<TransferResult> result;
    {
        rt::Runtime::Enter entered(*runtime);
        try {
            result = run_transfer(
                std::move(source), std::move(destination), std::move(config),
                std::move(on_progress), std::move(validate),
                [](SourceConfig s, DestinationConfig d, TransferConfig c, ProgressCallback p,
                   ValidateCallback v) {
                    return run_transfer_impl(std::move(s), std::move(d), std::move(c), std::move(p),
                                             std::move(v));
                },
                [](std::chrono::milliseconds d) { rt::sleep_for(d, std::stop_token{}); });
        } catch (const abi::__forced_unwind&) {
            throw;  // the embedding interpreter is ending this thread
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Joins every worker and blocking thread before the call returns.
    runtime.reset();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace brindlepot
