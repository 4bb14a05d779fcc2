#include "engine/transfer/driver.hpp"

#include <exception>

#include "engine/core/error.hpp"
#include "engine/transfer/prepare.hpp"
#include "engine/transfer/staging.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {

bool stage_for_validation(const ValidateCallback& validate, const TransferConfig& config,
                          const Sink& sink) {
    return validate && *validate && config.mode == SyncMode::Incremental &&
           !sink.requires_staging_for_incremental();
}

TransferResult prepare_and_read(Sink& sink, const TransferConfig& config,
                                const std::string& staging, Completion done,
                                const ReadAndComplete& read) {
    const std::string target = prepare_target(sink, config, done.dest_columns, staging,
                                              stage_for_validation(done.validate, config, sink));
    const bool staged = target != config.dest_table;
    done.staging_table = staging;
    done.staged = staged;
    try {
        return read(target, std::move(done));
    } catch (...) {
        if (staged) drop_staging(sink, staging, StagingDrop::AfterFailedTransfer);
        throw;
    }
}

void read_on_blocking_pool(const SendCtx& tmpl, const std::function<void(const SendCtx&)>& read) {
    rt::TaskSet<void> reader;
    reader.spawn_blocking([&](std::stop_token stop) {
        SendCtx ctx = tmpl;
        ctx.stop = std::move(stop);
        read(ctx);
    });
    try {
        reader.join_next();
    } catch (...) {
        throw to_etl_error(std::current_exception());
    }
}

}  // namespace brindlepot
