// Partition reader: one COPY statement per partition, decoded off-thread while the next piece of
// the stream is fetched, pushed into the send path batch by batch.
#include <exception>

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/offload.hpp"
#include "engine/core/send.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/copy_decoder.hpp"
#include "engine/source/postgres/query.hpp"
#include "engine/source/relational.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {
namespace {

constexpr const char* kTarget = "brindlepot_core::sync";
constexpr std::size_t kPieceBytes = 256 * 1024;

using postgres::CopyDecoder;
using postgres::CopyStream;
using postgres::PgConn;

using Fed = FedDecoder<CopyDecoder, std::vector<arrow::RecordBatch>>;

// Waits for a decode task; a task that could not hand its decoder back ends the read, as a
// cancellation when the reader is being stopped.
Fed join_decode(rt::Task<Fed>& task, const std::stop_token& stop) {
    try {
        return task.join(stop);
    } catch (...) {
        if (stop.stop_requested()) throw EtlError::cancelled();
        throw decode_task_failed(std::current_exception());
    }
}

void read_partition(const Partition& partition, const PostgresSource& source, const ReadJob& job,
                    const SendCtx& ctx) {
    const std::stop_token& stop = ctx.stop;
    BP_LOG_INFO(kTarget, "partition '{}' starting", partition.name);
    PgConn conn = PgConn::connect(source);
    const std::string sql =
        postgres::copy_sql(job.plan.select_columns, job.plan.transforms, job.source_table,
                           job.source_query, partition.filter, job.watermark_filter, nullptr);
    BP_LOG_DEBUG(kTarget, "partition {}: {}", partition.name, sql);
    CopyStream stream(conn, sql, stop);

    CopyDecoder decoder = CopyDecoder::with_batch_bytes(
        job.plan.dest_columns, job.config.batch_rows, job.config.batch_bytes);
    BatchSender sender(ctx, decoder.schema(), job.config.insert_bytes, partition.name);

    std::string piece;
    bool have = stream.next(piece, kPieceBytes);
    while (have) {
        auto decode = feed_off_reactor(std::move(decoder), std::move(piece));
        // Fetch the next piece while this one is decoded.
        std::string next;
        std::exception_ptr fetch_error;
        try {
            have = stream.next(next, kPieceBytes);
        } catch (...) {
            fetch_error = std::current_exception();
            have = false;
        }
        Fed fed = join_decode(decode, stop);
        decoder = std::move(fed.decoder);
        if (fed.error) throw std::move(*fed.error);
        for (auto& batch : *fed.batches) sender.push(std::move(batch), true);
        // An upload that already failed is the error to report, not the stream's.
        sender.reap_finished();
        if (fetch_error) std::rethrow_exception(fetch_error);
        piece = std::move(next);
    }

    if (!decoder.trailer_seen()) {
        throw EtlError::decode(
            fmt::format("COPY stream for partition {} ended without a trailer", partition.name));
    }
    if (auto last = decoder.finish()) sender.push(std::move(*last), false);
    sender.finish(decoder.rows_total());

    BP_LOG_INFO(kTarget, "partition '{}' complete: {} rows", partition.name, decoder.rows_total());
    const std::string label = fmt::format("partition '{}'", partition.name);
    warn_coerced_dates(label, decoder.coerced_dates());
    warn_coerced_decimals(label, decoder.coerced_decimals());
}

}  // namespace

void transfer_partition_postgres(const Partition& partition, const PostgresSource& source,
                                 const ReadJob& job, const SendCtx& ctx) {
    if (job.chunk_plan) {
        throw EtlError::config(
            "chunk_rows (keyset resumable reads) is not supported by this build for PostgreSQL "
            "sources");
    }
    read_partition(partition, source, job, ctx);
}

}  // namespace brindlepot::source
