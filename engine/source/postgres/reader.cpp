// Partition reader: one COPY statement per partition, decoded off-thread while the next piece of
// the stream is fetched, pushed into the send path batch by batch.
#include "engine/source/postgres/reader.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/offload.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/source/keyset.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/copy_decoder.hpp"
#include "engine/source/postgres/copy_stream.hpp"
#include "engine/source/postgres/query.hpp"
#include "engine/source/postgres/types.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;
// COPY data gathered before it goes to the decoder as one piece. PostgreSQL P=1, 1M rows, median
// of 3 interleaved rounds: 0.94 us CPU per row at 64 KiB (a task per piece), 0.79 at 256 KiB,
// 0.83 at 1 MiB (longer waits for the first piece); P=4 rates were within noise.
constexpr std::size_t kPieceBytes = 256 * 1024;

using postgres::CopyDecoder;
using postgres::CopyStream;
using postgres::PgConn;

// Whether a column is read as the type the server says its transform gives: a bare NULL
// literal, which the server describes as text, holds only NULLs and keeps the column's own reader.
bool reads_described_type(const std::optional<std::string>& transform) {
    return transform && !transform::is_null_literal(*transform);
}

// The columns the decoder reads: the plan's, each transformed one read as the type the server
// says its expression gives. Binary COPY rows do not name their types, so a value of another
// type would be misread; a transform whose type the column cannot take is refused before any
// row is read.
std::vector<ColumnType> decoded_columns(PgConn& conn, const std::string& select,
                                        const SelectPlan& plan) {
    std::vector<ColumnType> columns = plan.dest_columns;
    if (std::none_of(plan.transforms.begin(), plan.transforms.end(), reads_described_type)) {
        return columns;
    }
    const auto described = conn.describe(select);
    for (std::size_t i = 0; i < columns.size() && i < described.size(); ++i) {
        if (!reads_described_type(plan.transforms[i])) continue;
        const std::uint32_t oid = described[i].oid;
        columns[i].source_type_code = oid;
        if (!postgres::reads_type(columns[i], oid)) {
            throw transform::changed_type(plan, i,
                                          "PostgreSQL " + postgres::type_name_of(conn, oid));
        }
    }
    return columns;
}

// Streams one COPY statement into `to` (the BatchSender or a chunk's ChunkKeys): each piece of
// the stream is decoded on the blocking pool while the next one is fetched, and handed over as
// one piece. `no_trailer` is the error text for a stream that ends before the COPY trailer.
template <class Target>
ReadEnd stream_copy(PgConn& conn, const std::string& sql, const std::vector<ColumnType>& columns,
                    const ReadJob& job, const std::stop_token& stop, Target& to,
                    const std::string& no_trailer) {
    CopyStream stream(conn, sql, stop);
    CopyDecoder decoder = CopyDecoder::with_batch_bytes(
        columns, job.config.batch_rows, job.config.batch_bytes, job.plan.date_window);
    // Two buffers take turns: one is decoded while the next piece is fetched into the other.
    std::string piece;
    std::string spare;
    bool have = stream.next(piece, kPieceBytes);
    while (have) {
        auto decode = feed_off_reactor(std::move(decoder), std::move(piece));
        std::exception_ptr fetch_error;
        try {
            have = stream.next(spare, kPieceBytes);
        } catch (...) {
            fetch_error = std::current_exception();
            have = false;
        }
        auto decoded = join_decoded(decode, decoder, stop, decode_task_failed);
        // An upload that already failed is the error to report, not the stream's: the piece's
        // hand-over collects finished uploads before the fetch error is looked at.
        to.push_piece(decoded.batches);
        if (fetch_error) std::rethrow_exception(fetch_error);
        piece = std::move(spare);
        spare = std::move(decoded.spent);
    }
    if (!decoder.trailer_seen()) throw EtlError::decode(no_trailer);
    return ReadEnd{decoder.finish(), decoder.rows_total(), decoder.coercions()};
}

arrow::SchemaPtr batch_schema(const ReadJob& job) {
    return CopyDecoder::with_batch_bytes(job.plan.dest_columns, job.config.batch_rows,
                                         job.config.batch_bytes, job.plan.date_window)
        .schema();
}

