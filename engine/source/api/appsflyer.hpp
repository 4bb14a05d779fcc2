// AppsFlyer raw-data export: one GET per window answers the whole report as CSV.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "engine/core/config.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "engine/source/api/requests.hpp"
#include "engine/source/api/sources.hpp"

namespace brindlepot::source::api {

// Ok for 200 without a cap phrase in the excerpt; 429 retryable unless it names a cap; 500-599
// retryable; everything else fatal.
Classification classify_appsflyer(int status, std::string_view excerpt);

// Whether the text holds one of "limit", "reached", "exceeded", "maximum number", "your api calls",
// "daily" (ASCII case ignored).
bool looks_like_limit_message(std::string_view text);

// "{base}/api/raw-data/export/app/{app_id}/{report_type}/v5?from=..&to=..&<extra, by key>"; the id
// and report type are percent-encoded as path segments. Throws EtlError (Config) "invalid
// AppsFlyer URL: {}".
std::string report_url(std::string_view base_url, std::string_view app_id,
                       std::string_view report_type, std::string_view from, std::string_view to,
                       const StringMap& extra_params);

class AppsFlyerSource {
  public:
    // Throws EtlError: Config for a token that cannot stand in a header, Other when the client
    // cannot be built.
    explicit AppsFlyerSource(const AppsFlyerSourceConfig& config,
                             ApiClient::Transport transport = {}, ApiClient::Sleep sleep = {});

    // Reads the window's report into the batcher; hands its batches over at the end (or as
    // they complete, with an early target).
    void read(const std::string& from, const std::string& to, ApiBatcher& batcher,
              const BatchTarget& target, std::stop_token stop) const;

  private:
    std::string base_url_, app_id_, report_type_;
    StringMap extra_params_;
    std::optional<ApiClient> client_;
};

}  // namespace brindlepot::source::api
