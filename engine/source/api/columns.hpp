// What an HTTP-API transfer settles before it reads: the declared columns' types (seeded as type
// overrides for BigQuery, resolved into ColumnTypes) and the run's date window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/types.hpp"

namespace brindlepot::source {

// The window [from, to] of one API run ("YYYY-MM-DD" texts) and the watermark to store when the
// run succeeds (the window end in incremental and append mode, none in full mode).
struct ApiWindow {
    std::string from;
    std::string to;
    std::optional<std::string> persist;
    // An incremental or append window that ends before the stored day (`from`): the run reads
    // nothing and stores nothing.
    bool ends_before_stored = false;

    bool operator==(const ApiWindow&) const = default;
};

// Adds each declared column's canonical BigQuery type name as a type override (by its source name)
// unless the caller gave one for that column, by its source or its destination name. Throws
// EtlError (Config) at the first unknown type name.
void seed_api_type_overrides(TransferConfig& config, const std::vector<ApiColumn>& declared);

// One nullable ColumnType per declared column, in declaration order. Throws EtlError (Config).
std::vector<ColumnType> resolve_api_columns(const std::vector<ApiColumn>& declared);

// The date window of this run, computed on days: from_date, to_date, seed_watermark and the
// stored watermark are read in the source's date forms (calendar.hpp), the window's texts written
// "YYYY-MM-DD". `today` (a "YYYY-MM-DD" text) defaults to the UTC date. A stored watermark that is
// no date gives way to a seed, with a warning. Throws EtlError (Config) for a date that is not
// one, a from_date after the window's end (incremental and append), a stored watermark that is no
// date without a seed, and a lookback beyond the calendar.
ApiWindow derive_api_window(const TransferConfig& config, const SourceConfig& source,
                            std::optional<std::string> stored,
                            std::optional<std::string> today = std::nullopt);

// The record path of each selected column (source names, in plan order): the path declared for the
// declared column of that name, else the name itself.
std::vector<std::string> api_record_paths(const std::vector<std::string>& select_columns,
                                          const std::vector<ApiColumn>& declared);

}  // namespace brindlepot::source
