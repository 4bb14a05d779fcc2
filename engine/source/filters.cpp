#include "engine/source/filters.hpp"

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "platform/log/log.hpp"

namespace brindlepot::source {

BaseQuery base_query(const std::optional<std::string>& source_table,
                     const std::optional<std::string>& source_query,
                     std::string (*quote_table)(std::string_view)) {
    if (source_query) {
        if (source_table) {
            BP_LOG_WARN(log_targets::kSync,
                        "both source_table and source_query are set; source_table is ignored — "
                        "schema and data both come from source_query");
        }
        return {*source_query, std::nullopt};
    }
    if (!source_table) throw EtlError::internal("set-up without a source table or query");
    return {fmt::format("SELECT * FROM {}", quote_table(*source_table)), source_table};
}

std::optional<std::string> combine_filters(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
    if (a && b) return fmt::format("({}) AND ({})", *a, *b);
    if (a) return a;
    return b;
}

}  // namespace brindlepot::source
