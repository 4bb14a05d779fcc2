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

// "Name" or "Name(args)": the name and the text between the parentheses (none without them);
// none for another shape.
struct NameArgs {
    std::string_view name;
    std::optional<std::string_view> args;
};
std::optional<NameArgs> name_args(std::string_view text) {
    const auto open = text.find('(');
    if (open == std::string_view::npos) return NameArgs{strings::trim(text), std::nullopt};
    if (text.back() != ')') return std::nullopt;
    return NameArgs{strings::trim(text.substr(0, open)),
                    text.substr(open + 1, text.size() - open - 2)};
}

// "P" (scale 0) or "P, S".
std::optional<DecimalForm> precision_scale(std::string_view args) {
    const auto comma = args.find(',');
    if (comma == std::string_view::npos) {
        auto p = parse_small_int<uint8_t>(strings::trim(args), false);
        if (!p) return std::nullopt;
        return DecimalForm{*p, 0};
    }
    auto p = parse_small_int<uint8_t>(strings::trim(args.substr(0, comma)), false);
    auto s = parse_small_int<int8_t>(strings::trim(args.substr(comma + 1)), true);
    if (!p || !s) return std::nullopt;
    return DecimalForm{*p, *s};
}

// The Decimal family as ClickHouse reads it, the name in any letter case: "Decimal(P, S)",
// "Decimal(P)" and a bare "Decimal" (scale 0, precision 10), and the same with its other names
// NUMERIC, DEC and FIXED; "Decimal32(S)", "Decimal64(S)", "Decimal128(S)" and "Decimal256(S)"
// (precision 9, 18, 38, 76). Each makes a decimal column, so none may be sent Float64 values; a
// precision past Decimal128's is refused by its rules.
std::optional<DecimalForm> decimal_form(std::string_view text) {
    const auto call = name_args(text);
    if (!call) return std::nullopt;
    const std::string name = strings::ascii_upper(call->name);
    if (name == "DECIMAL" || name == "NUMERIC" || name == "DEC" || name == "FIXED") {
        if (!call->args) return DecimalForm{10, 0};
        return precision_scale(*call->args);
    }
    for (auto [bits, precision] : {std::pair{"32", 9}, {"64", 18}, {"128", 38}, {"256", 76}}) {
        if (name != std::string("DECIMAL") + bits || !call->args) continue;
        if (call->args->find(',') != std::string_view::npos) return std::nullopt;
        auto s = parse_small_int<int8_t>(strings::trim(*call->args), true);
        if (!s) return std::nullopt;
        return DecimalForm{static_cast<uint8_t>(precision), *s};
    }
    return std::nullopt;
}

// What a BigQuery type name makes of a decimal source's values.
enum class BigQueryRead { Decimal, Float, Other };
struct BigQueryNamed {
    std::string canonical;  // the field type: upper case, without parameters
    BigQueryRead read = BigQueryRead::Other;
    std::optional<DecimalForm> form;  // for Decimal: none takes the source's scale at 38 digits
};

