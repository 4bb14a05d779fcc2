// The targets log events carry, each spelled once: what BRINDLEPOT_LOG filters on. They keep the
// engine's module paths, independent of C++ namespaces.
#pragma once

#include <string_view>

namespace brindlepot::log_targets {

inline constexpr std::string_view kSync = "brindlepot_core::sync";
inline constexpr std::string_view kConfig = "brindlepot_core::config";
inline constexpr std::string_view kPostgres = "brindlepot_core::source::postgres";
inline constexpr std::string_view kHttpApi = "brindlepot_core::source::http_api";
inline constexpr std::string_view kCleverTap = "brindlepot_core::source::clevertap";
inline constexpr std::string_view kAppsFlyer = "brindlepot_core::source::appsflyer";
inline constexpr std::string_view kBigQuerySink = "brindlepot_core::sink::bigquery";
inline constexpr std::string_view kClickHouseSink = "brindlepot_core::sink::clickhouse";

}  // namespace brindlepot::log_targets
