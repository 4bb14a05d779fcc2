// What the transfer attempt and the partition driver use of the relational sources: the shared
// source description, partitions, the set-ups, the partition readers, the watermark checks and
// filters, and the keyset chunk plan.
//
// Every operation blocks its thread and throws EtlError on failure. Readers take a stop token:
// when a sibling partition fails, the driver requests stop and a running COPY is cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/core/types.hpp"

namespace brindlepot::source {

// Connection settings of a PostgreSQL source (copied from SourceConfig::Postgres plus the
// transfer's application_name).
struct PostgresSource {
    std::string dsn;
    std::string application_name = "brindlepot";
    std::optional<std::string> ca_cert_file;
    std::optional<std::string> client_cert_file;
    std::optional<std::string> client_key_file;
    std::uint64_t statement_timeout_secs = 0;
};

// Connection settings of a MySQL source.
struct MySqlSource {
    std::string dsn;
    std::optional<std::string> ca_cert_file;
    std::optional<std::string> client_cert_file;
    std::optional<std::string> client_key_file;
    bool require_tls = false;
    std::uint64_t statement_timeout_secs = 0;
};

// The relational source of one attempt, shared read-only by the set-up and every reader.
using Source = std::variant<PostgresSource, MySqlSource>;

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
    std::vector<Partition> partitions;
    std::optional<std::string> upper_watermark;
};

// --- set-ups ---

SetupResult setup_postgres(const PostgresSource& source, const TransferConfig& config,
                           const std::optional<std::string>& source_table,
                           const std::optional<std::string>& source_query,
                           const std::optional<std::string>& watermark);

SetupResult setup_mysql(const MySqlSource& source, const TransferConfig& config,
                        const std::optional<std::string>& source_table,
                        const std::optional<std::string>& source_query,
                        const std::optional<std::string>& watermark);

// --- partition readers ---

// Reads one partition (or, with a chunk plan, runs the keyset read) into the send path.
// `ctx` is the reader's own copy of the attempt's send context; ctx.stop is its stop token.
void transfer_partition_postgres(const Partition& partition, const PostgresSource& source,
                                 const ReadJob& job, const SendCtx& ctx);

void transfer_partition_mysql(const Partition& partition, const MySqlSource& source,
                              const ReadJob& job, const SendCtx& ctx);

// --- watermark checks and filters ---

// Throws a configuration error when no column has exactly this name.
void ensure_watermark_column(const std::string& column, const std::vector<ColumnType>& columns);

// The nullable flag of the named column (which must exist).
bool watermark_column_nullable(const std::string& column, const std::vector<ColumnType>& columns);

// Throws a configuration error when lookback_seconds > 0 and the column is not a date/timestamp.
void ensure_lookback_compatible(const std::string& column, std::uint64_t lookback_seconds,
                                const std::vector<ColumnType>& columns);

// Warns when null_rows > 0.
void warn_on_null_watermark(const std::string& column, std::int64_t null_rows);

// "{expr} > {lower} AND {expr} <= {upper}" with either part optional; none without bounds.
std::optional<std::string> build_watermark_filter(const std::string& expr,
                                                  const std::optional<std::string>& lower,
                                                  const std::optional<std::string>& upper);

// PostgreSQL predicate. `columns` are the resolved source columns: a timestamptz watermark
// column gets its lookback literal cast as timestamptz so the stored offset is honoured.
std::optional<std::string> build_watermark_filter_pg(const std::string& column,
                                                     const std::optional<std::string>& source_expr,
                                                     const std::optional<std::string>& lower,
                                                     const std::optional<std::string>& upper,
                                                     std::uint64_t lookback_seconds,
                                                     const std::vector<ColumnType>& columns = {});

std::optional<std::string> build_watermark_filter_mysql(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds);

// --- keyset chunk plan ---

// Checks the keyset column (partition_column, else the first key): selected, not transformed,
// a NOT NULL Int16/Int32/Int64/UInt32 source column. Throws EtlError::Config otherwise.
ChunkPlan build_chunk_plan(const TransferConfig& config, const SelectPlan& plan,
                           const std::vector<ColumnType>& source_columns, std::uint64_t chunk_rows,
                           std::optional<std::string> last_watermark,
                           std::optional<std::string> upper,
                           std::optional<std::string> resume_cursor);

}  // namespace brindlepot::source
