// Set-up of a MySQL transfer attempt: columns, watermark bounds, partitions.
#include "engine/source/mysql/setup.hpp"

#include <fmt/format.h>

#include <charconv>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/plan.hpp"
#include "engine/source/filters.hpp"
#include "engine/source/mysql/connection.hpp"
#include "engine/source/mysql/query.hpp"
#include "engine/source/mysql/types.hpp"
#include "engine/source/partitions.hpp"
#include "engine/source/watermark.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source {
namespace {

constexpr std::string_view kTarget = log_targets::kSync;
// Character set number of binary data: a field carrying it maps to Arrow binary instead of UTF-8
// and is named BLOB, VARBINARY or BINARY in messages.
constexpr unsigned kBinaryCharset = 63;

using mysql::MySqlConn;
using mysql::quote_my_ident;
using mysql::quote_my_table;

// The test choose_partition_key applies to a candidate key's type code: only TINYINT, SMALLINT,
// MEDIUMINT, INT and BIGINT qualify, signed or unsigned; YEAR, DECIMAL and every other code do
// not.
bool is_integer_key_type(std::uint32_t code) {
    return code == MYSQL_TYPE_TINY || code == MYSQL_TYPE_SHORT || code == MYSQL_TYPE_LONG ||
           code == MYSQL_TYPE_LONGLONG || code == MYSQL_TYPE_INT24;
}

// Runs `body`, wrapping a MySQL failure in `context`.
template <class F>
auto in_context(const char* context, F&& body) {
    try {
        return body();
    } catch (EtlError& e) {
        // Errors of any kind other than MySql propagate untouched; a MySql error is rethrown with
        // `context` added, so the caller sees which set-up step failed.
        if (e.kind() != EtlError::Kind::MySql) throw;
        throw EtlError::context(std::move(e), context);
    }
}

// An integer bound from the text protocol: the decimal text of a signed or unsigned 64-bit value.
std::optional<__int128> integer_bound(const std::optional<std::string>& text) {
    // Null text (a NULL MIN or MAX, as from an empty table) and empty text give no bound.
    if (!text || text->empty()) return std::nullopt;
    const char* p = text->data();
    const char* end = p + text->size();
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(p, end, magnitude);
    // p == end catches a lone "-", and ptr != end rejects trailing text such as "12.5" or "7 ", so
    // any non-integer text gives no bound rather than a truncated one; a leading "+" is refused by
    // from_chars.
    if (ec != std::errc() || ptr != end || p == end) return std::nullopt;
    // The negation happens in 128 bits so both extremes fit: "-9223372036854775808" has magnitude
    // 2^63, beyond int64 but within uint64, and "18446744073709551615" stays positive.
    const __int128 v = magnitude;
    return negative ? -v : v;
}

// Splits the read into key ranges by probing MIN and MAX of the chosen integer key; it falls back
// to a single all_partition when chunked keyset reading is on, when no key qualifies, or when
// either bound is missing or not an integer.
std::vector<Partition> compute_partitions_mysql(MySqlConn& conn, const TransferConfig& config,
                                                const std::vector<ColumnType>& columns,
                                                const std::optional<std::string>& source_table,
                                                const std::optional<std::string>& source_query) {
    // A keyset read is the transfer's only reader.
    if (config.chunk_rows) return {all_partition()};
    const auto key = choose_partition_key(config, columns, source_table, source_query,
                                          &is_integer_key_type, &quote_my_ident);
    if (!key) return {all_partition()};
    // A query source is probed as a derived table named _src, and a table source is probed
    // directly; the key expression appears twice through the positional {0}.
    const std::string probe =
        key->target == PartitionTarget::Query
            ? fmt::format("SELECT MIN({0}), MAX({0}) FROM ({1}) AS _src", key->expr, *source_query)
            : fmt::format("SELECT MIN({0}), MAX({0}) FROM {1}", key->expr,
                          quote_my_table(*source_table));
    std::vector<std::optional<std::string>> row;
    try {
        row = conn.first_row(probe);
    } catch (EtlError& e) {
        // With a user-given partition expression the failure is reported through
        // partition_probe_error naming that expression; otherwise it only gains a context.
        if (config.partition_source_expr) {
            throw partition_probe_error(*config.partition_source_expr, e);
        }
        throw EtlError::context(std::move(e), "computing mysql partition bounds");
    }
    // A row of any other width also yields no bound, which ends in the single-partition fallback
    // below.
    const auto lower = row.size() == 2 ? integer_bound(row[0]) : std::nullopt;
    const auto upper = row.size() == 2 ? integer_bound(row[1]) : std::nullopt;
    if (!lower || !upper) return {all_partition()};
    return key_range_partitions(*key, *lower, *upper, config.parallelism);
}

}  // namespace

