#include "engine/core/plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/sink.hpp"
#include "engine/core/strings.hpp"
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

std::optional<DataType> decode_type(const std::string& name) {
    if (name == "Boolean" || name == "Bool") return DataType::boolean();
    if (name == "Int16") return DataType::int16();
    if (name == "Int32") return DataType::int32();
    if (name == "Int64") return DataType::int64();
    if (name == "UInt32") return DataType::uint32();
    if (name == "Float32") return DataType::float32();
    if (name == "Float64") return DataType::float64();
    if (name == "Utf8" || name == "String" || name == "Text") return DataType::utf8();
    if (name == "Binary") return DataType::binary();
    if (name == "Date32" || name == "Date") return DataType::date32();
    return std::nullopt;
}

// An integer as a plain decimal parse reads it: one optional sign ("-" only where allowed), then
// ASCII digits only, within the type's range.
template <class T>
std::optional<T> parse_small_int(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 1000) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
        return std::nullopt;
    return static_cast<T>(value);
}

struct DecimalForm {
    uint8_t precision;
    int8_t scale;
};

// The Decimal family as ClickHouse reads it, the name in any letter case: "Decimal(P, S)",
// "Decimal(P)" and a bare "Decimal" (scale 0, precision 10), "Decimal32(S)", "Decimal64(S)",
// "Decimal128(S)" and "Decimal256(S)" (precision 9, 18, 38, 76). Each makes a decimal column, so
// none may be sent Float64 values; a precision past Decimal128's is refused by its rules.
std::optional<DecimalForm> decimal_form(std::string_view text) {
    constexpr std::string_view name = "Decimal";
    if (text.size() < name.size() || !strings::ascii_iequals(text.substr(0, name.size()), name))
        return std::nullopt;
    text.remove_prefix(name.size());
    if (text.empty()) return DecimalForm{10, 0};
    std::optional<uint8_t> fixed_precision;
    for (auto [bits, precision] : {std::pair{"32", 9}, {"64", 18}, {"128", 38}, {"256", 76}}) {
        const std::string_view b = bits;
        if (text.substr(0, b.size()) == b && text.substr(b.size(), 1) == "(") {
            fixed_precision = static_cast<uint8_t>(precision);
            text.remove_prefix(b.size());
            break;
        }
    }
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
    const std::string_view inner = text.substr(1, text.size() - 2);
    const auto comma = inner.find(',');
    if (fixed_precision) {
        if (comma != std::string_view::npos) return std::nullopt;
        auto s = parse_small_int<int8_t>(strings::trim(inner), true);
        if (!s) return std::nullopt;
        return DecimalForm{*fixed_precision, *s};
    }
    if (comma == std::string_view::npos) {
        auto p = parse_small_int<uint8_t>(strings::trim(inner), false);
        if (!p) return std::nullopt;
        return DecimalForm{*p, 0};
    }
    auto p = parse_small_int<uint8_t>(strings::trim(inner.substr(0, comma)), false);
    auto s = parse_small_int<int8_t>(strings::trim(inner.substr(comma + 1)), true);
    if (!p || !s) return std::nullopt;
    return DecimalForm{*p, *s};
}

std::optional<std::string> zone_between_quotes(std::string_view text) {
    auto first = text.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = text.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(first + 1, second - first - 1));
}

