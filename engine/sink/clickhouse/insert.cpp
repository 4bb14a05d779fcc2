// insert_batches: one HTTP insert per buffer, its attempts and the waits between them. The body
// (Arrow IPC stream, compression) is insert_body.cpp's.
#include "engine/sink/clickhouse/sink.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/retry_policies.hpp"
#include "engine/sink/clickhouse/insert_body.hpp"
#include "engine/sink/clickhouse/tables.hpp"
#include "platform/runtime/retry.hpp"

namespace brindlepot::sink::clickhouse {

std::vector<std::pair<std::string, std::string>> ClickHouseSink::insert_params(
    const std::string& table) {
    const ClickHouseConfig& cfg = *config_;
    std::vector<std::pair<std::string, std::string>> params{
        {"query", sql::insert_arrow(cfg.database, table)}};
    // One token per call, the same for each of its attempts; a token in the settings is sent
    // with every request instead.
    if (cfg.insert_dedup_token && !cfg.settings.contains("insert_deduplication_token")) {
        uint64_t n = insert_counter_->fetch_add(1, std::memory_order_relaxed);
        params.emplace_back("insert_deduplication_token", fmt::format("{}-{}", session_id_, n));
    }
    return params;
}

ClickHouseSink::InsertVerdict ClickHouseSink::send_insert(
    const std::vector<std::pair<std::string, std::string>>& params, const arrow::SchemaPtr& schema,
    const std::vector<arrow::RecordBatch>& batches, bool made_from_source,
    std::stop_token stop) const {
    const InsertCompression compression = config_->compression;
    auto body = std::make_shared<InsertBody>(schema, batches, compression, zstd_contexts_);
    InsertReply reply = client_.insert(
        params, compression,
        [body](std::span<char> buf) { return body->read(buf.data(), buf.size()); },
        made_from_source, stop);
    if (reply.ok()) return InsertVerdict::done(body->bytes_out());
    if (reply.retryable()) return InsertVerdict::retry(std::move(reply.error()));
    return InsertVerdict::fail(std::move(reply.error()));
}

uint64_t ClickHouseSink::insert_batches(const std::string& table, arrow::SchemaPtr schema,
                                        const std::vector<arrow::RecordBatch>& batches,
                                        std::stop_token stop) {
    if (!any_rows(batches)) return 0;
    // Handles only: the column data is shared, never copied, across attempts.
    const std::vector<arrow::RecordBatch> shared(batches.begin(), batches.end());
    const auto params = insert_params(table);
    const bool made = made_here(table);
    return rt::retry(
        kUploadRetry, stop,
        [&](uint32_t) { return send_insert(params, schema, shared, made, stop); },
        upload_retry_hooks<EtlError>(kLogTarget,
                                     fmt::format("insert into {}.{}", config_->database, table),
                                     "insert", &EtlError::clickhouse, sleep_));
}

}  // namespace brindlepot::sink::clickhouse
