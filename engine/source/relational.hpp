// What the transfer attempt and the partition driver use of the relational sources: partitions,
// the read job every reader shares and the set-up's result (the table of source kinds is in
// engine/transfer/relational_sources).
//
// Every operation blocks its thread and throws EtlError on failure. Readers take a stop token:
// when a sibling partition fails, the driver requests stop and a running COPY is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/core/types.hpp"

namespace brindlepot::source {

// One slice of a relational source: "all", "range-N" or "null-key", with an optional SQL
// condition in the source's dialect.
struct Partition {
    std::string name;
    std::optional<std::string> filter;

    bool operator==(const Partition&) const = default;
};

// Keyset plan of a chunked incremental read.
struct ChunkPlan {
    std::string column;                         // unquoted, as the source names it
    std::optional<std::string> last_watermark;  // written back with every chunk cursor
    std::optional<std::string> upper;           // written as chunk_upper ("" when none)
    std::optional<std::string> resume_cursor;   // already checked to be an integer
    std::uint64_t chunk_rows = 0;
    std::size_t column_index = 0;  // position of the keyset column among the selected columns
};

// The fixed inputs of one attempt's reads, shared read-only by every reader of the attempt.
struct ReadJob {
    SelectPlan plan;
    TransferConfig config;
    std::optional<std::string> source_table;
    std::optional<std::string> source_query;
    std::optional<std::string> watermark_filter;  // incremental mode only
    std::optional<ChunkPlan> chunk_plan;          // set when chunk_rows is
};

// What a set-up returns: the source columns in result order, a non-empty partition list and
// the source's current maximum watermark (incremental mode only).
struct SetupResult {
    std::vector<ColumnType> columns;
    // Columns the selection does not read (include, exclude) whose type no mapping reads, left
    // out of `columns`.
    std::vector<std::string> skipped;
    std::vector<Partition> partitions;
    std::optional<std::string> upper_watermark;
    // The maximum is an infinity or NaN of its type, not a text that only reads like one.
    bool upper_endless = false;
    // The source's type code of what the watermark filter compares (the watermark column, or
    // watermark_source_expr where the source tells its type); none when not known.
    std::optional<std::uint32_t> watermark_type;
};

// The incremental read's predicate in a source's dialect; none without bounds. `columns` are
// the resolved source columns.
using WatermarkFilter = std::optional<std::string> (*)(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds, const std::vector<ColumnType>& columns);

// One relational source kind, looked up once per attempt: its set-up, its partition reader and
// its watermark predicate, the first two bound to the source's connection settings.
struct RelationalSource {
    // Resolves the columns, computes the partitions and, in incremental mode, reads the current
    // maximum watermark.
    std::function<SetupResult(const TransferConfig& config)> setup;
    // Reads one partition (or, with a chunk plan, runs the keyset read) into the send path.
    // `ctx` is the reader's own copy of the attempt's send context; ctx.stop is its stop token.
    std::function<void(const Partition& partition, const ReadJob& job, const SendCtx& ctx)>
        read_partition;
    WatermarkFilter watermark_filter = nullptr;
    // Learns the types the plan's transformed columns give and refuses one the plan cannot read
    // its values as, before anything is created; none where the reader learns them itself.
    std::function<void(const ReadJob& job)> check_transforms;
    // The source's name of the watermark's type (setup.watermark_type) when `value` does not read
    // as a value of it; none when it does.
    std::function<std::optional<std::string>(const TransferConfig& config, const SetupResult& setup,
                                             const std::string& value)>
        watermark_misfit;
};

}  // namespace brindlepot::source
