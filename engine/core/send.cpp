#include "engine/core/send.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/core/error.hpp"
#include "engine/core/sink.hpp"

namespace brindlepot {

MemoryBudget make_memory_budget(std::uint64_t max_memory_bytes) {
    if (max_memory_bytes == 0) return nullptr;
    return std::make_shared<rt::ByteSemaphore>(std::min(max_memory_bytes, kMaxBudgetPermits));
}

std::uint64_t batch_byte_size(const arrow::RecordBatch& batch) { return batch.memory_size(); }

bool InsertBuffer::push(arrow::RecordBatch batch, Reservation reservation, std::uint64_t bytes) {
    batches.push_back(std::move(batch));
    reservations.push_back(std::move(reservation));
    buffered_bytes += bytes;
    return buffered_bytes >= threshold_bytes;
}

namespace {

// Everything one upload needs; owned by the task, so its permits return when it ends,
// whether it finishes, fails or is aborted.
struct Upload {
    std::shared_ptr<Sink> sink;
    std::shared_ptr<const std::string> table;
    std::shared_ptr<TransferCounters> counters;
    ProgressCallback on_progress;
    std::chrono::steady_clock::time_point started;
    std::stop_token reader_stop;
    arrow::SchemaPtr schema;
    std::vector<arrow::RecordBatch> batches;
    std::vector<Reservation> reservations;
};

double seconds_since(std::chrono::steady_clock::time_point started) {
    auto now = std::chrono::steady_clock::now();
    if (now <= started) return 0.0;
    return std::chrono::duration<double>(now - started).count();
}

void upload_task(Upload& up, std::stop_token own) {
    // The insert gives up when the task set is aborted or when its reader is cancelled, so a
    // reader blocked in reap() is released promptly either way.
    std::stop_source stop;
    std::stop_callback on_abort(own, [&] { stop.request_stop(); });
    std::stop_callback on_cancel(up.reader_stop, [&] { stop.request_stop(); });
    std::uint64_t rows = 0;
    for (const auto& b : up.batches) rows += b.num_rows();
    std::uint64_t sent =
        up.sink->insert_batches(*up.table, up.schema, up.batches, stop.get_token());
    auto& c = *up.counters;
    c.rows_written.fetch_add(rows, std::memory_order_relaxed);
    c.bytes_written.fetch_add(sent, std::memory_order_relaxed);
    if (up.on_progress && *up.on_progress) {
        Progress p;
        p.elapsed_secs = seconds_since(up.started);
        p.rows_read = c.rows_read.load(std::memory_order_relaxed);
        p.rows_written = c.rows_written.load(std::memory_order_relaxed);
        p.bytes_written = c.bytes_written.load(std::memory_order_relaxed);
        p.rows_per_sec = p.elapsed_secs > 0 ? double(p.rows_written) / p.elapsed_secs : 0.0;
        (*up.on_progress)(p);
    }
}

}  // namespace

void SendCtx::push_batch(const SendCtx& ctx, UploadTasks& tasks, InsertBuffer& buffer,
                         const arrow::SchemaPtr& schema, arrow::RecordBatch batch) {
    const std::uint64_t bytes = batch_byte_size(batch);
    Reservation reservation;
    if (ctx.budget) {
        std::uint64_t want = std::min(ctx.budget_bytes, bytes);
        want = std::clamp<std::uint64_t>(want, 1, kMaxBatchPermits);
        if (auto got = ctx.budget->try_acquire(want)) {
            reservation.held = std::move(*got);
        } else {
            // Never wait for permits while holding batches of our own: they could be the
            // permits we wait for.
            if (!buffer.batches.empty()) flush(ctx, tasks, buffer, schema);
            reservation.held = ctx.budget->acquire(want, ctx.stop);
        }
    }
    if (buffer.push(std::move(batch), std::move(reservation), bytes)) {
        flush(ctx, tasks, buffer, schema);
    }
}

void SendCtx::flush(const SendCtx& ctx, UploadTasks& tasks, InsertBuffer& buffer,
                    const arrow::SchemaPtr& schema) {
    if (buffer.batches.empty()) return;
    auto up = std::make_shared<Upload>();
    up->sink = ctx.sink;
    up->table = ctx.table;
    up->counters = ctx.counters;
    up->on_progress = ctx.on_progress;
    up->started = ctx.started;
    up->reader_stop = ctx.stop;
    up->schema = schema;
    up->batches = std::exchange(buffer.batches, {});
    up->reservations = std::exchange(buffer.reservations, {});
    buffer.buffered_bytes = 0;
    tasks.spawn([up = std::move(up)](std::stop_token stop) mutable {
        // Drop the upload's state (batches and permits) as soon as the task ends.
        auto owned = std::move(up);
        upload_task(*owned, stop);
    });
}

namespace {

// Takes one task out of the set (waiting for one to finish, or only a finished one), turning a
// failure into the reader's EtlError. False when there was nothing to take.
bool take_one(UploadTasks& tasks, bool wait, const std::stop_token& stop) {
    try {
        return wait ? tasks.join_next(stop).has_value() : tasks.try_join_next().has_value();
    } catch (const rt::Cancelled& e) {
        if (stop.stop_requested()) throw;  // the reader itself is being cancelled
        throw EtlError::other(std::string("upload task failed: ") + e.what());
    } catch (const EtlError&) {
        throw;
    } catch (const std::exception& e) {
        throw EtlError::other(std::string("upload task failed: ") + e.what());
    } catch (...) {
        throw EtlError::other("upload task failed: task panicked with an unknown exception");
    }
}

}  // namespace

void reap(UploadTasks& tasks, std::stop_token stop) {
    while (take_one(tasks, true, stop)) {
    }
}

void reap(UploadTasks& tasks, bool wait_all, std::stop_token stop) {
    while (take_one(tasks, wait_all, stop)) {
    }
}

}  // namespace brindlepot
