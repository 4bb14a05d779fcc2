/*
 * Decides whether a relational read is split into integer key ranges, and builds each partition's
 * name and WHERE condition. choose_partition_key takes the ordering column from the config and
 * rules out the settings that keep a read single-stream. It asks partition_target which relation
 * MIN/MAX is probed on, then checks the key's type with the dialect's callbacks. The probed bounds
 * go to key_range_partitions, which calls range_partitions and adds a null-key partition for a
 * nullable key. Several branches log why a setting has no effect, since the read would otherwise
 * quietly run as one partition.
 */
#include "engine/source/partitions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/types.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {
namespace {

// std::to_string has no __int128 overload, so the digits are produced by hand. Because v is kept
// at or below zero, v % 10 lies in -9..0, and subtracting it from '0' gives the digit. For
// example, 120 becomes -120, which yields "021" and reverses to "120"; a negative input also gets
// a trailing '-' that the reversal moves to the front.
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

// Without a partition column the source is read as one partition, so a partition_source_expr,
// and a parallelism the caller gave above 1, do nothing: said, since nothing else would say it.
void warn_without_partition_column(const TransferConfig& config,
                                   const std::vector<ColumnType>& columns) {
    // Each unused setting gets its own warning. A parallelism taken from the host rather than
    // given by the caller is not mentioned.
    if (config.partition_source_expr) {
        BP_LOG_WARN(log_targets::kSync,
                    "partition_source_expr '{}' is unused: neither partition_column nor key names "
                    "a column to partition on (the source's columns: {}); the source is read as "
                    "one partition",
                    *config.partition_source_expr, listed_names(columns));
    }
    if (config.parallelism > 1 && !config.parallelism_from_host) {
        BP_LOG_WARN(log_targets::kSync,
                    "parallelism={} is unused: neither partition_column nor key names a column to "
                    "partition on (the source's columns: {}); the source is read as one partition",
                    config.parallelism, listed_names(columns));
    }
}

}  // namespace

Partition all_partition() { return Partition{"all", std::nullopt}; }

Partition null_key_partition(const std::string& key_expr) {
    return Partition{"null-key", key_expr + " IS NULL"};
}

// step is the ceiling of size / wanted, so every part but the last holds step keys, and the count
// can come out below wanted. For example, 1..10 with wanted 4 gives step 3 and parts 1-3, 4-6, 7-9
// and 10-10. 1..4 with wanted 3 gives step 2 and only two parts.
std::vector<Partition> range_partitions(__int128 lower, __int128 upper, std::uint64_t wanted,
                                        const std::string& key_expr) {
    std::vector<Partition> out;
    // An empty range yields no partitions at all. wanted 0 is treated as 1, which gives one part
    // covering the whole range.
    if (lower > upper) return out;
    if (wanted == 0) wanted = 1;
    const __int128 size = upper - lower + 1;
    const __int128 n = static_cast<__int128>(wanted);
    const __int128 step = (size + n - 1) / n;
    __int128 start = lower;
    std::uint64_t index = 0;
    while (start <= upper) {
        // end is clamped to upper, so the last part stops at the bound and start then passes
        // upper, ending the loop.
        const __int128 end = std::min(start + step - 1, upper);
        out.push_back(Partition{"range-" + std::to_string(index),
                                key_expr + " >= " + i128_to_string(start) + " AND " + key_expr +
                                    " <= " + i128_to_string(end)});
        start = end + 1;
        ++index;
    }
    return out;
}

