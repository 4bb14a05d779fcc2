#include "platform/log/log.hpp"

#include <stdexcept>

namespace brindlepot::log {

std::optional<Filter> Filter::parse(std::string_view) {
    throw std::logic_error("not implemented yet");
}
Filter Filter::default_filter() { return Filter(); }
bool Filter::allows(std::string_view, Level) const noexcept { return false; }
bool install(Subscriber) { return false; }
void init_from_env() {}
void replace_for_testing(std::optional<Subscriber>) {}
bool enabled(std::string_view, Level) noexcept { return false; }
void emit(Level, std::string_view, std::string_view) {}
std::string format_line(std::chrono::system_clock::time_point, Level, std::string_view,
                        std::string_view, bool) {
    throw std::logic_error("not implemented yet");
}

}  // namespace brindlepot::log
