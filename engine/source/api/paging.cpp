/*
 * Remembers each followed cursor by its SHA-256 digest and words the error for a cursor that comes
 * back.
 */
#include "engine/source/api/paging.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "engine/source/api/requests.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::api {

bool CursorTrail::fresh(std::string_view next) {
    Digest d;
    // Hashes the cursor's raw bytes. The set's insert answers false for a digest it already holds,
    // so a repeated cursor is not fresh.
    SHA256(reinterpret_cast<const unsigned char*>(next.data()), next.size(), d.data());
    return followed_.insert(d).second;
}

EtlError CursorTrail::came_back(const std::string& next, std::uint64_t pages) const {
    return EtlError::other(fmt::format(
        "{} paging: the cursor '{}' came back after {} pages were read; {} pages in a circle",
        source_, text::utf8_prefix(next, 200), pages, pager_));
}

}  // namespace brindlepot::source::api
