// What a ClickHouse UUID or FixedString(N) column holds of a text or bytes: the checks every
// reader makes before a value reaches such a column, so that none turns into NULL (or fails the
// insert) at the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/types.hpp"
#include "engine/source/null_notes.hpp"

namespace brindlepot::source {

// Whether ClickHouse reads `text` as a UUID, and as the UUID it spells: 32 hex digits (either
// letter case), bare or grouped 8-4-4-4-12 by hyphens. ClickHouse turns any other text (braces,
// blanks around it, an empty text) into NULL, or refuses the insert.
constexpr bool is_uuid_text(std::string_view text) {
    const bool grouped = text.size() == 36;
    if (!grouped && text.size() != 32) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (grouped && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return false;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

static_assert(is_uuid_text("0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b") &&
              is_uuid_text("0190A4B27C3E7D4F8A1B2C3D4E5F6A7B") &&
              !is_uuid_text("{0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b}") &&
              !is_uuid_text("0190a4b2-7c3e-7d4f-8a1b2c3d4e5f6a7b-") &&
              !is_uuid_text("0190a4b2-7c3e-7d4f-8a1b-2c3d4e5f6a7g") && !is_uuid_text(""));

// The texts or bytes a column holds, resolved once per column from its ValueFit.
struct HeldText {
    std::uint32_t max_bytes = 0;  // FixedString(N); 0: no bound
    bool uuid = false;            // a UUID column: only a UUID's text

    static HeldText of(const ValueFit& fit) { return {fit.max_bytes, fit.uuid}; }
    // Whether any value is checked: the readers without checks stay as they were.
    bool checked() const { return uuid || max_bytes != 0; }
    // Why the column does not hold `value`, or none where it does.
    std::optional<NullKind> refuses(std::string_view value) const {
        if (uuid && !is_uuid_text(value)) return NullKind::NotAUuid;
        if (max_bytes != 0 && value.size() > max_bytes) return NullKind::TooLong;
        return std::nullopt;
    }
};

}  // namespace brindlepot::source
