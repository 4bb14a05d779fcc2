#include "engine/core/plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/named_type.hpp"
#include "engine/core/sink.hpp"
#include "engine/core/strings.hpp"
#include "engine/core/wall_clock.hpp"
#include "platform/arrow/error.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::transform {

namespace {

using arrow::DataType;

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

const std::string* lookup(const StringMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The decode types column_transform_types names, and the ClickHouse type a column so declared is
// created as.
struct DecodeType {
    std::string_view name;
    DataType (*type)();
    std::string_view clickhouse;
};
constexpr DecodeType kDecodeTypes[] = {
    {"Boolean", DataType::boolean, "Bool"},    {"Bool", DataType::boolean, "Bool"},
    {"Int16", DataType::int16, "Int16"},       {"Int32", DataType::int32, "Int32"},
    {"Int64", DataType::int64, "Int64"},       {"UInt32", DataType::uint32, "UInt32"},
    {"Float32", DataType::float32, "Float32"}, {"Float64", DataType::float64, "Float64"},
    {"Utf8", DataType::utf8, "String"},        {"String", DataType::utf8, "String"},
    {"Text", DataType::utf8, "String"},        {"Binary", DataType::binary, "String"},
    {"Date32", DataType::date32, "Date32"},    {"Date", DataType::date32, "Date32"},
};

const DecodeType* decode_type(const std::string& name) {
    for (const auto& d : kDecodeTypes)
        if (d.name == name) return &d;
    return nullptr;
}

// 1-2: the kept columns, in source order.
std::vector<const ColumnType*> select(std::span<const ColumnType> source_columns,
                                      std::span<const std::string> skipped,
                                      const TransferConfig& config) {
    std::vector<const ColumnType*> kept;
    for (const auto& col : source_columns) {
        if (is_selected(config, col.name)) kept.push_back(&col);
    }
    if (kept.empty() && source_columns.empty() && skipped.empty()) {
        // Nothing to select from: the selection, given or not, is not why.
        throw EtlError::config(
            config.source_query ? "source_query returns no columns: there is nothing to transfer"
                                : "the source table has no columns: there is nothing to transfer");
    }
    if (kept.empty())
        throw EtlError::config("column selection (include/exclude) left no columns to transfer");
    return kept;
}

// 3: include names must exist in the source, among the columns read or not (a column the set-up
// skipped is one of them too).
void check_includes(std::span<const ColumnType> source_columns,
                    std::span<const std::string> skipped, const TransferConfig& config) {
    for (const auto& name : config.include) {
        bool found = std::any_of(source_columns.begin(), source_columns.end(),
                                 [&](const ColumnType& c) { return c.name == name; }) ||
                     std::find(skipped.begin(), skipped.end(), name) != skipped.end();
        if (!found)
            throw EtlError::config(fmt::format("include column '{}' not found in source", name));
    }
}

// 4-5: transforms name kept columns and carry an expression; a decode type needs its transform.
void check_transforms(const std::vector<const ColumnType*>& kept, const TransferConfig& config) {
    for (const auto& [name, expr] : config.column_transforms) {
        bool is_kept = std::any_of(kept.begin(), kept.end(),
                                   [&](const ColumnType* c) { return c->name == name; });
        if (!is_kept)
            throw EtlError::config(fmt::format(
                "column_transforms references column '{}', which isn't in the transferred set "
                "(check the name, and that it isn't excluded / left out of include)",
                name));
        if (strings::trim(expr).empty())
            throw EtlError::config(
                fmt::format("column_transforms['{}'] is an empty expression", name));
    }
    for (const auto& [name, type] : config.column_transform_types) {
        if (!config.column_transforms.count(name))
            throw EtlError::config(fmt::format(
                "column_transform_types['{0}'] has no matching column_transforms['{0}'] entry "
                "\u2014 a decode-type override only makes sense paired with a value transform "
                "that changes what's actually sent on the wire",
                name));
    }
}

// A name in exclude, not_null, rename or type_overrides that matches no column does nothing at
// all, which is most likely a misspelling (an exclude meant for a personal-data column would copy
// that column): a warning each. Every source column counts, read or not; not_null names
// destination columns, so it is matched against the source's columns under their destination
// names, and type_overrides against either name.
void warn_unmatched(std::span<const ColumnType> source_columns,
                    std::span<const std::string> skipped, const TransferConfig& config) {
    std::vector<std::string> names, dest_names, either_names;
    for (const auto& c : source_columns) names.push_back(c.name);
    names.insert(names.end(), skipped.begin(), skipped.end());
    for (const auto& name : names) {
        const std::string& dest_name = config.dest_name(name);
        dest_names.push_back(dest_name);
        either_names.push_back(name);
        if (dest_name != name) either_names.push_back(dest_name);
    }
    for (const auto& name : missing_names(names, config.exclude, false)) {
        BP_LOG_WARN(log_targets::kSync,
                    "exclude '{}' is not a column of the source (its columns: {}); it leaves "
                    "nothing out",
                    name, listed_names(names));
    }
    for (const auto& name : missing_names(dest_names, config.not_null, false)) {
        BP_LOG_WARN(log_targets::kSync,
                    "not_null '{}' is not a column of the source (its columns, as the destination "
                    "names them: {}); it makes nothing NOT NULL",
                    name, listed_names(dest_names));
    }
    std::vector<std::string> keys;
    for (const auto& [name, to] : config.rename) keys.push_back(name);
    for (const auto& name : missing_names(names, keys, false)) {
        BP_LOG_WARN(log_targets::kSync,
                    "rename '{}' is not a column of the source (its columns: {}); it renames "
                    "nothing",
                    name, listed_names(names));
    }
    keys.clear();
    for (const auto& [name, type] : config.type_overrides) keys.push_back(name);
    for (const auto& name : missing_names(either_names, keys, false)) {
        BP_LOG_WARN(log_targets::kSync,
                    "type_overrides '{}' is not a column of the source (its columns, by source or "
                    "destination name: {}); it changes no column's type",
                    name, listed_names(either_names));
    }
}

// Two destination columns of one name cannot both be created (into BigQuery, which takes column
// names in any letter case, neither can two that differ only in case), and where the table exists
// one column's values would be lost: refused before anything is created.
void check_distinct_names(const SelectPlan& plan, bool is_bigquery) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < plan.dest_columns.size(); ++i) {
        const std::string& name = plan.dest_columns[i].name;
        const auto [at, fresh] = seen.emplace(is_bigquery ? strings::ascii_lower(name) : name, i);
        if (fresh) continue;
        const std::string& first = plan.dest_columns[at->second].name;
        const std::string& first_source = plan.select_columns[at->second];
        const std::string& source = plan.select_columns[i];
        if (first == name) {
            throw EtlError::config(fmt::format(
                "source columns '{}' and '{}' would both become destination column '{}' (after "
                "rename): a table cannot hold two columns of one name; rename one of them, or "
                "leave one out with exclude",
                first_source, source, name));
        }
        throw EtlError::config(fmt::format(
            "source columns '{}' and '{}' would become destination columns '{}' and '{}' (after "
            "rename), one name to BigQuery, which ignores the letter case of column names; rename "
            "one of them, or leave one out with exclude",
            first_source, source, first, name));
    }
}

