/*
 * Routes log events through one process-wide subscriber made of a filter of target/level
 * directives, an optional clock and an optional writer, and formats each event as one plain or
 * colored line. Filter::parse_lenient turns comma-separated directives into a list sorted so the
 * most specific target is tried first, and allows picks the first one that matches.
 * subscriber_from_env builds a subscriber from BRINDLEPOT_LOG and NO_COLOR, install or
 * replace_for_testing publishes it through an atomic pointer, and enabled and emit load that
 * pointer on each call. Subscribers stay alive for the whole process, so a pointer once loaded
 * remains usable.
 */
#include "platform/log/log.hpp"

#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/text/text.hpp"

namespace brindlepot::log {

namespace {

// Strips ASCII space, tab, CR and LF only.
std::string_view trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Case-insensitive over ASCII, with "warning" accepted alongside "warn"; any other word, the empty
// one included, gives none.
std::optional<LevelFilter> parse_level(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "off") return LevelFilter::Off;
    if (lower == "error") return LevelFilter::Error;
    if (lower == "warn" || lower == "warning") return LevelFilter::Warn;
    if (lower == "info") return LevelFilter::Info;
    if (lower == "debug") return LevelFilter::Debug;
    if (lower == "trace") return LevelFilter::Trace;
    return std::nullopt;
}

// A target is a module path: letters, digits, '_', ':' and the like; span and field selectors
// ('[', '{') and stray '=' are not supported and make the directive unparsable.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::none_of(t.begin(), t.end(), [](char c) {
        return c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ' ' || c == '\t';
    });
}

// A truncated sequence, a stray continuation byte, a lead byte above 0xF7, an overlong form, a
// surrogate or a code point past U+10FFFF fails. Example: bytes C3 A9 build cp (0x03 << 6) | 0x29
// = 0xE9, which is at least 0x80, so they pass.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Unset and non-UTF-8 both give none; a caller that must tell them apart checks getenv first, as
// subscriber_from_env does.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return std::string(s);
}

// The installed subscriber; while it is null, enabled() returns false and emit() writes nothing.
std::atomic<const Subscriber*> g_subscriber{nullptr};

// Subscribers are never freed: a thread may still be writing through one that a test replaced,
// or while the process exits (static destructors run while other threads go on).
const Subscriber* keep(Subscriber s) {
    static std::mutex m;
    // A deque keeps earlier elements in place on push_back, so every pointer handed out stays
    // valid, and the deque itself is never destroyed.
    static auto* kept = new std::deque<Subscriber>;
    std::lock_guard lk(m);
    kept->push_back(std::move(s));
    return &kept->back();
}

