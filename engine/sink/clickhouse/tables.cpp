/*
 * Builds and runs the ClickHouse statements for a table's lifecycle: existence, creation, cloning,
 * swapping, counting, dropping, column listing and additions, and copying rows from a staging
 * table. The sql builders are pure text functions that qualify names with the sink's configured
 * database. Each ClickHouseSink method builds its statement, hands it to the client through
 * execute, query_scalar or query_column, and parses the TabSeparated answer. create_table records
 * each table it made in a mutex-guarded set that made_here consults.
 */
#include "engine/sink/clickhouse/tables.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/sink/clickhouse/answers.hpp"
#include "engine/sink/clickhouse/ddl.hpp"
#include "engine/sink/clickhouse/sink.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::clickhouse {

namespace sql {

std::string exists_table(std::string_view db, std::string_view table) {
    return "EXISTS TABLE " + ddl::qualified(db, table);
}

std::string clone_table(std::string_view db, std::string_view new_table,
                        std::string_view source_table) {
    return "CREATE TABLE " + ddl::qualified(db, new_table) + " AS " +
           ddl::qualified(db, source_table);
}

// EXCHANGE TABLES swaps the two names in one step, so readers see either the old destination or
// the new one, never neither.
std::string exchange_tables(std::string_view db, std::string_view a, std::string_view b) {
    return "EXCHANGE TABLES " + ddl::qualified(db, a) + " AND " + ddl::qualified(db, b);
}

std::string count_rows(std::string_view db, std::string_view table) {
    return "SELECT count() FROM " + ddl::qualified(db, table);
}

std::string drop_table(std::string_view db, std::string_view table) {
    return "DROP TABLE IF EXISTS " + ddl::qualified(db, table);
}

std::string column_names(std::string_view db, std::string_view table) {
    return "SELECT name FROM system.columns WHERE database = " + ddl::quote_literal(db) +
           " AND table = " + ddl::quote_literal(table);
}

std::string table_columns(std::string_view db, std::string_view table) {
    return "SELECT name, type FROM system.columns WHERE database = " + ddl::quote_literal(db) +
           " AND table = " + ddl::quote_literal(table) + " ORDER BY position";
}

// The same list names the columns on both sides, so each staging column lands in the destination
// column of the same name whatever order either table keeps. Example: for columns id and name,
// both the insert list and the SELECT list read id, name. Destination columns left out of the list
// take their defaults.
std::string insert_select(std::string_view db, std::string_view dest_table,
                          std::string_view staging_table, std::span<const ColumnType> columns) {
    std::string list;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) list += ", ";
        list += ddl::quote_ident(columns[i].name);
    }
    return "INSERT INTO " + ddl::qualified(db, dest_table) + " (" + list + ") SELECT " + list +
           " FROM " + ddl::qualified(db, staging_table);
}

std::string insert_arrow(std::string_view db, std::string_view table) {
    return "INSERT INTO " + ddl::qualified(db, table) + " FORMAT ArrowStream";
}

}  // namespace sql

bool ClickHouseSink::table_exists(const std::string& table, std::stop_token stop) {
    const std::string statement = sql::exists_table(config_->database, table);
    const auto answer = query_scalar(statement, stop);
    // Only the exact texts "0" and "1" are accepted; an absent answer also falls through to the
    // throw.
    if (answer == "0") return false;
    if (answer == "1") return true;
    // Anything else (an empty body, a proxy's page, a changed output format) must not read as
    // "missing": the run would then set the stored watermark aside and read the whole history
    // again into the table that is there.
    throw EtlError::clickhouse(fmt::format("unexpected answer to {}: {} (expected 1 or 0)",
                                           statement,
                                           answer ? text::debug_quote(*answer) : "an empty body"));
}

void ClickHouseSink::create_table(const std::string& table, std::span<const ColumnType> columns,
                                  const TransferConfig& config, std::stop_token stop) {
    std::string text = ddl::create_table(config_->database, table, columns, config);
    BP_LOG_DEBUG(kLogTarget, "DDL: {}", text);
    execute(text, stop);
    // The name is recorded only after execute returns, so a CREATE that throws leaves the table
    // unrecorded.
    std::lock_guard lock(made_->m);
    made_->names.insert(table);
}