// A query takes precedence over a table when both are set. A query can be probed only through
// partition_source_expr; without one, there is no target.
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
        // A parallelism the caller gave, with a partition column named, goes unused for this
        // reason alone: a warning, like the other settings that do nothing. Without a partition
        // column the warning of that has been given already.
        const bool warn = !config.parallelism_from_host && config.keyset_column().has_value();
        BP_LOG_AT(warn ? log::Level::Warn : log::Level::Info, log_targets::kSync,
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

std::optional<PartitionKey> choose_partition_key(const TransferConfig& config,
                                                 const std::vector<ColumnType>& columns,
                                                 const std::optional<std::string>& source_table,
                                                 const std::optional<std::string>& source_query,
                                                 bool (*is_integer_key)(std::uint32_t),
                                                 std::string (*quote_ident)(std::string_view)) {
    // The missing-column warning comes before the early returns, so it is given even when
    // chunk_rows or a parallelism below 2 keeps the read single-stream anyway.
    const std::optional<std::string> column = transform::ordering_column(config, columns);
    if (!column) warn_without_partition_column(config, columns);
    if (config.chunk_rows || config.parallelism < 2) return std::nullopt;
    // The target is decided on a copy carrying the table and query the caller resolved, which may
    // differ from those in config.
    TransferConfig probe_config = config;
    probe_config.source_table = source_table;
    probe_config.source_query = source_query;
    PartitionKey key;
    key.target = partition_target(probe_config);
    if (key.target == PartitionTarget::None) return std::nullopt;
    // partition_target has already run, and may have logged, before a missing column ends the
    // choice here.
    if (!column) return std::nullopt;

    auto named = [&](const std::string& name) {
        return std::find_if(columns.begin(), columns.end(),
                            [&](const ColumnType& c) { return c.name == name; });
    };
    // Without partition_source_expr, the key must be a source column whose type code the dialect
    // counts as an integer. Its name is then quoted with the dialect's quote_ident.
    if (!config.partition_source_expr) {
        const auto it = named(*column);
        if (it == columns.end() && config.partition_column) {
            // Most likely a misspelling: the read still runs, single-stream.
            BP_LOG_WARN(log_targets::kSync,
                        "partition_column '{}' is not a column of the source (its columns: {}); "
                        "the source is read as one partition",
                        *column, listed_names(columns));
        }
        if (it == columns.end()) return std::nullopt;
        if (!is_integer_key(it->source_type_code)) {
            // Said when the caller asked for the split, by naming the column or the parallelism.
            if (config.partition_column || !config.parallelism_from_host) {
                BP_LOG_WARN(log_targets::kSync,
                            "parallelism={} is unused: partition column '{}' is not of an "
                            "integer type, so it cannot be split into ranges; the source is read "
                            "as one partition",
                            config.parallelism, *column);
            }
            return std::nullopt;
        }
        key.expr = quote_ident(*column);
        // A nullable key makes key_range_partitions add the "null-key" partition.
        key.nullable = it->nullable;
        return key;
    }
    // partition_source_expr is used verbatim as SQL and is type-checked only when it equals a
    // column name exactly. An expression that names no column keeps nullable = true, so it still
    // gets a null-key partition.
    key.expr = *config.partition_source_expr;
    if (const auto it = named(key.expr); it != columns.end()) {
        if (!is_integer_key(it->source_type_code)) {
            throw EtlError::config(fmt::format(
                "partition_source_expr='{}' resolves to a non-integer column, which cannot be "
                "split into numeric ranges. Point it at the raw integer key column source_query "
                "projects, or unset it to read single-stream.",
                key.expr));
        }
        key.nullable = it->nullable;
    }
    return key;
}

EtlError partition_probe_error(const std::string& expr, const EtlError& cause) {
    return EtlError::config(fmt::format(
        "partition_source_expr='{}' could not be probed for a MIN/MAX range: {}. It must be a raw "
        "SQL expression over a column source_query projects, and it must resolve to an integer "
        "type.",
        expr, cause.display()));
}

// An empty probed range (upper < lower) gives the single "all" partition rather than none, so the
// read still runs. lower 5, upper 5 and parallelism 4 give one "range-0" part, plus "null-key" for
// a nullable key.
std::vector<Partition> key_range_partitions(const PartitionKey& key, __int128 lower, __int128 upper,
                                            std::uint64_t parallelism) {
    if (upper < lower) return {all_partition()};
    auto parts = range_partitions(lower, upper, parallelism, key.expr);
    if (key.nullable) parts.push_back(null_key_partition(key.expr));
    return parts;
}

}  // namespace brindlepot::source
