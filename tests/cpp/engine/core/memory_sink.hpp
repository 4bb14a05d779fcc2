// An in-memory destination for engine tests: keeps row counts per table, records every call in
// order, and lets a test fail any operation or hook into inserts.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/sink.hpp"
#include "platform/arrow/arrow.hpp"

namespace brindlepot::testing {

// Stands in for a real destination: table contents are only row counts, every overridden call
// except current_row_count and table_columns goes through enter, which appends a text like
// "atomic_swap dest staging" to calls_ and throws any error registered with fail for that
// operation, and the public optional fields are returned as they stand by the matching overrides.
// All shared state sits behind m_, so calls from several threads record in one order; the hooks
// run without the lock held, so a blocking on_insert does not stall other calls.
class MemorySink : public Sink {
  public:
    // Called inside insert_batches before the rows land (sleep, block, throw).
    std::function<void(const std::string& table, std::uint64_t rows, std::stop_token stop)>
        on_insert;
    // Called inside insert_batches with what it was given, before on_insert.
    std::function<void(const arrow::SchemaPtr&, const std::vector<arrow::RecordBatch>&)> on_batches;

    // Drives is_bigquery, requires_staging_for_incremental and
    // requires_destination_evolution_for_full together, so one flag switches the sink to the
    // BigQuery paths.
    bool bigquery = false;
    std::vector<std::string> columns_to_add;               // what add_missing_columns reports
    std::optional<std::vector<TableColumn>> live_columns;  // what table_columns reports
    std::optional<std::string> zone;                       // what time_zone reports
    std::optional<std::string> stored_watermark;
    std::optional<StoredChunk> chunk_state;

    // The operation named `op` ("drop_table", "atomic_swap", ...) throws this error.
    void fail(const std::string& op, EtlError error) {
        // A registered failure is sticky: enter throws a copy of it on every later call of that
        // operation until the test replaces it; registering the same op again overwrites the
        // earlier error.
        std::lock_guard g(m_);
        failures_.insert_or_assign(op, std::move(error));
    }
    void add_table(const std::string& table, std::uint64_t rows = 0) {
        std::lock_guard g(m_);
        // Overwrites any existing count, so calling it for a table that already holds rows resets
        // it to `rows`.
        tables_[table] = rows;
    }
    bool has_table(const std::string& table) const {
        std::lock_guard g(m_);
        return tables_.count(table) != 0;
    }
    std::uint64_t rows(const std::string& table) const {
        std::lock_guard g(m_);
        auto it = tables_.find(table);
        return it == tables_.end() ? 0 : it->second;
    }
    std::vector<std::string> tables() const {
        std::lock_guard g(m_);
        std::vector<std::string> out;
        // std::map keeps names sorted, so the list comes back in lexical order, not in creation
        // order.
        for (const auto& [name, n] : tables_) out.push_back(name);
        return out;
    }
    std::vector<std::string> calls() const {
        std::lock_guard g(m_);
        return calls_;
    }
    std::vector<std::pair<std::string, std::uint64_t>> persisted() const {
        std::lock_guard g(m_);
        return persisted_;
    }
    // The options of the last merge_into.
    std::optional<MergeOptions> merged_with() const {
        std::lock_guard g(m_);
        return merged_with_;
    }
    // Chunk cursors stored, with the rows written that came with each.
    std::vector<std::pair<std::string, std::uint64_t>> chunk_cursors() const {
        std::lock_guard g(m_);
        return cursors_;
    }

