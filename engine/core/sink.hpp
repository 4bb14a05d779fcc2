// Sink: the one interface through which the engine talks to a destination. The send path, the
// readers and the drivers call it; the ClickHouse and BigQuery destinations implement it.
//
// Operations are ordinary blocking calls that throw EtlError; they are declared in this order and
// an implementation may keep the defaults given here (false, none, or EtlError::Internal for the
// three the engine never calls on a destination that keeps them). The object is shared by every
// task of one attempt (std::shared_ptr<Sink>) and must accept concurrent calls (insert_batches in
// particular); it keeps any mutable state behind its own synchronisation. Table names are bare:
// each implementation qualifies them with its namespace. Operations that may block for long take
// a std::stop_token; a stop request makes them give up promptly with an EtlError.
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

// How a staged merge folds the staged rows into the destination table.
struct MergeOptions {
    // The window column: its staged range bounds the merge (and the delete below).
    std::optional<std::string> prune_partition_by;
    // Whether the staged range of each key column bounds the merge too.
    bool prune_key_range = true;
    // Whether destination rows inside the staged window that were not staged are deleted.
    bool delete_stale_in_window = false;
    // The column whose newest value picks a key's row among its staged duplicates.
    std::optional<std::string> watermark;
};

// A column of a live destination table, as the destination describes it.
struct TableColumn {
    std::string name;
    std::string type;  // the destination's own type text: "Nullable(Int64)", "DATE"
    bool nullable = true;

    friend bool operator==(const TableColumn&, const TableColumn&) = default;
};

// Where an interrupted keyset read stopped, as stored after its last committed chunk.
struct StoredChunk {
    std::string cursor;  // the last key committed
    std::string upper;   // the read's upper watermark bound; empty when it had none
    std::string column;  // the keyset column; empty in what was stored before it was kept
    friend bool operator==(const StoredChunk&, const StoredChunk&) = default;
};

// The merge options a transfer's settings ask for: the watermark by its destination name (after
// rename), the name the staged columns have.
MergeOptions merge_options(const TransferConfig& config);

// The column of a staging table that a merge folds in which holds each staged row's place in the
// read: of a key's rows with the same watermark the one read last wins, as ClickHouse's
// ReplacingMergeTree keeps the one inserted last.
inline constexpr std::string_view kReadOrderColumn = "_bp_read_order";
// That column, a nullable Int64.
ColumnType read_order_column();

class Sink {
  public:
    virtual ~Sink() = default;

    // Whether the table exists in the destination's namespace.
    virtual bool table_exists(const std::string& table, std::stop_token stop = {}) = 0;
    // Creates the table with these columns; keys, ordering, partitioning and engine from `config`.
    virtual void create_table(const std::string& table, std::span<const ColumnType> columns,
                              const TransferConfig& config, std::stop_token stop = {}) = 0;
    // Creates `new_table` empty, with the structure of `source_table`.
    virtual void clone_table_structure(const std::string& new_table,
                                       const std::string& source_table,
                                       std::stop_token stop = {}) = 0;
    // Writes all rows of the batches into the table; returns the bytes sent. The caller keeps them.
    virtual uint64_t insert_batches(const std::string& table, arrow::SchemaPtr schema,
                                    const std::vector<arrow::RecordBatch>& batches,
                                    std::stop_token stop = {}) = 0;
    // Puts the staging table's rows in the destination table's place in one step.
    virtual void atomic_swap(const std::string& dest_table, const std::string& staging_table,
                             std::span<const ColumnType> columns, std::stop_token stop = {}) = 0;
    // The table's row count; none when the table is missing or its count cannot be read.
    virtual std::optional<uint64_t> current_row_count(const std::string& table,
                                                      std::stop_token stop = {}) = 0;
    // Drops the table; a missing table is no error.
    virtual void drop_table(const std::string& table, std::stop_token stop = {}) = 0;
    // Creates the state table when missing and brings its columns up to date.
    virtual void ensure_state_table(const std::string& state_table, std::stop_token stop = {}) = 0;
    // The watermark last stored for this transfer; none when nothing is stored or no state table,
    // or when the newest row stores an empty one.
    virtual std::optional<std::string> read_last_watermark(const TransferConfig& config,
                                                           std::stop_token stop = {}) = 0;
    // Stores a new state row with this watermark (empty: none) and the rows written; it carries
    // no chunk cursor.
    virtual void persist_watermark(const TransferConfig& config, const std::string& watermark,
                                   uint64_t rows, std::stop_token stop = {}) = 0;
    // Adds every column the live table lacks; returns their names, in column order.
    virtual std::vector<std::string> add_missing_columns(const std::string& table,
                                                         std::span<const ColumnType> columns,
                                                         const TransferConfig& config,
                                                         std::stop_token stop = {}) = 0;
    // The live table's columns, in table order; none when this destination cannot tell.
    virtual std::optional<std::vector<TableColumn>> table_columns(const std::string& table,
                                                                  std::stop_token stop = {});
    // The time zone in which the destination shows the instants of a column that names none of
    // its own; none where no column shows instants in a zone of the destination's.
    virtual std::optional<std::string> time_zone(std::stop_token stop = {});
    // True only for BigQuery.
    virtual bool is_bigquery() const { return false; }
    // The ClickHouse database or the BigQuery dataset.
    virtual std::string_view namespace_name() const = 0;
    // Whether incremental rows go through a staging table and merge_into (else insert_select).
    virtual bool requires_staging_for_incremental() const { return false; }
    // Whether a full load with evolve_schema first adds missing columns to the live table.
    virtual bool requires_destination_evolution_for_full() const { return false; }
    // Where an interrupted keyset read stopped; none when the newest state row holds no cursor.
    virtual std::optional<StoredChunk> read_chunk_state(const TransferConfig& config,
                                                        std::stop_token stop = {});
    // Stores a keyset read's position after a committed chunk, with the last watermark if any.
    virtual void persist_chunk_cursor(const TransferConfig& config,
                                      const std::optional<std::string>& last_watermark,
                                      const StoredChunk& chunk, uint64_t rows,
                                      std::stop_token stop = {});
    // Merges the staged rows into the destination by key, a key's newest row by its watermark
    // first, the one read last among equals (the staging table has read_order_column()).
    virtual void merge_into(const std::string& dest_table, const std::string& staging_table,
                            std::span<const std::string> keys, std::span<const ColumnType> columns,
                            const MergeOptions& options, std::stop_token stop = {});
    // Copies every staged row into the destination table, naming the columns on both sides.
    virtual void insert_select(const std::string& dest_table, const std::string& staging_table,
                               std::span<const ColumnType> columns, std::stop_token stop = {});
};

using SinkPtr = std::shared_ptr<Sink>;

// Whether any of the batches holds a row: a destination sends nothing for batches without one.
bool any_rows(const std::vector<arrow::RecordBatch>& batches);

// The wanted columns whose name is not among the existing names, in wanted order. With
// `case_insensitive`, both sides are compared ASCII-lower-cased.
std::vector<const ColumnType*> missing_columns(std::span<const std::string> existing,
                                               std::span<const ColumnType> wanted,
                                               bool case_insensitive);
// The same for plain names.
std::vector<std::string> missing_names(std::span<const std::string> existing,
                                       std::span<const std::string> wanted, bool case_insensitive);

}  // namespace brindlepot
