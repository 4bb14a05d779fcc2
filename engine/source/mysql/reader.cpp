// Partition reader: one prepared SELECT per partition, its rows decoded one at a time on the
// reader's own thread and pushed into the send path batch by batch.
#include "engine/source/mysql/reader.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/send.hpp"
#include "engine/source/keyset.hpp"
#include "engine/source/mysql/connection.hpp"
#include "engine/source/mysql/query.hpp"
#include "engine/source/mysql/row_decoder.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

using mysql::MySqlBatcher;
using mysql::MySqlConn;
using mysql::RowStream;

// Streams a statement's rows into `to` (the sender or a chunk's keys) on a connection that watches
// the sender's read_stop(). The server notices a socket shut down under a statement only once it
// writes, so a stopped one is also ended by KILL QUERY.
template <class Target>
void stream_rows(const MySqlSourceConfig& source, MySqlConn& conn, const std::string& sql,
                 MySqlBatcher& batcher, const mysql::StreamSteps& steps, Target& to) {
    // Taken first: a statement left unread closes its connection as it goes.
    const unsigned long thread = conn.thread_id();
    try {
        RowStream rows(conn, sql, batcher, steps);
        while (rows.next()) {
            if (auto batch = batcher.append_row()) to.push(std::move(*batch));
        }
    } catch (const EtlError& e) {
        if (e.is_cancelled() && conn.stop_requested()) {
            mysql::kill_statement(source, thread);
        }
        throw;
    }
}

void read_partition(const Partition& partition, const MySqlSourceConfig& source, const ReadJob& job,
                    const SendCtx& ctx) {
    BP_LOG_INFO(kTarget, "partition '{}' starting", partition.name);
    MySqlBatcher batcher =
        MySqlBatcher::for_plan(job.plan, job.config.batch_rows, job.config.batch_bytes);
    BatchSender sender(ctx, batcher.schema(), partition.name, ReapEvery::Batch);
    MySqlConn conn = MySqlConn::connect(source, sender.read_stop());
    const std::string sql =
        mysql::select_sql(job.plan.select_columns, job.plan.transforms, job.source_table,
                          job.source_query, partition.filter, job.watermark_filter, nullptr);
    BP_LOG_DEBUG(kTarget, "partition {}: {}", partition.name, sql);
    sender.reading(
        [&] { stream_rows(source, conn, sql, batcher, mysql::kPartitionSteps, sender); });
    sender.finish(
        read_end(batcher), fmt::format("partition '{}'", partition.name),
        fmt::format("partition '{}' complete: {} rows", partition.name, batcher.rows_total()));
}

// One connection reads every chunk, each as one ordered SELECT of its key range; a second one finds
// each chunk's last key, the next chunk's while a chunk is read. (Found by a subquery of the
// chunk's SELECT, MariaDB does not bound its range scan by the subquery's value and reads on to the
// end of the table.)
void read_keyset(const MySqlSourceConfig& source, const ReadJob& job, const SendCtx& ctx) {
    std::optional<MySqlConn> keys_conn;
    const Partition keyset_part{"keyset", std::nullopt};
    BatchSender sender(ctx,
                       MySqlBatcher::with_batch_bytes(job.plan.dest_columns, job.config.batch_rows,
                                                      job.config.batch_bytes, job.plan.date_window)
                           .schema(),
                       keyset_part.name, ReapEvery::Batch);
    MySqlConn conn = MySqlConn::connect(source, sender.read_stop());
    run_keyset_read(
        *job.chunk_plan, mysql::quote_my_ident(job.chunk_plan->column), job, sender,
        [&](const Keyset& keyset, std::stop_token stop) -> std::optional<std::string> {
            if (!keys_conn) keys_conn.emplace(MySqlConn::connect(source, stop));
            const std::string sql =
                mysql::last_key_sql(job.source_table, job.source_query, keyset_part.filter,
                                    job.watermark_filter, keyset);
            BP_LOG_DEBUG(kTarget, "keyset chunk end: {}", sql);
            std::vector<std::optional<std::string>> row;
            try {
                row = keys_conn->first_row(sql);
            } catch (EtlError& e) {
                if (stop.stop_requested()) {
                    mysql::kill_statement(source, keys_conn->thread_id());
                    throw EtlError::cancelled();
                }
                throw EtlError::context(std::move(e),
                                        "finding the last key of a mysql keyset chunk");
            }
            if (row.empty()) return std::nullopt;
            return row.front();
        },
        [&](const Keyset& keyset, ChunkKeys& keys) {
            const std::string sql = mysql::select_sql(
                job.plan.select_columns, job.plan.transforms, job.source_table, job.source_query,
                keyset_part.filter, job.watermark_filter, &keyset);
            BP_LOG_DEBUG(kTarget, "keyset chunk: {}", sql);
            MySqlBatcher batcher =
                MySqlBatcher::for_plan(job.plan, job.config.batch_rows, job.config.batch_bytes);
            stream_rows(source, conn, sql, batcher, mysql::kKeysetSteps, keys);
            return read_end(batcher);
        });
}

}  // namespace

void check_transforms_mysql(const MySqlSourceConfig& source, const ReadJob& job) {
    const auto& transforms = job.plan.transforms;
    if (std::none_of(transforms.begin(), transforms.end(), [](const auto& t) { return t; })) return;
    MySqlConn conn = MySqlConn::connect(source, {});
    std::optional<mysql::Statement> stmt;
    try {
        stmt.emplace(conn,
                     mysql::select_sql(job.plan.select_columns, transforms, job.source_table,
                                       job.source_query, std::nullopt, std::nullopt, nullptr));
    } catch (const EtlError&) {
        // A statement the server refuses is the reader's to report, naming its step.
        return;
    }
    MySqlBatcher::for_plan(job.plan, job.config.batch_rows, job.config.batch_bytes)
        .bind(stmt->fields());
}

void transfer_partition_mysql(const Partition& partition, const MySqlSourceConfig& source,
                              const ReadJob& job, const SendCtx& ctx) {
    if (job.chunk_plan) {
        read_keyset(source, job, ctx);
    } else {
        read_partition(partition, source, job, ctx);
    }
}

}  // namespace brindlepot::source
