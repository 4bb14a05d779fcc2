// The body of a ClickHouse insert: an Arrow IPC stream, optionally gzip- or zstd-compressed,
// produced as the HTTP client pulls it. Encoding runs inside the client's read callback on the
// upload task's own thread, so an upload never waits for an encoder queued behind other work, and
// at most one read buffer of encoded bytes exists at a time.
#pragma once

#include <zstd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "engine/core/config.hpp"
#include "platform/arrow/ipc.hpp"

namespace brindlepot::sink::clickhouse {

inline constexpr int kGzipLevel = 6;
inline constexpr int kZstdLevel = 3;

// zstd compression contexts kept for the next insert. A context with worker threads holds its
// threads and some megabytes of buffers; one made and dropped per insert spawned the threads
// anew and left its freed buffers scattered over the allocator's per-thread arenas, which kept
// them resident. A sink keeps its contexts for its lifetime, at most `most` of them: two compress
// on up to four threads (more made no difference in any benchmark), and a body holds its context
// only until its frame ends.
class ZstdContexts {
  public:
    explicit ZstdContexts(std::size_t most = 2) : most_(most) {}
    ZstdContexts(const ZstdContexts&) = delete;
    ZstdContexts& operator=(const ZstdContexts&) = delete;
    ~ZstdContexts();

    // A kept context, or a new one at kZstdLevel with worker threads; waits while `most` are
    // in use. Throws rt::Cancelled when `stop` is requested first, std::runtime_error when a new
    // one cannot be set up.
    ZSTD_CCtx* take(std::stop_token stop = {});
    // Keeps `ctx`, whose last frame has ended, for the next take().
    void give(ZSTD_CCtx* ctx) noexcept;
    // Frees `ctx`, whose frame was abandoned (a failed attempt): resetting a context whose worker
    // threads still compress crashes them (libzstd 1.5.4), and freeing it waits for them.
    void drop(ZSTD_CCtx* ctx) noexcept;
    std::size_t kept() const;

  private:
    mutable std::mutex m_;
    std::condition_variable_any freed_;
    std::vector<ZSTD_CCtx*> idle_;
    std::size_t live_ = 0;  // kept or in use
    std::size_t most_;
};

class InsertBody {
  public:
    // Throws std::runtime_error when the compressor cannot be set up. zstd contexts come from
    // `contexts` (rt::Cancelled when `stop` ends the wait for one) and go back to it; without
    // one, each body makes its own.
    InsertBody(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches,
               InsertCompression compression, std::shared_ptr<ZstdContexts> contexts = nullptr,
               std::stop_token stop = {});
    ~InsertBody();
    InsertBody(const InsertBody&) = delete;
    InsertBody& operator=(const InsertBody&) = delete;

    // Fills up to `capacity` bytes of body; 0 only at the end. Throws arrow::ArrowError or
    // std::runtime_error (compressor failure).
    std::size_t read(char* dst, std::size_t capacity);
    // Bytes handed out so far (compressed bytes when compressing).
    uint64_t bytes_out() const { return bytes_out_; }

    class Compressor;

  private:
    std::size_t read_compressed(char* dst, std::size_t capacity);

    arrow::ipc::StreamEncoder encoder_;
    std::unique_ptr<Compressor> compressor_;
    std::vector<char> stage_;  // encoded bytes waiting for the compressor
    std::size_t stage_pos_ = 0, stage_len_ = 0;
    bool input_done_ = false;
    bool finished_ = false;  // the compressed stream has ended
    uint64_t bytes_out_ = 0;
};

// Sets one compression parameter; throws std::runtime_error naming it when zstd refuses it.
void set_zstd_parameter(ZSTD_CCtx* ctx, ZSTD_cParameter parameter, int value);

}  // namespace brindlepot::sink::clickhouse
