#include "engine/core/send.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "engine/core/archive.hpp"
#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/pacing.hpp"
#include "engine/core/sink.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/log/log.hpp"

namespace brindlepot {

MemoryBudget make_memory_budget(std::uint64_t max_memory_bytes) {
    if (max_memory_bytes == 0) return nullptr;
    return std::make_shared<rt::ByteSemaphore>(std::min(max_memory_bytes, kMaxBudgetPermits));
}

std::uint64_t pool_limit(const TransferConfig& config) {
    constexpr std::uint64_t kMinUncounted = std::uint64_t{32} << 20;
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    const std::uint64_t readers = std::max<std::uint64_t>(config.parallelism, 1);
    std::uint64_t held = config.max_memory_bytes;
    if (held == 0)
        held = std::min(kCap / 4, readers * std::max(config.insert_bytes, config.batch_bytes) * 2);
    // Per reader, blocks of power-of-two sizes: the batch being built (up to twice batch_bytes)
    // and the finished one waiting for permits (as much again).
    const std::uint64_t per_reader = std::min(config.batch_bytes, kCap) * 4;
    const std::uint64_t uncounted = per_reader > kCap / readers ? kCap : per_reader * readers;
    return std::min(held, kCap) + std::max(uncounted, kMinUncounted);
}

std::uint64_t insert_threshold_for(const TransferConfig& config, std::uint64_t readers) {
    if (config.max_memory_bytes == 0) return config.insert_bytes;
    const std::uint64_t share = config.max_memory_bytes / 2 / std::max<std::uint64_t>(readers, 1);
    return std::min(config.insert_bytes, std::max(share, config.batch_bytes));
}

std::uint64_t batch_byte_size(const arrow::RecordBatch& batch) { return batch.memory_size(); }

bool BatchSender::InsertBuffer::push(arrow::RecordBatch batch, Reservation reservation,
                                     std::uint64_t bytes) {
    batches.push_back(std::move(batch));
    reservations.push_back(std::move(reservation));
    buffered_bytes += bytes;
    return !hold && buffered_bytes >= threshold_bytes;
}

double seconds_since(std::chrono::steady_clock::time_point started) {
    auto now = std::chrono::steady_clock::now();
    if (now <= started) return 0.0;
    return std::chrono::duration<double>(now - started).count();
}

void report_progress(const SendCtx& ctx) {
    if (!ctx.on_progress || !*ctx.on_progress) return;
    const auto& c = *ctx.counters;
    Progress p;
    p.elapsed_secs = seconds_since(ctx.started);
    p.rows_read = c.rows_read.load(std::memory_order_relaxed);
    p.rows_written = c.rows_written.load(std::memory_order_relaxed);
    p.bytes_written = c.bytes_written.load(std::memory_order_relaxed);
    p.rows_per_sec = p.elapsed_secs > 0 ? double(p.rows_written) / p.elapsed_secs : 0.0;
    (*ctx.on_progress)(p);
}

namespace {

// Everything one upload needs; owned by the task, so its permits return when it ends,
// whether it finishes, fails or is aborted.
struct Upload {
    SendCtx ctx;  // ctx.stop is the reader's token
    arrow::SchemaPtr schema;
    std::vector<arrow::RecordBatch> batches;
    std::vector<Reservation> reservations;
    std::uint64_t first_read = 0;  // the read-order number of its first row (ctx.read_order)
};

// The upload's batches with their rows' read-order numbers as a last column.
void number_rows(Upload& up) {
    std::vector<arrow::Field> fields = up.schema->fields();
    fields.emplace_back(std::string(kReadOrderColumn), arrow::DataType::int64());
    up.schema = arrow::make_schema(std::move(fields), up.schema->metadata());
    auto next = static_cast<std::int64_t>(up.first_read);
    for (arrow::RecordBatch& batch : up.batches) {
        arrow::Int64Builder order;
        order.reserve(batch.num_rows());
        for (std::int64_t i = 0; i < batch.num_rows(); ++i) order.unchecked_append(next++);
        std::vector<arrow::Array> columns = batch.columns();
        columns.push_back(order.finish());
        batch = arrow::RecordBatch::make(up.schema, std::move(columns), batch.num_rows());
    }
}

void upload_task(Upload& up, std::stop_token own) {
    // The insert gives up when the task set is aborted or when its reader is cancelled, so a
    // reader blocked in reap() is released promptly either way.
    std::stop_source stop;
    std::stop_callback on_abort(own, [&] { stop.request_stop(); });
    std::stop_callback on_cancel(up.ctx.stop, [&] { stop.request_stop(); });
    std::uint64_t rows = 0;
    for (const auto& b : up.batches) rows += b.num_rows();
    if (up.ctx.read_order) number_rows(up);
    std::uint64_t sent =
        up.ctx.sink->insert_batches(*up.ctx.table, up.schema, up.batches, stop.get_token());
    auto& c = *up.ctx.counters;
    c.rows_written.fetch_add(rows, std::memory_order_relaxed);
    c.bytes_written.fetch_add(sent, std::memory_order_relaxed);
    report_progress(up.ctx);
}

}  // namespace

namespace {

// How often a reader waiting for permits checks whether anything else can still free them.
constexpr std::chrono::milliseconds kStallCheck{20};

// Waits for permits without shredding inserts: the reader's buffered batches hold permits too,
// but they are flushed (`flush_held`) only when no upload of the transfer is running, i.e. when
// nothing but buffered batches (ours or other waiting readers') could give permits back. The
// transfer then only waits for that flush, as for a reader's last one, so it goes out in pieces
// the same way.
template <class FlushHeld>
rt::Permits acquire_permits(const SendCtx& ctx, std::uint64_t want, const FlushHeld& flush_held) {
    if (auto got = ctx.budget->try_acquire(want)) return std::move(*got);
    const auto flush_if_stalled = [&] {
        if (ctx.counters->uploads_in_flight.load(std::memory_order_acquire) == 0) flush_held();
    };
    flush_if_stalled();
    try {
        return ctx.budget->acquire(want, ctx.stop, kStallCheck, flush_if_stalled);
    } catch (const rt::Cancelled&) {
        throw EtlError::cancelled();
    }
}

}  // namespace

void BatchSender::push_batch(arrow::RecordBatch batch) {
    const std::uint64_t bytes = batch_byte_size(batch);
    Reservation reservation;
    if (ctx_.budget) {
        std::uint64_t want = std::min(ctx_.budget_bytes, bytes);
        want = std::clamp<std::uint64_t>(want, 1, kMaxBatchPermits);
        reservation.held = acquire_permits(ctx_, want, [this] { flush(kTailPieces); });
    }
    if (buffer_.push(std::move(batch), std::move(reservation), bytes)) flush();
}

namespace {

// Counted before the spawn, uncounted only after the upload's permits are back.
struct InFlight {
    std::shared_ptr<TransferCounters> counters;
    explicit InFlight(std::shared_ptr<TransferCounters> c) : counters(std::move(c)) {
        counters->uploads_in_flight.fetch_add(1, std::memory_order_acq_rel);
    }
    InFlight(InFlight&& o) noexcept : counters(std::move(o.counters)) {}
    ~InFlight() {
        if (counters) counters->uploads_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
};

template <class Failure>
void spawn_upload(const SendCtx& ctx, UploadTasks& tasks, const std::shared_ptr<Failure>& failure,
                  const arrow::SchemaPtr& schema, std::vector<arrow::RecordBatch> batches,
                  std::vector<Reservation> reservations) {
    auto up = std::make_shared<Upload>();
    up->ctx = ctx;
    up->schema = schema;
    up->batches = std::move(batches);
    up->reservations = std::move(reservations);
    if (ctx.read_order) {
        // Taken here, on the reader's thread, so that the numbers follow the read whatever order
        // the uploads then run in.
        std::uint64_t rows = 0;
        for (const auto& b : up->batches) rows += static_cast<std::uint64_t>(b.num_rows());
        up->first_read = ctx.read_order->fetch_add(rows, std::memory_order_relaxed);
    }
    tasks.spawn([in_flight = InFlight(ctx.counters), up = std::move(up),
                 failure](std::stop_token stop) mutable {
        auto counted = std::move(in_flight);
        // Drop the upload's state (batches and permits) as soon as the task ends.
        auto owned = std::move(up);
        try {
            upload_task(*owned, stop);
        } catch (...) {
            // Stops the reader's read at once, not when the source sends more.
            failure->note(std::current_exception());
            throw;
        }
    });
}

}  // namespace

void BatchSender::flush(std::size_t pieces, std::size_t min_pieces) {
    if (buffer_.batches.empty()) return;
    // Nothing is sent after a failed upload.
    rethrow_failure();
    settle();
    auto batches = std::exchange(buffer_.batches, {});
    auto reservations = std::exchange(buffer_.reservations, {});
    const std::uint64_t total = std::exchange(buffer_.buffered_bytes, 0);
    pieces = std::min<std::uint64_t>({pieces, batches.size(), total / kMinTailPieceBytes});
    pieces = std::min<std::uint64_t>(std::max(pieces, min_pieces), batches.size());
    if (pieces <= 1) {
        spawn_upload(ctx_, open_tasks(), failure_, schema_, std::move(batches),
                     std::move(reservations));
        return;
    }
    // Consecutive runs of whole batches, each closed once it reaches its share of the bytes.
    const std::uint64_t share = (total + pieces - 1) / pieces;
    std::vector<arrow::RecordBatch> run;
    std::vector<Reservation> held;
    std::uint64_t run_bytes = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        run_bytes += batch_byte_size(batches[i]);
        run.push_back(std::move(batches[i]));
        held.push_back(std::move(reservations[i]));
        if (run_bytes >= share || i + 1 == batches.size()) {
            spawn_upload(ctx_, open_tasks(), failure_, schema_, std::exchange(run, {}),
                         std::exchange(held, {}));
            run_bytes = 0;
        }
    }
}

namespace {

// An upload's failure as the reader reports it.
[[noreturn]] void throw_upload_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const EtlError&) {
        throw;
    } catch (...) {
        throw EtlError::other(
            fmt::format("upload task failed: {}", describe_task_failure(failure)));
    }
}