// 1-2: the kept columns, in source order.
std::vector<const ColumnType*> select(std::span<const ColumnType> source_columns,
                                      const TransferConfig& config) {
    std::vector<const ColumnType*> kept;
    for (const auto& col : source_columns) {
        if (is_selected(config, col.name)) kept.push_back(&col);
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

// An exclude or not_null name that matches no column does nothing at all, which is most likely a
// misspelling (an exclude meant for a personal-data column would copy that column): a warning
// each. Both count every source column, read or not; not_null names destination columns, so it
// is matched against the source's columns under their destination names.
void warn_unmatched(std::span<const ColumnType> source_columns,
                    std::span<const std::string> skipped, const TransferConfig& config) {
    std::vector<std::string> names, dest_names;
    for (const auto& c : source_columns) names.push_back(c.name);
    names.insert(names.end(), skipped.begin(), skipped.end());
    for (const auto& name : names) {
        const std::string* renamed = lookup(config.rename, name);
        dest_names.push_back(renamed ? *renamed : name);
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

// The destination type text: an override by source or destination name, the decimal choice, or
// the mapped type.
std::string type_text_of(const ColumnType& col, const std::string& dest_name,
                         const TransferConfig& config) {
    if (const auto* o = lookup(config.type_overrides, col.name)) return *o;
    if (const auto* o = lookup(config.type_overrides, dest_name)) return *o;
    if (col.source_is_decimal && config.numeric_as_decimal) return *config.numeric_as_decimal;
    return col.clickhouse_type;
}

// The Arrow type a decimal column is decoded into for its type text.
DataType decimal_data_type(const ColumnType& col, const std::string& dest_name,
                           const std::string& type_text, bool is_bigquery) {
    const std::string_view trimmed = strings::trim(type_text);
    if (auto form = decimal_form(trimmed)) {
        try {
            return DataType::decimal128(form->precision, form->scale);
        } catch (const arrow::ArrowError& e) {
            throw EtlError::config(fmt::format(
                "column '{}': type_overrides '{}' is not a valid Decimal128(P,S) override: {} "
                "(Decimal256/P>38 isn't supported yet \u2014 use P<=38, or drop the override to "
                "keep the default lossy Float64 mapping)",
                dest_name, type_text, e.what()));
        }
    }
    if (is_bigquery && strings::ascii_iequals(trimmed, "numeric"))
        return DataType::decimal128(38, 9);
    return col.data_type;
}

// The Arrow type a timestamp column is decoded into for its type text.
DataType timestamp_data_type(const ColumnType& col, std::string_view trimmed) {
    if (trimmed.empty()) return col.data_type;
    const std::string upper = strings::ascii_upper(trimmed);
    if (upper == "TIMESTAMP") return DataType::timestamp_us("UTC");
    if (upper == "DATETIME") return DataType::timestamp_us();
    if (upper.size() > 8 && upper.compare(0, 8, "DATETIME") == 0)
        return DataType::timestamp_us(zone_between_quotes(trimmed));
    return col.data_type;
}

// The Arrow type the column's values are decoded into.
DataType data_type_of(const ColumnType& col, const std::string& dest_name,
                      const std::string& type_text, const TransferConfig& config,
                      bool is_bigquery) {
    if (const auto* name = lookup(config.column_transform_types, col.name)) {
        if (auto t = decode_type(*name)) return *t;
        throw EtlError::config(fmt::format(
            "column_transform_types['{}'] = '{}' is not a recognized decode type (expected one "
            "of Boolean, Int16, Int32, Int64, UInt32, Float32, Float64, Utf8, Binary, Date32 "
            "\u2014 for a datetime or decimal type change, use type_overrides instead, which "
            "already carries the timezone/precision info those need)",
            col.name, *name));
    }
    if (col.source_is_decimal) return decimal_data_type(col, dest_name, type_text, is_bigquery);
    if (col.data_type.id() == arrow::Type::Timestamp)
        return timestamp_data_type(col, strings::trim(type_text));
    return col.data_type;
}

// The column's nullability: none when it is nullable, else why it is not.
std::optional<NotNullCause> not_null_cause_of(const ColumnType& col, const std::string& dest_name,
                                              const DataType& data_type,
                                              const std::map<std::string, NotNullCause>& not_null,
                                              const std::string& engine,
                                              const TransferConfig& config, bool is_bigquery) {
    const bool is_watermark = config.watermark && *config.watermark == col.name;
    const auto id = data_type.id();
    if (auto listed = not_null.find(dest_name); listed != not_null.end()) return listed->second;
    if (is_watermark && !is_bigquery && engine == "ReplacingMergeTree")
        return NotNullCause::Watermark;
    // A column blanked with NULL holds nothing but NULLs, whatever the source declares.
    const std::string* expr = lookup(config.column_transforms, col.name);
    if (col.nullable || (expr && is_null_literal(*expr))) return std::nullopt;
    if (id == arrow::Type::Timestamp || id == arrow::Type::Date32 || id == arrow::Type::Decimal128)
        return std::nullopt;
    if (is_watermark && is_bigquery) return std::nullopt;
    return NotNullCause::Source;
}

}  // namespace

SelectPlan plan(std::span<const ColumnType> source_columns, const TransferConfig& config,
                bool is_bigquery, std::span<const std::string> skipped) {
    warn_unmatched(source_columns, skipped, config);
    const std::vector<const ColumnType*> kept = select(source_columns, config);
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

        const std::string* renamed = lookup(config.rename, col->name);
        std::string dest_name = renamed ? *renamed : col->name;
        std::string type_text = type_text_of(*col, dest_name, config);
        DataType data_type = data_type_of(*col, dest_name, type_text, config, is_bigquery);
        const std::optional<NotNullCause> not_null_cause =
            not_null_cause_of(*col, dest_name, data_type, not_null, engine, config, is_bigquery);
        // A ClickHouse Date or DateTime column holds fewer dates than the destination's window.
        const DateRange dates =
            is_bigquery ? DateRange::Destination : clickhouse_date_range(type_text);
        out.dest_columns.push_back(
            ColumnType{std::move(dest_name), std::move(type_text), std::move(data_type),
                       col->source_type_code, !not_null_cause, col->source_is_decimal,
                       not_null_cause.value_or(NotNullCause::Source), dates});
    }
    return out;
}

bool is_selected(const TransferConfig& config, std::string_view name) {
    return (config.include.empty() || contains(config.include, name)) &&
           !contains(config.exclude, name);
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