// The staging table of a run that merges (an incremental run into BigQuery) has a column of its own
// for each row's place in the read; a destination column of that name would meet it there and
// fail the run at its end, after the destination and the state table were made.
void check_read_order_name(const SelectPlan& plan, const TransferConfig& config, bool is_bigquery) {
    if (!is_bigquery || config.mode != SyncMode::Incremental) return;
    for (std::size_t i = 0; i < plan.dest_columns.size(); ++i) {
        const std::string& name = plan.dest_columns[i].name;
        if (!strings::ascii_iequals(name, kReadOrderColumn)) continue;
        throw EtlError::config(fmt::format(
            "source column '{}' would become destination column '{}' (after rename), the name of "
            "the column in which an incremental run into BigQuery stages each row's place in the "
            "read; rename it, or leave it out with exclude",
            plan.select_columns[i], name));
    }
}

// 6: destination names that must not be nullable, each with the first list naming it.
std::map<std::string, NotNullCause> not_null_names(const TransferConfig& config) {
    const std::pair<const std::vector<std::string>*, NotNullCause> lists[] = {
        {&config.key, NotNullCause::Key},
        {&config.order_by, NotNullCause::SortKey},
        {&config.primary_key, NotNullCause::PrimaryKey},
        {&config.not_null, NotNullCause::Listed}};
    std::map<std::string, NotNullCause> names;
    for (const auto& [list, cause] : lists)
        for (const auto& name : *list) names.emplace(name, cause);
    return names;
}

