// The shape every whole-transfer driver shares: prepare the destination, read everything into
// the target, complete; a failure after preparation drops the staging table again.
#pragma once

#include <functional>
#include <string>

#include "engine/core/config.hpp"
#include "engine/core/send.hpp"
#include "engine/core/sink.hpp"
#include "engine/transfer/complete.hpp"

namespace brindlepot {

// A validation callback needs a staging table of its own in an incremental run into a
// destination that would otherwise insert directly.
bool stage_for_validation(const ValidateCallback& validate, const TransferConfig& config,
                          const Sink& sink);

// Reads everything into `target` and completes the transfer with `done`.
using ReadAndComplete = std::function<TransferResult(const std::string& target, Completion done)>;

// prepare_target with `done.dest_columns`, then `read` with the target table and `done` (its
// staging table and `staged` filled in). When `read` fails a staging table in use is dropped
// and the failure passed on; a failed preparation drops nothing here.
TransferResult prepare_and_read(Sink& sink, const TransferConfig& config,
                                const std::string& staging, Completion done,
                                const ReadAndComplete& read);

// Runs one reader on the blocking pool, as every reader runs, with its own copy of `tmpl`
// carrying the task's stop token; its failure comes back as EtlError.
void read_on_blocking_pool(const SendCtx& tmpl, const std::function<void(const SendCtx&)>& read);

}  // namespace brindlepot
