/*
 * Supplies the Sink defaults a destination may keep, plus small helpers shared by destinations.
 * The optional queries return none. The chunk cursor, staged-merge and insert-select writes throw
 * EtlError::internal, so a call on a destination that keeps them fails with an error instead of
 * doing nothing. missing_columns and missing_names each build one NameSet of the existing names,
 * then keep each wanted name it lacks, in wanted order.
 */
#include "engine/core/sink.hpp"

#include <unordered_set>

#include "engine/core/strings.hpp"

namespace brindlepot {

MergeOptions merge_options(const TransferConfig& config) {
    std::optional<std::string> watermark;
    // The watermark is given by its destination name, the name the staged columns carry, so the
    // merge can find it among them.
    if (config.watermark) watermark = config.dest_name(*config.watermark);
    return {.prune_partition_by = config.merge_prune_partition_by,
            .prune_key_range = config.merge_prune_key_range,
            .delete_stale_in_window = config.delete_stale_in_window,
            .watermark = std::move(watermark)};
}

ColumnType read_order_column() {
    // clickhouse_type has no Nullable wrapper, and nullable keeps ColumnType's default of true,
    // which makes this the nullable Int64 the header promises.
    return {.name = std::string(kReadOrderColumn),
            .clickhouse_type = "Int64",
            .data_type = arrow::DataType::int64()};
}

bool any_rows(const std::vector<arrow::RecordBatch>& batches) {
    // An empty vector, or batches that all have zero rows, gives false.
    for (const auto& b : batches)
        if (b.num_rows() > 0) return true;
    return false;
}

std::optional<std::vector<TableColumn>> Sink::table_columns(const std::string&, std::stop_token) {
    return std::nullopt;
}

std::optional<std::string> Sink::time_zone(std::stop_token) { return std::nullopt; }

std::optional<StoredChunk> Sink::read_chunk_state(const TransferConfig&, std::stop_token) {
    return std::nullopt;
}

void Sink::persist_chunk_cursor(const TransferConfig&, const std::optional<std::string>&,
                                const StoredChunk&, uint64_t, std::stop_token) {
    throw EtlError::internal(
        "persist_chunk_cursor: this destination does not support chunked resumable reads");
}

void Sink::merge_into(const std::string&, const std::string&, std::span<const std::string>,
                      std::span<const ColumnType>, const MergeOptions&, std::stop_token) {
    throw EtlError::internal(
        "merge_into: this destination does not use staged-merge incremental writes");
}

void Sink::insert_select(const std::string&, const std::string&, std::span<const ColumnType>,
                         std::stop_token) {
    throw EtlError::internal(
        "insert_select: this destination does not support staged insert-select promotion");
}

namespace {

// Whether a name is among the existing ones, compared as the destination compares them.
class NameSet {
  public:
    NameSet(std::span<const std::string> existing, bool case_insensitive)
        : case_insensitive_(case_insensitive) {
        // Each existing name is stored under its key, so each lookup needs only one lower-casing
        // of the probe; existing duplicates collapse into one entry.
        have_.reserve(existing.size());
        for (const auto& name : existing) have_.insert(key(name));
    }
    bool contains(const std::string& name) const { return have_.count(key(name)) != 0; }

  private:
    std::string key(const std::string& name) const {
        // Only ASCII letters fold, so names that differ only in non-ASCII letter case stay
        // distinct.
        return case_insensitive_ ? strings::ascii_lower(name) : name;
    }
    bool case_insensitive_;
    std::unordered_set<std::string> have_;
};

}  // namespace

std::vector<const ColumnType*> missing_columns(std::span<const std::string> existing,
                                               std::span<const ColumnType> wanted,
                                               bool case_insensitive) {
    const NameSet have(existing, case_insensitive);
    std::vector<const ColumnType*> out;
    for (const auto& col : wanted) {
        // The pointers point into the caller's `wanted`, so they are valid only while that storage
        // lives.
        if (!have.contains(col.name)) out.push_back(&col);
    }
    return out;
}

std::vector<std::string> missing_names(std::span<const std::string> existing,
                                       std::span<const std::string> wanted, bool case_insensitive) {
    const NameSet have(existing, case_insensitive);
    std::vector<std::string> out;
    for (const auto& name : wanted) {
        // A wanted name listed twice and missing both times appears twice, since only the existing
        // names are deduplicated.
        if (!have.contains(name)) out.push_back(name);
    }
    return out;
}

}  // namespace brindlepot
