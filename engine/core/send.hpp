// Send path shared by every reader: memory budget, insert buffer, upload tasks, and the
// per-reader BatchSender that every reader pushes its record batches through.
//
// Each batch first takes byte permits from the attempt's memory budget, waits in the reader's
// InsertBuffer until the buffer reaches its threshold, and then travels to a newly spawned upload
// task that inserts it into the destination. Finished uploads are collected while reading goes
// on; at its end a reader waits for all of them before it counts its rows as read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "engine/core/offload.hpp"
#include "platform/arrow/pool.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/runtime/runtime.hpp"

namespace brindlepot {

class Sink;
class ReadThrottle;
class S3ArchiveWriter;
struct ArchiveRunInfo;

// Shared by all readers and upload tasks of one attempt; plain relaxed additions.
struct TransferCounters {
    std::atomic<std::uint64_t> rows_read{0};
    std::atomic<std::uint64_t> rows_written{0};
    std::atomic<std::uint64_t> bytes_written{0};
    // Upload tasks spawned and not yet ended (their permits not yet returned).
    std::atomic<std::uint64_t> uploads_in_flight{0};
};

// The memory budget: a FIFO counting semaphore of byte permits, or none (unbounded).
using MemoryBudget = std::shared_ptr<rt::ByteSemaphore>;

// Largest permit count the budget semaphore takes.
inline constexpr std::uint64_t kMaxBudgetPermits = (std::uint64_t{1} << 61) - 1;
// A reader's last flush (end of input or chunk) is waited for before anything else can happen,
// so it goes out as up to this many concurrent inserts of at least kMinTailPieceBytes each: sent
// as one, a 32 MiB last insert was compressed, sent and decoded by the receiver while the
// transfer only waited, a third of a BigQuery or API run.
inline constexpr std::size_t kTailPieces = 4;
inline constexpr std::uint64_t kMinTailPieceBytes = std::uint64_t{4} << 20;

// Largest number of permits one batch takes.
inline constexpr std::uint64_t kMaxBatchPermits = 0xFFFFFFFFull;

// None when max_memory_bytes is 0, else min(max_memory_bytes, 2^61 - 1) permits.
MemoryBudget make_memory_budget(std::uint64_t max_memory_bytes);

// How much the buffer pool may hold (blocks in use plus blocks kept) for one transfer: the
// memory budget, or two inserts per reader without one, plus room per reader for what the budget
// does not count (the batches being built and the finished batch waiting for permits), so that
// released blocks are kept for the next batches instead of coming back as fresh pages.
std::uint64_t pool_limit(const TransferConfig& config);

// The buffered bytes at which a reader starts an upload: `insert_bytes`, lowered so that each of
// the `readers` that run at once fills its inserts within its half of a budget share
// (max_memory_bytes / (2 * readers)), but never below one batch (`batch_bytes`). Without the cap,
// P readers each waiting to fill 32 MiB under a smaller budget held every permit in their
// buffers, and uploads started only once every reader was stalled. Sharing by `parallelism`
// when fewer readers run would cut a lone reader's inserts for nothing.
std::uint64_t insert_threshold_for(const TransferConfig& config, std::uint64_t readers);

// Permits taken from the budget for one batch (none without a budget); given back to the
// semaphore when the reservation is destroyed, which may wake waiting readers.
struct Reservation {
    rt::Permits held;

