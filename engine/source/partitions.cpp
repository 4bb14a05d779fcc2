#include "engine/source/partitions.hpp"

#include "platform/log/log.hpp"

namespace brindlepot::source {
namespace {

std::string i128_to_string(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // Work on the negative side so the most negative value needs no special case.
    if (!negative) v = -v;
    std::string digits;
    while (v != 0) {
        digits.push_back(static_cast<char>('0' - static_cast<int>(v % 10)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

}  // namespace

Partition all_partition() { return Partition{"all", std::nullopt}; }

Partition null_key_partition(const std::string& key_expr) {
    return Partition{"null-key", key_expr + " IS NULL"};
}

std::vector<Partition> range_partitions(__int128 lower, __int128 upper, std::uint64_t wanted,
                                        const std::string& key_expr) {
    std::vector<Partition> out;
    if (lower > upper) return out;
    if (wanted == 0) wanted = 1;
    const __int128 size = upper - lower + 1;
    const __int128 n = static_cast<__int128>(wanted);
    const __int128 step = (size + n - 1) / n;
    __int128 start = lower;
    std::uint64_t index = 0;
    while (start <= upper) {
        const __int128 end = std::min(start + step - 1, upper);
        out.push_back(Partition{"range-" + std::to_string(index),
                                key_expr + " >= " + i128_to_string(start) + " AND " + key_expr +
                                    " <= " + i128_to_string(end)});
        start = end + 1;
        ++index;
    }
    return out;
}

PartitionTarget partition_target_of(const std::optional<std::string>& source_table,
                                    const std::optional<std::string>& source_query,
                                    const std::optional<std::string>& partition_source_expr) {
    if (source_query) return partition_source_expr ? PartitionTarget::Query : PartitionTarget::None;
    return source_table ? PartitionTarget::Table : PartitionTarget::None;
}

PartitionTarget partition_target(const TransferConfig& config) {
    const auto target =
        partition_target_of(config.source_table, config.source_query, config.partition_source_expr);
    if (target == PartitionTarget::None && config.source_query) {
        BP_LOG_INFO("brindlepot_core::sync",
                    "parallelism={} is inert for this transfer: range partitioning needs a key "
                    "column it can probe MIN/MAX on and bound with an indexable predicate, and "
                    "source_query hides that column behind its own projection, so the read runs "
                    "single-stream. Have source_query additionally project the raw, indexed key "
                    "column (e.g. `id AS id_raw`) and set partition_source_expr=\"id_raw\" to fan "
                    "out.",
                    config.parallelism);
    }
    return target;
}

}  // namespace brindlepot::source
