#include "engine/sink/clickhouse/insert_body.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace brindlepot::sink::clickhouse {

namespace {
// Encoded bytes staged for the compressor per refill.
constexpr std::size_t kStageSize = 64 * 1024;
}  // namespace

void set_zstd_parameter(ZSTD_CCtx* ctx, ZSTD_cParameter parameter, int value) {
    std::size_t rc = ZSTD_CCtx_setParameter(ctx, parameter, value);
    if (ZSTD_isError(rc)) {
        throw std::runtime_error(fmt::format("cannot set zstd parameter {} to {}: {}",
                                             static_cast<int>(parameter), value,
                                             ZSTD_getErrorName(rc)));
    }
}

// One compressed stream over the staged input.
class InsertBody::Compressor {
  public:
    virtual ~Compressor() = default;
    // Compresses from `in` (advancing it) into `out`; `finish` once no input follows. Returns the
    // bytes produced; sets `done` when the stream has ended.
    virtual std::size_t step(std::string_view& in, char* out, std::size_t cap, bool finish,
                             bool& done) = 0;
};

namespace {

class GzipCompressor final : public InsertBody::Compressor {
  public:
    GzipCompressor() {
        // windowBits 15 + 16: a single gzip member rather than a zlib stream.
        if (deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot initialise the gzip compressor");
    }
    ~GzipCompressor() override { deflateEnd(&z_); }

    std::size_t step(std::string_view& in, char* out, std::size_t cap, bool finish,
                     bool& done) override {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(cap);
        int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            done = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw std::runtime_error(fmt::format("gzip compression failed ({})", rc));
        }
        in.remove_prefix(in.size() - z_.avail_in);
        return cap - z_.avail_out;
    }

  private:
    z_stream z_{};
};

// A fresh context with the insert parameters; `workers` 0 compresses on the calling thread.
ZSTD_CCtx* make_zstd_context(int workers) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (!ctx) throw std::runtime_error("cannot initialise the zstd compressor");
    try {
        set_zstd_parameter(ctx, ZSTD_c_compressionLevel, kZstdLevel);
        // A library built without threads refuses workers and keeps compressing in place.
        if (workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, workers)))
            set_zstd_parameter(ctx, ZSTD_c_jobSize, 1 << 20);
    } catch (...) {
        ZSTD_freeCCtx(ctx);
        throw;
    }
    return ctx;
}

// One thread compresses 100-150 MB/s at level 3, slower than a reader decodes, so an insert
// compressed alone is split into 1 MiB jobs for a few of libzstd's threads: still one frame.
int zstd_workers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

class ZstdCompressor final : public InsertBody::Compressor {
  public:
    explicit ZstdCompressor(ZstdContexts::Lease lease) : lease_(std::move(lease)) {}

    std::size_t step(std::string_view& in, char* out, std::size_t cap, bool finish,
                     bool& done) override {
        ZSTD_inBuffer src{in.data(), in.size(), 0};
        ZSTD_outBuffer dst{out, cap, 0};
        std::size_t left =
            ZSTD_compressStream2(lease_.get(), &dst, &src, finish ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) {
            throw std::runtime_error(
                fmt::format("zstd compression failed: {}", ZSTD_getErrorName(left)));
        }
        in.remove_prefix(src.pos);
        if (finish && left == 0) done = true;
        return dst.pos;
    }

  private:
    ZstdContexts::Lease lease_;
};

}  // namespace

ZstdContexts::Lease::~Lease() {
    if (!ctx_) return;
    if (owner_)
        owner_->give_back(ctx_, threaded_);
    else
        ZSTD_freeCCtx(ctx_);
}

ZstdContexts::~ZstdContexts() {
    ZSTD_freeCCtx(threaded_);
    for (ZSTD_CCtx* ctx : single_) ZSTD_freeCCtx(ctx);
}

ZstdContexts::Lease ZstdContexts::acquire() {
    std::unique_lock lock(m_);
    if (!threaded_leased_) {
        threaded_leased_ = true;
        if (threaded_) return Lease(this, std::exchange(threaded_, nullptr), true);
        lock.unlock();
        try {
            return Lease(this, make_zstd_context(zstd_workers()), true);
        } catch (...) {
            std::lock_guard relock(m_);
            threaded_leased_ = false;
            throw;
        }
    }
    if (!single_.empty()) {
        ZSTD_CCtx* ctx = single_.back();
        single_.pop_back();
        return Lease(this, ctx, false);
    }
    lock.unlock();
    return Lease(this, make_zstd_context(0), false);
}

void ZstdContexts::give_back(ZSTD_CCtx* ctx, bool threaded) {
    // An insert abandoned mid-frame leaves the context inside that frame.
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only);
    std::lock_guard lock(m_);
    if (threaded) {
        threaded_ = ctx;
        threaded_leased_ = false;
    } else {
        single_.push_back(ctx);
    }
}

InsertBody::InsertBody(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches,
                       InsertCompression compression, ZstdContexts* contexts)
    : encoder_(std::move(schema), std::move(batches)) {
    if (compression == InsertCompression::None) return;
    if (compression == InsertCompression::Gzip) {
        compressor_ = std::make_unique<GzipCompressor>();
    } else {
        compressor_ = std::make_unique<ZstdCompressor>(
            contexts ? contexts->acquire()
                     : ZstdContexts::Lease(nullptr, make_zstd_context(zstd_workers()), true));
    }
    stage_.resize(kStageSize);
}

InsertBody::~InsertBody() = default;

std::size_t InsertBody::read(char* dst, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t n = compressor_ ? read_compressed(dst, capacity)
                                : encoder_.read(reinterpret_cast<uint8_t*>(dst), capacity);
    bytes_out_ += n;
    return n;
}

// Refills the stage from the encoder as the compressor drains it, until some output comes.
std::size_t InsertBody::read_compressed(char* dst, std::size_t capacity) {
    while (!finished_) {
        if (stage_pos_ == stage_len_ && !input_done_) {
            stage_len_ = encoder_.read(reinterpret_cast<uint8_t*>(stage_.data()), stage_.size());
            stage_pos_ = 0;
            input_done_ = stage_len_ == 0;
        }
        std::string_view in(stage_.data() + stage_pos_, stage_len_ - stage_pos_);
        std::size_t n = compressor_->step(in, dst, capacity, input_done_, finished_);
        stage_pos_ = stage_len_ - in.size();
        if (n > 0) return n;
    }
    return 0;
}

}  // namespace brindlepot::sink::clickhouse
