// Watermark column checks and the incremental predicates of both relational dialects.
#include <algorithm>

#include "engine/core/error.hpp"
#include "engine/source/mysql/query.hpp"
#include "engine/source/relational.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {
namespace {

const ColumnType* find_column(const std::string& name, const std::vector<ColumnType>& columns) {
    for (const auto& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string pg_escape(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    return out;
}

}  // namespace

void ensure_watermark_column(const std::string& column, const std::vector<ColumnType>& columns) {
    if (find_column(column, columns)) return;
    std::string names;
    for (const auto& c : columns) {
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    throw EtlError::config("watermark column '" + column +
                           "' not found in source; available columns: " + names);
}

bool watermark_column_nullable(const std::string& column, const std::vector<ColumnType>& columns) {
    const ColumnType* c = find_column(column, columns);
    if (!c) {
        throw EtlError::internal("watermark column '" + column + "' was not checked before use");
    }
    return c->nullable;
}

void ensure_lookback_compatible(const std::string& column, std::uint64_t lookback_seconds,
                                const std::vector<ColumnType>& columns) {
    if (lookback_seconds == 0) return;
    const ColumnType* c = find_column(column, columns);
    if (!c) {
        throw EtlError::internal("watermark column '" + column + "' was not checked before use");
    }
    const auto id = c->data_type.id();
    if (id == arrow::Type::Timestamp || id == arrow::Type::Date32) return;
    throw EtlError::config("lookback_seconds requires the watermark column '" + column +
                           "' to be a date or timestamp type (resolved as " +
                           c->data_type.to_string() + ")");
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
    std::optional<std::string> out;
    if (lower) out = expr + " > " + *lower;
    if (upper) {
        std::string part = expr + " <= " + *upper;
        out = out ? *out + " AND " + part : part;
    }
    return out;
}

std::optional<std::string> build_watermark_filter_pg(const std::string& column,
                                                     const std::optional<std::string>& source_expr,
                                                     const std::optional<std::string>& lower,
                                                     const std::optional<std::string>& upper,
                                                     std::uint64_t lookback_seconds,
                                                     const std::vector<ColumnType>& columns) {
    std::string expr;
    if (source_expr) {
        expr = *source_expr;
    } else {
        expr = "\"";
        for (char c : column) {
            if (c == '"') expr.push_back('"');
            expr.push_back(c);
        }
        expr += "\"";
    }
    std::optional<std::string> lo;
    if (lower) {
        if (lookback_seconds > 0) {
            // A timestamptz literal keeps its stored offset whatever the session time zone.
            const ColumnType* c = find_column(column, columns);
            const char* cast = c && c->source_type_code == 1184 ? "timestamptz" : "timestamp";
            lo = "('" + pg_escape(*lower) + "'::" + cast + " - interval '" +
                 std::to_string(lookback_seconds) + " seconds')";
        } else {
            lo = "'" + pg_escape(*lower) + "'";
        }
    }
    std::optional<std::string> hi;
    if (upper) hi = "'" + pg_escape(*upper) + "'";
    return build_watermark_filter(expr, lo, hi);
}

std::optional<std::string> build_watermark_filter_mysql(
    const std::string& column, const std::optional<std::string>& source_expr,
    const std::optional<std::string>& lower, const std::optional<std::string>& upper,
    std::uint64_t lookback_seconds) {
    const std::string expr = source_expr ? *source_expr : mysql::quote_my_ident(column);
    std::optional<std::string> lo;
    if (lower) {
        lo = lookback_seconds > 0
                 ? "(CAST(" + mysql::quote_my_literal(*lower) + " AS DATETIME) - INTERVAL " +
                       std::to_string(lookback_seconds) + " SECOND)"
                 : mysql::quote_my_literal(*lower);
    }
    std::optional<std::string> hi;
    if (upper) hi = mysql::quote_my_literal(*upper);
    return build_watermark_filter(expr, lo, hi);
}

}  // namespace brindlepot::source
