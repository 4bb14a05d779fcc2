// ClickHouseSink: the ClickHouse destination, over ClickHouse's HTTP interface only.
//
// One object per transfer attempt, shared by every task of it. Every request goes through the
// client it owns; the configuration is immutable, so no operation takes a lock but the kept zstd
// contexts' own; the insert counter is the only other mutable field (an atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/sink.hpp"
#include "engine/sink/clickhouse/client.hpp"
#include "platform/runtime/retry.hpp"

namespace brindlepot::sink::clickhouse {

class ZstdContexts;

inline constexpr std::string_view kLogTarget = log_targets::kClickHouseSink;

class ClickHouseSink final : public Sink {
  public:
    // Throws EtlError::Http when the HTTP client cannot be built. `sleep` makes the waits between
    // an insert's attempts (rt::sleep_for when empty; tests replace it).
    explicit ClickHouseSink(ClickHouseConfig config, rt::Sleep sleep = {});

    // --- request layer: the client's ---
    http::Request base_request(const QueryParams& extra_params = {}) const {
        return client_.base_request(extra_params);
    }
    void execute(std::string_view statement, std::stop_token stop = {}) const {
        client_.execute(statement, stop);
    }
    std::optional<std::string> query_scalar(std::string_view statement,
                                            std::stop_token stop = {}) const {
        return client_.query_scalar(statement, stop);
    }
    std::vector<std::string> query_column(std::string_view statement,
                                          std::stop_token stop = {}) const {
        return client_.query_column(statement, stop);
    }
    static std::string check(const http::Response& response) {
        return ClickHouseClient::check(response);
    }

    const ClickHouseConfig& config() const { return *config_; }

    // --- Sink (contracts in engine/core/sink.hpp); merge_into keeps the default ---
    bool table_exists(const std::string& table, std::stop_token stop = {}) override;
    void create_table(const std::string& table, std::span<const ColumnType> columns,
                      const TransferConfig& config, std::stop_token stop = {}) override;
    void clone_table_structure(const std::string& new_table, const std::string& source_table,
                               std::stop_token stop = {}) override;
    uint64_t insert_batches(const std::string& table, arrow::SchemaPtr schema,
                            const std::vector<arrow::RecordBatch>& batches,
                            std::stop_token stop = {}) override;
    void atomic_swap(const std::string& dest_table, const std::string& staging_table,
                     std::span<const ColumnType> columns, std::stop_token stop = {}) override;
    std::optional<uint64_t> current_row_count(const std::string& table,
                                              std::stop_token stop = {}) override;
    void drop_table(const std::string& table, std::stop_token stop = {}) override;
    void ensure_state_table(const std::string& state_table, std::stop_token stop = {}) override;
    std::optional<std::string> read_last_watermark(const TransferConfig& config,
                                                   std::stop_token stop = {}) override;
    void persist_watermark(const TransferConfig& config, const std::string& watermark,
                           uint64_t rows, std::stop_token stop = {}) override;
    std::vector<std::string> add_missing_columns(const std::string& table,
                                                 std::span<const ColumnType> columns,
                                                 const TransferConfig& config,
                                                 std::stop_token stop = {}) override;
    std::optional<std::vector<TableColumn>> table_columns(const std::string& table,
                                                          std::stop_token stop = {}) override;
    std::optional<std::string> time_zone(std::stop_token stop = {}) override;
    std::string_view namespace_name() const override { return config_->database; }
    std::optional<StoredChunk> read_chunk_state(const TransferConfig& config,
                                                std::stop_token stop = {}) override;
    void persist_chunk_cursor(const TransferConfig& config,
                              const std::optional<std::string>& last_watermark,
                              const StoredChunk& chunk, uint64_t rows,
                              std::stop_token stop = {}) override;
    void insert_select(const std::string& dest_table, const std::string& staging_table,
                       std::span<const ColumnType> columns, std::stop_token stop = {}) override;

    // atomic_swap's statement.
    void exchange_tables(const std::string& dest_table, const std::string& staging_table,
                         std::stop_token stop = {});

  private:
    using InsertVerdict = rt::Verdict<uint64_t, EtlError>;
    // The insert statement and, when asked for, a fresh deduplication token.
    std::vector<std::pair<std::string, std::string>> insert_params(const std::string& table);
    // One attempt of an insert: the body bytes sent, or an error another attempt may mend or not.
    InsertVerdict send_insert(const std::vector<std::pair<std::string, std::string>>& params,
                              const arrow::SchemaPtr& schema,
                              const std::vector<arrow::RecordBatch>& batches, bool made_from_source,
                              std::stop_token stop) const;
    // Whether create_table made `table` (from the run's columns, not like another table).
    bool made_here(const std::string& table) const;

    std::shared_ptr<const ClickHouseConfig> config_;
    std::string session_id_;
    ClickHouseClient client_;
    std::shared_ptr<std::atomic<uint64_t>> insert_counter_;
    // Compression contexts of finished inserts, reused by the next ones.
    std::shared_ptr<ZstdContexts> zstd_contexts_;
    rt::Sleep sleep_;
    struct MadeTables {
        mutable std::mutex m;
        std::set<std::string> names;
    };
    std::shared_ptr<MadeTables> made_ = std::make_shared<MadeTables>();
};

}  // namespace brindlepot::sink::clickhouse
