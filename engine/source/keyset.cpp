#include "engine/source/keyset.hpp"

#include <cxxabi.h>

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/sink.hpp"
#include "engine/source/relational.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::source {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;
constexpr const char* kLabel = "keyset read";

std::string decimal_text(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
    std::string digits;
    while (m > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    }
    if (negative) digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
}

// A chunk's last key goes into the next statements unquoted, so the source's answer must be an
// integer.
std::string checked_key(const std::string& column, const std::string& text) {
    std::int64_t key = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw EtlError::other(
            fmt::format("keyset column '{}': the last key of a chunk is not an integer: {}", column,
                        text::debug_quote(text)));
    }
    return std::to_string(key);
}

bool is_keyset_type(const arrow::DataType& t) {
    switch (t.id()) {
        case arrow::Type::Int16:
        case arrow::Type::Int32:
        case arrow::Type::Int64:
        case arrow::Type::UInt32:
            return true;
        default:
            return false;
    }
}

}  // namespace

ChunkPlan build_chunk_plan(const TransferConfig& config, const SelectPlan& plan,
                           const std::vector<ColumnType>& source_columns, std::uint64_t chunk_rows,
                           std::optional<std::string> last_watermark,
                           std::optional<std::string> upper,
                           std::optional<std::string> resume_cursor) {
    const std::optional<std::string> chosen = transform::ordering_column(config, source_columns);
    if (!chosen) throw EtlError::config("chunk_rows requires a keyset ordering column");
    std::string column = *chosen;
    const auto& names = plan.select_columns;
    const auto at = std::find(names.begin(), names.end(), column);
    if (at == names.end()) {
        throw EtlError::config(fmt::format(
            "keyset column '{}' must be selected (it was excluded from the transfer)", column));
    }
    if (config.column_transforms.count(column)) {
        throw EtlError::config(
            fmt::format("keyset column '{}' cannot be in column_transforms \u2014 chunked reads "
                        "order and resume "
                        "on the raw column value, not a transformed one",
                        column));
    }
    const ColumnType* source = nullptr;
    for (const auto& c : source_columns) {
        if (c.name == column) {
            source = &c;
            break;
        }
    }
    if (!source) {
        throw EtlError::config(fmt::format("keyset column '{}' not found in source", column));
    }
    if (!is_keyset_type(source->data_type)) {
        throw EtlError::config(fmt::format(
            "keyset column '{}' must be an integer type for chunk_rows resumable reads (found {}); "
            "pick a NOT NULL integer column",
            column, source->data_type.to_string()));
    }
    if (source->nullable) {
        throw EtlError::config(fmt::format(
            "keyset column '{}' must be NOT NULL for chunk_rows (a NULL key is silently skipped by "
            "the cursor). With source_query, nullability can't be verified \u2014 use source_table "
            "with a NOT NULL integer key",
            column));
    }
    ChunkPlan out;
    out.column = std::move(column);
    out.last_watermark = std::move(last_watermark);
    out.upper = std::move(upper);
    out.resume_cursor = std::move(resume_cursor);
    out.chunk_rows = chunk_rows;
    out.column_index = static_cast<std::size_t>(at - names.begin());
    return out;
}

std::optional<__int128> last_int_key(const arrow::RecordBatch& batch, std::size_t index) {
    if (batch.num_rows() == 0) return std::nullopt;
    const arrow::Array& a = batch.column(index);
    const int64_t last = batch.num_rows() - 1;
    if (a.is_null(last)) return std::nullopt;
    switch (a.type().id()) {
        case arrow::Type::Int64:
            return a.value<int64_t>(last);
        case arrow::Type::Int32:
            return a.value<int32_t>(last);
        case arrow::Type::Int16:
            return a.value<int16_t>(last);
        case arrow::Type::UInt32:
            return a.value<uint32_t>(last);
        default:
            throw EtlError::internal(
                "keyset column is not a supported integer array (build_chunk_plan gate should "
                "prevent this)");
    }
}

void ChunkKeys::note(const arrow::RecordBatch& batch) {
    if (auto key = last_int_key(batch, index_)) {
        if (!highest_ || *key > *highest_) highest_ = key;
    }
}

void ChunkKeys::push(arrow::RecordBatch batch) {
    note(batch);
    sender_.push(std::move(batch));
}

void ChunkKeys::push_piece(std::vector<arrow::RecordBatch>& batches) {
    for (const auto& batch : batches) note(batch);
    sender_.push_piece(batches);
}

void ChunkKeys::push_last(arrow::RecordBatch batch) {
    note(batch);
    sender_.push_last(std::move(batch));
}

