// Set-up of a PostgreSQL transfer attempt: columns, watermark bounds, partitions.
#pragma once

#include <optional>
#include <string>

#include "engine/core/config.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot::source {

SetupResult setup_postgres(const PostgresSourceConfig& source, const TransferConfig& config,
                           const std::optional<std::string>& source_table,
                           const std::optional<std::string>& source_query,
                           const std::optional<std::string>& watermark);

}  // namespace brindlepot::source
