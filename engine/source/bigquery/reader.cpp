/*
 * Reads a BigQuery table through one Storage Read session, created with the plan's selected
 * columns, the optional row restriction and the parallelism as its stream cap, then reads each
 * stream in turn. Each wire batch is decoded on the blocking pool by a task that takes the batcher
 * by move; while it runs, the reader fetches the next wire batch, then joins the task to get the
 * batcher back before starting the next decode. Decoded batches go into the BatchSender, which is
 * finished with the batcher's end state.
 */
#include "engine/source/bigquery/reader.hpp"

#include <fmt/format.h>

#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/offload.hpp"
#include "engine/source/bigquery/row_decoder.hpp"
#include "platform/arrow/error.hpp"
#include "platform/google/error.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source::bigquery {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;
constexpr const char* kLabel = "bigquery read";

google::ReadSession create_session(google::StorageClient& storage, const TableRead& read,
                                   const TransferConfig& config, const std::stop_token& stop) {
    google::ReadSessionRequest request;
    request.parent = fmt::format("projects/{}", read.parent_project);
    request.table = fmt::format("projects/{}/datasets/{}/tables/{}", read.table.project,
                                read.table.dataset, read.table.table);
    request.selected_fields = read.plan->select_columns;
    // A missing restriction is sent as an empty string.
    request.row_restriction = read.row_restriction.value_or("");
    // Narrowed to the request's 32-bit stream count.
    request.max_stream_count = static_cast<std::int32_t>(config.parallelism);
    try {
        return storage.create_read_session(request, stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery read_table error: {}", e.what()));
    } catch (const rt::Cancelled&) {
        throw EtlError::cancelled();
    }
}

// The stream's next batch, still in wire form; the client resumes a broken stream at its offset
// by itself.
std::optional<google::WireBatch> next_batch(google::ReadRowsStream& rows,
                                            const std::stop_token& stop) {
    try {
        // An empty optional marks the end of this stream and ends the reader's loop for it.
        return rows.next_wire(stop);
    } catch (const google::GoogleError& e) {
        throw EtlError::other(fmt::format("bigquery row error: {}", e.what()));
    } catch (const arrow::ArrowError& e) {
        throw EtlError::other(fmt::format("bigquery row error: {}", e.what()));
    } catch (const rt::Cancelled&) {
        throw EtlError::cancelled();
    }
}

// Decodes one session batch (its Arrow message, then its rows) on the blocking pool while the
// reader receives the next one.
using DecodeTask = rt::Task<FedDecoder<BigQueryBatcher, std::vector<arrow::RecordBatch>>>;
DecodeTask decode_batch(BigQueryBatcher batcher, google::WireBatch wired) {
    // The batcher is moved into the task and handed back through the FedDecoder when the task is
    // joined.
    return decode_off_thread(std::move(batcher), [wired = std::move(wired)](BigQueryBatcher& b) {
        std::vector<arrow::RecordBatch> batches;
        try {
            // One session batch can close none, one or several batches, depending on the batcher's
            // row and byte limits.
            b.append(wired.decode(), batches);
        } catch (const arrow::ArrowError& e) {
            throw EtlError::other(fmt::format("bigquery row error: {}", e.what()));
        }
        return batches;
    });
}

}  // namespace

void read_table(google::BigQueryClient& client, const TableRead& read, const TransferConfig& config,
                const SendCtx& ctx) {
    BP_LOG_INFO(kTarget,
                "brindlepot: transferring into {} via BigQuery Storage Read API, "
                "max_stream_count={}",
                *ctx.table, config.parallelism);
    google::ReadSession session = create_session(client.storage(), read, config, ctx.stop);
    BigQueryBatcher batcher = BigQueryBatcher::with_batch_bytes(
        read.plan->dest_columns, config.batch_rows, config.batch_bytes, read.plan->date_window);
    BatchSender sender(ctx, batcher.schema(), std::string("all"), ReapEvery::Batch);
    // A session without streams has no rows (and may carry no schema).
    if (!session.streams.empty()) {
        if (!session.schema) throw EtlError::other("bigquery read_table error: no Arrow schema");
        // Binding must come before any decode, since it ties each planned column to its session
        // field.
        batcher.bind(*session.schema, read.plan->select_columns);
    }
    // While a decode task holds the batcher, `pending` is set; collecting it gives it back.
    std::optional<DecodeTask> pending;
    const std::stop_token stop = sender.read_stop();
    const auto collect = [&] {
        // Joining gives the batcher back; it must happen before the batcher is moved into the next
        // task.
        auto batches = join_decoded(*pending, batcher, stop, to_etl_error);
        pending.reset();
        sender.push_piece(batches);
    };
    sender.reading([&] {
        for (const std::string& stream : session.streams) {
            google::ReadRowsStream rows = client.storage().read_rows(session, stream);
            while (auto batch = next_batch(rows, stop)) {
                // At most one decode is in flight, so batches reach the sender in stream order.
                if (pending) collect();
                pending = decode_batch(std::move(batcher), std::move(*batch));
            }
        }
        // The last task is collected here so its batches are sent and the batcher is back before
        // finish.
        if (pending) collect();
    });
    sender.finish(read_end(batcher), kLabel);
}

}  // namespace brindlepot::source::bigquery
