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
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "platform/arrow/ipc.hpp"

namespace brindlepot::sink::clickhouse {

inline constexpr int kGzipLevel = 6;
inline constexpr int kZstdLevel = 3;

// zstd contexts kept across a sink's inserts. A context made for every insert started its own
// worker threads, whose freed buffers stayed in those threads' malloc arenas: about 100 MiB of
// resident memory beyond the budget at one reader. Kept contexts allocate once.
//
// One context uses libzstd's worker threads, for an insert compressed alone (one reader); inserts
// compressed while it is taken use single-threaded contexts, which already run side by side and
// cost a fifth of its memory (about 3.5 against 17 MiB).
class ZstdContexts {
  public:
    // A context for one insert, returned (reset for a new frame) when the lease ends.
    class Lease {
      public:
        Lease(ZstdContexts* owner, ZSTD_CCtx* ctx, bool threaded)
            : owner_(owner), ctx_(ctx), threaded_(threaded) {}
        Lease(Lease&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)),
              ctx_(std::exchange(o.ctx_, nullptr)),
              threaded_(o.threaded_) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        ZSTD_CCtx* get() const { return ctx_; }

      private:
        ZstdContexts* owner_;
        ZSTD_CCtx* ctx_;
        bool threaded_;
    };

    ZstdContexts() = default;
    ~ZstdContexts();
    ZstdContexts(const ZstdContexts&) = delete;
    ZstdContexts& operator=(const ZstdContexts&) = delete;

    // Throws std::runtime_error when a new context cannot be set up.
    Lease acquire();

  private:
    void give_back(ZSTD_CCtx* ctx, bool threaded);

    std::mutex m_;
    ZSTD_CCtx* threaded_ = nullptr;  // idle, or null while leased or not yet made
    bool threaded_leased_ = false;
    std::vector<ZSTD_CCtx*> single_;  // idle single-threaded contexts
};

class InsertBody {
  public:
    // Throws std::runtime_error when the compressor cannot be set up. zstd takes its context from
    // `contexts` when given, else makes one of its own.
    InsertBody(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches,
               InsertCompression compression, ZstdContexts* contexts = nullptr);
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
