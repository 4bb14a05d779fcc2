#pragma once
// Page compression for the codecs the writer offers.

#include <memory>
#include <string>
#include <string_view>

#include "platform/parquet/metadata.hpp"

namespace brindlepot::parquet {

// One compressor per column writer, so a zstd context is reused across pages.
class Compressor {
  public:
    Compressor(Codec codec, int zstd_level);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    Codec codec() const { return codec_; }
    // Replaces `out` with the compressed form of `in` (a copy for Uncompressed).
    void compress(std::string_view in, std::string& out);

  private:
    Codec codec_;
    int level_;
    void* zstd_ctx_ = nullptr;
};

}  // namespace brindlepot::parquet
