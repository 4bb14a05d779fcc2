// Leveled log events with a target, filtered by a `target=level,...` directive list and written to
// standard error one line per event.
//
// Nothing is written until a subscriber is installed (init_from_env() or install()); before that
// enabled() is false everywhere. The BP_LOG_* macros check enabled() first, so an event that is
// filtered out costs one lookup and formats nothing. Format strings are libfmt's (version 9 here:
// no {:?}; pass text::debug_quote(s) to a {} instead).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlepot::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// What a directive lets through: events at this level or more severe. Off lets nothing through.
enum class LevelFilter : std::uint8_t {
    Off = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5
};

class Filter {
  public:
    struct Directive {
        std::string target;  // empty: applies to every target
        LevelFilter level;
    };

    // No directives: nothing passes.
    Filter() = default;

    // Parses a comma-separated list of `level` or `target=level` directives (a bare target means
    // every level of it). Level words are trace, debug, info, warn (or warning), error, off in any
    // case. Every directive must parse, else nullopt. An empty text gives a filter with no
    // directives.
    static std::optional<Filter> parse(std::string_view text);
    // As parse(), but a directive that cannot be read is left out and appended to `ignored`.
    static Filter parse_lenient(std::string_view text, std::vector<std::string>& ignored);
    // "brindlepot_core=info".
    static Filter default_filter();

    // The directive with the longest target that is a prefix of `target` decides.
    bool allows(std::string_view target, Level level) const noexcept;

    const std::vector<Directive>& directives() const noexcept { return directives_; }

  private:
    std::vector<Directive> directives_;  // sorted by target length, longest first
};

struct Subscriber {
    Filter filter;
    bool color = true;
    // Receives each complete line (with its line feed); null: standard error, one write() each.
    std::function<void(std::string_view line)> write;
    // Wall clock for the timestamp; null: std::chrono::system_clock::now.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Installs the process-wide subscriber unless one is installed already; true when it was.
bool install(Subscriber subscriber);

// The subscriber init_from_env() installs, from the environment as it is now: BRINDLEPOT_LOG
// (unset, not UTF-8, or no directive readable: the default filter; empty: nothing passes; the
// directives that cannot be read are left out) and NO_COLOR (non-empty: no colours). `notice`
// receives the line that says what of BRINDLEPOT_LOG was ignored (empty: nothing was).
Subscriber subscriber_from_env(std::string* notice = nullptr);

// Once per process: install(subscriber_from_env()), writing its notice, if any, to standard error.
// Later calls do nothing, whatever the environment says by then.
void init_from_env();

// For tests: replaces the installed subscriber (nullopt: none). Replaced subscribers are kept
// alive, so threads still writing through one stay safe.
void replace_for_testing(std::optional<Subscriber> subscriber);

bool enabled(std::string_view target, Level level) noexcept;

// Writes one event through the installed subscriber (no filtering here).
void emit(Level level, std::string_view target, std::string_view message);

// One line as the subscriber writes it: time, level, target, message and a line feed. Line breaks
// inside the message are written as \n and \r.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool color);

}  // namespace brindlepot::log

#define BP_LOG_AT(level, target, ...)                                               \
    do {                                                                            \
        if (::brindlepot::log::enabled((target), (level))) {                        \
            ::brindlepot::log::emit((level), (target), ::fmt::format(__VA_ARGS__)); \
        }                                                                           \
    } while (0)

#define BP_LOG_ERROR(target, ...) BP_LOG_AT(::brindlepot::log::Level::Error, target, __VA_ARGS__)
#define BP_LOG_WARN(target, ...) BP_LOG_AT(::brindlepot::log::Level::Warn, target, __VA_ARGS__)
#define BP_LOG_INFO(target, ...) BP_LOG_AT(::brindlepot::log::Level::Info, target, __VA_ARGS__)
#define BP_LOG_DEBUG(target, ...) BP_LOG_AT(::brindlepot::log::Level::Debug, target, __VA_ARGS__)
#define BP_LOG_TRACE(target, ...) BP_LOG_AT(::brindlepot::log::Level::Trace, target, __VA_ARGS__)