namespace {

// Catching a forced unwind binds a reference to no object (the unwind carries none), which the
// sanitizer's null check would report.
[[gnu::no_sanitize("null")]] void read_chunks(const ChunkPlan& plan,
                                              const std::string& quoted_column, const ReadJob& job,
                                              BatchSender& sender, const ChunkLastKey& last_key,
                                              const ChunkReader& read_chunk) {
    const SendCtx& ctx = sender.ctx();
    std::optional<std::string> cursor = plan.resume_cursor;
    BP_LOG_INFO(kTarget, "keyset chunked read starting on '{}' (chunk_rows={}, resume_cursor={})",
                plan.column, plan.chunk_rows, text::debug_quote_opt(cursor));
    // Finding a chunk's last key walks chunk_rows rows on the server: the next chunk's is found
    // while a chunk is read, on the source's second connection, which this stop source ends when
    // the read fails, or the sender's read_stop() does (the reader stopped, an upload or a chunk's
    // commit failed: its uploads, its cursor or its progress report): the read would otherwise
    // wait for the lookup to report that failure.
    std::stop_source lookahead;
    std::stop_callback follow(sender.read_stop(), [&lookahead] { lookahead.request_stop(); });
    const auto find_last = [&](const std::optional<std::string>& above) {
        const Keyset keyset{quoted_column, above, plan.chunk_rows, std::nullopt};
        std::optional<std::string> last = last_key(keyset, lookahead.get_token());
        if (last) last = checked_key(plan.column, *last);
        return last;
    };
    rt::Task<std::optional<std::string>> next_last;
    try {
        std::optional<std::string> last = find_last(cursor);
        for (;;) {
            const Keyset keyset{quoted_column, cursor, plan.chunk_rows, last};
            // Without a last key fewer than chunk_rows rows were left: this chunk is the final one.
            const bool final_chunk = !keyset.last;
            if (!final_chunk) {
                next_last = rt::spawn_blocking([&find_last, above = keyset.last](std::stop_token) {
                    return find_last(above);
                });
            }
            ChunkKeys keys(sender, plan.column_index);
            ReadEnd chunk = read_chunk(keyset, keys);
            if (chunk.last) keys.push_last(*std::exchange(chunk.last, std::nullopt));
            std::string stored;
            if (!final_chunk) {
                // Every row up to the last key was read, even if some vanished since it was found.
                stored = *keyset.last;
            } else if (chunk.rows == 0) {
                break;
            } else if (keys.highest()) {
                stored = decimal_text(*keys.highest());
            } else {
                throw EtlError::other(fmt::format(
                    "keyset column '{}' produced no usable value in a non-empty chunk (NULL "
                    "key?); refusing to advance the cursor to avoid skipping rows",
                    plan.column));
            }
            cursor = stored;
            // The next chunk is read while this one's uploads finish; its cursor is stored
            // as soon as they have all succeeded.
            sender.seal(std::move(chunk), kLabel,
                        [&plan, &job, &ctx, stored = std::move(stored)](std::stop_token stop) {
                            ctx.sink->persist_chunk_cursor(
                                job.config, plan.last_watermark,
                                StoredChunk{stored, plan.upper.value_or(""), plan.column},
                                ctx.counters->rows_written.load(), stop);
                        });
            if (final_chunk) break;
            last = next_last.join();
            // No chunk is read after a failed upload or commit.
            if (sender.read_stop().stop_requested()) {
                sender.settle();
                throw EtlError::cancelled();
            }
        }
        ReadEnd end;
        end.committed = true;
        sender.finish(std::move(end), kLabel);
        // The read is its transfer's only reader: the counter holds what its chunks read.
        BP_LOG_INFO(kTarget, "keyset chunked read complete: {} rows read",
                    ctx.counters->rows_read.load());
    } catch (const abi::__forced_unwind&) {
        lookahead.request_stop();
        throw;  // the embedding interpreter is ending this thread
    } catch (...) {
        lookahead.request_stop();
        next_last.abort();
        // Whatever failed in the next chunk, the chunk being committed keeps its cursor once its
        // uploads have all succeeded; if one of them failed, that failure is the one reported.
        sender.settle();
        throw;
    }
}

}  // namespace

void run_keyset_read(const ChunkPlan& plan, std::string quoted_column, const ReadJob& job,
                     BatchSender& sender, const ChunkLastKey& last_key,
                     const ChunkReader& read_chunk) {
    sender.reading([&] { read_chunks(plan, quoted_column, job, sender, last_key, read_chunk); });
}

}  // namespace brindlepot::source
