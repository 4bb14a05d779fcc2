// Text forms used by the printed forms and messages of the module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bpy {

// The quoted ({:?}) form of a text; of an optional text None or Some(<quoted>).
std::string quote(std::string_view s);
std::string quote_opt(const std::optional<std::string>& s);

// Fixed-point form with `digits` digits after the point (no point when 0).
std::string fixed(double v, int digits);

// Copy with only ASCII A-Z lowered.
std::string ascii_lower(std::string_view s);

}  // namespace bpy
