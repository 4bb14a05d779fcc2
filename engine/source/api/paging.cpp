#include "engine/source/api/paging.hpp"

#include <fmt/format.h>

#include "engine/source/api/send.hpp"

namespace brindlepot::source::api {

EtlError CursorTrail::came_back(const std::string& next, std::uint64_t pages) const {
    return EtlError::other(fmt::format(
        "{} paging: the cursor '{}' came back after {} pages were read; {} pages in a circle",
        source_, utf8_prefix(next, 200), pages, pager_));
}

}  // namespace brindlepot::source::api
