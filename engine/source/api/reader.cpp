/*
 * Reads one date window of an API source. A batcher built from the read's columns feeds a
 * BatchSender shaped by the batcher's schema, and a BatchTarget passes each piece's batches and
 * the hold-to-end request on to that sender. The source variant picks the reader, which runs
 * inside sender.reading. The sender is then finished with the batcher's end state, and only after
 * that are date/time columns whose every non-empty value went unparsed logged.
 */
#include "engine/source/api/reader.hpp"

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/source/api/appsflyer.hpp"
#include "engine/source/api/clevertap.hpp"
#include "engine/source/api/http.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source::api {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;
constexpr const char* kLabel = "api read";

// Opens the source the read names and reads the window into `batcher`, handing batches to
// `target`.
void read_source(const WindowRead& read, ApiBatcher& batcher, const BatchTarget& target,
                 std::stop_token stop) {
    const std::string& from = read.window.from;
    const std::string& to = read.window.to;
    if (const auto* http = read.source.get_if<SourceConfig::HttpApi>()) {
        HttpApiSource(*http).read(from, to, batcher, target, std::move(stop));
    } else if (const auto* af = read.source.get_if<SourceConfig::AppsFlyer>()) {
        AppsFlyerSource(*af).read(from, to, batcher, target, std::move(stop));
    } else if (const auto* ct = read.source.get_if<SourceConfig::CleverTap>()) {
        const CleverTapSource source(*ct);
        // CleverTap's read takes the window's ends as numbers made by iso_to_yyyymmdd, not as the
        // texts.
        const std::uint32_t from_n = iso_to_yyyymmdd(from);
        const std::uint32_t to_n = iso_to_yyyymmdd(to);
        source.read(from_n, to_n, batcher, target, std::move(stop));
    } else {
        throw EtlError::internal("API driver reached with a non-API source");
    }
}

}  // namespace

void read_window(const WindowRead& read, const TransferConfig& config, const SendCtx& ctx) {
    ApiBatcher batcher(read.columns, read.paths, config.batch_rows, config.batch_bytes,
                       read.date_window);
    BatchSender sender(ctx, batcher.schema(), std::nullopt, ReapEvery::Batch);
    BatchTarget target;
    // The target captures `sender` by reference, so it is used only inside sender.reading below,
    // while `sender` is alive.
    target.push_piece = [&sender](std::vector<arrow::RecordBatch>& batches) {
        sender.push_piece(batches);
    };
    target.early = read.early;
    target.hold_to_end = [&sender] { sender.hold_to_end(); };
    sender.reading([&] { read_source(read, batcher, target, sender.read_stop()); });
    sender.finish(read_end(batcher), kLabel);
    // Reached only if finish returned, so a read that throws logs none of these warnings.
    for (const auto& c : batcher.fully_coerced_temporal_columns()) {
        BP_LOG_WARN(kTarget,
                    "api read: declared date/time column '{}' was NULL for all {} non-empty "
                    "source value(s) (e.g. raw {}) — likely a unit/format mismatch, not genuine "
                    "nulls. Verify the declared type matches the source field's format.",
                    c.column, c.count, text::debug_quote(c.sample));
    }
}

}  // namespace brindlepot::source::api
