// The body of a ClickHouse insert: an Arrow IPC stream, optionally gzip- or zstd-compressed,
// produced as the HTTP client pulls it. Encoding runs inside the client's read callback on the
// upload task's own thread, so an upload never waits for an encoder queued behind other work, and
// at most one read buffer of encoded bytes exists at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/config.hpp"
#include "platform/arrow/ipc.hpp"

namespace brindlepot::sink::clickhouse {

inline constexpr int kInsertAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstRetryWait{250};
inline constexpr int kGzipLevel = 6;
inline constexpr int kZstdLevel = 3;

class InsertBody {
  public:
    InsertBody(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches,
               InsertCompression compression);
    ~InsertBody();
    InsertBody(const InsertBody&) = delete;
    InsertBody& operator=(const InsertBody&) = delete;

    // Fills up to `capacity` bytes of body; 0 only at the end. Throws arrow::ArrowError or
    // std::runtime_error (compressor failure).
    std::size_t read(char* dst, std::size_t capacity);
    // Bytes handed out so far (compressed bytes when compressing).
    uint64_t bytes_out() const { return bytes_out_; }

  private:
    struct Compressor;
    arrow::ipc::StreamEncoder encoder_;
    std::unique_ptr<Compressor> compressor_;
    uint64_t bytes_out_ = 0;
};

}  // namespace brindlepot::sink::clickhouse
