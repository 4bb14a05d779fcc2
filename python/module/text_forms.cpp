#include "python/module/text_forms.hpp"

#include "platform/text/text.hpp"

namespace bpy {

std::string quote(std::string_view s) { return brindlepot::text::debug_quote(s); }

std::string quote_opt(const std::optional<std::string>& s) {
    return brindlepot::text::debug_quote_opt(s);
}

std::string fixed(double v, int digits) { return brindlepot::text::fixed(v, digits); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace bpy