// A BigQuery type name, any letter case. NUMERIC and DECIMAL read Decimal(38, 9) or the given
// (P, S), BIGNUMERIC and BIGDECIMAL the source's scale or the given (P, S) (at most 38 digits, as
// Decimal128 holds), STRING the source's scale, its digits sent as text; each within BigQuery's
// limits for the type.
std::optional<BigQueryNamed> bigquery_named(std::string_view text) {
    const auto call = name_args(strings::trim(text));
    if (!call) return std::nullopt;
    BigQueryNamed out;
    out.canonical = strings::ascii_upper(call->name);
    const bool numeric = out.canonical == "NUMERIC" || out.canonical == "DECIMAL";
    const bool big = out.canonical == "BIGNUMERIC" || out.canonical == "BIGDECIMAL";
    if (!numeric && !big) {
        if (call->args) return std::nullopt;
        if (out.canonical == "FLOAT" || out.canonical == "FLOAT64") out.read = BigQueryRead::Float;
        if (out.canonical == "STRING") out.read = BigQueryRead::Decimal;
        return out;
    }
    out.read = BigQueryRead::Decimal;
    if (!call->args) {
        if (numeric) out.form = DecimalForm{38, 9};
        return out;
    }
    const auto form = precision_scale(*call->args);
    // NUMERIC(P, S): S from 0 to 9, P from max(1, S) to S + 29; BIGNUMERIC: S to 38, P to S + 38.
    const int max_scale = numeric ? 9 : 38, integer_digits = numeric ? 29 : 38;
    if (!form || form->scale < 0 || form->scale > max_scale ||
        form->precision < std::max<int>(1, form->scale) ||
        form->precision > form->scale + integer_digits)
        return std::nullopt;
    out.form = DecimalForm{static_cast<uint8_t>(std::min<int>(form->precision, 38)), form->scale};
    return out;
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
    // The override was Nullable(T) (ClickHouse): `text` is T, the column nullable.
    bool nullable = false;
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
        TypeText out{*named, true};
        const std::string_view t = strings::trim(*named);
        constexpr std::string_view kNullable = "Nullable(";
        if (!is_bigquery && t.size() > kNullable.size() && t.back() == ')' &&
            strings::ascii_iequals(t.substr(0, kNullable.size()), kNullable)) {
            out.text = strings::trim(t.substr(kNullable.size(), t.size() - kNullable.size() - 1));
            out.nullable = true;
        }
        return out;
    }
    if (const auto* declared = lookup(config.column_transform_types, col.name)) {
        if (const DecodeType* d = decode_type(*declared)) return {std::string(d->clickhouse)};
    }
    if (col.source_is_decimal && config.numeric_as_decimal) return {*config.numeric_as_decimal};
    return {col.clickhouse_type};
}

// The scale a decimal read at BIGNUMERIC's or STRING's own terms keeps: numeric_as_decimal's,
// else the source's declared one (at most the 38 decimals BIGNUMERIC holds).
int decimal_scale_of(const ColumnType& col, const TransferConfig& config) {
    if (config.numeric_as_decimal) {
        if (auto form = decimal_form(strings::trim(*config.numeric_as_decimal))) return form->scale;
    }
    return std::min<int>(col.source_scale, 38);
}

DataType decimal128_for(const std::string& dest_name, const std::string& type_text,
                        DecimalForm form) {
    try {
        return DataType::decimal128(form.precision, form.scale);
    } catch (const arrow::ArrowError& e) {
        throw EtlError::config(fmt::format(
            "column '{}': type_overrides '{}' is not a valid Decimal128(P,S) override: {} "
            "(Decimal256/P>38 isn't supported yet \u2014 use P<=38, or drop the override to "
            "keep the default lossy Float64 mapping)",
            dest_name, type_text, e.what()));
    }
}

EtlError inexact_decimal(const std::string& dest_name, const std::string& type_text,
                         std::string_view exact, std::string_view nearest) {
    return EtlError::config(fmt::format(
        "column '{}': type_overrides '{}' cannot hold the source's exact decimal values as they "
        "are: name {} (or {} for the nearest double)",
        dest_name, type_text, exact, nearest));
}

