// CleverTap events export: a POST creates the export and answers a cursor; GETs with a cursor
// answer one page of events each until the export is complete.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/core/config.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "engine/source/api/requests.hpp"
#include "engine/source/api/sources.hpp"

namespace brindlepot::source::api {

// The yyyymmdd number the export takes for a window date ("YYYY-MM-DD", as derive_api_window
// writes it). Throws EtlError (Internal) for any other text.
std::uint32_t iso_to_yyyymmdd(std::string_view date);

// {"event_name":..,"from":..,"to":..}, compact, keys in that order.
std::string create_export_body(std::string_view event_name, std::uint32_t from, std::uint32_t to);

// The cursor of a create-export answer. Throws EtlError (Other).
std::string parse_create_response(std::string_view body);

class CleverTapSource {
  public:
    // Throws EtlError: Config for an account id or passcode that cannot stand in a header, Other
    // when the client cannot be built.
    explicit CleverTapSource(const CleverTapSourceConfig& config,
                             ApiClient::Transport transport = {}, ApiClient::Sleep sleep = {});

    // Creates the export for [from, to] (yyyymmdd) and reads its pages into the batcher, handing
    // over each page's batches once the page is read; stops after a page whose status is "success",
    // that has no records or no cursor.
    void read(std::uint32_t from, std::uint32_t to, ApiBatcher& batcher, const BatchTarget& target,
              std::stop_token stop) const;

    std::string create_export(std::uint32_t from, std::uint32_t to, std::stop_token stop) const;

  private:
    std::string base_url_;
    std::string event_name_;
    std::uint32_t batch_size_ = 0;
    std::optional<ApiClient> client_;
};

}  // namespace brindlepot::source::api
