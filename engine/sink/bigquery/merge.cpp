/*
 * Builds and runs the MERGE that folds a staging table into its destination. merge_into picks the
 * columns to bound, reads their MIN and MAX from staging in one query, and then assembles the
 * statement from a per-key deduplicated staging source, an ON clause of key equality narrowed by
 * those ranges, and update, insert and optional stale-row delete branches. The statement runs as a
 * statement job. A failed bounds probe is logged, and the merge goes on without bounds, unless the
 * probe was cancelled or a window-scoped delete needs the window.
 */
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
    // The bounds are spliced in as they stand; they are the literal texts the probe's FORMAT('%T',
    // ...) produced.
    return fmt::format("{}.{} BETWEEN {} AND {}", alias, quote_ident(column), range.first,
                       range.second);
}

bool contains(std::span<const std::string> list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A delete needs every destination row of the window in view, so it never narrows by key.
bool keys_bounded(const MergeOptions& options) {
    return options.prune_key_range && !options.delete_stale_in_window;
}

// The names, each quoted and after `prefix`, joined with ", ".
template <class Names>
std::string name_list(const Names& names, std::string_view prefix = {}) {
    // For names {"a", "b"} and prefix "S.", this gives "S." before each quoted name, joined as
    // "S.<a>, S.<b>".
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}{}", prefix, quote_ident(name));
    }
    return out;
}

std::vector<std::string> names_of(std::span<const ColumnType> columns) {
    std::vector<std::string> out;
    out.reserve(columns.size());
    for (const ColumnType& c : columns) out.push_back(c.name);
    return out;
}

// The destination rows inside the staged range of the window column; none without that range.
std::optional<std::string> window_condition(const MergeOptions& options,
                                            const StagingBounds& bounds) {
    if (!options.prune_partition_by) return std::nullopt;
    const auto* range = bounds.get(*options.prune_partition_by);
    // No window when the staging probe gave no usable range on the partition column.
    if (!range) return std::nullopt;
    return between("T", *options.prune_partition_by, *range);
}

// Key equality, narrowed by the window and by each key's staged range.
std::string on_clause(std::span<const std::string> keys, const MergeOptions& options,
                      const StagingBounds& bounds, const std::optional<std::string>& window) {
    std::string on;
    for (const std::string& k : keys) {
        if (!on.empty()) on += " AND ";
        // Composite keys are compared pairwise and joined with AND.
        on += fmt::format("T.{0} = S.{0}", quote_ident(k));
    }
    if (window) on += " AND " + *window;
    // For key id and window column d, this gives T.id = S.id AND T.d BETWEEN lo AND hi AND T.id
    // BETWEEN lo2 AND hi2, each range as staged.
    if (keys_bounded(options)) {
        for (const std::string& k : keys)
            if (const auto* range = bounds.get(k)) on += " AND " + between("T", k, *range);
    }
    return on;
}

// Matched rows take the staged values of every column that is no key; none when all are keys.
std::optional<std::string> update_clause(std::span<const std::string> keys,
                                         std::span<const ColumnType> columns) {
    std::string set;
    for (const ColumnType& c : columns) {
        if (contains(keys, c.name)) continue;
        if (!set.empty()) set += ", ";
        set += fmt::format("{0} = S.{0}", quote_ident(c.name));
    }
    // When every column is a key, there is no UPDATE branch and the MERGE only inserts.
    if (set.empty()) return std::nullopt;
    return "WHEN MATCHED THEN UPDATE SET " + set;
}

std::string insert_clause(std::span<const ColumnType> columns) {
    const std::vector<std::string> names = names_of(columns);
    // Inserts every staged column, keys included, in the column order given.
    return fmt::format("WHEN NOT MATCHED THEN INSERT ({}) VALUES ({})", name_list(names),
                       name_list(names, "S."));
}

// When asked, the window's destination rows that were not staged go; none without a staged
// window (nothing staged to replace).
std::optional<std::string> delete_clause(std::string_view staging, const MergeOptions& options,
                                         const std::optional<std::string>& window) {
    if (!options.delete_stale_in_window) return std::nullopt;
    if (!options.prune_partition_by) {
        throw EtlError::internal(
            "delete_stale requested without merge_prune_partition_by (should have been "
            "validated)");
    }
    // Without a staged window the DELETE is dropped rather than run unbounded over the whole
    // destination.
    if (!window) {
        BP_LOG_DEBUG(kLogTarget,
                     "delete_stale: staging '{}' has no '{}' range; skipping the window-scoped "
                     "DELETE (nothing staged to replace)",
                     staging, *options.prune_partition_by);
        return std::nullopt;
    }
    return fmt::format("WHEN NOT MATCHED BY SOURCE AND {} THEN DELETE", *window);
}