bool ClickHouseSink::made_here(const std::string& table) const {
    std::lock_guard lock(made_->m);
    return made_->names.contains(table);
}

void ClickHouseSink::clone_table_structure(const std::string& new_table,
                                           const std::string& source_table, std::stop_token stop) {
    std::string text = sql::clone_table(config_->database, new_table, source_table);
    BP_LOG_DEBUG(kLogTarget, "DDL: {}", text);
    execute(text, stop);
}

void ClickHouseSink::exchange_tables(const std::string& dest_table,
                                     const std::string& staging_table, std::stop_token stop) {
    execute(sql::exchange_tables(config_->database, dest_table, staging_table), stop);
}

void ClickHouseSink::atomic_swap(const std::string& dest_table, const std::string& staging_table,
                                 std::span<const ColumnType>, std::stop_token stop) {
    // The column list goes unused because the swap moves whole tables.
    exchange_tables(dest_table, staging_table, stop);
}

std::optional<uint64_t> ClickHouseSink::current_row_count(const std::string& table,
                                                          std::stop_token stop) {
    // A missing table and an empty answer both give no count; parse_count turns the answer text
    // into the number.
    if (!table_exists(table, stop)) return std::nullopt;
    auto answer = query_scalar(sql::count_rows(config_->database, table), stop);
    if (!answer) return std::nullopt;
    return parse_count(*answer);
}

void ClickHouseSink::drop_table(const std::string& table, std::stop_token stop) {
    execute(sql::drop_table(config_->database, table), stop);
}

std::optional<std::vector<TableColumn>> ClickHouseSink::table_columns(const std::string& table,
                                                                      std::stop_token stop) {
    // An unknown table yields no lines, so the result is an empty list rather than none.
    std::vector<TableColumn> columns;
    for (const std::string& line :
         query_column(sql::table_columns(config_->database, table), stop)) {
        // name TAB type, each TabSeparated-escaped.
        const auto tab = line.find('\t');
        // A line without a tab cannot be split into a name and a type, so it is an error rather
        // than a column with an empty type.
        if (tab == std::string::npos)
            throw EtlError::clickhouse(
                fmt::format("unexpected line in the columns of {}: {}", table, line));
        std::string type = tsv_unescape(std::string_view(line).substr(tab + 1));
        // Nullability is judged on the unescaped type text, which is read before the type is moved
        // into the column.
        const bool nullable = clickhouse_nullability(type).nullable;
        columns.push_back(
            {tsv_unescape(std::string_view(line).substr(0, tab)), std::move(type), nullable});
    }
    return columns;
}

std::optional<std::string> ClickHouseSink::time_zone(std::stop_token stop) {
    // The session's zone where the user's settings give one (session_timezone), else the server's:
    // the zone the user's own reads show such a column in.
    auto answer = query_scalar("SELECT timezone()", stop);
    // A missing or empty zone is an error rather than none.
    if (!answer || answer->empty()) {
        throw EtlError::clickhouse("the server answered no time zone to SELECT timezone()");
    }
    return tsv_unescape(*answer);
}

std::vector<std::string> ClickHouseSink::add_missing_columns(const std::string& table,
                                                             std::span<const ColumnType> columns,
                                                             const TransferConfig&,
                                                             std::stop_token stop) {
    // Names come back TabSeparated-escaped; compare them as stored.
    std::vector<std::string> existing =
        query_column(sql::column_names(config_->database, table), stop);
    for (auto& name : existing) name = tsv_unescape(name);
    std::vector<std::string> added;
    // Each missing column gets its own ALTER. If one fails, the columns added before it stay added
    // even though the call throws.
    for (const ColumnType* c : missing_columns(existing, columns, false)) {
        execute(ddl::add_column(config_->database, table, *c), stop);
        added.push_back(c->name);
    }
    return added;
}

void ClickHouseSink::insert_select(const std::string& dest_table, const std::string& staging_table,
                                   std::span<const ColumnType> columns, std::stop_token stop) {
    execute(sql::insert_select(config_->database, dest_table, staging_table, columns), stop);
}

}  // namespace brindlepot::sink::clickhouse
