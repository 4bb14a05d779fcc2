// Attempts of one ClickHouse insert: at most kInsertAttempts, the waits doubling from
// kFirstRetryWait, for transport failures and answers 429 and 5xx.
#pragma once

#include <chrono>

namespace brindlepot::sink::clickhouse {

inline constexpr int kInsertAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstRetryWait{250};

}  // namespace brindlepot::sink::clickhouse
