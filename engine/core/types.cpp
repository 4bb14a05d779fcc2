/*
 * Builds message lists of column names through strings::cut_list, and reads or forms ClickHouse
 * nullable type texts with strings::unwrap.
 */
#include "engine/core/types.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot {

std::string listed_names(std::span<const std::string> names) {
    return strings::cut_list({names.begin(), names.end()}, ", ");
}

std::string listed_names(std::span<const ColumnType> columns) {
    std::vector<std::string_view> names;
    names.reserve(columns.size());
    for (const auto& c : columns) names.push_back(c.name);
    return strings::cut_list(names, ", ");
}

ClickHouseNullability clickhouse_nullability(std::string_view text) {
    const std::string_view type = strings::trim(text);
    std::string_view inner = type;
    // Example: " LowCardinality(Nullable(String))" fails the Nullable unwrap. It then unwraps
    // twice to String and gives LowCardinality(String), nullable.
    if (strings::unwrap(inner, "Nullable")) return {std::string(inner), true};
    if (strings::unwrap(inner, "LowCardinality") && strings::unwrap(inner, "Nullable"))
        return {"LowCardinality(" + std::string(inner) + ")", true};
    return {std::string(type), false};
}

std::string clickhouse_nullable(std::string_view type) {
    std::string_view inner = strings::trim(type);
    // Text that already admits NULL is returned trimmed and never wrapped twice; LowCardinality(T)
    // becomes LowCardinality(Nullable(T)).
    if (clickhouse_nullability(inner).nullable) return std::string(inner);
    if (strings::unwrap(inner, "LowCardinality"))
        return "LowCardinality(Nullable(" + std::string(inner) + "))";
    return "Nullable(" + std::string(inner) + ")";
}

}  // namespace brindlepot
