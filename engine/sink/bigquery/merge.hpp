// The staged MERGE of an incremental load: the staged key/window ranges bound the ON clause, and
// the newest staged row of each key (by the watermark column, then by kReadOrderColumn) wins.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/sink.hpp"
#include "engine/core/types.hpp"

namespace brindlepot::sink::bigquery {

// Per column, its staged (minimum, maximum) as BigQuery literals (FORMAT('%T', ...)).
class StagingBounds {
  public:
    void set(std::string column, std::string lo, std::string hi) {
        bounds_[std::move(column)] = {std::move(lo), std::move(hi)};
    }
    const std::pair<std::string, std::string>* get(const std::string& column) const {
        auto it = bounds_.find(column);
        return it == bounds_.end() ? nullptr : &it->second;
    }
    bool empty() const { return bounds_.empty(); }

  private:
    std::map<std::string, std::pair<std::string, std::string>> bounds_;
};

std::vector<std::string> bounded_columns(std::span<const std::string> keys,
                                         const MergeOptions& options);
std::string build_staging_bounds_sql(std::string_view project, std::string_view dataset,
                                     std::string_view staging,
                                     std::span<const std::string> bounded);
// Throws EtlError::Internal for an empty key or a delete without a window column.
std::string build_merge_sql(std::string_view project, std::string_view dataset,
                            std::string_view destination, std::string_view staging,
                            std::span<const std::string> keys, std::span<const ColumnType> columns,
                            const MergeOptions& options, const StagingBounds& bounds);

}  // namespace brindlepot::sink::bigquery
