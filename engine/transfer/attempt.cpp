/*
 * Runs one transfer attempt: it initialises OpenSSL, validates and normalises the configuration,
 * refuses validation in append mode, and warns about archive and delete settings that will have no
 * effect. It then builds the sink through the hooks, packs everything into DriverInput with a
 * staging name made from a fresh run id, and hands it to the BigQuery, HTTP-API or relational
 * driver. The hooks let a caller replace the sink builder and the relational source factory.
 */
#include "engine/transfer/attempt.hpp"

#include <openssl/ssl.h>

#include <string>

#include "engine/core/archive.hpp"
#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/sink/factory.hpp"
#include "engine/transfer/api_source_driver.hpp"
#include "engine/transfer/bigquery_source_driver.hpp"
#include "engine/transfer/relational_source_driver.hpp"
#include "engine/transfer/relational_sources.hpp"
#include "engine/transfer/retry.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

// OpenSSL 3 loads its default provider process-wide on first initialisation and ignores
// later calls, which is exactly the "install once, keep an existing default" rule.
void install_tls_provider() { OPENSSL_init_ssl(0, nullptr); }

}  // namespace

// The current epoch time in nanoseconds, as text, which the staging name ends with.
std::string new_run_id() { return text::epoch_nanos(); }

std::string staging_name(const TransferConfig& config, const std::string& run_id) {
    return config.staging_prefix() + run_id;
}

// The hooks used when the caller gives none: the real sink builder and relational source factory.
AttemptHooks AttemptHooks::defaults() {
    AttemptHooks h;
    h.build_sink = [](DestinationConfig d) { return ::brindlepot::build_sink(std::move(d)); };
    h.relational = [](const SourceConfig& src) { return source::relational_source(src); };
    return h;
}

TransferResult run_transfer_impl(SourceConfig source, DestinationConfig destination,
                                 TransferConfig config, ProgressCallback on_progress,
                                 ValidateCallback validate) {
    return run_transfer_impl(std::move(source), std::move(destination), std::move(config),
                             std::move(on_progress), std::move(validate), AttemptHooks::defaults());
}

TransferResult run_transfer_impl(SourceConfig source, DestinationConfig destination,
                                 TransferConfig config, ProgressCallback on_progress,
                                 ValidateCallback validate, const AttemptHooks& hooks) {
    // Done before any sink or source is built, so every later connection finds the library
    // initialised.
    install_tls_provider();
    // Validation takes the API and BigQuery flags from source and destination, and runs before
    // normalize.
    config.validate_impl(source.is_api(),
                         destination.get_if<DestinationConfig::BigQuery>() != nullptr);
    config.normalize();
    // Only a validate callback that is set and holds a function is refused.
    if (validate && *validate && config.mode == SyncMode::Append) {
        throw EtlError::config(
            "data-quality validation is not supported for append mode (rows insert directly "
            "with no staging table to gate)");
    }
    // Taken before the sink is built, so the elapsed time includes setup.
    const auto started = std::chrono::steady_clock::now();
    const std::string_view kind = source.kind();
    BP_LOG_INFO(kTarget, "starting {} sync: {} -> {} (mode={})", kind, source_label(source, config),
                config.dest_table, debug_name(config.mode));

    std::shared_ptr<const ArchiveRunInfo> archive;
    if (const auto* ch = destination.get_if<DestinationConfig::ClickHouse>()) {
        // An archive is prepared only for a ClickHouse destination that configures one.
        if (ch->archive) archive = build_archive_run_info(ch->archive, config.dest_table);
        // The HTTP readers archive nothing: said, since the run would otherwise look archived.
        if (ch->archive && source.is_api()) {
            BP_LOG_WARN(kTarget,
                        "archive is unused: HTTP sources are never archived (only PostgreSQL, "
                        "MySQL and BigQuery reads are), so this {} run writes nothing to the "
                        "archive",
                        kind);
        }
    }
    // Only a BigQuery MERGE deletes the rows a window no longer holds: said, since a ClickHouse
    // run would otherwise look as if it had deleted them.
    if (config.delete_stale_in_window && destination.get_if<DestinationConfig::ClickHouse>()) {
        BP_LOG_WARN(kTarget,
                    "delete_stale_in_window is unused: only a BigQuery destination deletes the "
                    "rows of the merge_prune_partition_by window that a run no longer reads; into "
                    "ClickHouse no row is deleted");
    }
    const std::string run_id = new_run_id();
    DriverInput in;
    // Computed before config is moved into in, since staging_name reads it.
    in.staging = staging_name(config, run_id);
    in.sink = hooks.build_sink(std::move(destination));
    in.config = std::move(config);
    in.on_progress = std::move(on_progress);
    in.validate = std::move(validate);
    in.started = started;
    in.archive = std::move(archive);
    // A BigQuery source is checked first, then any HTTP-API source; everything else goes to the
    // relational driver with the source the hook builds.
    if (const auto* bq = source.get_if<SourceConfig::BigQuery>()) {
        return run_transfer_bigquery(std::move(in), *bq);
    }
    if (source.is_api()) return run_transfer_api(std::move(in), std::move(source));
    return run_relational(std::move(in), hooks.relational(source));
}

}  // namespace brindlepot
