/*
 * Keeps a transfer's resume position in a ClickHouse state table, one row per write, filed under
 * the transfer's key and destination table and holding the last watermark, a row count and a
 * keyset chunk cursor. The sql builders only make statement text. ClickHouseSink's methods run
 * that text through the client, and the answer parsers turn the TabSeparated replies into optional
 * values. ensure_state_table creates the table and adds any chunk columns an older table lacks.
 * Reads first check that the table exists and give none when it does not. Writes only ever append
 * rows, and reads take the row with the newest run_ts.
 */
#include "engine/sink/clickhouse/state.hpp"

#include <algorithm>

#include "engine/core/strings.hpp"
#include "engine/sink/clickhouse/answers.hpp"
#include "engine/sink/clickhouse/ddl.hpp"
#include "engine/sink/clickhouse/sink.hpp"
#include "engine/sink/clickhouse/tables.hpp"

namespace brindlepot::sink::clickhouse {

namespace {

// The columns a keyset read's position is kept in, in the order they are read; added to older
// state tables in place.
constexpr std::string_view kChunkColumns[] = {"chunk_cursor", "chunk_upper", "chunk_column"};

}  // namespace

namespace sql {

// The key a state row is filed under. When none of the three is set the key is the empty string,
// so every such transfer into the same destination table reads and writes the same rows.
std::string state_key(const TransferConfig& config) {
    if (config.state_key) return *config.state_key;
    if (config.source_table) return *config.source_table;
    if (config.source_query) return *config.source_query;
    return {};
}

// ReplacingMergeTree(run_ts) keeps, for each (source_table, dest_table), the row with the greatest
// run_ts once parts merge. Until then older rows still exist, which is why the reads add FINAL and
// ORDER BY run_ts DESC LIMIT 1. The chunk columns default to '', so rows written without them read
// back as having no chunk.
std::string create_state_table(std::string_view db, std::string_view state_table) {
    return "CREATE TABLE IF NOT EXISTS " + ddl::qualified(db, state_table) +
           "\n"
           "(\n"
           "    source_table String,\n"
           "    dest_table   String,\n"
           "    last_watermark String,\n"
           "    rows UInt64,\n"
           "    chunk_cursor String DEFAULT '',\n"
           "    chunk_upper String DEFAULT '',\n"
           "    chunk_column String DEFAULT '',\n"
           "    run_ts DateTime64(3) DEFAULT now64(3)\n"
           ")\n"
           "ENGINE = ReplacingMergeTree(run_ts)\n"
           "ORDER BY (source_table, dest_table)";
}

// IF NOT EXISTS on each column makes this harmless on a table that already has some or all of
// them, so it can run whenever any one column is missing.
std::string upgrade_state_table(std::string_view db, std::string_view state_table) {
    return "ALTER TABLE " + ddl::qualified(db, state_table) +
           " ADD COLUMN IF NOT EXISTS chunk_cursor String DEFAULT '', ADD COLUMN IF NOT EXISTS "
           "chunk_upper String DEFAULT '', ADD COLUMN IF NOT EXISTS chunk_column String DEFAULT "
           "''";
}

std::string read_watermark(std::string_view db, std::string_view state_table, std::string_view key,
                           std::string_view dest_table) {
    // The answer is a single TabSeparated value, or nothing when no row matches, and
    // watermark_answer takes it from there.
    return "SELECT last_watermark FROM " + ddl::qualified(db, state_table) +
           " FINAL WHERE source_table = " + ddl::quote_literal(key) +
           " AND dest_table = " + ddl::quote_literal(dest_table) + " ORDER BY run_ts DESC LIMIT 1";
}

std::string read_chunk_state(std::string_view db, std::string_view state_table,
                             std::string_view key, std::string_view dest_table,
                             const std::vector<std::string>& present) {
    // For each entry of kChunkColumns, in order, this selects the column when the table has it and
    // the literal '' when it does not. The answer therefore always has three fields in the order
    // chunk_state_answer reads them. Example: present = {chunk_cursor} gives SELECT chunk_cursor,
    // '', ''.
    std::string items;
    for (std::string_view name : kChunkColumns) {
        if (!items.empty()) items += ", ";
        const bool has = std::find(present.begin(), present.end(), name) != present.end();
        items += has ? name : std::string_view("''");
    }
    return "SELECT " + items + " FROM " + ddl::qualified(db, state_table) +
           " FINAL WHERE source_table = " + ddl::quote_literal(key) +
           " AND dest_table = " + ddl::quote_literal(dest_table) +
           " ORDER BY run_ts DESC LIMIT 1 FORMAT TabSeparated";
}

std::string write_state_row(std::string_view db, std::string_view state_table, std::string_view key,
                            std::string_view dest_table, std::string_view watermark, uint64_t rows,
                            const StoredChunk& chunk) {
    // Every write stores a complete row. persist_watermark passes an empty StoredChunk, so a
    // watermark write leaves the newest row with an empty cursor, and read_chunk_state then gives
    // none for that key.
    return "INSERT INTO " + ddl::qualified(db, state_table) +
           " (source_table, dest_table, last_watermark, rows, chunk_cursor, chunk_upper, "
           "chunk_column) VALUES (" +
           ddl::quote_literal(key) + ", " + ddl::quote_literal(dest_table) + ", " +
           ddl::quote_literal(watermark) + ", " + std::to_string(rows) + ", " +
           ddl::quote_literal(chunk.cursor) + ", " + ddl::quote_literal(chunk.upper) + ", " +
           ddl::quote_literal(chunk.column) + ")";
}

}  // namespace sql

std::optional<StoredChunk> chunk_state_answer(const std::vector<std::string>& lines) {
    // Only the first line is parsed. Fields are taken left to right, and once the text runs out
    // each further field reads as empty.
    if (lines.empty()) return std::nullopt;
    std::string_view rest = lines.front();
    // Escaped, a field holds no tab of its own.
    const auto field = [&rest] {
        const auto tab = rest.find('\t');
        std::string out = tsv_unescape(rest.substr(0, tab));
        // With no tab left, the whole remainder is this field and nothing is left for the next
        // one.
        rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
        return out;
    };
    StoredChunk chunk;
    chunk.cursor = field();
    chunk.upper = field();
    chunk.column = field();
    // An empty cursor means no chunk is in progress, whatever the upper bound and column fields
    // hold.
    if (chunk.cursor.empty()) return std::nullopt;
    return chunk;
}

std::optional<std::string> watermark_answer(std::string_view answer) {
    // Only the line break that ends the answer's one line goes: a watermark's own white space is
    // part of it, and a trimmed text watermark would compare below the stored one.
    if (answer.ends_with('\n')) answer.remove_suffix(1);
    std::string value = tsv_unescape(answer);
    // The blank check runs on a trimmed copy only; a non-blank value is returned with its white
    // space intact.
    if (strings::trim(value).empty()) return std::nullopt;
    return value;
}

void ClickHouseSink::ensure_state_table(const std::string& state_table, std::stop_token stop) {
    const std::string& db = config_->database;
    // Creating the table first guarantees the column query finds it.
    execute(sql::create_state_table(db, state_table), stop);
    std::vector<std::string> names = query_column(sql::column_names(db, state_table), stop);
    auto has = [&](std::string_view n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    // The ALTER runs only when at least one chunk column is missing, so an up-to-date table costs
    // no extra statement.
    if (!std::all_of(std::begin(kChunkColumns), std::end(kChunkColumns), has)) {
        execute(sql::upgrade_state_table(db, state_table), stop);
    }
}

std::optional<std::string> ClickHouseSink::read_last_watermark(const TransferConfig& config,
                                                               std::stop_token stop) {
    // A first run has no state table yet. It reads as no watermark instead of failing the SELECT
    // on a missing table.
    if (!table_exists(config.state_table_name, stop)) return std::nullopt;
    return watermark_answer(
        client_.query(sql::read_watermark(config_->database, config.state_table_name,
                                          sql::state_key(config), config.dest_table),
                      stop));
}

void ClickHouseSink::persist_watermark(const TransferConfig& config, const std::string& watermark,
                                       uint64_t rows, std::stop_token stop) {
    // The empty chunk written here clears any keyset cursor left under this key.
    execute(sql::write_state_row(config_->database, config.state_table_name, sql::state_key(config),
                                 config.dest_table, watermark, rows, {}),
            stop);
}

std::optional<StoredChunk> ClickHouseSink::read_chunk_state(const TransferConfig& config,
                                                            std::stop_token stop) {
    if (!table_exists(config.state_table_name, stop)) return std::nullopt;
    // A state table of an older release lacks some of the chunk columns until this run's
    // preparation adds them: what it lacks was never stored.
    std::vector<std::string> present =
        query_column(sql::column_names(config_->database, config.state_table_name), stop);
    // Names come back TabSeparated-escaped and are compared unescaped against kChunkColumns.
    for (auto& name : present) name = tsv_unescape(name);
    // Without chunk_cursor no cursor was ever stored, so the other chunk columns cannot matter.
    if (std::find(present.begin(), present.end(), kChunkColumns[0]) == present.end()) {
        return std::nullopt;
    }
    auto lines =
        query_column(sql::read_chunk_state(config_->database, config.state_table_name,
                                           sql::state_key(config), config.dest_table, present),
                     stop);
    return chunk_state_answer(lines);
}

void ClickHouseSink::persist_chunk_cursor(const TransferConfig& config,
                                          const std::optional<std::string>& last_watermark,
                                          const StoredChunk& chunk, uint64_t rows,
                                          std::stop_token stop) {
    // The chunk is stored together with the watermark the run started from. When there is none, ''
    // is written, which watermark_answer reads back as none.
    execute(sql::write_state_row(config_->database, config.state_table_name, sql::state_key(config),
                                 config.dest_table, last_watermark.value_or(""), rows, chunk),
            stop);
}

}  // namespace brindlepot::sink::clickhouse
