// The incremental predicate in PostgreSQL's dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/types.hpp"

namespace brindlepot::source {

// PostgreSQL predicate. `columns` are the resolved source columns: a timestamptz watermark
// column gets its lookback literal cast as timestamptz so the stored offset is honoured. Throws a
// configuration error for a lookback that moves the bound out of PostgreSQL's timestamp range.
std::optional<std::string> build_watermark_filter_pg(const std::string& column,
                                                     const std::optional<std::string>& source_expr,
                                                     const std::optional<std::string>& lower,
                                                     const std::optional<std::string>& upper,
                                                     std::uint64_t lookback_seconds,
                                                     const std::vector<ColumnType>& columns = {});

// The server's name of type `oid` when the server does not read `value` as a value of it (as a
// cast of the text would); none when it does. Asks on a connection of its own.
std::optional<std::string> pg_watermark_misfit(const PostgresSourceConfig& source,
                                               const TransferConfig& config, std::uint32_t oid,
                                               const std::string& value);

}  // namespace brindlepot::source
