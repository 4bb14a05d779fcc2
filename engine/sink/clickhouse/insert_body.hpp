// The body of a ClickHouse insert: an Arrow IPC stream, optionally gzip- or zstd-compressed,
// produced as the HTTP client pulls it. Encoding runs inside the client's read callback on the
// upload task's own thread, so an upload never waits for an encoder queued behind other work, and
// at most one read buffer of encoded bytes exists at a time.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/config.hpp"
#include "platform/arrow/ipc.hpp"

namespace brindlepot::sink::clickhouse {

inline constexpr int kGzipLevel = 6;
inline constexpr int kZstdLevel = 3;

class InsertBody {
  public:
    // Throws std::runtime_error when the compressor cannot be set up.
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