// Connects, resolves the result columns of the table or query, then for an incremental run with a
// watermark reads its NULL count and maximum, and finally plans partitions; the connection is
// local to this call.
SetupResult setup_mysql(const MySqlSourceConfig& source, const TransferConfig& config,
                        const std::optional<std::string>& source_table,
                        const std::optional<std::string>& source_query,
                        const std::optional<std::string>& watermark) {
    BP_LOG_INFO(kTarget, "connecting to mysql...");
    MySqlConn conn = MySqlConn::connect(source, {});
    BP_LOG_DEBUG(kTarget, "mysql connection established");

    const auto [base, table] = base_query(source_table, source_query, &quote_my_table);

    SetupResult out;
    {
        // Prepared only: the server describes the result columns without running the query.
        mysql::Statement stmt =
            in_context("resolving mysql columns", [&] { return mysql::Statement(conn, base); });
        for (const MYSQL_FIELD& f : stmt.fields()) {
            std::string name;
            text::append_utf8_lossy(name, std::string_view(f.name, f.name_length));
            const auto code = static_cast<std::uint8_t>(f.type);
            const bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
            // Only TINYINT with display length 1, that is TINYINT(1), becomes a bool, and only
            // when tinyint1_as_bool is set; TINYINT(4) stays an 8-bit integer.
            const bool as_bool =
                config.tinyint1_as_bool && f.type == MYSQL_TYPE_TINY && f.length == 1;
            const bool is_binary = f.charsetnr == kBinaryCharset;
            auto mapped = mysql::map_mysql_type(code, is_unsigned, as_bool, is_binary);
            // An unmapped code (GEOMETRY, for example) is fatal only for a selected column;
            // otherwise the column's name is listed in skipped and the column is left out of
            // columns.
            if (!mapped) {
                // A column the selection does not read needs no type.
                if (!transform::is_selected(config, name)) {
                    out.skipped.push_back(name);
                    continue;
                }
                throw EtlError::unsupported_type("MySQL", mysql::type_debug_name(f.type), name);
            }
            const bool decimal = f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL;
            ColumnType column{std::move(name),
                              mapped->clickhouse_type,
                              mapped->data_type,
                              code,
                              (f.flags & NOT_NULL_FLAG) == 0,
                              decimal};
            column.source_type =
                mysql::display_type(f.type, is_unsigned, is_binary, f.decimals, f.length);
            out.columns.push_back(std::move(column));
        }
    }

    if (config.mode == SyncMode::Incremental && watermark) {
        ensure_watermark_column(*watermark, out.columns);
        ensure_lookback_compatible(*watermark, config.lookback_seconds, out.columns);
        const std::string expr = config.watermark_source_expr ? *config.watermark_source_expr
                                                              : quote_my_ident(*watermark);
        const std::string from = table ? quote_my_table(*table) : "(" + base + ") AS _src";
        if (watermark_column_nullable(*watermark, out.columns)) {
            const auto row = in_context("reading mysql null-watermark count", [&] {
                return conn.first_row(
                    fmt::format("SELECT count(*) FROM {} WHERE {} IS NULL", from, expr));
            });
            // A missing or non-integer count is passed on as 0.
            const auto count = row.empty() ? std::nullopt : integer_bound(row[0]);
            warn_on_null_watermark(*watermark, count ? static_cast<std::int64_t>(*count) : 0);
        }
        const auto row = in_context("reading mysql max watermark", [&] {
            // CAST AS CHAR brings the maximum back as text whatever the type of the column or
            // expression.
            return conn.first_row(fmt::format("SELECT CAST(MAX({}) AS CHAR) FROM {}", expr, from));
        });
        if (!row.empty()) out.upper_watermark = row[0];
        // An expression's type is not told by the text protocol.
        if (!config.watermark_source_expr) {
            out.watermark_type = find_column(*watermark, out.columns)->source_type_code;
        }
    }

    out.partitions = compute_partitions_mysql(
        conn, config, out.columns, source_query ? std::nullopt : source_table, source_query);
    return out;
}

}  // namespace brindlepot::source