// Takes one task out of the set (waiting for one to finish, or only a finished one), turning a
// failure into the reader's EtlError. False when there was nothing to take.
bool take_one(UploadTasks& tasks, bool wait, const std::stop_token& stop) {
    try {
        return wait ? tasks.join_next(stop).has_value() : tasks.try_join_next().has_value();
    } catch (const EtlError&) {
        throw;
    } catch (...) {
        // The reader itself is being cancelled: that is not a failure of its uploads.
        if (stop.stop_requested()) throw EtlError::cancelled();
        throw_upload_failure(std::current_exception());
    }
}

// Waits for the reader's upload tasks in completion order (with wait_all false, only
// collects those already finished) and throws the first failure, leaving the other tasks in the
// set. `stop` is the reader's: a cancelled reader stops waiting at once (EtlError::cancelled()),
// and its uploads are interrupted too.
void reap(UploadTasks& tasks, bool wait_all, const std::stop_token& stop) {
    while (take_one(tasks, wait_all, stop)) {
    }
}

}  // namespace

void BatchSender::Failure::note(std::exception_ptr failure) {
    {
        std::lock_guard lock(m);
        if (!first) first = std::move(failure);
    }
    stop.request_stop();
}

void BatchSender::rethrow_failure() const {
    std::exception_ptr failure;
    {
        std::lock_guard lock(failure_->m);
        failure = failure_->first;
    }
    if (failure) throw_upload_failure(failure);
}

