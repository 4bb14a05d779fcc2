// Dialect-free joining of SQL conditions.
#pragma once

#include <optional>
#include <string>

namespace brindlepot::source {

// Both: "(a) AND (b)"; one: that one unchanged; none: none. Texts are not inspected.
std::optional<std::string> combine_filters(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b);

}  // namespace brindlepot::source
