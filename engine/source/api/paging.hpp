// Reads that follow a cursor from page to page (the generic source's and CleverTap's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/core/error.hpp"

namespace brindlepot::source::api {

// The cursors a read has followed. One that comes back after another cursor was followed starts
// the same pages over, and following it would never end. Each is kept as its SHA-256 digest, so an
// endless read of long cursors holds 32 bytes a page, not the cursors.
class CursorTrail {
  public:
    // `source` and `pager` word the error: "HTTP" and "the endpoint", say.
    CursorTrail(std::string_view source, std::string_view pager) : source_(source), pager_(pager) {}

    // Whether `next` was not followed before (it counts as followed from now on).
    bool fresh(std::string_view next);
    std::size_t followed() const { return followed_.size(); }

    // The error for `next` coming back after `pages` pages were read.
    EtlError came_back(const std::string& next, std::uint64_t pages) const;

  private:
    std::string_view source_;
    std::string_view pager_;
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept {
            std::size_t h;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };
    std::unordered_set<Digest, DigestHash> followed_;
};

}  // namespace brindlepot::source::api