BatchSender::BatchSender(SendCtx ctx, arrow::SchemaPtr schema,
                         std::optional<std::string> archive_part, ReapEvery reap)
    : ctx_(std::move(ctx)),
      schema_(std::move(schema)),
      reap_(reap),
      buffer_(ctx_.insert_threshold),
      follow_stop_(ctx_.stop, [failure = failure_.get()] { failure->stop.request_stop(); }) {
    if (ctx_.archive && archive_part) {
        archive_ =
            std::make_unique<S3ArchiveWriter>(ctx_.archive->writer_for(*archive_part, schema_));
    }
}

BatchSender::~BatchSender() = default;

void BatchSender::send(arrow::RecordBatch batch) {
    if (archive_) archive_->write(batch, ctx_.stop);
    push_batch(std::move(batch));
}

void BatchSender::push(arrow::RecordBatch batch) {
    const auto rows = static_cast<std::uint64_t>(batch.num_rows());
    send(std::move(batch));
    if (reap_ == ReapEvery::Batch) reap_finished();
    pace(rows);
}

void BatchSender::push_piece(std::vector<arrow::RecordBatch>& batches) {
    for (auto& batch : batches) push(std::move(batch));
    batches.clear();
    if (reap_ == ReapEvery::Piece) reap_finished();
}

