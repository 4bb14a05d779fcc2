/*
 * Produces the body of one insert as a pull stream. read hands out the encoder's bytes directly,
 * or feeds them through a gzip or zstd Compressor from a 64 KiB stage. ZstdContexts keeps idle
 * zstd contexts under a mutex so later inserts reuse them. A ZstdCompressor takes a context when
 * it is built and gives it back once its frame is complete, or on destruction. The stage refills
 * only after the compressor has used it all, and an empty encoder read marks the input done, so
 * every later step asks the compressor to finish.
 */
#include "engine/sink/clickhouse/insert_body.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace brindlepot::sink::clickhouse {

namespace {
// Encoded bytes staged for the compressor per refill.
constexpr std::size_t kStageSize = 64 * 1024;
}  // namespace

// The error text carries the parameter's number and zstd's error name.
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
        // zlib's next_in is non-const although deflate only reads through it.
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
        // avail_in is what deflate left unread, so the view keeps exactly the bytes still to
        // consume.
        in.remove_prefix(in.size() - z_.avail_in);
        // The bytes produced are the capacity minus the output space left.
        return cap - z_.avail_out;
    }

  private:
    z_stream z_{};
};

class ZstdCompressor final : public InsertBody::Compressor {
  public:
    // Without a shared pool a private one is made, so take and give work the same way; the context
    // is taken at construction.
    explicit ZstdCompressor(std::shared_ptr<ZstdContexts> contexts)
        : contexts_(contexts ? std::move(contexts) : std::make_shared<ZstdContexts>()),
          ctx_(contexts_->take()) {}
    ~ZstdCompressor() override {
        // A context still held here belongs to an unfinished frame, such as a cancelled insert;
        // give resets its session before it is reused.
        if (ctx_) contexts_->give(ctx_);
    }

    std::size_t step(std::string_view& in, char* out, std::size_t cap, bool finish,
                     bool& done) override {
        ZSTD_inBuffer src{in.data(), in.size(), 0};
        ZSTD_outBuffer dst{out, cap, 0};
        // With ZSTD_e_end, zero means the frame is fully flushed; a nonzero count means more
        // output calls are needed.
        std::size_t left =
            ZSTD_compressStream2(ctx_, &dst, &src, finish ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) {
            throw std::runtime_error(
                fmt::format("zstd compression failed: {}", ZSTD_getErrorName(left)));
        }
        in.remove_prefix(src.pos);
        if (finish && left == 0) {
            done = true;
            // The frame is whole: the next insert may use the context while this one's answer
            // is awaited.
            contexts_->give(std::exchange(ctx_, nullptr));
        }
        return dst.pos;
    }

  private:
    std::shared_ptr<ZstdContexts> contexts_;
    ZSTD_CCtx* ctx_;
};

}  // namespace

ZstdContexts::~ZstdContexts() {
    // Only idle contexts are freed here; each compressor's shared_ptr keeps the pool alive while
    // it holds a context.
    for (ZSTD_CCtx* ctx : idle_) ZSTD_freeCCtx(ctx);
}

ZSTD_CCtx* ZstdContexts::take() {
    {
        std::lock_guard g(m_);
        if (!idle_.empty()) {
            ZSTD_CCtx* ctx = idle_.back();
            idle_.pop_back();
            return ctx;
        }
    }
    // The unique_ptr frees the new context if setting the level throws.
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!ctx) throw std::runtime_error("cannot initialise the zstd compressor");
    set_zstd_parameter(ctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
    return ctx.release();
}

void ZstdContexts::give(ZSTD_CCtx* ctx) noexcept {
    // An abandoned frame is dropped; the parameters stay.
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only);
    std::lock_guard g(m_);
    // give is noexcept, so a failed push_back must not escape; the context is freed instead.
    try {
        idle_.push_back(ctx);
    } catch (...) {
        ZSTD_freeCCtx(ctx);  // no room to remember it
    }
}

std::size_t ZstdContexts::kept() const {
    std::lock_guard g(m_);
    return idle_.size();
}

InsertBody::InsertBody(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches,
                       InsertCompression compression, std::shared_ptr<ZstdContexts> contexts)
    : encoder_(std::move(schema), std::move(batches)) {
    // With no compression there is neither stage nor compressor, and read goes straight to the
    // encoder.
    if (compression == InsertCompression::None) return;
    if (compression == InsertCompression::Gzip)
        compressor_ = std::make_unique<GzipCompressor>();
    else
        compressor_ = std::make_unique<ZstdCompressor>(std::move(contexts));
    stage_.resize(kStageSize);
}

InsertBody::~InsertBody() = default;

std::size_t InsertBody::read(char* dst, std::size_t capacity) {
    // A zero-size read returns at once without advancing the encoder or the compressor.
    if (capacity == 0) return 0;
    std::size_t n = compressor_ ? read_compressed(dst, capacity)
                                : encoder_.read(reinterpret_cast<uint8_t*>(dst), capacity);
    // Counts the bytes handed out, which are the compressed bytes when a compressor is used.
    bytes_out_ += n;
    return n;
}

// Refills the stage from the encoder as the compressor drains it, until some output comes.
std::size_t InsertBody::read_compressed(char* dst, std::size_t capacity) {
    while (!finished_) {
        // Refills only after the compressor has consumed the whole stage, so no staged byte is
        // overwritten.
        if (stage_pos_ == stage_len_ && !input_done_) {
            stage_len_ = encoder_.read(reinterpret_cast<uint8_t*>(stage_.data()), stage_.size());
            stage_pos_ = 0;
            // From the first empty encoder read on, every step passes finish.
            input_done_ = stage_len_ == 0;
        }
        std::string_view in(stage_.data() + stage_pos_, stage_len_ - stage_pos_);
        std::size_t n = compressor_->step(in, dst, capacity, input_done_, finished_);
        stage_pos_ = stage_len_ - in.size();
        // A step may take input and produce nothing while the compressor buffers it, so the loop
        // continues; once the stream has ended, read returns 0 for the end of the body.
        if (n > 0) return n;
    }
    return 0;
}

}  // namespace brindlepot::sink::clickhouse
