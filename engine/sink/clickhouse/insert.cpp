#include "engine/sink/clickhouse/insert.hpp"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

#include "engine/core/error.hpp"
#include "engine/sink/clickhouse/sink.hpp"
#include "engine/sink/clickhouse/tables.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::clickhouse {

namespace {
// Encoded bytes staged for the compressor per refill.
constexpr std::size_t kStageSize = 64 * 1024;
}  // namespace

// Compresses the encoder's output into the caller's buffer, refilling its stage as it drains.
struct InsertBody::Compressor {
    InsertCompression kind;
    std::vector<char> stage = std::vector<char>(kStageSize);
    std::size_t stage_pos = 0, stage_len = 0;
    bool input_done = false;
    bool finished = false;
    z_stream z{};
    ZSTD_CCtx* zstd = nullptr;

    explicit Compressor(InsertCompression k) : kind(k) {
        if (kind == InsertCompression::Gzip) {
            // windowBits 15 + 16: a single gzip member rather than a zlib stream.
            if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                throw std::runtime_error("cannot initialise the gzip compressor");
            }
        } else {
            zstd = ZSTD_createCCtx();
            if (!zstd) throw std::runtime_error("cannot initialise the zstd compressor");
            ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, kZstdLevel);
        }
    }
    ~Compressor() {
        if (kind == InsertCompression::Gzip) deflateEnd(&z);
        if (zstd) ZSTD_freeCCtx(zstd);
    }

    // Runs the compressor once over the staged input into dst; returns bytes produced.
    std::size_t step(char* dst, std::size_t cap) {
        if (kind == InsertCompression::Gzip) {
            z.next_in = reinterpret_cast<Bytef*>(stage.data() + stage_pos);
            z.avail_in = static_cast<uInt>(stage_len - stage_pos);
            z.next_out = reinterpret_cast<Bytef*>(dst);
            z.avail_out = static_cast<uInt>(cap);
            int rc = deflate(&z, input_done ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                finished = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw std::runtime_error("gzip compression failed");
            }
            stage_pos = stage_len - z.avail_in;
            return cap - z.avail_out;
        }
        ZSTD_inBuffer in{stage.data() + stage_pos, stage_len - stage_pos, 0};
        ZSTD_outBuffer out{dst, cap, 0};
        std::size_t left =
            ZSTD_compressStream2(zstd, &out, &in, input_done ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) {
            throw std::runtime_error(std::string("zstd compression failed: ") +
                                     ZSTD_getErrorName(left));
        }
        stage_pos += in.pos;
        if (input_done && left == 0) finished = true;
        return out.pos;
    }
};

InsertBody::InsertBody(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches,
                       InsertCompression compression)
    : encoder_(std::move(schema), std::move(batches)) {
    if (compression != InsertCompression::None)
        compressor_ = std::make_unique<Compressor>(compression);
}

InsertBody::~InsertBody() = default;

std::size_t InsertBody::read(char* dst, std::size_t capacity) {
    if (capacity == 0) return 0;
    if (!compressor_) {
        std::size_t n = encoder_.read(reinterpret_cast<uint8_t*>(dst), capacity);
        bytes_out_ += n;
        return n;
    }
    Compressor& c = *compressor_;
    while (!c.finished) {
        if (c.stage_pos == c.stage_len && !c.input_done) {
            c.stage_len = encoder_.read(reinterpret_cast<uint8_t*>(c.stage.data()), c.stage.size());
            c.stage_pos = 0;
            if (c.stage_len == 0) c.input_done = true;
        }
        std::size_t n = c.step(dst, capacity);
        if (n > 0) {
            bytes_out_ += n;
            return n;
        }
    }
    return 0;
}

namespace {

enum class Outcome { Success, Retry, Fail };

}  // namespace

uint64_t ClickHouseSink::insert_batches(const std::string& table, arrow::SchemaPtr schema,
                                        const std::vector<arrow::RecordBatch>& batches,
                                        std::stop_token stop) {
    bool any_rows = false;
    for (const auto& b : batches) any_rows = any_rows || b.num_rows() > 0;
    if (!any_rows) return 0;

    const ClickHouseConfig& cfg = *config_;
    // Handles only: the column data is shared, never copied, across attempts.
    const std::vector<arrow::RecordBatch> shared(batches.begin(), batches.end());
    const std::string statement = sql::insert_arrow(cfg.database, table);
    std::vector<std::pair<std::string, std::string>> params{{"query", statement}};
    if (cfg.insert_dedup_token && !cfg.settings.contains("insert_deduplication_token")) {
        uint64_t n = insert_counter_->fetch_add(1, std::memory_order_relaxed);
        params.emplace_back("insert_deduplication_token", session_id_ + "-" + std::to_string(n));
    }

    for (int attempt = 1;; ++attempt) {
        auto body = std::make_shared<InsertBody>(schema, shared, cfg.compression);
        http::Request req = base_request(params);
        if (cfg.compression == InsertCompression::Gzip) req.header("Content-Encoding", "gzip");
        if (cfg.compression == InsertCompression::Zstd) req.header("Content-Encoding", "zstd");
        req.producer = [body](std::span<char> buf) { return body->read(buf.data(), buf.size()); };

        Outcome outcome = Outcome::Retry;
        std::optional<EtlError> error;
        std::optional<http::Response> answer;
        try {
            answer = client_->send(req, stop);
        } catch (const http::HttpError& e) {
            if (e.kind() == http::ErrorKind::Aborted) throw rt::Cancelled();
            // A success head decides the insert; only its (unused) body was lost.
            if (e.status() >= 200 && e.status() <= 299) return body->bytes_out();
            // A server refusing the insert early may cut the connection while we still send:
            // its status and text decide, as for any other answer.
            answer = broken_error_answer(e);
            if (!answer) error = EtlError::http(e.what());
        }
        if (answer) {
            const int status = answer->status;
            if (status >= 200 && status <= 299) return body->bytes_out();
            error =
                EtlError::clickhouse("HTTP " + http::status_text(status) + ": " + answer->text());
            outcome = (status == 429 || (status >= 500 && status <= 599)) ? Outcome::Retry
                                                                          : Outcome::Fail;
        }
        if (outcome == Outcome::Fail) throw std::move(*error);
        if (attempt >= kInsertAttempts) {
            throw EtlError::clickhouse("insert failed after " + std::to_string(attempt) +
                                       " attempts: " + error->display());
        }
        auto wait = kFirstRetryWait * (1 << (attempt - 1));
        BP_LOG_WARN(kLogTarget, "insert into {}.{} attempt {} failed ({}); retrying in {}",
                    cfg.database, table, attempt, error->display(), text::duration_debug(wait));
        rt::sleep_for(wait, stop);
    }
}

}  // namespace brindlepot::sink::clickhouse