// The Arrow type a decimal column is decoded into for its type text: the form the named type holds
// exactly, or a configuration error.
DataType decimal_data_type(const ColumnType& col, const std::string& dest_name,
                           const TypeText& type, const TransferConfig& config, bool is_bigquery) {
    const std::string_view trimmed = strings::trim(type.text);
    if (is_bigquery) {
        if (auto named = bigquery_named(trimmed)) {
            if (named->read == BigQueryRead::Float) return DataType::float64();
            if (named->read == BigQueryRead::Decimal) {
                if (named->form) return decimal128_for(dest_name, type.text, *named->form);
                const int scale = decimal_scale_of(col, config);
                if (scale >= 0)
                    return decimal128_for(dest_name, type.text, {38, static_cast<int8_t>(scale)});
                // Without a scale to keep, BIGNUMERIC takes the nearest double, as the source's
                // own type reads it (an HTTP source's BIGNUMERIC, a bare numeric); a STRING
                // column would be sent doubles, which it does not take.
                if (named->canonical != "STRING") return col.data_type;
                throw EtlError::config(fmt::format(
                    "column '{}': type_overrides '{}' carries the source's exact decimals at their "
                    "declared scale, but the source declares none: give "
                    "numeric_as_decimal=\"Decimal(38, S)\" with the scale they need",
                    dest_name, type.text));
            }
            if (type.named)
                throw inexact_decimal(dest_name, type.text, "NUMERIC, BIGNUMERIC or STRING",
                                      "FLOAT");
        }
        // An override names a BigQuery type; numeric_as_decimal may also be a ClickHouse Decimal.
        if (type.named) return col.data_type;
    }
    if (auto form = decimal_form(trimmed)) return decimal128_for(dest_name, type.text, *form);
    // Another named type (String, Int64) would be sent the nearest double, which the column then
    // holds as its own rounding or text of it. ClickHouse's float names, in any case, are doubles.
    static constexpr std::string_view kFloats[] = {"Float64",          "Float32", "DOUBLE",
                                                   "DOUBLE PRECISION", "FLOAT",   "REAL"};
    if (type.named && std::none_of(std::begin(kFloats), std::end(kFloats), [&](auto name) {
            return strings::ascii_iequals(trimmed, name);
        }))
        throw inexact_decimal(dest_name, type.text, "a Decimal(P, S)", "Float64");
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
DataType data_type_of(const ColumnType& col, const std::string& dest_name, const TypeText& type,
                      const TransferConfig& config, bool is_bigquery) {
    if (const auto* name = lookup(config.column_transform_types, col.name)) {
        if (const DecodeType* d = decode_type(*name)) return d->type();
        throw EtlError::config(fmt::format(
            "column_transform_types['{}'] = '{}' is not a recognized decode type (expected one "
            "of Boolean, Int16, Int32, Int64, UInt32, Float32, Float64, Utf8, Binary, Date32 "
            "\u2014 for a datetime or decimal type change, use type_overrides instead, which "
            "already carries the timezone/precision info those need)",
            col.name, *name));
    }
    if (col.source_is_decimal) return decimal_data_type(col, dest_name, type, config, is_bigquery);
    if (col.data_type.id() == arrow::Type::Timestamp)
        return timestamp_data_type(col, strings::trim(type.text));
    return col.data_type;
}

// The column's nullability: none when it is nullable, else why it is not.
std::optional<NotNullCause> not_null_cause_of(const ColumnType& col, const std::string& dest_name,
                                              const DataType& data_type, const TypeText& type,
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
                "type_overrides makes column '{}' Nullable({}), but it is in {}, whose columns are "
                "created NOT NULL: drop Nullable from the override",
                dest_name, type.text, *option));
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
    // A decimal beyond the double's range becomes NULL as a Float64, as one beyond a Decimal's.
    if (id == arrow::Type::Float64 && col.source_is_decimal) return std::nullopt;
    if (is_watermark && is_bigquery) return std::nullopt;
    return NotNullCause::Source;
}

}  // namespace

SelectPlan plan(std::span<const ColumnType> source_columns, const TransferConfig& config,
                bool is_bigquery, std::span<const std::string> skipped) {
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
        DataType data_type = data_type_of(*col, dest_name, type, config, is_bigquery);
        const std::optional<NotNullCause> not_null_cause = not_null_cause_of(
            *col, dest_name, data_type, type, not_null, engine, config, is_bigquery);
        // BigQuery takes its type names in any letter case; a decimal's (P, S) is read above.
        if (is_bigquery && type.named) {
            auto named = bigquery_named(type.text);
            type.text = named ? named->canonical : std::string(strings::trim(type.text));
        }
        ColumnType dest{std::move(dest_name),
                        std::move(type.text),
                        std::move(data_type),
                        col->source_type_code,
                        !not_null_cause,
                        col->source_is_decimal,
                        not_null_cause.value_or(NotNullCause::Source)};
        // A ClickHouse Date or DateTime column holds fewer dates than the destination's window.
        dest.dates =
            is_bigquery ? DateRange::Destination : clickhouse_date_range(dest.clickhouse_type);
        dest.type_named = type.named;
        dest.source_scale = col->source_scale;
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
