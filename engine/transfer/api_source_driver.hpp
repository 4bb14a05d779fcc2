// The slots of AppsFlyer, CleverTap and the generic HTTP source in the driver: the declared
// columns and the date window, then one reader for the window.
#pragma once

#include "engine/core/config.hpp"
#include "engine/transfer/driver.hpp"

namespace brindlepot {

// The attempt of an HTTP-API source (`source`) through the driver: declared columns, column
// plan, stored watermark and date window, destination preparation, the window's read (nothing is
// archived or paced), then validation, swap or promotion and the window end stored; drops the
// staging table when a step after preparation fails. Throws EtlError.
TransferResult run_transfer_api(DriverInput in, SourceConfig source);

}  // namespace brindlepot