    std::uint64_t permits() const { return held.count(); }
};

// Batch size as counted against the budget: every column's physical memory size.
std::uint64_t batch_byte_size(const arrow::RecordBatch& batch);

// A reader's upload tasks; destroying the set aborts the tasks still running.
using UploadTasks = rt::TaskSet<void>;

// A reader's send context. The driver builds one template per attempt and every reader
// gets a copy, which shares everything it refers to; `stop` is the reader's own token.
struct SendCtx {
    std::shared_ptr<Sink> sink;
    MemoryBudget budget;
    std::uint64_t budget_bytes = 0;
    // Buffered bytes at which a reader's BatchSender starts an upload (insert_threshold_for()).
    std::uint64_t insert_threshold = 0;
    std::shared_ptr<const std::string> table;
    std::shared_ptr<TransferCounters> counters;
    ProgressCallback on_progress;
    std::shared_ptr<const ArchiveRunInfo> archive;
    std::shared_ptr<ReadThrottle> throttle;
    std::chrono::steady_clock::time_point started{};
    // Lets the buffer pool keep the blocks of finished batches for reuse while any copy of this
    // context (a reader or an upload) lives.
    std::shared_ptr<const arrow::PoolLease> pool_lease;
    // Set when the rows go to a staging table that a merge folds in: each upload's rows then carry
    // their place in the read as a last column, kReadOrderColumn, numbered from here as the
    // uploads leave their reader (in the order it pushed their batches).
    std::shared_ptr<std::atomic<std::uint64_t>> read_order;
    // Interrupts the wait for permits (throws rt::Cancelled) when the reader is cancelled.
    std::stop_token stop;
};

// Seconds from `started` to now; 0 when the clock reads earlier.
double seconds_since(std::chrono::steady_clock::time_point started);

// Calls the context's progress callback (if any) with the shared counters as they are now.
void report_progress(const SendCtx& ctx);

// When a reader collects its finished uploads: after every batch it pushes, or once after each
// piece of source data (a decoded COPY piece) it hands over with push_piece().
enum class ReapEvery { Batch, Piece };

// What a read (or one keyset chunk) ends with.
struct ReadEnd {
    std::optional<arrow::RecordBatch> last;  // the batch the decoder was still building
    std::uint64_t rows = 0;                  // every row read
    Coercions coerced;
    // Every row was committed already, chunk by chunk (seal()), and each commit reported progress
    // and its warnings: the end of such a read reports no progress of its own.
    bool committed = false;
};

// The end of a batcher's read: the batch it is building (when that holds rows), its row count and
// what it coerced.
template <class Batcher>
ReadEnd read_end(Batcher& batcher) {
    ReadEnd end;
    if (batcher.rows_in_batch() > 0) end.last = batcher.flush_batch();
    end.rows = batcher.rows_total();
    end.coerced = batcher.coercions();
    return end;
}

// One reader's end of the send path: its upload tasks, insert buffer, schema and optional archive
// object. A reader opens one, push()es every batch, and finish()es once; dropping it unfinished
// (on a failure) aborts its uploads, releases its permits and abandons the archive object.
class BatchSender {
  public:
    // `ctx` is the reader's own copy (ctx.stop is the reader's stop token; uploads start at
    // ctx.insert_threshold). `archive_part` names the reader's archive object ("range-0", "all",
    // "keyset"); with none, or when the transfer archives nothing, no object is opened. `reap`
    // sets when finished uploads are collected.
    BatchSender(SendCtx ctx, arrow::SchemaPtr schema, std::optional<std::string> archive_part,
                ReapEvery reap);
    BatchSender(const BatchSender&) = delete;
    BatchSender& operator=(const BatchSender&) = delete;
    ~BatchSender();

    // Archive write (when open) and push under the memory budget; then, by the reader's cadence,
    // collects finished uploads, and paces the batch's rows when the transfer has a pacer.
    void push(arrow::RecordBatch batch);
    // Pushes a piece's batches, then collects finished uploads once more: an upload that already
    // failed is reported before anything the reader does next. Leaves `batches` empty.
    void push_piece(std::vector<arrow::RecordBatch>& batches);
    // The read's (or chunk's) last batch: neither paced nor followed by a collection, since the
    // commit that comes next waits for every upload.
    void push_last(arrow::RecordBatch batch);
    // The rest of the read is in memory (fetched, being decoded): until the next commit() or
    // seal(), pushes start no upload at the insert threshold (a wait for permits still flushes),
    // and that call sends what was held as concurrent uploads of about the threshold at most. A
    // last upload started at the threshold just before the end could not be split.
    void hold_to_end() { buffer_.hold = true; }
    // Flushes, waits for every upload and adds `rows_read` to the shared counter: the reader's
    // rows so far are in the destination. Leaves the archive object open.
    void commit(std::uint64_t rows_read);
    // A chunked read's commit that lets reading go on: flushes (the caller has pushed the chunk's
    // last batch with push_last(), noting its keys; `chunk.last` is not sent), and hands every
    // upload so far to a task that waits for them, adds the chunk's rows to the shared
    // counter, writes its coercion warnings under `label`, runs `then` with its stop token (storing
    // the chunk's cursor) and reports progress. Later uploads start only once that task has
    // succeeded, so the destination never holds rows beyond the chunk being committed. Waiting
    // for the uploads before the next chunk left the source idle meanwhile: a PostgreSQL table
    // read in chunks of 100,000 rows ran at half the speed of one stream.
    void seal(ReadEnd chunk, std::string_view label, std::function<void(std::stop_token)> then);
    // Waits for the task of the last seal(), if one is pending; throws its failure. A chunked read
    // that fails calls it before passing its failure on, so the chunk being committed keeps its
    // cursor (and a failure of that commit is the one reported).
    void settle();
    // Stopped once the reader is stopped, or one of its uploads or the task of a seal() has
    // failed: what the reader waits on (the source's next rows, the next chunk's last key) ends
    // at once instead of when the source sends more, its statement cancelled. A progress report
    // that stops the transfer fails its upload.
    std::stop_token read_stop() const { return failure_->stop.get_token(); }
    // Runs `read`, the reader's reading under read_stop(): a read that ended cancelled because an
    // upload or a chunk's commit failed throws that failure instead.
    template <class Read>
    decltype(auto) reading(Read&& read) {
        try {
            return read();
        } catch (const EtlError& e) {
            if (e.is_cancelled()) rethrow_failure();
            throw;
        } catch (const rt::Cancelled&) {
            rethrow_failure();
            throw;
        }
    }
    // Throws the failure of an upload or of a seal()'s task, when one has failed.
    void rethrow_failure() const;
    // The end of every read: push_last() of the last batch, the commit of the last sealed chunk,
    // the archive object finished, commit() of the rows read, one progress report (none when
    // `end.committed`), then `done` (when given) logged at INFO and the coercion warnings under
    // `label`.
    void finish(ReadEnd end, std::string_view label, std::string_view done = {});

