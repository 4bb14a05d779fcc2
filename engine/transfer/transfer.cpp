#include "engine/transfer/transfer.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/core/error.hpp"
#include "engine/transfer/attempt.hpp"
#include "platform/arrow/buffer.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {

TransferResult run_transfer_blocking(SourceConfig source, DestinationConfig destination,
                                     TransferConfig config, ProgressCallback on_progress,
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
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Joins every worker and blocking thread before the call returns.
    runtime.reset();
    // Nothing of the call stays resident once it returns.
    arrow::release_recycled_blocks();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace brindlepot