// The staged rows, one per key: the newest by the watermark when it is a column, and of those
// the one read last.
std::string deduplicated_source(std::string_view project, std::string_view dataset,
                                std::string_view staging, std::span<const std::string> keys,
                                std::span<const ColumnType> columns,
                                const std::optional<std::string>& watermark) {
    // The watermark takes part in the ordering only if it names one of the staged columns.
    const bool watermark_column =
        watermark && std::any_of(columns.begin(), columns.end(),
                                 [&](const ColumnType& c) { return c.name == *watermark; });
    const std::string read_order = quote_ident(kReadOrderColumn);
    std::string order = read_order + " DESC";
    // The newest watermark comes first, and ties go to the row read last.
    if (watermark_column) order = quote_ident(*watermark) + " DESC, " + order;
    // ROW_NUMBER ranks rows within each key and row 1 is kept; the helper columns are excluded, so
    // S carries only the staged columns.
    return fmt::format(
        "(SELECT * EXCEPT (_bp_row_num, {}) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY {} "
        "ORDER BY {}) AS _bp_row_num FROM {}) WHERE _bp_row_num = 1)",
        read_order, name_list(keys), order, table_path(project, dataset, staging));
}

}  // namespace

std::vector<std::string> bounded_columns(std::span<const std::string> keys,
                                         const MergeOptions& options) {
    std::vector<std::string> out;
    // The partition column comes first and keys are added once each, so column i of this list maps
    // to lo_i and hi_i in the probe.
    if (options.prune_partition_by) out.push_back(*options.prune_partition_by);
    if (keys_bounded(options)) {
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
        // Column i yields two outputs, at positions 2i and 2i+1. FORMAT('%T') renders each value
        // as a literal, and an empty or all-NULL column gives the text "NULL".
        select += fmt::format("FORMAT('%T', MIN({0})) AS lo_{1}, FORMAT('%T', MAX({0})) AS hi_{1}",
                              quote_ident(bounded[i]), i);
    }
    return fmt::format("SELECT {} FROM {}", select, table_path(project, dataset, staging));
}

std::string build_merge_sql(std::string_view project, std::string_view dataset,
                            std::string_view destination, std::string_view staging,
                            std::span<const std::string> keys, std::span<const ColumnType> columns,
                            const MergeOptions& options, const StagingBounds& bounds) {
    // With no key, the ON clause would be empty.
    if (keys.empty()) {
        throw EtlError::internal(
            "build_merge_sql called with an empty key (should have been validated before staging "
            "began)");
    }
    const std::optional<std::string> window = window_condition(options, bounds);
    const std::string on = on_clause(keys, options, bounds, window);
    std::vector<std::string> clauses;
    if (auto update = update_clause(keys, columns)) clauses.push_back(std::move(*update));
    clauses.push_back(insert_clause(columns));
    // The branches go in the order update, insert, delete.
    if (auto stale = delete_clause(staging, options, window)) clauses.push_back(std::move(*stale));
    return fmt::format(
        "MERGE INTO {} T USING {} S ON {} {}", table_path(project, dataset, destination),
        deduplicated_source(project, dataset, staging, keys, columns, options.watermark), on,
        fmt::join(clauses, " "));
}

StagingBounds BigQuerySink::probe_staging_bounds(const std::string& staging_table,
                                                 std::span<const std::string> bounded,
                                                 std::stop_token stop) const {
    StagingBounds bounds;
    const auto row = query_first_row(
        build_staging_bounds_sql(project_id_, dataset_, staging_table, bounded),
        "bigquery staging bounds query error: {}", "bigquery staging bounds row error: {}",
        "bigquery staging bounds column error: {}", stop);
    // No row at all leaves every column unbounded.
    for (size_t i = 0; row && i < bounded.size(); ++i) {
        // Cells are read by position, matching the probe's select order; a row that is too short
        // counts as missing.
        const auto* lo = 2 * i < row->size() ? &(*row)[2 * i] : nullptr;
        const auto* hi = 2 * i + 1 < row->size() ? &(*row)[2 * i + 1] : nullptr;
        // A missing cell, a cell without a value or the text "NULL" leaves that column unbounded.
        if (!lo || !hi || !*lo || !*hi || **lo == "NULL" || **hi == "NULL") {
            BP_LOG_DEBUG(kLogTarget,
                         "staging '{}' has no usable range on '{}' (empty batch or all-NULL "
                         "column); merging without a bound on it",
                         staging_table, bounded[i]);
            continue;
        }
        bounds.set(bounded[i], **lo, **hi);
    }
    return bounds;
}

void BigQuerySink::merge_into(const std::string& dest_table, const std::string& staging_table,
                              std::span<const std::string> keys,
                              std::span<const ColumnType> columns, const MergeOptions& options,
                              std::stop_token stop) {
    const std::vector<std::string> bounded = bounded_columns(keys, options);
    StagingBounds bounds;
    // With nothing to bound, no probe query is run.
    if (!bounded.empty()) {
        try {
            bounds = probe_staging_bounds(staging_table, bounded, stop);
        } catch (const EtlError& e) {
            // With delete_stale, failed bounds would leave no window, and delete_clause would then
            // drop the DELETE; the error is raised instead.
            if (e.is_cancelled() || options.delete_stale_in_window) throw;
            BP_LOG_WARN(
                kLogTarget,
                "could not resolve staging prune bounds for '{}' ({}); merging without them",
                dest_table, e.display());
        }
    }
    run_statement_job("merge", dest_table,
                      build_merge_sql(project_id_, dataset_, dest_table, staging_table, keys,
                                      columns, options, bounds),
                      "bigquery merge job error: {}", stop);
}

}  // namespace brindlepot::sink::bigquery
