// Range partitions of a relational source and the relation their key range is probed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// without partition_source_expr.
PartitionTarget partition_target(const TransferConfig& config);

// The same decision from the individual options (no log line).
PartitionTarget partition_target_of(const std::optional<std::string>& source_table,
                                    const std::optional<std::string>& source_query,
                                    const std::optional<std::string>& partition_source_expr);

}  // namespace brindlepot::source