    // Recorded and failable like the other calls, but the answer comes from has_table, so it
    // reflects tables made by create_table, clone_table_structure, ensure_state_table and
    // add_table.
    bool table_exists(const std::string& table, std::stop_token = {}) override {
        enter("table_exists " + table, "table_exists");
        return has_table(table);
    }
    void create_table(const std::string& table, std::span<const ColumnType>, const TransferConfig&,
                      std::stop_token = {}) override {
        enter("create_table " + table, "create_table");
        add_table(table);
    }
    void clone_table_structure(const std::string& new_table, const std::string& source_table,
                               std::stop_token = {}) override {
        enter("clone_table_structure " + new_table + " " + source_table, "clone_table_structure");
        // The clone starts empty; the source's row count is not carried over.
        add_table(new_table);
    }
    std::uint64_t insert_batches(const std::string& table, arrow::SchemaPtr schema,
                                 const std::vector<arrow::RecordBatch>& batches,
                                 std::stop_token stop = {}) override {
        // Hooks run first, then the row and byte totals are summed, then enter records the call;
        // so a failure set for "insert_batches" throws after both hooks have seen the batches but
        // before any rows are added.
        if (on_batches) on_batches(schema, batches);
        std::uint64_t n = 0, bytes = 0;
        for (const auto& b : batches) {
            n += static_cast<std::uint64_t>(b.num_rows());
            bytes += b.memory_size();
        }
        if (on_insert) on_insert(table, n, stop);
        // Recording here rather than at the top means calls() shows the insert only once on_insert
        // has returned; an on_insert that throws leaves no record of the call.
        enter("insert_batches " + table, "insert_batches");
        std::lock_guard g(m_);
        tables_[table] += n;
        // Returns the summed memory_size of the batches, not the row count; the rows go only into
        // tables_.
        return bytes;
    }
    void atomic_swap(const std::string& dest, const std::string& staging,
                     std::span<const ColumnType>, std::stop_token = {}) override {
        enter("atomic_swap " + dest + " " + staging, "atomic_swap");
        std::lock_guard g(m_);
        // operator[] creates either side with zero rows if absent; e.g. dest 5 and staging 8
        // become dest 8 and staging 5, and the staging table is kept, not dropped.
        std::swap(tables_[dest], tables_[staging]);
    }
    std::optional<std::uint64_t> current_row_count(const std::string& table,
                                                   std::stop_token = {}) override {
        // Neither recorded in calls() nor failable with fail(); an unknown table yields nullopt
        // rather than zero.
        if (!has_table(table)) return std::nullopt;
        return rows(table);
    }
    void drop_table(const std::string& table, std::stop_token = {}) override {
        enter("drop_table " + table, "drop_table");
        std::lock_guard g(m_);
        tables_.erase(table);
    }
    void ensure_state_table(const std::string& state_table, std::stop_token = {}) override {
        enter("ensure_state_table " + state_table, "ensure_state_table");
        add_table(state_table);
    }
    std::optional<std::string> read_last_watermark(const TransferConfig&,
                                                   std::stop_token = {}) override {
        enter("read_last_watermark", "read_last_watermark");
        return stored_watermark;
    }
    void persist_watermark(const TransferConfig&, const std::string& watermark, std::uint64_t rows,
                           std::stop_token = {}) override {
        enter("persist_watermark " + watermark, "persist_watermark");
        std::lock_guard g(m_);
        // Each watermark is appended with its row count, so repeated persists of one watermark all
        // show in persisted().
        persisted_.emplace_back(watermark, rows);
    }
    std::vector<std::string> add_missing_columns(const std::string& table,
                                                 std::span<const ColumnType>, const TransferConfig&,
                                                 std::stop_token = {}) override {
        enter("add_missing_columns " + table, "add_missing_columns");
        return columns_to_add;
    }
    std::optional<std::vector<TableColumn>> table_columns(const std::string&,
                                                          std::stop_token = {}) override {
        // Not recorded and not failable; the table name is ignored and the same live_columns
        // answer every table.
        return live_columns;
    }
    std::optional<std::string> time_zone(std::stop_token = {}) override {
        enter("time_zone", "time_zone");
        return zone;
    }
    bool is_bigquery() const override { return bigquery; }
    std::string_view namespace_name() const override { return "testdb"; }
    bool requires_staging_for_incremental() const override { return bigquery; }
    bool requires_destination_evolution_for_full() const override { return bigquery; }
    std::optional<StoredChunk> read_chunk_state(const TransferConfig&,
                                                std::stop_token = {}) override {
        enter("read_chunk_state", "read_chunk_state");
        return chunk_state;
    }
    void persist_chunk_cursor(const TransferConfig&, const std::optional<std::string>&,
                              const StoredChunk& chunk, std::uint64_t rows,
                              std::stop_token = {}) override {
        // The recorded text carries the chunk's cursor and column, so a test can match calls() on
        // both.
        enter("persist_chunk_cursor " + chunk.cursor + " on " + chunk.column,
              "persist_chunk_cursor");
        std::lock_guard g(m_);
        cursors_.emplace_back(chunk.cursor, rows);
    }
    void merge_into(const std::string& dest, const std::string& staging,
                    std::span<const std::string>, std::span<const ColumnType>,
                    const MergeOptions& options, std::stop_token = {}) override {
        enter("merge_into " + dest + " " + staging, "merge_into");
        std::lock_guard g(m_);
        // Adds staging's rows to dest and leaves staging in place; with dest 5 and staging 3, dest
        // becomes 8 and staging stays 3; a missing staging counts as zero but is created by
        // operator[].
        tables_[dest] += tables_[staging];
        merged_with_ = options;
    }
    void insert_select(const std::string& dest, const std::string& staging,
                       std::span<const ColumnType>, std::stop_token = {}) override {
        enter("insert_select " + dest + " " + staging, "insert_select");
        std::lock_guard g(m_);
        // Same row arithmetic as merge_into, but no options are stored, so merged_with() is
        // unaffected.
        tables_[dest] += tables_[staging];
    }

  private:
    void enter(std::string call, const std::string& op) {
        std::lock_guard g(m_);
        // The call is recorded before the failure check, so a failed operation still appears in
        // calls().
        calls_.push_back(std::move(call));
        auto it = failures_.find(op);
        // Throws a copy so the stored error stays registered for later calls.
        if (it != failures_.end()) throw EtlError(it->second);
    }

    mutable std::mutex m_;
    std::map<std::string, std::uint64_t> tables_;
    std::vector<std::string> calls_;
    std::map<std::string, EtlError> failures_;
    std::vector<std::pair<std::string, std::uint64_t>> persisted_;
    std::vector<std::pair<std::string, std::uint64_t>> cursors_;
    std::optional<MergeOptions> merged_with_;
};

// A batch of one Int64 column "id" with `rows` values starting at `first`.
inline arrow::SchemaPtr id_schema() {
    // Shared by id_batch callers so every batch of a test carries one schema object.
    return arrow::make_schema({arrow::Field{"id", arrow::DataType::int64(), false, {}}});
}
inline arrow::RecordBatch id_batch(const arrow::SchemaPtr& schema, std::int64_t rows,
                                   std::int64_t first = 0) {
    arrow::Int64Builder b;
    b.reserve(rows);
    // Values run from first to first + rows - 1; id_batch(schema, 3, 10) gives 10, 11, 12, and
    // rows of zero gives an empty batch.
    for (std::int64_t i = 0; i < rows; ++i) b.append(first + i);
    return arrow::RecordBatch::make(schema, {b.finish()});
}

}  // namespace brindlepot::testing
