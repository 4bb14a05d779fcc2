// The body of a ClickHouse insert: an Arrow IPC stream, optionally gzip- or zstd-compressed,
// produced as the HTTP client pulls it. Encoding runs inside the client's read callback on the
// upload task's own thread, so an upload never waits for an encoder queued behind other work, and
// at most one read buffer of encoded bytes exists at a time.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/config.hpp"
#include "platform/arrow/ipc.hpp"

namespace brindlepot::sink::clickhouse {

inline constexpr int kGzipLevel = 6;
inline constexpr int kZstdLevel = 3;

// zstd compression contexts kept for the next insert. Every insert compresses on a context of its
// own, single-threaded, on the thread that produces its body: concurrent inserts compress on as
// many of the runtime's threads and none waits for another's context, and libzstd starts no
// threads. A context made per insert set up its tables in fresh pages each time and left them
// scattered over the allocator's per-thread arenas, resident; so a sink keeps the contexts of
// finished frames, as many as were ever in use at once.
class ZstdContexts {
  public:
    ZstdContexts() = default;
    ZstdContexts(const ZstdContexts&) = delete;
    ZstdContexts& operator=(const ZstdContexts&) = delete;
    ~ZstdContexts();

    // A kept context, or a new one at kZstdLevel. Throws std::runtime_error when a new one
    // cannot be set up.
    ZSTD_CCtx* take();
    // Keeps `ctx` for the next take(), its frame ended or abandoned (a failed attempt).
    void give(ZSTD_CCtx* ctx) noexcept;
    std::size_t kept() const;

  private:
    mutable std::mutex m_;
    std::vector<ZSTD_CCtx*> idle_;
};

class InsertBody {
  public:
    // Throws std::runtime_error when the compressor cannot be set up. zstd contexts come from
    // `contexts` and go back to it; without one, each body makes its own.
    InsertBody(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches,
               InsertCompression compression, std::shared_ptr<ZstdContexts> contexts = nullptr);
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
