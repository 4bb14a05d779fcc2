/*
 * Builds the text of CREATE TABLE and ADD COLUMN statements and the identifier and literal quoting
 * they use. create_table joins the quoted column definitions and takes the sort key from order_by,
 * else key. It refuses a merging engine with no sort key. For an incremental ReplacingMergeTree
 * with a watermark, it names the watermark's destination column as the version when that column's
 * type allows it.
 */
#include "engine/sink/clickhouse/ddl.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"

namespace brindlepot::sink::clickhouse::ddl {
namespace {

// Each name is quoted and the names are joined by ", "; an empty list gives an empty string.
std::string join_idents(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_ident(names[i]);
    }
    return out;
}

// The family is the trimmed text before any '(' with a "Replicated" prefix removed, so
// "ReplicatedReplacingMergeTree('/p', 'r')" counts as ReplacingMergeTree; plain MergeTree does not
// count.
bool is_merging_family(std::string_view engine) {
    std::string_view family = engine.substr(0, engine.find('('));
    family = strings::trim(family);
    if (family.starts_with("Replicated"))
        family.remove_prefix(std::string_view("Replicated").size());
    return family == "SummingMergeTree" || family == "ReplacingMergeTree" ||
           family == "CollapsingMergeTree" || family == "AggregatingMergeTree" ||
           family == "VersionedCollapsingMergeTree";
}

// Whether ClickHouse takes a column of this type as a ReplacingMergeTree version: an integer,
// Date, Date32, DateTime or DateTime64, never Nullable.
bool usable_as_version(const ColumnType& column) {
    // A Nullable column is refused even when its base type would qualify.
    if (column.nullable) return false;
    const std::string_view t = strings::trim(column.clickhouse_type);
    static constexpr std::string_view kExact[] = {
        "Int8",   "Int16",  "Int32",   "Int64",   "Int128", "Int256", "UInt8",   "UInt16",
        "UInt32", "UInt64", "UInt128", "UInt256", "Date",   "Date32", "DateTime"};
    for (std::string_view name : kExact)
        if (t == name) return true;
    // Parameterised forms such as DateTime('UTC') or DateTime64(3) are accepted by their prefix
    // and closing parenthesis.
    return (t.starts_with("DateTime(") || t.starts_with("DateTime64(")) && t.ends_with(")");
}

// The destination column of the watermark when ClickHouse accepts it as the version column;
// otherwise the table goes without one (a String watermark, say, would be refused).
const ColumnType* version_column(std::span<const ColumnType> columns,
                                 const TransferConfig& config) {
    // Needs config.watermark to be set; create_table calls this only after checking it.
    const std::string& name = config.dest_name(*config.watermark);
    for (const ColumnType& c : columns)
        if (c.name == name) return usable_as_version(c) ? &c : nullptr;
    return nullptr;
}

}  // namespace

// Works one character at a time: a`b becomes `a\`b` and a\b becomes `a\\b`.
std::string quote_ident(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '`') {
            out += "\\`";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('`');
    return out;
}

std::string qualified(std::string_view database, std::string_view table) {
    return quote_ident(database) + "." + quote_ident(table);
}

// For example, O'Neil becomes O''Neil and a single backslash becomes two.
std::string escape_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'') {
            out += "''";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string quote_literal(std::string_view value) { return "'" + escape_literal(value) + "'"; }

std::string create_table(std::string_view database, std::string_view table,
                         std::span<const ColumnType> columns, const TransferConfig& config) {
    if (columns.empty()) throw EtlError::config("cannot create a table with no columns");

    std::string lines;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        if (i) lines += ",\n";
        lines += "    " + quote_ident(c.name) + " ";
        // A nullable column's type is wrapped by clickhouse_nullable; otherwise the type text is
        // used as it stands.
        lines += c.nullable ? clickhouse_nullable(c.clickhouse_type) : c.clickhouse_type;
    }

    // order_by wins when both are set; the primary key is a separate clause.
    const std::vector<std::string>& sort = !config.order_by.empty() ? config.order_by : config.key;
    const std::string engine = config.effective_engine();
    std::string sort_text;
    if (!sort.empty()) {
        sort_text = join_idents(sort);
    } else if (is_merging_family(engine)) {
        throw EtlError::config(fmt::format(
            "engine {} needs a sorting key, but neither `key` nor `order_by` was set: it "
            "deduplicates/merges rows that compare equal on the sorting key, so an empty one "
            "(`ORDER BY tuple()`) makes every row equal and background merges would silently "
            "collapse {} to a single row. Set `key` (or `order_by`) to the column(s) identifying "
            "a row, or pass an explicit non-merging `engine` (e.g. MergeTree) if an unsorted "
            "append-only table is really what you want.",
            engine, table));
    } else {
        // A non-merging engine with no sort key gets ORDER BY (tuple()).
        sort_text = "tuple()";
    }

    std::string engine_text = engine;
    // The engine text must equal "ReplacingMergeTree" exactly, so an engine given with its own
    // parameters, or a Replicated one, keeps its text as written.
    if (engine == "ReplacingMergeTree" && config.mode == SyncMode::Incremental &&
        config.watermark) {
        if (const ColumnType* version = version_column(columns, config))
            engine_text = "ReplacingMergeTree(" + quote_ident(version->name) + ")";
    }

    // The clauses follow in this order: ENGINE, then PRIMARY KEY, PARTITION BY and ORDER BY.
    std::string out = "CREATE TABLE IF NOT EXISTS " + qualified(database, table) + "\n(\n" + lines +
                      "\n)\nENGINE = " + engine_text;
    if (!config.primary_key.empty())
        out += "\nPRIMARY KEY (" + join_idents(config.primary_key) + ")";
    // The partition expression goes in as written, unquoted.
    if (config.partition_by) out += "\nPARTITION BY " + *config.partition_by;
    out += "\nORDER BY (" + sort_text + ")";
    return out;
}

std::string add_column(std::string_view database, std::string_view table,
                       const ColumnType& column) {
    // Always wrapped in clickhouse_nullable, whatever column.nullable says.
    return "ALTER TABLE " + qualified(database, table) + " ADD COLUMN IF NOT EXISTS " +
           quote_ident(column.name) + " " + clickhouse_nullable(column.clickhouse_type);
}

}  // namespace brindlepot::sink::clickhouse::ddl
