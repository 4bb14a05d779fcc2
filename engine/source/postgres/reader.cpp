// Partition reader: one COPY statement per partition, decoded off-thread while the next piece of
// the stream is fetched, pushed into the send path batch by batch.
#include <chrono>
#include <exception>

#include "engine/core/archive.hpp"
#include "engine/core/error.hpp"
#include "engine/core/offload.hpp"
#include "engine/core/pacing.hpp"
#include "engine/core/send.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/copy_decoder.hpp"
#include "engine/source/postgres/copy_stream.hpp"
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

void report_progress(const SendCtx& ctx) {
    if (!ctx.on_progress || !*ctx.on_progress) return;
    Progress p;
    p.rows_read = ctx.counters->rows_read.load(std::memory_order_relaxed);
    p.rows_written = ctx.counters->rows_written.load(std::memory_order_relaxed);
    p.bytes_written = ctx.counters->bytes_written.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    p.elapsed_secs =
        now > ctx.started ? std::chrono::duration<double>(now - ctx.started).count() : 0.0;
    p.rows_per_sec =
        p.elapsed_secs > 0 ? static_cast<double>(p.rows_written) / p.elapsed_secs : 0.0;
    (*ctx.on_progress)(p);
}

// Collects the uploads that have already finished, without waiting; the first failure is thrown.
void reap_finished(UploadTasks& tasks) {
    for (;;) {
        try {
            if (!tasks.try_join_next()) return;
        } catch (const EtlError&) {
            throw;
        } catch (const std::exception& e) {
            throw EtlError::other(std::string("upload task failed: ") + e.what());
        } catch (...) {
            throw EtlError::other("upload task failed: task panicked with an unknown exception");
        }
    }
}

void read_partition(const Partition& partition, const PostgresSource& source,
                    const SelectPlan& plan, const TransferConfig& config, const SendCtx& ctx,
                    const std::optional<std::string>& source_table,
                    const std::optional<std::string>& source_query,
                    const std::optional<std::string>& watermark_filter, std::stop_token stop) {
    BP_LOG_INFO(kTarget, "partition '{}' starting", partition.name);
    PgConn conn = PgConn::connect(source, stop);
    const std::string sql =
        postgres::copy_sql(plan.select_columns, plan.transforms, source_table, source_query,
                           partition.filter, watermark_filter, nullptr);
    BP_LOG_DEBUG(kTarget, "partition {}: {}", partition.name, sql);
    CopyStream stream(conn, sql, stop);

    CopyDecoder decoder =
        CopyDecoder::with_batch_bytes(plan.dest_columns, config.batch_rows, config.batch_bytes);
    const arrow::SchemaPtr schema = decoder.schema();
    UploadTasks tasks;
    InsertBuffer buffer(config.insert_bytes);
    // Dropped without close on failure: no archive object is left behind.
    std::optional<S3ArchiveWriter> archive;
    if (ctx.archive) archive.emplace(ctx.archive->writer_for(partition.name, schema));

    auto push = [&](arrow::RecordBatch batch, bool pace) {
        const auto rows = static_cast<std::uint64_t>(batch.num_rows());
        if (archive) archive->write(batch, stop);
        SendCtx::push_batch(ctx, tasks, buffer, schema, std::move(batch));
        if (pace && ctx.throttle) ctx.throttle->acquire(rows, stop);
    };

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
        std::optional<FedDecoder<CopyDecoder, std::vector<arrow::RecordBatch>>> fed;
        try {
            fed.emplace(decode.join(stop));
        } catch (...) {
            throw decode_task_failed(std::current_exception());
        }
        decoder = std::move(fed->decoder);
        if (fed->error) throw std::move(*fed->error);
        for (auto& batch : *fed->batches) push(std::move(batch), true);
        if (fetch_error) std::rethrow_exception(fetch_error);
        reap_finished(tasks);
        piece = std::move(next);
    }

    if (!decoder.trailer_seen()) {
        throw EtlError::decode("COPY stream for partition " + partition.name +
                               " ended without a trailer");
    }
    if (auto last = decoder.finish()) push(std::move(*last), false);
    if (archive) {
        archive->close(stop);
        archive.reset();
    }
    SendCtx::flush(ctx, tasks, buffer, schema);
    reap(tasks, stop);

    ctx.counters->rows_read.fetch_add(decoder.rows_total(), std::memory_order_relaxed);
    report_progress(ctx);
    BP_LOG_INFO(kTarget, "partition '{}' complete: {} rows", partition.name, decoder.rows_total());
    const std::string label = "partition '" + partition.name + "'";
    warn_coerced_dates(label, decoder.coerced_dates());
    warn_coerced_decimals(label, decoder.coerced_decimals());
}

}  // namespace

void transfer_partition_postgres(Partition partition, const PostgresSource& source,
                                 const SelectPlan& plan, const TransferConfig& config, SendCtx ctx,
                                 const std::optional<std::string>& source_table,
                                 const std::optional<std::string>& source_query,
                                 const std::optional<std::string>& watermark_filter,
                                 const ChunkPlan* chunk_plan, std::stop_token stop) {
    if (!stop.stop_possible()) stop = ctx.stop;
    if (chunk_plan) {
        throw EtlError::config(
            "chunk_rows (keyset resumable reads) is not supported by this build for PostgreSQL "
            "sources");
    }
    read_partition(partition, source, plan, config, ctx, source_table, source_query,
                   watermark_filter, stop);
}

}  // namespace brindlepot::source
