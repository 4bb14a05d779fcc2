// Resumable keyset chunked reads, shared by the PostgreSQL and MySQL sources: the chunk plan, one
// chunk's paging, the highest key of a chunk, and the chunk loop that commits a chunk's uploads
// before it stores the chunk's cursor. A chunk never splits the rows of a key: it ends at a key,
// found first, and holds every row up to and including it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/core/types.hpp"
#include "engine/source/relational.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source {

// Checks the keyset column (transform::ordering_column): selected, not transformed,
// a NOT NULL Int16/Int32/Int64/UInt32 source column. Throws EtlError::Config otherwise.
ChunkPlan build_chunk_plan(const TransferConfig& config, const SelectPlan& plan,
                           const std::vector<ColumnType>& source_columns, std::uint64_t chunk_rows,
                           std::optional<std::string> last_watermark,
                           std::optional<std::string> upper,
                           std::optional<std::string> resume_cursor);

// One chunk's paging, given to the statement builders: the quoted key column, the cursor (the
// text of an integer; rows with a key above it), the rows a chunk holds at least (the key of the
// limit-th row above the cursor ends it), and that last key once found (the text of an integer;
// none: every row above the cursor).
struct Keyset {
    std::string column;
    std::optional<std::string> cursor;
    std::uint64_t limit = 0;
    std::optional<std::string> last;
};

// The key of the batch's last row, widened; none for an empty batch or a NULL key.
// EtlError::Internal when the column is not an Int64, Int32, Int16 or UInt32 array.
std::optional<__int128> last_int_key(const arrow::RecordBatch& batch, std::size_t index);

// A chunk's end of the send path: notes each batch's last key before pushing it.
class ChunkKeys {
  public:
    ChunkKeys(BatchSender& sender, std::size_t column_index)
        : sender_(sender), index_(column_index) {}

    // The sender's push, push_piece and push_last, each noting the batches' keys first.
    void push(arrow::RecordBatch batch);
    void push_piece(std::vector<arrow::RecordBatch>& batches);
    void push_last(arrow::RecordBatch batch);
    std::optional<__int128> highest() const { return highest_; }

  private:
    void note(const arrow::RecordBatch& batch);

    BatchSender& sender_;
    std::size_t index_;
    std::optional<__int128> highest_;
};

// The source's answer to a keyset's last-key statement: the key of the limit-th row above the
// cursor as text, none when fewer rows lie above it. Called on a blocking-pool thread while the
// chunk before is read, so it runs on a connection of its own, opened with `stop` (the same token
// at every call), which ends a statement still running when the read fails or is stopped, or a
// chunk's commit fails; a stopped lookup leaves no statement running on the server.
using ChunkLastKey =
    std::function<std::optional<std::string>(const Keyset& keyset, std::stop_token stop)>;

// Reads the chunk a keyset describes, pushing its batches through `keys`, and answers how the chunk
// ended (its last batch is pushed by the loop). It waits on the source under the sender's
// read_stop().
using ChunkReader = std::function<ReadEnd(const Keyset& keyset, ChunkKeys& keys)>;

// The chunk loop: from the plan's resume cursor on, finds each chunk's last key (the next one's
// while a chunk is read), reads the chunk, and stops after the chunk that had none (fewer than
// chunk_rows rows were left). Each chunk is committed by the sender's seal(): its uploads finish
// while the next chunk is read; once they have all succeeded its last key (the highest key read,
// for the final chunk) is stored as the cursor, before any upload of the next chunk starts and
// before any failure of the read is passed on; no chunk is read after an upload or a commit
// failed, and the chunk reader, which reads under the sender's read_stop(), is stopped by it. The
// read ends through the sender's finish().
// `quoted_column` is the key column in the source's identifier quoting.
void run_keyset_read(const ChunkPlan& plan, std::string quoted_column, const ReadJob& job,
                     BatchSender& sender, const ChunkLastKey& last_key,
                     const ChunkReader& read_chunk);

}  // namespace brindlepot::source