    const arrow::SchemaPtr& schema() const { return schema_; }
    const SendCtx& ctx() const { return ctx_; }

  private:
    // The batches the reader holds back until the next upload.
    struct InsertBuffer {
        explicit InsertBuffer(std::uint64_t threshold = 0) : threshold_bytes(threshold) {}

        std::vector<arrow::RecordBatch> batches;
        std::vector<Reservation> reservations;
        std::uint64_t buffered_bytes = 0;
        std::uint64_t threshold_bytes = 0;
        // Set once the rest of a read is in memory: the threshold then starts no upload, so that
        // the flush at the end of the read can split what is left into concurrent uploads (without
        // it, a 1M-record page set filled its second 32 MiB insert with its last page, sent as
        // one).
        bool hold = false;

        // True when the buffer should be flushed.
        bool push(arrow::RecordBatch batch, Reservation reservation, std::uint64_t bytes);
    };

    UploadTasks& open_tasks() { return task_sets_[open_]; }
    void send(arrow::RecordBatch batch);
    // Charges the batch against the budget, buffers it and spawns an upload when the buffer
    // reaches its threshold. Upload errors surface only when the sender reaps.
    void push_batch(arrow::RecordBatch batch);
    // Hands whatever is buffered to a new upload task, once the sealed chunk's commit has ended
    // (settle()): a chunk's uploads never start before the chunk before it is committed. With
    // `pieces` above 1, a large buffer goes out as up to that many concurrent uploads of whole
    // batches instead, and as at least `min_pieces` (as far as there are batches).
    void flush(std::size_t pieces = 1, std::size_t min_pieces = 1);
    // Collects finished uploads without waiting, and the sealed chunk's commit once it has ended;
    // throws the first failure.
    void reap_finished();
    void pace(std::uint64_t rows);
    // Flushes what is buffered; the last flush of a read or chunk may go out as several uploads.
    void flush_tail();
    // Finishes the archive object, if one is open.
    void close_archive();

    SendCtx ctx_;
    arrow::SchemaPtr schema_;
    // The uploads of the batches pushed since the last seal(), and the sealed ones; seal()
    // swaps their roles.
    UploadTasks task_sets_[2];
    std::size_t open_ = 0;
    ReapEvery reap_;
    InsertBuffer buffer_;
    std::unique_ptr<S3ArchiveWriter> archive_;
    // The first failure of an upload or a seal()'s task, and the read_stop() it requests; shared
    // with the tasks.
    struct Failure {
        std::mutex m;
        std::exception_ptr first;
        std::stop_source stop;
        void note(std::exception_ptr failure);
    };
    std::shared_ptr<Failure> failure_ = std::make_shared<Failure>();
    std::stop_callback<std::function<void()>> follow_stop_;
    // The sealed chunk's commit; declared last so that it ends before what it uses goes away.
    rt::Task<void> committing_;
};

}  // namespace brindlepot
