// Attempts of one ClickHouse insert: the shared upload attempts, for transport failures and
// answers 429 and 5xx.
#pragma once

#include "engine/core/retry_policies.hpp"
