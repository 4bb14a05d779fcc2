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

}  // namespace brindlepot
