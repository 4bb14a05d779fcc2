// The table of relational source kinds: the one place that knows every relational source (it lives
// in the orchestration, where every source may be named).
#pragma once

#include "engine/core/config.hpp"
#include "engine/source/relational.hpp"

namespace brindlepot::source {

// The entry of a PostgreSQL or MySQL source; EtlError::Internal for any other kind.
RelationalSource relational_source(const SourceConfig& source);

}  // namespace brindlepot::source