// A column's destination type text and where it came from.
struct TypeText {
    std::string text;
    // Named by type_overrides.
    bool named = false;
    // The override was Nullable(T) or LowCardinality(Nullable(T)) (ClickHouse): `text` is T or
    // LowCardinality(T), the column nullable.
    bool nullable = false;
    // The option that named it, as messages name it ("type_overrides['v']"); empty for the
    // mapping's own type.
    std::string option = {};
};

// The destination type text: an override by destination or source name (the destination name's
// entry wins where both are given), the type a transform declares, the decimal choice, or the
// mapped type.
TypeText type_text_of(const ColumnType& col, const std::string& dest_name,
                      const TransferConfig& config, bool is_bigquery) {
    const std::string* by_source = lookup(config.type_overrides, col.name);
    const std::string* by_dest =
        dest_name != col.name ? lookup(config.type_overrides, dest_name) : nullptr;
    if (by_source && by_dest) {
        BP_LOG_WARN(log_targets::kSync,
                    "type_overrides names column '{}' by its source name ('{}') and by its "
                    "destination name ('{}'); the destination name's entry is used",
                    dest_name, *by_source, *by_dest);
    }
    if (const std::string* named = by_dest ? by_dest : by_source) {
        TypeText out{*named, true, false,
                     fmt::format("type_overrides['{}']", by_dest ? dest_name : col.name)};
        if (!is_bigquery) {
            if (ClickHouseNullability n = clickhouse_nullability(*named); n.nullable) {
                out.text = std::move(n.type);
                out.nullable = true;
            }
        }
        return out;
    }
    if (const auto* declared = lookup(config.column_transform_types, col.name)) {
        if (const DecodeType* d = decode_type(*declared)) return {std::string(d->clickhouse)};
    }
    if (col.source_is_decimal && config.numeric_as_decimal) {
        return {*config.numeric_as_decimal, false, false, "numeric_as_decimal"};
    }
    return {col.clickhouse_type};
}

// numeric_as_decimal as the destination reads it: into BigQuery one of its decimal names
// (NUMERIC is its 9 decimals there), else a ClickHouse Decimal spelling.
named::NamedType numeric_as_decimal_type(std::string_view text, bool is_bigquery) {
    if (is_bigquery) {
        named::NamedType n = named::bigquery_type(text);
        if (n.family == named::Family::Decimal) return n;
    }
    return named::clickhouse_type(text);
}

// numeric_as_decimal names the type of every decimal column: a Decimal(P, S) the values are read
// as, in either destination, or nothing at all (a misspelt one would otherwise go unread into
// BigQuery and into ClickHouse's DDL as written).
void check_numeric_as_decimal(const TransferConfig& config, bool is_bigquery) {
    if (!config.numeric_as_decimal) return;
    const std::string_view text = strings::trim(*config.numeric_as_decimal);
    const named::NamedType n = numeric_as_decimal_type(text, is_bigquery);
    if (n.family == named::Family::Decimal && !n.nullable && !n.low_cardinality &&
        (n.bigquery_bignumeric ||
         (n.precision >= 1 && n.precision <= 38 && n.scale >= 0 && n.scale <= n.precision))) {
        return;
    }
    throw EtlError::config(fmt::format(
        "numeric_as_decimal '{}' is not a decimal type the values can be read as: give "
        "\"Decimal(P, S)\" with P from 1 to 38 and S from 0 to P (or another spelling of it, "
        "such as \"Decimal128(S)\" or \"NUMERIC(P, S)\")",
        text));
}

