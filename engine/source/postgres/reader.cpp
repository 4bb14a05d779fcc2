// Partition reader: one COPY statement per partition, decoded off-thread while the next piece of
// the stream is fetched, pushed into the send path batch by batch.
#include "engine/source/postgres/reader.hpp"

#include <exception>

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/offload.hpp"
#include "engine/core/send.hpp"
#include "engine/source/keyset.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/copy_decoder.hpp"
#include "engine/source/postgres/copy_stream.hpp"
#include "engine/source/postgres/query.hpp"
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

// What one COPY statement read: its rows and the values stored as NULL.
struct CopyRead {
    std::uint64_t rows = 0;
    std::uint64_t coerced_dates = 0;
    std::uint64_t coerced_decimals = 0;
};

// Streams one COPY statement into `to` (the BatchSender or a chunk's ChunkKeys): each piece of
// the stream is decoded on the blocking pool while the next one is fetched, and handed over as
// one piece. `no_trailer` is the error text for a stream that ends before the COPY trailer.
template <class Target>
CopyRead stream_copy(PgConn& conn, const std::string& sql, const ReadJob& job,
                     const std::stop_token& stop, Target& to, const std::string& no_trailer) {
    CopyStream stream(conn, sql, stop);
    CopyDecoder decoder = CopyDecoder::with_batch_bytes(
        job.plan.dest_columns, job.config.batch_rows, job.config.batch_bytes);
    std::string piece;
    bool have = stream.next(piece, kPieceBytes);
    while (have) {
        auto decode = feed_off_reactor(std::move(decoder), std::move(piece));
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
        // An upload that already failed is the error to report, not the stream's: the piece's
        // hand-over collects finished uploads before the fetch error is looked at.
        to.push_piece(*fed.batches);
        if (fetch_error) std::rethrow_exception(fetch_error);
        piece = std::move(next);
    }
    if (!decoder.trailer_seen()) throw EtlError::decode(no_trailer);
    if (auto last = decoder.finish()) to.push_last(std::move(*last));
    return {decoder.rows_total(), decoder.coerced_dates(), decoder.coerced_decimals()};
}

arrow::SchemaPtr batch_schema(const ReadJob& job) {
    return CopyDecoder::with_batch_bytes(job.plan.dest_columns, job.config.batch_rows,
                                         job.config.batch_bytes)
        .schema();
}

void read_partition(const Partition& partition, const PostgresSourceConfig& source,
                    const ReadJob& job, const SendCtx& ctx) {
    BP_LOG_INFO(kTarget, "partition '{}' starting", partition.name);
    PgConn conn = PgConn::connect(source, job.config.application_name, ctx.stop);
    const std::string sql =
        postgres::copy_sql(job.plan.select_columns, job.plan.transforms, job.source_table,
                           job.source_query, partition.filter, job.watermark_filter, nullptr);
    BP_LOG_DEBUG(kTarget, "partition {}: {}", partition.name, sql);
    BatchSender sender(ctx, batch_schema(job), job.config.insert_bytes, partition.name,
                       ReapEvery::Piece);
    const CopyRead read = stream_copy(
        conn, sql, job, ctx.stop, sender,
        fmt::format("COPY stream for partition {} ended without a trailer", partition.name));
    sender.finish(read.rows);

    BP_LOG_INFO(kTarget, "partition '{}' complete: {} rows", partition.name, read.rows);
    const std::string label = fmt::format("partition '{}'", partition.name);
    warn_coerced_dates(label, read.coerced_dates);
    warn_coerced_decimals(label, read.coerced_decimals);
}

// One connection for every chunk; each chunk is one ordered, limited COPY statement.
void read_keyset(const PostgresSourceConfig& source, const ReadJob& job, const SendCtx& ctx) {
    PgConn conn = PgConn::connect(source, job.config.application_name, ctx.stop);
    const Partition keyset_part{"keyset", std::nullopt};
    BatchSender sender(ctx, batch_schema(job), job.config.insert_bytes, keyset_part.name,
                       ReapEvery::Piece);
    run_keyset_read(*job.chunk_plan, postgres::quote_pg_ident(job.chunk_plan->column), job, sender,
                    [&](const Keyset& keyset, ChunkKeys& keys) {
                        const std::string sql = postgres::copy_sql(
                            job.plan.select_columns, job.plan.transforms, job.source_table,
                            job.source_query, keyset_part.filter, job.watermark_filter, &keyset);
                        BP_LOG_DEBUG(kTarget, "keyset chunk: {}", sql);
                        const CopyRead read =
                            stream_copy(conn, sql, job, ctx.stop, keys,
                                        "keyset COPY chunk ended without a trailer");
                        return ChunkRead{read.rows, read.coerced_dates, read.coerced_decimals, 0};
                    });
}

}  // namespace

void transfer_partition_postgres(const Partition& partition, const PostgresSourceConfig& source,
                                 const ReadJob& job, const SendCtx& ctx) {
    if (job.chunk_plan) {
        read_keyset(source, job, ctx);
    } else {
        read_partition(partition, source, job, ctx);
    }
}

}  // namespace brindlepot::source
