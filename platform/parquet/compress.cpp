/*
 * Compresses one page buffer with the codec chosen at construction. For zstd, one compression
 * context is created by the constructor, reused on every call and freed by the destructor.
 */
#include "platform/parquet/compress.hpp"

#include <snappy.h>
#include <zstd.h>

#include "platform/parquet/error.hpp"

namespace brindlepot::parquet {

Compressor::Compressor(Codec codec, int zstd_level) : codec_(codec), level_(zstd_level) {
    if (codec_ == Codec::Zstd) {
        zstd_ctx_ = ZSTD_createCCtx();
        if (!zstd_ctx_) throw ParquetError("cannot allocate a zstd compression context");
    }
}

Compressor::~Compressor() {
    if (zstd_ctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_ctx_));
}

void Compressor::compress(std::string_view in, std::string& out) {
    switch (codec_) {
        case Codec::Uncompressed:
            out.assign(in);
            return;
        case Codec::Snappy: {
            // The output is sized to the codec's worst case before writing, then shrunk to the
            // bytes actually produced.
            out.resize(snappy::MaxCompressedLength(in.size()));
            size_t n = 0;
            snappy::RawCompress(in.data(), in.size(), out.data(), &n);
            out.resize(n);
            return;
        }
        case Codec::Zstd: {
            out.resize(ZSTD_compressBound(in.size()));
            size_t n = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(zstd_ctx_), out.data(), out.size(),
                                         in.data(), in.size(), level_);
            // zstd reports failure through the returned size, so it is checked before being used
            // to resize.
            if (ZSTD_isError(n)) {
                throw ParquetError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
            }
            out.resize(n);
            return;
        }
    }
}

}  // namespace brindlepot::parquet
