// Range partitions of a relational source and the relation their key range is probed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot::source {

// The single partition that reads the whole source in one stream.
Partition all_partition();

// The partition of rows whose key is NULL (no range condition matches them).
Partition null_key_partition(const std::string& key_expr);

// Contiguous, disjoint ranges "range-0".. covering [lower, upper] in at most `wanted` parts.
// 128-bit arithmetic, so keys at the ends of the 64-bit range cannot overflow.
std::vector<Partition> range_partitions(__int128 lower, __int128 upper, std::uint64_t wanted,
                                        const std::string& key_expr);

enum class PartitionTarget { None, Table, Query };

// Which relation the key range is probed on; logs why parallelism is inert for a source query
// without partition_source_expr, as a warning when the caller gave the parallelism and named a
// partition column.
PartitionTarget partition_target(const TransferConfig& config);

// The same decision from the individual options (no log line).
PartitionTarget partition_target_of(const std::optional<std::string>& source_table,
                                    const std::optional<std::string>& source_query,
                                    const std::optional<std::string>& partition_source_expr);

// The key a range-partitioned read splits on.
struct PartitionKey {
    PartitionTarget target = PartitionTarget::None;  // Table or Query: where MIN/MAX is probed
    std::string expr;      // the quoted key column, or partition_source_expr verbatim
    bool nullable = true;  // adds the "null-key" partition
};

// The set-ups' common choice of a key: none when the read stays single-stream (chunk_rows,
// parallelism below 2, no probe target, no key column, or a key column that is missing or not of
// an integer type). `is_integer_key` tells the dialect's integer type codes and `quote_ident`
// quotes a column name. Warns of a partition_column the source lacks, of a partition column that
// is not of an integer type (unless the column is the first key and the parallelism the host's),
// and of a partition_source_expr or a given parallelism above 1 left unused for want of a
// partition column. The partition column is transform::ordering_column.
// Throws the configuration error for a partition_source_expr that names a non-integer column.
std::optional<PartitionKey> choose_partition_key(const TransferConfig& config,
                                                 const std::vector<ColumnType>& columns,
                                                 const std::optional<std::string>& source_table,
                                                 const std::optional<std::string>& source_query,
                                                 bool (*is_integer_key)(std::uint32_t),
                                                 std::string (*quote_ident)(std::string_view));

// The configuration error for a partition_source_expr whose MIN/MAX probe failed.
EtlError partition_probe_error(const std::string& expr, const EtlError& cause);

// Ranges over [lower, upper] and, for a nullable key, "null-key"; "all" when upper < lower.
std::vector<Partition> key_range_partitions(const PartitionKey& key, __int128 lower, __int128 upper,
                                            std::uint64_t parallelism);

}  // namespace brindlepot::source
