// The slots of a BigQuery source in the driver: option checks, set-up, watermark restriction, then
// the Storage Read.
#pragma once

#include "engine/core/config.hpp"
#include "engine/transfer/driver.hpp"

namespace brindlepot {

// The attempt of a BigQuery source through the driver, which drops the staging table when a step
// after preparation fails; throws EtlError.
TransferResult run_transfer_bigquery(DriverInput in, const BigQuerySourceConfig& settings);

}  // namespace brindlepot
