#include "engine/sink/bigquery/merge.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/core/error.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::sink::bigquery {

namespace {

std::string between(std::string_view alias, const std::string& column,
                    const std::pair<std::string, std::string>& range) {
    return fmt::format("{}.{} BETWEEN {} AND {}", alias, quote_ident(column), range.first,
                       range.second);
}

bool contains(std::span<const std::string> list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> bounded_columns(std::span<const std::string> keys,
                                         const MergeOptions& options) {
    std::vector<std::string> out;
    if (options.prune_partition_by) out.push_back(*options.prune_partition_by);
    if (options.prune_key_range && !options.delete_stale_in_window) {
        for (const std::string& k : keys)
            if (!contains(out, k)) out.push_back(k);
    }
    return out;
}

std::string build_staging_bounds_sql(std::string_view project, std::string_view dataset,
                                     std::string_view staging,
                                     std::span<const std::string> bounded) {
    std::string select;
    for (size_t i = 0; i < bounded.size(); ++i) {
        if (i > 0) select += ", ";
        select += fmt::format("FORMAT('%T', MIN({0})) AS lo_{1}, FORMAT('%T', MAX({0})) AS hi_{1}",
                              quote_ident(bounded[i]), i);
    }
    return fmt::format("SELECT {} FROM {}", select, table_path(project, dataset, staging));
}

std::string build_merge_sql(std::string_view project, std::string_view dataset,
                            std::string_view destination, std::string_view staging,
                            std::span<const std::string> keys, std::span<const ColumnType> columns,
                            const MergeOptions& options, const StagingBounds& bounds) {
    if (keys.empty()) {
        throw EtlError::internal(
            "build_merge_sql called with an empty key (should have been validated before staging "
            "began)");
    }
    std::string on;
    for (const std::string& k : keys) {
        if (!on.empty()) on += " AND ";
        on += fmt::format("T.{0} = S.{0}", quote_ident(k));
    }
    std::optional<std::string> window;
    if (options.prune_partition_by) {
        if (const auto* range = bounds.get(*options.prune_partition_by)) {
            window = between("T", *options.prune_partition_by, *range);
            on += " AND " + *window;
        }
    }
    if (options.prune_key_range && !options.delete_stale_in_window) {
        for (const std::string& k : keys)
            if (const auto* range = bounds.get(k)) on += " AND " + between("T", k, *range);
    }

    std::vector<std::string> clauses;
    std::string set;
    for (const ColumnType& c : columns) {
        if (contains(keys, c.name)) continue;
        if (!set.empty()) set += ", ";
        set += fmt::format("{0} = S.{0}", quote_ident(c.name));
    }
    if (!set.empty()) clauses.push_back("WHEN MATCHED THEN UPDATE SET " + set);
    std::string names, values;
    for (const ColumnType& c : columns) {
        if (!names.empty()) {
            names += ", ";
            values += ", ";
        }
        names += quote_ident(c.name);
        values += "S." + quote_ident(c.name);
    }
    clauses.push_back(fmt::format("WHEN NOT MATCHED THEN INSERT ({}) VALUES ({})", names, values));
    if (options.delete_stale_in_window) {
        if (!options.prune_partition_by) {
            throw EtlError::internal(
                "delete_stale requested without merge_prune_partition_by (should have been "
                "validated)");
        }
        if (window) {
            clauses.push_back(
                fmt::format("WHEN NOT MATCHED BY SOURCE AND {} THEN DELETE", *window));
        } else {
            BP_LOG_DEBUG(kLogTarget,
                         "delete_stale: staging '{}' has no '{}' range; skipping the window-scoped "
                         "DELETE (nothing staged to replace)",
                         staging, *options.prune_partition_by);
        }
    }

    std::string partition;
    for (const std::string& k : keys) {
        if (!partition.empty()) partition += ", ";
        partition += quote_ident(k);
    }
    const bool watermark_column =
        options.watermark && std::any_of(columns.begin(), columns.end(), [&](const ColumnType& c) {
            return c.name == *options.watermark;
        });
    const std::string order =
        watermark_column ? quote_ident(*options.watermark) + " DESC" : partition;
    const std::string source = fmt::format(
        "(SELECT * EXCEPT (_bp_row_num) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY {} ORDER "
        "BY {}) AS _bp_row_num FROM {}) WHERE _bp_row_num = 1)",
        partition, order, table_path(project, dataset, staging));
    return fmt::format("MERGE INTO {} T USING {} S ON {} {}",
                       table_path(project, dataset, destination), source, on,
                       fmt::join(clauses, " "));
}

void BigQuerySink::merge_into(const std::string& dest_table, const std::string& staging_table,
                              std::span<const std::string> keys,
                              std::span<const ColumnType> columns,
                              const std::optional<std::string>& merge_prune_partition_by,
                              bool merge_prune_key_range, bool delete_stale_in_window,
                              const std::optional<std::string>& watermark, std::stop_token stop) {
    const MergeOptions options{merge_prune_partition_by, merge_prune_key_range,
                               delete_stale_in_window, watermark};
    const std::vector<std::string> bounded = bounded_columns(keys, options);
    StagingBounds bounds;
    if (!bounded.empty()) {
        try {
            auto row = query_first_row(
                build_staging_bounds_sql(project_id_, dataset_, staging_table, bounded),
                "bigquery staging bounds query error: {}", "bigquery staging bounds row error: {}",
                "bigquery staging bounds column error: {}", stop);
            for (size_t i = 0; row && i < bounded.size(); ++i) {
                const auto* lo = 2 * i < row->size() ? &(*row)[2 * i] : nullptr;
                const auto* hi = 2 * i + 1 < row->size() ? &(*row)[2 * i + 1] : nullptr;
                if (!lo || !hi || !*lo || !*hi || **lo == "NULL" || **hi == "NULL") {
                    BP_LOG_DEBUG(kLogTarget,
                                 "staging '{}' has no usable range on '{}' (empty batch or "
                                 "all-NULL column); merging without a bound on it",
                                 staging_table, bounded[i]);
                    continue;
                }
                bounds.set(bounded[i], **lo, **hi);
            }
        } catch (const EtlError& e) {
            if (e.is_cancelled() || delete_stale_in_window) throw;
            BP_LOG_WARN(
                kLogTarget,
                "could not resolve staging prune bounds for '{}' ({}); merging without them",
                dest_table, e.display());
            bounds = StagingBounds{};
        }
    }
    run_statement_job("merge", dest_table,
                      build_merge_sql(project_id_, dataset_, dest_table, staging_table, keys,
                                      columns, options, bounds),
                      "bigquery merge job error: {}", stop);
}

}  // namespace brindlepot::sink::bigquery
