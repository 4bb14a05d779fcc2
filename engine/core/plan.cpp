#include "engine/core/plan.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "engine/core/error.hpp"
#include "engine/core/strings.hpp"
#include "platform/arrow/error.hpp"

namespace brindlepot::transform {

namespace {

using arrow::DataType;

bool contains(const std::vector<std::string>& list, const std::string& name) {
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

// "Decimal(P, S)": exact prefix, closing parenthesis, a comma between.
std::optional<DecimalForm> decimal_form(std::string_view text) {
    constexpr std::string_view prefix = "Decimal(";
    if (text.size() < prefix.size() + 1 || text.substr(0, prefix.size()) != prefix ||
        text.back() != ')')
        return std::nullopt;
    std::string_view inner = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    auto comma = inner.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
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

}  // namespace

SelectPlan plan(std::span<const ColumnType> source_columns, const TransferConfig& config,
                bool is_bigquery) {
    // 1-2: selection in source order.
    std::vector<const ColumnType*> kept;
    for (const auto& col : source_columns) {
        bool included = config.include.empty() || contains(config.include, col.name);
        if (included && !contains(config.exclude, col.name)) kept.push_back(&col);
    }
    if (kept.empty())
        throw EtlError::config("column selection (include/exclude) left no columns to transfer");

    // 3: include names must exist in the source.
    for (const auto& name : config.include) {
        bool found = std::any_of(source_columns.begin(), source_columns.end(),
                                 [&](const ColumnType& c) { return c.name == name; });
        if (!found) throw EtlError::config("include column '" + name + "' not found in source");
    }

    // 4: transforms must name kept columns and carry an expression.
    for (const auto& [name, expr] : config.column_transforms) {
        bool is_kept = std::any_of(kept.begin(), kept.end(),
                                   [&](const ColumnType* c) { return c->name == name; });
        if (!is_kept)
            throw EtlError::config("column_transforms references column '" + name +
                                   "', which isn't in the transferred set (check the name, and "
                                   "that it isn't excluded / left out of include)");
        if (strings::trim(expr).empty())
            throw EtlError::config("column_transforms['" + name + "'] is an empty expression");
    }

    // 5: a decode type needs its transform.
    for (const auto& [name, type] : config.column_transform_types) {
        if (!config.column_transforms.count(name))
            throw EtlError::config("column_transform_types['" + name +
                                   "'] has no matching column_transforms['" + name +
                                   "'] entry \u2014 a decode-type override only makes sense paired "
                                   "with a value transform that changes what's actually sent on "
                                   "the wire");
    }

    // 6: destination names that must not be nullable.
    std::set<std::string> not_null;
    for (const auto* list : {&config.key, &config.order_by, &config.primary_key, &config.not_null})
        not_null.insert(list->begin(), list->end());

    const std::string engine = config.effective_engine();
    SelectPlan out;
    out.select_columns.reserve(kept.size());
    out.transforms.reserve(kept.size());
    out.dest_columns.reserve(kept.size());

    for (const ColumnType* col : kept) {
        const std::string& src = col->name;
        out.select_columns.push_back(src);
        const std::string* expr = lookup(config.column_transforms, src);
        out.transforms.push_back(expr ? std::optional<std::string>(*expr) : std::nullopt);

        const std::string* renamed = lookup(config.rename, src);
        std::string dest_name = renamed ? *renamed : src;

        // Type text.
        std::string type_text;
        if (const auto* o = lookup(config.type_overrides, src)) {
            type_text = *o;
        } else if (const auto* o2 = lookup(config.type_overrides, dest_name)) {
            type_text = *o2;
        } else if (col->source_is_decimal && config.numeric_as_decimal) {
            type_text = *config.numeric_as_decimal;
        } else {
            type_text = col->clickhouse_type;
        }
        const std::string_view trimmed = strings::trim(type_text);

        // Arrow type.
        DataType data_type = col->data_type;
        if (const auto* dt = lookup(config.column_transform_types, src)) {
            auto t = decode_type(*dt);
            if (!t)
                throw EtlError::config(
                    "column_transform_types['" + src + "'] = '" + *dt +
                    "' is not a recognized decode type (expected one of Boolean, Int16, Int32, "
                    "Int64, UInt32, Float32, Float64, Utf8, Binary, Date32 \u2014 for a datetime "
                    "or "
                    "decimal type change, use type_overrides instead, which already carries the "
                    "timezone/precision info those need)");
            data_type = *t;
        } else if (col->source_is_decimal) {
            if (auto form = decimal_form(trimmed)) {
                try {
                    data_type = DataType::decimal128(form->precision, form->scale);
                } catch (const arrow::ArrowError& e) {
                    throw EtlError::config(
                        "column '" + dest_name + "': type_overrides '" + type_text +
                        "' is not a valid Decimal128(P,S) override: " + e.what() +
                        " (Decimal256/P>38 isn't supported yet \u2014 use P<=38, or drop the "
                        "override to keep the default lossy Float64 mapping)");
                }
            } else if (is_bigquery && strings::ascii_iequals(trimmed, "numeric")) {
                data_type = DataType::decimal128(38, 9);
            }
        } else if (col->data_type.id() == arrow::Type::Timestamp && !trimmed.empty()) {
            std::string upper = strings::ascii_upper(trimmed);
            if (upper == "TIMESTAMP") {
                data_type = DataType::timestamp_us("UTC");
            } else if (upper == "DATETIME") {
                data_type = DataType::timestamp_us();
            } else if (upper.size() > 8 && upper.compare(0, 8, "DATETIME") == 0) {
                data_type = DataType::timestamp_us(zone_between_quotes(trimmed));
            }
        }

        // Nullability.
        bool nullable;
        const bool is_watermark = config.watermark && *config.watermark == src;
        const auto id = data_type.id();
        if (not_null.count(dest_name)) {
            nullable = false;
        } else if (is_watermark && !is_bigquery && engine == "ReplacingMergeTree") {
            nullable = false;
        } else if (col->nullable) {
            nullable = true;
        } else if (id == arrow::Type::Timestamp || id == arrow::Type::Date32 ||
                   id == arrow::Type::Decimal128) {
            nullable = true;
        } else if (is_watermark && is_bigquery) {
            nullable = true;
        } else {
            nullable = false;
        }

        out.dest_columns.push_back(ColumnType{std::move(dest_name), std::move(type_text),
                                              std::move(data_type), col->source_type_code, nullable,
                                              col->source_is_decimal});
    }
    return out;
}

}  // namespace brindlepot::transform
