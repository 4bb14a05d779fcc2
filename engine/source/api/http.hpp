// The generic HTTP source: one caller-described GET or POST per window, CSV or JSON, JSON
// optionally paged by a cursor sent back as a query parameter.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "engine/core/config.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "engine/source/api/requests.hpp"
#include "engine/source/api/sources.hpp"

namespace brindlepot::source::api {

// The cursor of a page: a non-empty string, or a number's source text; none otherwise.
std::optional<std::string> cursor_of(const PageCapture& found);

class HttpApiSource {
  public:
    // Throws EtlError: Config for a bad header name or value or a method other than GET or POST,
    // Other when the client cannot be built.
    explicit HttpApiSource(const HttpApiSourceConfig& config, ApiClient::Transport transport = {},
                           ApiClient::Sleep sleep = {});

    // Reads the window (every page) into the batcher; hands all batches over once the last page
    // is read (or as they complete, with an early target). GET pages (and large CSV bodies) decode
    // side by side when the thread has a runtime: an early target then gets a page's batches
    // once the page and every page before it are read.
    void read(const std::string& from, const std::string& to, ApiBatcher& batcher,
              const BatchTarget& target, std::stop_token stop) const;

  private:
    std::string url_;
    std::string method_;
    std::optional<std::string> body_;
    HttpFormat format_;
    std::optional<std::string> next_cursor_path_;
    std::optional<std::string> cursor_param_;
    std::optional<ApiClient> client_;
};

}  // namespace brindlepot::source::api