void read_partition(const Partition& partition, const PostgresSourceConfig& source,
                    const ReadJob& job, const SendCtx& ctx) {
    BP_LOG_INFO(kTarget, "partition '{}' starting", partition.name);
    PgConn conn = PgConn::connect(source, job.config.application_name, ctx.stop);
    const std::string select =
        postgres::select_sql(job.plan.select_columns, job.plan.transforms, job.source_table,
                             job.source_query, partition.filter, job.watermark_filter, nullptr);
    const std::string sql = postgres::copy_of(select);
    BP_LOG_DEBUG(kTarget, "partition {}: {}", partition.name, sql);
    const std::vector<ColumnType> columns = decoded_columns(conn, select, job.plan);
    BatchSender sender(ctx, batch_schema(job), partition.name, ReapEvery::Piece);
    ReadEnd end = sender.reading([&] {
        return stream_copy(
            conn, sql, columns, job, sender.read_stop(), sender,
            fmt::format("COPY stream for partition {} ended without a trailer", partition.name));
    });
    const std::string done =
        fmt::format("partition '{}' complete: {} rows", partition.name, end.rows);
    sender.finish(std::move(end), fmt::format("partition '{}'", partition.name), done);
}

// One connection reads every chunk, each as one ordered COPY statement of its key range; a second
// one finds each chunk's last key, the next chunk's while a chunk is read.
void read_keyset(const PostgresSourceConfig& source, const ReadJob& job, const SendCtx& ctx) {
    PgConn conn = PgConn::connect(source, job.config.application_name, ctx.stop);
    std::optional<PgConn> keys_conn;
    const Partition keyset_part{"keyset", std::nullopt};
    BatchSender sender(ctx, batch_schema(job), keyset_part.name, ReapEvery::Piece);
    std::optional<std::vector<ColumnType>> columns;  // from the first chunk's statement
    run_keyset_read(
        *job.chunk_plan, postgres::quote_pg_ident(job.chunk_plan->column), job, sender,
        [&](const Keyset& keyset, std::stop_token stop) -> std::optional<std::string> {
            if (!keys_conn) {
                keys_conn.emplace(PgConn::connect(source, job.config.application_name, stop));
            }
            const std::string sql =
                postgres::last_key_sql(job.source_table, job.source_query, keyset_part.filter,
                                       job.watermark_filter, keyset);
            BP_LOG_DEBUG(kTarget, "keyset chunk end: {}", sql);
            const auto r = keys_conn->query(sql);
            if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) {
                return std::nullopt;
            }
            return std::string(PQgetvalue(r.get(), 0, 0));
        },
        [&](const Keyset& keyset, ChunkKeys& keys) {
            const std::string select = postgres::select_sql(
                job.plan.select_columns, job.plan.transforms, job.source_table, job.source_query,
                keyset_part.filter, job.watermark_filter, &keyset);
            const std::string sql = postgres::copy_of(select);
            BP_LOG_DEBUG(kTarget, "keyset chunk: {}", sql);
            if (!columns) columns = decoded_columns(conn, select, job.plan);
            return stream_copy(conn, sql, *columns, job, sender.read_stop(), keys,
                               "keyset COPY chunk ended without a trailer");
        });
}

}  // namespace

void check_transforms_postgres(const PostgresSourceConfig& source, const ReadJob& job) {
    const auto& transforms = job.plan.transforms;
    if (std::none_of(transforms.begin(), transforms.end(), reads_described_type)) return;
    PgConn conn = PgConn::connect(source, job.config.application_name, {});
    decoded_columns(conn,
                    postgres::select_sql(job.plan.select_columns, transforms, job.source_table,
                                         job.source_query, std::nullopt, std::nullopt, nullptr),
                    job.plan);
}

void transfer_partition_postgres(const Partition& partition, const PostgresSourceConfig& source,
                                 const ReadJob& job, const SendCtx& ctx) {
    if (job.chunk_plan) {
        read_keyset(source, job, ctx);
    } else {
        read_partition(partition, source, job, ctx);
    }
}

}  // namespace brindlepot::source
