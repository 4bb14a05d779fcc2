/*
 * Runs a transfer, retrying the whole transfer on transient source errors. one_attempt turns each
 * attempt's result or exception into a verdict: done, retry for a transient source error, fail for
 * anything else. rt::retry repeats attempts under the policy with kRetryBackoff, logs each retry
 * and sleeps through the caller's sleep. When it gives up, the last error is rethrown with the
 * transfer's label as context.
 */
#include "engine/transfer/retry.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/retry_policies.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

}  // namespace

// A table wins over a query, which wins over the source kind; table "orders" into "dw.orders"
// gives "orders -> dw.orders".
std::string source_label(const SourceConfig& source, const TransferConfig& config) {
    if (config.source_table) return *config.source_table;
    if (config.source_query) return *config.source_query;
    return std::string(source.kind());
}

std::string transfer_label(const SourceConfig& source, const TransferConfig& config) {
    return source_label(source, config) + " -> " + config.dest_table;
}

namespace {

using Verdict = rt::Verdict<TransferResult, EtlError>;

// Catching a forced unwind binds a reference to no object (the unwind carries none), which the
// sanitizer's null check would report.
[[gnu::no_sanitize("null")]] Verdict one_attempt(const std::function<TransferResult()>& call) {
    // The exception is kept past the catch block so that converting it to an EtlError happens
    // outside the handler.
    std::exception_ptr failure;
    try {
        return Verdict::done(call());
    } catch (const abi::__forced_unwind&) {
        throw;  // the embedding interpreter is ending this thread
    } catch (...) {
        failure = std::current_exception();
    }
    EtlError e = to_etl_error(failure);
    if (e.is_transient_source()) return Verdict::retry(std::move(e));
    return Verdict::fail(std::move(e));
}

}  // namespace

TransferResult run_transfer(SourceConfig source, DestinationConfig destination,
                            TransferConfig config, ProgressCallback on_progress,
                            ValidateCallback validate, const AttemptFn& attempt,
                            const RetrySleep& sleep) {
    const std::string label = transfer_label(source, config);
    // A retry_max_attempts of 0 still gets one attempt.
    const std::uint32_t max = std::max<std::uint32_t>(config.retry_max_attempts, 1);
    return rt::retry(
        rt::RetryPolicy{max, kRetryBackoff}, std::stop_token{},
        [&](std::uint32_t) {
            return one_attempt([&] {
                // With a single attempt nothing is reused, so the arguments are moved; otherwise
                // each attempt receives copies and the originals stay intact for the next try.
                if (max == 1) {
                    return attempt(std::move(source), std::move(destination), std::move(config),
                                   std::move(on_progress), std::move(validate));
                }
                return attempt(source, destination, config, on_progress, validate);
            });
        },
        {.retrying =
             [&](const EtlError& e, std::uint32_t n, const rt::RetryWait& wait) {
                 BP_LOG_WARN(kTarget,
                             "{}: attempt {}/{} failed with a transient source error ({}); "
                             "retrying the whole transfer in {}",
                             label, n, max, e.display(), text::duration_debug(wait.duration));
             },
         .give_up = [&](EtlError e, std::uint32_t,
                        bool) { throw EtlError::context(std::move(e), label); },
         .sleep =
             [&](std::chrono::nanoseconds d, std::stop_token) {
                 // The policy's wait is truncated to whole milliseconds for the caller's sleep,
                 // and the stop token is not used.
                 sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d));
             }});
}

}  // namespace brindlepot