// The named type of a type text in the destination's dialect: a type_overrides entry into
// BigQuery is a BigQuery name, anything else (numeric_as_decimal too) ClickHouse's.
named::NamedType named_of(const TypeText& type, bool is_bigquery) {
    if (is_bigquery && type.named) return named::bigquery_type(type.text);
    return numeric_as_decimal_type(type.text, is_bigquery);
}

// The BigQuery type names a type_overrides entry may give; another is refused in the words the
// destination uses for it.
bool is_bigquery_type_name(std::string_view text) {
    static constexpr std::string_view kNames[] = {
        "STRING",  "BYTES",      "INTEGER",    "INT64",   "FLOAT",  "FLOAT64",   "NUMERIC",
        "DECIMAL", "BIGNUMERIC", "BIGDECIMAL", "BOOLEAN", "BOOL",   "TIMESTAMP", "DATE",
        "TIME",    "DATETIME",   "INTERVAL",   "JSON",    "RECORD", "STRUCT"};
    const std::string name = strings::ascii_upper(strings::trim(text.substr(0, text.find('('))));
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

EtlError cannot_hold(std::string_view option, const ColumnType& column, std::string_view dest_name,
                     std::string_view named_text, std::string_view why) {
    return EtlError::config(fmt::format(
        "{} names {} for column '{}', which cannot hold every value of its source type {}: {}",
        option, named_text, dest_name, named::source_type_text(column), why));
}

namespace {

// The reading of a column's values for its named type (an override, numeric_as_decimal), or a
// configuration error naming the option, the column and both types.
named::Reading named_reading(const ColumnType& col, const std::string& dest_name,
                             const TypeText& type, bool is_bigquery) {
    if (is_bigquery && type.named && !is_bigquery_type_name(type.text)) {
        throw EtlError::config(fmt::format(
            "invalid BigQuery type override '{}' for column '{}': expected a BigQuery type name "
            "like \"NUMERIC\" or \"BIGNUMERIC\"",
            type.text, dest_name));
    }
    const named::NamedType named = named_of(type, is_bigquery);
    // The zone goes into the table's definition: one the destination cannot load would be
    // refused there, after the table's other steps.
    if (named.zone && !is_bigquery && !known_zone(*named.zone)) {
        throw EtlError::config(fmt::format(
            "{} names {} for column '{}', whose time zone '{}' is none the engine knows: name a "
            "zone of the tz database, such as 'UTC' or 'Europe/Berlin'",
            type.option, strings::trim(type.text), dest_name, *named.zone));
    }
    const named::Verdict verdict = named::read_as(col, named, is_bigquery);
    if (const auto* why = std::get_if<std::string>(&verdict)) {
        throw cannot_hold(type.option, col, dest_name, strings::trim(type.text), *why);
    }
    return std::get<named::Reading>(verdict);
}

// How the column's values are decoded: their Arrow type, a decimal text's form, and what
// the destination column holds of them.
named::Reading reading_of(const ColumnType& col, const std::string& dest_name, const TypeText& type,
                          const TransferConfig& config, bool is_bigquery) {
    if (const auto* name = lookup(config.column_transform_types, col.name)) {
        if (const DecodeType* d = decode_type(*name)) return {d->type()};
        throw EtlError::config(fmt::format(
            "column_transform_types['{}'] = '{}' is not a recognized decode type (expected one "
            "of Boolean, Int16, Int32, Int64, UInt32, Float32, Float64, Utf8, Binary, Date32 "
            "\u2014 for a datetime or decimal type change, use type_overrides instead, which "
            "already carries the timezone/precision info those need)",
            col.name, *name));
    }
    if (type.option.empty()) return {col.data_type};
    return named_reading(col, dest_name, type, is_bigquery);
}

// The column's nullability: none when it is nullable, else why it is not.
std::optional<NotNullCause> not_null_cause_of(const ColumnType& col, const std::string& dest_name,
                                              const DataType& data_type,
                                              const decimal::TextForm& decimal_text,
                                              const TypeText& type,
                                              const std::map<std::string, NotNullCause>& not_null,
                                              const std::string& engine,
                                              const TransferConfig& config, bool is_bigquery) {
    const bool is_watermark = config.watermark && *config.watermark == col.name;
    const auto id = data_type.id();
    if (auto listed = not_null.find(dest_name); listed != not_null.end()) {
        const auto option = [&]() -> std::optional<std::string_view> {
            switch (listed->second) {
                case NotNullCause::Key:
                    return "key";
                case NotNullCause::SortKey:
                    return "order_by";
                case NotNullCause::PrimaryKey:
                    return "primary_key";
                default:
                    return std::nullopt;
            }
        }();
        if (type.nullable && option) {
            throw EtlError::config(fmt::format(
                "type_overrides makes column '{}' {}, but it is in {}, whose columns are created "
                "NOT NULL: drop Nullable from the override",
                dest_name, clickhouse_nullable(type.text), *option));
        }
        return listed->second;
    }
    if (is_watermark && !is_bigquery && engine == "ReplacingMergeTree")
        return NotNullCause::Watermark;
    // A column blanked with NULL holds nothing but NULLs, whatever the source declares.
    const std::string* expr = lookup(config.column_transforms, col.name);
    if (col.nullable || type.nullable || (expr && is_null_literal(*expr))) return std::nullopt;
    if (id == arrow::Type::Timestamp || id == arrow::Type::Date32 || id == arrow::Type::Decimal128)
        return std::nullopt;
    // A decimal's text held to BIGNUMERIC's bounds becomes NULL past them, as a Decimal's does.
    if (id == arrow::Type::Utf8 && col.source_is_decimal && decimal_text.bounds()) {
        return std::nullopt;
    }
    // A decimal beyond the double's range becomes NULL as a Float64, as one beyond a Decimal's.
    if (id == arrow::Type::Float64 && col.source_is_decimal) return std::nullopt;
    if (is_watermark && is_bigquery) return std::nullopt;
    return NotNullCause::Source;
}

}  // namespace

SelectPlan plan(std::span<const ColumnType> source_columns, const TransferConfig& config,
                bool is_bigquery, std::span<const std::string> skipped) {
    check_numeric_as_decimal(config, is_bigquery);
    warn_unmatched(source_columns, skipped, config);
    const std::vector<const ColumnType*> kept = select(source_columns, skipped, config);
    check_includes(source_columns, skipped, config);
    check_transforms(kept, config);
    const std::map<std::string, NotNullCause> not_null = not_null_names(config);
    const std::string engine = config.effective_engine();

    SelectPlan out;
    out.date_window = date_window_of(is_bigquery);
    out.select_columns.reserve(kept.size());
    out.transforms.reserve(kept.size());
    out.dest_columns.reserve(kept.size());
    for (const ColumnType* col : kept) {
        out.select_columns.push_back(col->name);
        const std::string* expr = lookup(config.column_transforms, col->name);
        out.transforms.push_back(expr ? std::optional<std::string>(*expr) : std::nullopt);

        std::string dest_name = config.dest_name(col->name);
        TypeText type = type_text_of(*col, dest_name, config, is_bigquery);
        named::Reading reading = reading_of(*col, dest_name, type, config, is_bigquery);
        const std::optional<NotNullCause> not_null_cause =
            not_null_cause_of(*col, dest_name, reading.data_type, reading.decimal_text, type,
                              not_null, engine, config, is_bigquery);
        // BigQuery takes its type names in any letter case; a decimal's (P, S) is read above.
        if (is_bigquery && type.named) {
            const std::string_view t = strings::trim(type.text);
            type.text = strings::ascii_upper(strings::trim(t.substr(0, t.find('('))));
        }
        ColumnType dest{std::move(dest_name),
                        std::move(type.text),
                        std::move(reading.data_type),
                        col->source_type_code,
                        !not_null_cause,
                        col->source_is_decimal,
                        not_null_cause.value_or(NotNullCause::Source)};
        // A ClickHouse Date, DateTime or DateTime64(9) column holds fewer dates than the
        // destination's window; DateTime and DateTime64(P) coarser instants, in a zone of their
        // own; FixedString and UUID fewer texts.
        if (!is_bigquery) {
            dest.dates = reading.dates;
            dest.fit = std::move(reading.fit);
        }
        dest.type_named = type.named;
        dest.source_type = col->source_type;
        dest.decimal_text = reading.decimal_text;
        out.dest_columns.push_back(std::move(dest));
    }
    check_distinct_names(out, is_bigquery);
    check_read_order_name(out, config, is_bigquery);
    return out;
}

bool is_selected(const TransferConfig& config, std::string_view name) {
    return (config.include.empty() || contains(config.include, name)) &&
           !contains(config.exclude, name);
}

std::optional<std::string> ordering_column(const TransferConfig& config,
                                           std::span<const ColumnType> source_columns) {
    if (config.partition_column) return config.partition_column;
    if (config.key.empty()) return std::nullopt;
    const std::string& first = config.key.front();
    for (const auto& c : source_columns) {
        if (config.dest_name(c.name) == first && is_selected(config, c.name)) return c.name;
    }
    return first;
}

void check_key_columns(std::span<const ColumnType> dest_columns, const TransferConfig& config,
                       bool is_bigquery) {
    std::vector<std::string> names;
    names.reserve(dest_columns.size());
    for (const auto& c : dest_columns) names.push_back(c.name);
    const auto lacking = [&](const std::vector<std::string>& list) -> std::optional<std::string> {
        std::vector<std::string> missing = missing_names(names, list, is_bigquery);
        if (missing.empty()) return std::nullopt;
        return std::move(missing.front());
    };
    const std::string& table = config.dest_table;
    if (auto name = lacking(config.key)) {
        throw EtlError::config(fmt::format(
            "key '{}' is not a column of the destination table '{}' this run would create (its "
            "columns: {}); key names the destination's columns, after include, exclude and rename",
            *name, table, listed_names(dest_columns)));
    }
    if (auto name = lacking(config.order_by)) {
        throw EtlError::config(fmt::format(
            "order_by '{}' is not a column of the destination table '{}' this run would create "
            "(its columns: {}); order_by names the destination's columns, after include, exclude "
            "and rename",
            *name, table, listed_names(dest_columns)));
    }
    if (auto name = lacking(config.primary_key)) {
        throw EtlError::config(fmt::format(
            "primary_key '{}' is not a column of the destination table '{}' this run would create "
            "(its columns: {}); primary_key names the destination's columns, after include, "
            "exclude and rename",
            *name, table, listed_names(dest_columns)));
    }
}

bool is_null_literal(std::string_view expr) {
    return strings::ascii_iequals(strings::trim(expr), "NULL");
}

EtlError changed_type(const SelectPlan& plan, std::size_t index, std::string_view given) {
    const std::string& column = plan.select_columns.at(index);
    return EtlError::config(fmt::format(
        "column_transforms['{0}'] = '{1}' gives {2} values, which column '{0}' cannot take as "
        "{3}: declare the type it gives in column_transform_types['{0}'] (Boolean, Int16, Int32, "
        "Int64, UInt32, Float32, Float64, Utf8, Binary, Date32), or cast the expression to the "
        "column's type",
        column, plan.transforms.at(index).value_or(""), given,
        plan.dest_columns.at(index).data_type.to_string()));
}

}  // namespace brindlepot::transform
