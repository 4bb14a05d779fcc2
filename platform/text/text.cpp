#include "platform/text/text.hpp"

#include <stdexcept>

namespace brindlepot::text {

std::string debug_quote(std::string_view) { throw std::logic_error("not implemented yet"); }
std::string debug_quote_opt(const std::optional<std::string>&) {
    throw std::logic_error("not implemented yet");
}
std::string debug_quote_opt(const std::optional<std::string_view>&) {
    throw std::logic_error("not implemented yet");
}
std::string fixed(double, int) { throw std::logic_error("not implemented yet"); }
std::string duration_debug(std::chrono::nanoseconds) {
    throw std::logic_error("not implemented yet");
}
std::string percent_encode(std::string_view) { throw std::logic_error("not implemented yet"); }

}  // namespace brindlepot::text
