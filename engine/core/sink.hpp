// Sink: the one interface through which the engine talks to a destination. The send path, the
// readers and the drivers call it; the ClickHouse and BigQuery destinations implement it.
//
// Operations are ordinary blocking calls that throw EtlError; they are declared in this order and
// an implementation may keep the defaults given here. The object is shared by every task of one
// attempt (std::shared_ptr<Sink>) and must accept concurrent calls (insert_batches in particular);
// it keeps any mutable state behind its own synchronisation. Table names are bare: each
// implementation qualifies them with its namespace. Operations that may block for long take a
// std::stop_token; a stop request makes them give up promptly with an EtlError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/types.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"

namespace brindlepot {

class Sink {
  public:
    virtual ~Sink() = default;

    // 1
    virtual bool table_exists(const std::string& table, std::stop_token stop = {}) = 0;
    // 2
    virtual void create_table(const std::string& table, std::span<const ColumnType> columns,
                              const TransferConfig& config, std::stop_token stop = {}) = 0;
    // 3
    virtual void clone_table_structure(const std::string& new_table,
                                       const std::string& source_table,
                                       std::stop_token stop = {}) = 0;
    // 4: returns the bytes sent; the batches stay owned by the caller.
    virtual uint64_t insert_batches(const std::string& table, arrow::SchemaPtr schema,
                                    const std::vector<arrow::RecordBatch>& batches,
                                    std::stop_token stop = {}) = 0;
    // 5
    virtual void atomic_swap(const std::string& dest_table, const std::string& staging_table,
                             std::span<const ColumnType> columns, std::stop_token stop = {}) = 0;
    // 6: none when the table is missing or its count cannot be read.
    virtual std::optional<uint64_t> current_row_count(const std::string& table,
                                                      std::stop_token stop = {}) = 0;
    // 7: a missing table is no error.
    virtual void drop_table(const std::string& table, std::stop_token stop = {}) = 0;
    // 8
    virtual void ensure_state_table(const std::string& state_table, std::stop_token stop = {}) = 0;
    // 9
    virtual std::optional<std::string> read_last_watermark(const TransferConfig& config,
                                                           std::stop_token stop = {}) = 0;
    // 10
    virtual void persist_watermark(const TransferConfig& config, const std::string& watermark,
                                   uint64_t rows, std::stop_token stop = {}) = 0;
    // 11: the names of the columns added, in column order.
    virtual std::vector<std::string> add_missing_columns(const std::string& table,
                                                         std::span<const ColumnType> columns,
                                                         const TransferConfig& config,
                                                         std::stop_token stop = {}) = 0;
    // 12
    virtual bool is_bigquery() const { return false; }
    // 13: the ClickHouse database or the BigQuery dataset.
    virtual std::string_view namespace_name() const = 0;
    // 14
    virtual bool requires_staging_for_incremental() const { return false; }
    // 15
    virtual bool requires_destination_evolution_for_full() const { return false; }
    // 16: (chunk cursor, chunk upper bound) of an interrupted keyset read.
    virtual std::optional<std::pair<std::string, std::string>> read_chunk_state(
        const TransferConfig& config, std::stop_token stop = {});
    // 17
    virtual void persist_chunk_cursor(const TransferConfig& config,
                                      const std::optional<std::string>& last_watermark,
                                      const std::string& cursor, const std::string& upper_bound,
                                      uint64_t rows, std::stop_token stop = {});
    // 18
    virtual void merge_into(const std::string& dest_table, const std::string& staging_table,
                            std::span<const std::string> keys, std::span<const ColumnType> columns,
                            const std::optional<std::string>& merge_prune_partition_by,
                            bool merge_prune_key_range, bool delete_stale_in_window,
                            const std::optional<std::string>& watermark, std::stop_token stop = {});
    // 19
    virtual void insert_select(const std::string& dest_table, const std::string& staging_table,
                               std::span<const ColumnType> columns, std::stop_token stop = {});
};

using SinkPtr = std::shared_ptr<Sink>;

// The wanted columns whose name is not among the existing names, in wanted order. With
// `case_insensitive`, both sides are compared ASCII-lower-cased.
std::vector<const ColumnType*> missing_columns(std::span<const std::string> existing,
                                               std::span<const ColumnType> wanted,
                                               bool case_insensitive);

}  // namespace brindlepot
