#include "engine/source/watermark.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {
const ColumnType* find_column(const std::string& name, const std::vector<ColumnType>& columns) {
    for (const auto& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

void ensure_watermark_column(const std::string& column, const std::vector<ColumnType>& columns) {
    if (find_column(column, columns)) return;
    std::string names;
    for (const auto& c : columns) {
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    throw EtlError::config(fmt::format(
        "watermark column '{}' not found in source; available columns: {}", column, names));
}

bool watermark_column_nullable(const std::string& column, const std::vector<ColumnType>& columns) {
    const ColumnType* c = find_column(column, columns);
    if (!c) {
        throw EtlError::internal(
            fmt::format("watermark column '{}' was not checked before use", column));
    }
    return c->nullable;
}

void ensure_lookback_compatible(const std::string& column, std::uint64_t lookback_seconds,
                                const std::vector<ColumnType>& columns) {
    if (lookback_seconds == 0) return;
    const ColumnType* c = find_column(column, columns);
    if (!c) {
        throw EtlError::internal(
            fmt::format("watermark column '{}' was not checked before use", column));
    }
    const auto id = c->data_type.id();
    if (id == arrow::Type::Timestamp || id == arrow::Type::Date32) return;
    throw EtlError::config(fmt::format(
        "lookback_seconds requires the watermark column '{}' to be a date or timestamp type "
        "(resolved as {})",
        column, c->data_type.to_string()));
}

void warn_on_null_watermark(const std::string& column, std::int64_t null_rows) {
    if (null_rows <= 0) return;
    BP_LOG_WARN("brindlepot_core::sync",
                "watermark column '{0}' is nullable and {1} row(s) currently have a NULL value "
                "there; a `WHERE {0} > x` predicate never matches NULL, so these rows are silently "
                "excluded from this and every future incremental run on this pipeline (this run "
                "will still report success). If they need to be synced, backfill them separately "
                "— e.g. a source_query scoped to `{0} IS NULL`, or a one-off mode=\"full\" load.",
                column, null_rows);
}

std::optional<std::string> build_watermark_filter(const std::string& expr,
                                                  const std::optional<std::string>& lower,
                                                  const std::optional<std::string>& upper) {
    if (lower && upper) return fmt::format("{0} > {1} AND {0} <= {2}", expr, *lower, *upper);
    if (lower) return fmt::format("{} > {}", expr, *lower);
    if (upper) return fmt::format("{} <= {}", expr, *upper);
    return std::nullopt;
}

}  // namespace brindlepot::source
