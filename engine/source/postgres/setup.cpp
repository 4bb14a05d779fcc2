// Set-up of a PostgreSQL transfer attempt: columns, NOT NULL set, watermark bounds, partitions.
#include "engine/source/postgres/setup.hpp"

#include <fmt/format.h>

#include <set>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/source/filters.hpp"
#include "engine/source/partitions.hpp"
#include "engine/source/postgres/connection.hpp"
#include "engine/source/postgres/errors.hpp"
#include "engine/source/postgres/query.hpp"
#include "engine/source/postgres/types.hpp"
#include "engine/source/watermark.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;

using postgres::PgConn;
using postgres::quote_pg_ident;
using postgres::quote_pg_table;

// With a schema, the table of that schema; without, only the table the search path resolves
// (not same-named tables of other schemas).
constexpr const char* kNotNullSql =
    "SELECT a.attname\n"
    "                   FROM pg_attribute a\n"
    "                   JOIN pg_class c ON c.oid = a.attrelid\n"
    "                   JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "                  WHERE a.attnum > 0 AND NOT a.attisdropped\n"
    "                    AND a.attnotnull\n"
    "                    AND c.relname = $1\n"
    "                    AND ($2::text IS NULL OR n.nspname = $2)\n"
    "                    AND ($2::text IS NOT NULL OR pg_table_is_visible(c.oid))";

using postgres::is_pg_type;
using postgres::PgOid;

bool is_integer_oid(std::uint32_t oid) {
    return is_pg_type(oid, PgOid::Int8) || is_pg_type(oid, PgOid::Int2) ||
           is_pg_type(oid, PgOid::Int4);
}

std::set<std::string> not_null_columns(PgConn& conn, const std::string& table) {
    std::set<std::string> out;
    auto [schema, name] = postgres::split_qualified(table);
    try {
        auto r = conn.query(kNotNullSql, {name, schema});
        for (int i = 0; i < PQntuples(r.get()); ++i) out.insert(PQgetvalue(r.get(), i, 0));
    } catch (const EtlError&) {
        // The catalog lookup only refines nullability; without it every column stays nullable.
        out.clear();
    }
    return out;
}

// The result of a query that returns exactly one row.
postgres::PgResult one_row(PgConn& conn, const std::string& sql) {
    auto r = conn.query(sql);
    if (PQntuples(r.get()) != 1) {
        throw postgres::pg_etl_error(postgres::PgError::client(
            fmt::format("query returned {} rows, expected exactly one", PQntuples(r.get()))));
    }
    return r;
}

// A column of that row; none for a NULL.
std::optional<std::string> value_of(const postgres::PgResult& r, int column) {
    if (PQgetisnull(r.get(), 0, column)) return std::nullopt;
    return std::string(PQgetvalue(r.get(), 0, column));
}

std::vector<Partition> compute_partitions_pg(PgConn& conn, const TransferConfig& config,
                                             const std::vector<ColumnType>& columns,
                                             const std::optional<std::string>& source_table,
                                             const std::optional<std::string>& source_query) {
    const auto key = choose_partition_key(config, columns, source_table, source_query,
                                          &is_integer_oid, &quote_pg_ident);
    if (!key) return {all_partition()};
    const std::string from = key->target == PartitionTarget::Query
                                 ? fmt::format("({}) AS _src", *source_query)
                                 : quote_pg_table(*source_table);
    const std::string probe =
        fmt::format("SELECT min({0})::bigint, max({0})::bigint FROM {1}", key->expr, from);
    std::optional<std::string> lo, hi;
    try {
        auto r = conn.query(probe);
        if (PQntuples(r.get()) == 1) {
            if (!PQgetisnull(r.get(), 0, 0)) lo = PQgetvalue(r.get(), 0, 0);
            if (!PQgetisnull(r.get(), 0, 1)) hi = PQgetvalue(r.get(), 0, 1);
        }
    } catch (const EtlError& e) {
        if (!config.partition_source_expr) throw;
        throw partition_probe_error(*config.partition_source_expr, e);
    }
    if (!lo || !hi) return {all_partition()};
    return key_range_partitions(*key, std::stoll(*lo), std::stoll(*hi), config.parallelism);
}

}  // namespace

SetupResult setup_postgres(const PostgresSourceConfig& source, const TransferConfig& config,
                           const std::optional<std::string>& source_table,
                           const std::optional<std::string>& source_query,
                           const std::optional<std::string>& watermark) {
    BP_LOG_INFO(kTarget, "connecting to postgres...");
    PgConn conn = PgConn::connect(source, config.application_name, {});
    BP_LOG_DEBUG(kTarget, "postgres connection established");

    const auto [base, table] = base_query(source_table, source_query, &quote_pg_table);

    const auto described = conn.describe(base);
    const std::set<std::string> not_null =
        table ? not_null_columns(conn, *table) : std::set<std::string>{};

    SetupResult out;
    for (const auto& [name, oid, typmod] : described) {
        auto mapped = postgres::map_oid(oid);
        if (!mapped) {
            // A column the selection does not read needs no type.
            if (!transform::is_selected(config, name)) {
                out.skipped.push_back(name);
                continue;
            }
            throw EtlError::unsupported_type("PostgreSQL", postgres::type_name_of(conn, oid), name);
        }
        const bool numeric = is_pg_type(oid, PgOid::Numeric);
        ColumnType column{name, mapped->clickhouse_type,   mapped->data_type,
                          oid,  not_null.count(name) == 0, numeric};
        column.source_type = postgres::display_type(oid, typmod);
        out.columns.push_back(std::move(column));
    }

    if (config.mode == SyncMode::Incremental && watermark) {
        ensure_watermark_column(*watermark, out.columns);
        ensure_lookback_compatible(*watermark, config.lookback_seconds, out.columns);
        const std::string expr = config.watermark_source_expr ? *config.watermark_source_expr
                                                              : quote_pg_ident(*watermark);
        const std::string from = table ? quote_pg_table(*table) : fmt::format("({}) AS _src", base);
        if (watermark_column_nullable(*watermark, out.columns)) {
            const auto count = value_of(
                one_row(conn, fmt::format("SELECT count(*) FROM {} WHERE {} IS NULL", from, expr)),
                0);
            warn_on_null_watermark(*watermark, count ? std::stoll(*count) : 0);
        }
        // The maximum also in its own type, whose OID tells an infinity from a text that only
        // reads like one.
        const auto max =
            one_row(conn, fmt::format("SELECT max({0})::text, max({0}) FROM {1}", expr, from));
        out.upper_watermark = value_of(max, 0);
        out.upper_endless = out.upper_watermark &&
                            postgres::is_endless(PQftype(max.get(), 1), *out.upper_watermark);
        out.watermark_type = PQftype(max.get(), 1);
    }

    out.partitions = compute_partitions_pg(
        conn, config, out.columns, source_query ? std::nullopt : source_table, source_query);
    return out;
}

}  // namespace brindlepot::source