void BatchSender::push_last(arrow::RecordBatch batch) { send(std::move(batch)); }

void BatchSender::pace(std::uint64_t rows) {
    if (!ctx_.throttle) return;
    try {
        ctx_.throttle->acquire(rows, ctx_.stop);
    } catch (const rt::Cancelled&) {
        throw EtlError::cancelled();
    }
}

void BatchSender::reap_finished() {
    if (committing_.is_finished()) settle();
    reap(open_tasks(), false, ctx_.stop);
}

void BatchSender::flush_tail() {
    // What a hold gathered may be more than one insert's worth.
    const std::uint64_t threshold = std::max<std::uint64_t>(buffer_.threshold_bytes, 1);
    const std::uint64_t inserts = (buffer_.buffered_bytes + threshold - 1) / threshold;
    flush(kTailPieces, static_cast<std::size_t>(inserts));
    buffer_.hold = false;
}

void BatchSender::commit(std::uint64_t rows_read) {
    settle();
    flush_tail();
    reap(open_tasks(), true, ctx_.stop);
    ctx_.counters->rows_read.fetch_add(rows_read, std::memory_order_relaxed);
}

void BatchSender::seal(ReadEnd chunk, std::string_view label,
                       std::function<void(std::stop_token)> then) {
    settle();
    flush_tail();
    UploadTasks& sealed = open_tasks();
    open_ ^= 1;
    // A blocking task: it waits on the uploads, and on the destination for `then`.
    committing_ = rt::spawn_blocking([this, &sealed, rows = chunk.rows, coerced = chunk.coerced,
                                      label = std::string(label),
                                      then = std::move(then)](std::stop_token own) {
        // Ends with the sender (abort) or with the reader (cancellation).
        std::stop_source stop;
        std::stop_callback on_abort(own, [&] { stop.request_stop(); });
        std::stop_callback on_cancel(ctx_.stop, [&] { stop.request_stop(); });
        try {
            reap(sealed, true, stop.get_token());
            ctx_.counters->rows_read.fetch_add(rows, std::memory_order_relaxed);
            warn_coerced(label, coerced);
            then(stop.get_token());
            report_progress(ctx_);
        } catch (...) {
            failure_->note(std::current_exception());
            throw;
        }
    });
}

void BatchSender::settle() {
    if (!committing_.valid()) return;
    try {
        committing_.join(ctx_.stop);
    } catch (const rt::Cancelled&) {
        throw EtlError::cancelled();
    }
}

void BatchSender::close_archive() {
    if (!archive_) return;
    archive_->close(ctx_.stop);
    archive_.reset();
}

void BatchSender::finish(ReadEnd end, std::string_view label, std::string_view done) {
    if (end.last) push_last(std::move(*end.last));
    settle();
    close_archive();
    commit(end.rows);
    if (!end.committed) report_progress(ctx_);
    if (!done.empty()) BP_LOG_INFO(log_targets::kSync, "{}", done);
    warn_coerced(label, end.coerced);
}

}  // namespace brindlepot