// One line is one write(): a write larger than a pipe's buffer is not atomic, so lines of several
// threads would interleave without this lock. The loop only finishes a write that a signal cut.
void write_stderr(std::string_view line) {
    static std::mutex m;
    std::lock_guard lk(m);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // Writes to file descriptor 2 directly, and a short write goes on from where it stopped.
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a failed write must not disturb the caller
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_text(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?????";
}

// ANSI foreground color sequences, one per level; an unknown level gets none.
std::string_view level_color(Level l) {
    switch (l) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

}  // namespace

namespace {

// One `level`, `target` or `target=level` directive; none when it cannot be read.
std::optional<Filter::Directive> parse_directive(std::string_view d) {
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
        // A bare word is read as a level first, so a target spelled like a level cannot be given
        // alone; "info" becomes a directive for the empty target, which is a prefix of every
        // target.
        if (auto level = parse_level(d)) return Filter::Directive{"", *level};
        // A bare target lets every level through for it, down to Trace.
        if (valid_target(d)) return Filter::Directive{std::string(d), LevelFilter::Trace};
        return std::nullopt;
    }
    // Split at the first '=', so "a=b=c" fails because "b=c" is no level; an empty target, as in
    // "=info", fails too.
    std::string_view target = trim(d.substr(0, eq));
    auto level = parse_level(trim(d.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    return Filter::Directive{std::string(target), *level};
}

}  // namespace

// Unreadable directives are appended, trimmed, to `ignored`, which is not cleared first.
Filter Filter::parse_lenient(std::string_view text, std::vector<std::string>& ignored) {
    Filter f;
    std::size_t pos = 0;
    // The <= lets the piece after the last comma be read; empty pieces from ",,", a trailing comma
    // or an empty text are skipped.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view d = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (d.empty()) continue;
        auto directive = parse_directive(d);
        if (!directive) {
            ignored.emplace_back(d);
            continue;
        }
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& x) { return x.target == directive->target; });
        if (same != f.directives_.end()) {
            same->level = directive->level;
        } else {
            f.directives_.push_back(std::move(*directive));
        }
    }
    // Longest target first, stable so targets of equal length keep their order; allows() stops at
    // the first match, so the most specific prefix wins and the empty-target default comes last.
    // Example: "info,brindlepot_core=debug" puts brindlepot_core before the default.
    std::stable_sort(
        f.directives_.begin(), f.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

// Any unreadable piece fails the whole text; an empty text parses to a filter without directives,
// which allows nothing.
std::optional<Filter> Filter::parse(std::string_view text) {
    std::vector<std::string> ignored;
    Filter f = parse_lenient(text, ignored);
    if (!ignored.empty()) return std::nullopt;
    return f;
}

// Dereferenced without a check, which holds only as long as this literal parses.
Filter Filter::default_filter() { return *parse("brindlepot_core=info"); }

// The first directive whose target is a byte prefix of `target` decides, by comparing the two
// enums' underlying values; a target that no directive covers is never allowed.
bool Filter::allows(std::string_view target, Level level) const noexcept {
    for (const auto& d : directives_) {
        if (target.substr(0, d.target.size()) == d.target) {
            return static_cast<int>(level) <= static_cast<int>(d.level);
        }
    }
    return false;
}

// Checked once without the lock and again under it, so of two racing calls only one stores; once
// any subscriber is set, by install or by replace_for_testing, later calls return false.
bool install(Subscriber subscriber) {
    if (g_subscriber.load(std::memory_order_acquire)) return false;
    static std::mutex m;
    std::lock_guard lk(m);
    if (g_subscriber.load(std::memory_order_acquire)) return false;
    g_subscriber.store(keep(std::move(subscriber)), std::memory_order_release);
    return true;
}

// With BRINDLEPOT_LOG unset, the default stays and there is no notice. A readable value keeps what
// it parses unless every piece was ignored; an empty value ignores nothing and so gives a filter
// that allows nothing. Example: "debug,x[y]" keeps debug, and the notice names the quoted x[y].
Subscriber subscriber_from_env(std::string* notice) {
    constexpr std::string_view kDefault = "; using the default brindlepot_core=info";
    Subscriber s;
    s.filter = Filter::default_filter();
    std::string said;
    if (std::getenv("BRINDLEPOT_LOG") != nullptr) {
        if (auto value = env_text("BRINDLEPOT_LOG")) {
            // What can be read is kept; a value of which nothing can be read keeps the default.
            std::vector<std::string> ignored;
            Filter parsed = Filter::parse_lenient(*value, ignored);
            const bool kept = ignored.empty() || !parsed.directives().empty();
            if (kept) s.filter = std::move(parsed);
            if (!ignored.empty()) {
                std::vector<std::string> quoted;
                for (const auto& d : ignored) quoted.push_back(text::debug_quote(d));
                said = fmt::format(
                    "BRINDLEPOT_LOG: ignored {} (not a level, a target or target=level; levels: "
                    "trace, debug, info, warn, error, off){}",
                    fmt::join(quoted, ", "), kept ? "" : kDefault);
            }
        } else {
            said = fmt::format("BRINDLEPOT_LOG: ignored its value (not UTF-8){}", kDefault);
        }
    }
    // The notice is always written when one is asked for, and it is empty when there is nothing to
    // say.
    if (notice) *notice = std::move(said);
    auto no_color = env_text("NO_COLOR");
    // Any non-empty NO_COLOR turns color off; an empty, unset or non-UTF-8 value leaves it on.
    s.color = !(no_color && !no_color->empty());
    return s;
}

// Runs at most once per process; the notice goes straight to stderr, past any filter, and only
// when this call's install succeeded.
void init_from_env() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string notice;
        if (install(subscriber_from_env(&notice)) && !notice.empty()) {
            write_stderr(notice + "\n");
        }
    });
}

// Stores without install's check, so it replaces any subscriber; passing none turns logging off
// and lets a later install succeed. The replaced subscriber stays alive in keep()'s deque.
void replace_for_testing(std::optional<Subscriber> subscriber) {
    g_subscriber.store(subscriber ? keep(std::move(*subscriber)) : nullptr,
                       std::memory_order_release);
}

bool enabled(std::string_view target, Level level) noexcept {
    const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
    return s && s->filter.allows(target, level);
}

// Does not consult the filter, which is left to enabled(). The pointer is loaded once, so an event
// uses one subscriber's clock, color and writer even if another is stored meanwhile.
void emit(Level level, std::string_view target, std::string_view message) {
    const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
    if (!s) return;
    auto now = s->now ? s->now() : std::chrono::system_clock::now();
    std::string line = format_line(now, level, target, message, s->color);
    if (s->write) {
        s->write(line);
    } else {
        write_stderr(line);
    }
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool color) {
    using namespace std::chrono;
    // floor keeps the time of day and the fraction non-negative for times before the epoch too;
    // frac is the microseconds within the second, printed as six digits in a UTC stamp of the form
    // YYYY-MM-DDTHH:MM:SS.ffffffZ.
    auto us = floor<microseconds>(time);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(us - day)};
    auto frac = (us - floor<seconds>(us)).count();
    std::string stamp =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count(), frac);
    std::string out;
    // 48 covers the fixed separators and, in color mode, the escape sequences; the reserve is only
    // a size hint, and escaped line breaks may grow the string past it.
    out.reserve(stamp.size() + target.size() + message.size() + 48);
    if (color) {
        out.append(kDim).append(stamp).append(kReset).append(" ");
        out.append(level_color(level)).append(level_text(level)).append(kReset).append(" ");
        out.append(kDim).append(target).append(":").append(kReset).append(" ");
    } else {
        out.append(stamp).append(" ").append(level_text(level)).append(" ");
        out.append(target).append(": ");
    }
    // One event, one line: a line break inside the message (a server's multi-line error text) is
    // written as the two characters \n or \r.
    for (const char c : message) {
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            out.push_back(c);
        }
    }
    out.append("\n");
    return out;
}

}  // namespace brindlepot::log
