/*
 * Quotes MySQL identifiers in backticks and literals in single quotes, doubling each delimiter and
 * backslash.
 */
#include "engine/source/mysql/quote.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot::source::mysql {

std::string quote_my_ident(std::string_view name) { return strings::enclose_doubling(name, '`'); }

std::string quote_my_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    // Each backslash or quote is pushed twice: it\'s becomes 'it\\''s'.
    for (char c : value) {
        if (c == '\\' || c == '\'') out.push_back(c);
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace brindlepot::source::mysql
