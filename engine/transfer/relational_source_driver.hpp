// The slots of a PostgreSQL or MySQL table or query in the driver: set-up, column plan, watermark
// bounds and keyset plan, then the partition driver.
#pragma once

#include "engine/core/config.hpp"
#include "engine/source/relational.hpp"
#include "engine/transfer/driver.hpp"

namespace brindlepot {

// The attempt of a PostgreSQL or MySQL source through the driver; throws EtlError.
TransferResult run_relational(DriverInput in, source::RelationalSource source);

}  // namespace brindlepot
