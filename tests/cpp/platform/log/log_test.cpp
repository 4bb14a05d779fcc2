/*
 * Tests the logging library: directive parsing and prefix filtering, building a subscriber from
 * the BRINDLEPOT_LOG and NO_COLOR variables, the exact shape of a line with and without ANSI
 * colour, the macros, and the stderr writer. Fixture tests install a subscriber through
 * replace_for_testing whose writer appends to a shared capture and whose clock is fixed, so whole
 * lines can be compared exactly. TearDown removes that subscriber after each test. The environment
 * tests set and unset the variables in this process and unset them when done. The stderr tests run
 * the real writer, once in a death-test child and once through a pipe put in place of descriptor
 * 2.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace blog = brindlepot::log;
using blog::Level;

namespace {

// kSync and kClickHouse share the core prefix at different depths, so directives on the sink
// subtree hit one and not the other. kLib lies outside the prefix.
constexpr const char* kSync = "brindlepot_core::sync";
constexpr const char* kClickHouse = "brindlepot_core::sink::clickhouse";
constexpr const char* kLib = "hyper::client";

// Shared by pointer between the fixture and the writer lambda, and locked because events may be
// written from any thread.
struct Captured {
    std::mutex m;
    std::vector<std::string> lines;
};

// 2026-03-01T12:00:00.250000Z
std::chrono::system_clock::time_point fixed_time() {
    using namespace std::chrono;
    // A fixed clock, so formatted lines are exact. The 250ms shows up as the six-digit fraction
    // .250000.
    return sys_days{year{2026} / 3 / 1} + 12h + 250ms;
}

class LogTest : public ::testing::Test {
  protected:
    // parse is dereferenced without a check, so filter must be valid. The lambda holds the
    // shared_ptr by value, which keeps Captured alive for as long as the subscriber keeps its
    // writer.
    void use(std::string_view filter, bool color) {
        blog::Subscriber s;
        s.filter = *blog::Filter::parse(filter);
        s.color = color;
        auto cap = captured_;
        s.write = [cap](std::string_view line) {
            std::lock_guard lk(cap->m);
            cap->lines.emplace_back(line);
        };
        s.now = fixed_time;
        blog::replace_for_testing(std::move(s));
    }
    // Removing the subscriber after each test stops a test's writer from receiving later tests'
    // events.
    void TearDown() override { blog::replace_for_testing(std::nullopt); }
    std::vector<std::string> lines() {
        std::lock_guard lk(captured_->m);
        return captured_->lines;
    }
    std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

}  // namespace

TEST(LogFilter, Table) {
    struct Case {
        const char* filter;
        const char* target;
        Level level;
        bool shown;
    };
    // Worked case: with sink=error listed before core=debug, the sink target matches both
    // directives. The longer prefix gives error, so its Warn is hidden, while the sync target
    // matches only core=debug and shows Debug.
    const Case cases[] = {
        {"brindlepot_core=info", kSync, Level::Info, true},
        {"brindlepot_core=info", kSync, Level::Warn, true},
        {"brindlepot_core=info", kSync, Level::Error, true},
        {"brindlepot_core=info", kSync, Level::Debug, false},
        {"brindlepot_core=info", kLib, Level::Error, false},
        {"brindlepot_core=debug", kSync, Level::Debug, true},
        {"brindlepot_core=debug", kSync, Level::Trace, false},
        // Longest matching prefix decides, whatever the order of the directives.
        {"brindlepot_core::sink=error,brindlepot_core=debug", kClickHouse, Level::Warn, false},
        {"brindlepot_core::sink=error,brindlepot_core=debug", kSync, Level::Debug, true},
        {"brindlepot_core=debug,brindlepot_core::sink=error", kClickHouse, Level::Error, true},
        {"brindlepot_core=trace,brindlepot_core::sync=off", kSync, Level::Error, false},
        {"brindlepot_core=trace,brindlepot_core::sync=off", kClickHouse, Level::Trace, true},
        // A bare level covers every target; a more specific directive still wins.
        {"warn", kLib, Level::Warn, true},
        {"warn", kLib, Level::Info, false},
        {"warn,brindlepot_core=trace", kSync, Level::Trace, true},
        {"trace,brindlepot_core=off", kSync, Level::Error, false},
        {"off", kSync, Level::Error, false},
        // Level words in any case, blanks around directives.
        {" brindlepot_core = DEBUG , Warn ", kSync, Level::Debug, true},
        {"brindlepot_core=Info", kSync, Level::Debug, false},
        // A bare target means every level of it.
        {"brindlepot_core", kSync, Level::Trace, true},
        {"brindlepot_core", kLib, Level::Error, false},
        // The empty filter lets nothing through.
        {"", kSync, Level::Error, false},
        // Plain text prefix, as the filter is defined.
        {"brindlepot", kSync, Level::Trace, true},
        // Later directive for the same target replaces the earlier one.
        {"brindlepot_core=error,brindlepot_core=debug", kSync, Level::Debug, true},
    };
    for (const auto& c : cases) {
        auto f = blog::Filter::parse(c.filter);
        ASSERT_TRUE(f) << c.filter;
        EXPECT_EQ(f->allows(c.target, c.level), c.shown)
            << "filter " << c.filter << " target " << c.target << " level "
            << static_cast<int>(c.level);
    }
}

// A single bad directive makes parse fail for the whole filter, as the valid info next to
// x=verbose shows. Bad directives here are an unknown level word, an empty target or level, two
// equals signs, brackets, and a blank inside a target.
TEST(LogFilter, UnparsableDirectives) {
    for (const char* bad :
         {"brindlepot_core=loud", "brindlepot_core=", "=info", "brindlepot_core=info,x=verbose",
          "a=b=info", "crate[span]=info", "brindlepot core=info"}) {
        EXPECT_FALSE(blog::Filter::parse(bad)) << bad;
    }
}

// subscriber_from_env always yields a usable filter. Unset gives the default info for the core
// prefix, an empty value shows nothing, readable parts are kept, and each unreadable part is named
// in notice.
TEST(LogFilter, FromEnvironment) {
    const std::string why =
        " (not a level, a target or target=level; levels: trace, debug, info, warn, error, off)";
    const std::string fallback = "; using the default brindlepot_core=info";
    struct Case {
        const char* value;  // nullptr: unset
        bool sync_warn;
        bool sync_info;
        bool sync_debug;
        bool lib_error;
        std::string notice;  // the line that says what was ignored
    };
    const Case cases[] = {
        {nullptr, true, true, false, false, ""},
        {"brindlepot_core=debug", true, true, true, false, ""},
        {"", false, false, false, false, ""},  // empty: nothing
        {"error", false, false, false, true, ""},
        // "warning" is a level word, not a target.
        {"warning", true, false, false, true, ""},
        {"brindlepot_core=WARNING", true, false, false, false, ""},
        // Nothing readable: the default, saying so.
        {"brindlepot_core=loud", true, true, false, false,
         "BRINDLEPOT_LOG: ignored \"brindlepot_core=loud\"" + why + fallback},
        {"\xff=info", true, true, false, false,
         "BRINDLEPOT_LOG: ignored its value (not UTF-8)" + fallback},
        // What can be read is kept; each part that cannot is named.
        {"brindlepot_core=debug, x=verbose,a[b]", true, true, true, false,
         "BRINDLEPOT_LOG: ignored \"x=verbose\", \"a[b]\"" + why},
        {"error,x=\n", false, false, false, true, "BRINDLEPOT_LOG: ignored \"x=\"" + why},
        {"error,x=\x01", false, false, false, true, "BRINDLEPOT_LOG: ignored \"x=\\u{1}\"" + why},
    };
    for (const auto& c : cases) {
        if (c.value) {
            setenv("BRINDLEPOT_LOG", c.value, 1);
        } else {
            unsetenv("BRINDLEPOT_LOG");
        }
        std::string notice = "stale";
        auto s = blog::subscriber_from_env(&notice);
        const char* shown = c.value ? c.value : "unset";
        EXPECT_EQ(s.filter.allows(kSync, Level::Warn), c.sync_warn) << shown;
        EXPECT_EQ(s.filter.allows(kSync, Level::Info), c.sync_info) << shown;
        EXPECT_EQ(s.filter.allows(kSync, Level::Debug), c.sync_debug) << shown;
        EXPECT_EQ(s.filter.allows(kLib, Level::Error), c.lib_error) << shown;
        EXPECT_EQ(notice, c.notice) << shown;
    }
    unsetenv("BRINDLEPOT_LOG");
}

// Colour stays on when NO_COLOR is unset or empty. Any non-empty value turns it off, even "false".
TEST(LogColor, NoColorVariable) {
    struct Case {
        const char* value;
        bool color;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("NO_COLOR", c.value, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        EXPECT_EQ(blog::subscriber_from_env().color, c.color) << (c.value ? c.value : "unset");
    }
    unsetenv("NO_COLOR");
}

// Level names are right-aligned to five characters, so WARN and INFO get an extra leading space.
TEST(LogLine, ExactShapeWithoutColour) {
    const char* want[] = {
        "2026-03-01T12:00:00.250000Z ERROR brindlepot_core::sync: boom\n",
        "2026-03-01T12:00:00.250000Z  WARN brindlepot_core::sync: boom\n",
        "2026-03-01T12:00:00.250000Z  INFO brindlepot_core::sync: boom\n",
        "2026-03-01T12:00:00.250000Z DEBUG brindlepot_core::sync: boom\n",
        "2026-03-01T12:00:00.250000Z TRACE brindlepot_core::sync: boom\n",
    };
    Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(blog::format_line(fixed_time(), levels[i], kSync, "boom", false), want[i]);
    }
    using namespace std::chrono;
    // The nanoseconds below a microsecond are cut off, not rounded: 999999us plus 999ns prints
    // .999999 and does not carry into the next second.
    auto t = sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s + 999999us + 999ns;
    EXPECT_EQ(blog::format_line(t, Level::Info, "t", "m", false),
              "1999-12-31T23:59:59.999999Z  INFO t: m\n");
}

TEST(LogLine, LineBreaksInsideAnEventAreEscaped) {
    struct Case {
        const char* message;
        const char* written;
    } cases[] = {
        {"postgres error: ERROR [P0001] first\nsecond | detail: a\r\nb",
         "postgres error: ERROR [P0001] first\\nsecond | detail: a\\r\\nb"},
        {"ends with a break\n", "ends with a break\\n"},
    };
    for (const auto& c : cases) {
        for (const bool color : {false, true}) {
            const std::string line =
                blog::format_line(fixed_time(), Level::Warn, kSync, c.message, color);
            // Exactly one newline, at the very end, and no CR at all, in both colour modes: breaks
            // inside the message become the two-character escapes \n and \r.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - 1 - std::strlen(c.written)),
                      std::string(c.written) + "\n");
        }
    }
}

// The timestamp and target are dim (ESC[2m) and the level takes its own colour, 33 for WARN and 31
// for ERROR, each closed by ESC[0m. The padding space of " WARN" sits inside the colour code.
TEST(LogLine, ColouredShape) {
    EXPECT_EQ(blog::format_line(fixed_time(), Level::Warn, kSync, "careful", true),
              "\x1b[2m2026-03-01T12:00:00.250000Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mbrindlepot_core::sync:\x1b[0m careful\n");
    EXPECT_NE(blog::format_line(fixed_time(), Level::Error, "t", "m", true)
                  .find(" \x1b[31mERROR\x1b[0m "),
              std::string::npos);
}

// A filtered event must not evaluate its arguments. counted() runs only for the info event that
// passes, so formatted ends at 1.
TEST_F(LogTest, MacrosFilterAndFormat) {
    use("brindlepot_core=info", false);
    int formatted = 0;
    auto counted = [&] {
        ++formatted;
        return 3;
    };
    BP_LOG_INFO(kSync, "{}: attempt {}/{} failed", "public.orders -> orders", 1, counted());
    BP_LOG_DEBUG(kSync, "hidden {}", counted());
    BP_LOG_ERROR(kLib, "hidden {}", counted());
    EXPECT_EQ(formatted, 1);  // filtered events format nothing
    EXPECT_TRUE(blog::enabled(kSync, Level::Info));
    EXPECT_FALSE(blog::enabled(kSync, Level::Debug));
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              "2026-03-01T12:00:00.250000Z  INFO brindlepot_core::sync: public.orders -> orders: "
              "attempt 1/3 failed\n");
}

// Removes the fixture's subscriber, so enabled is false even for Error and the macro call has no
// writer to reach.
TEST_F(LogTest, NothingBeforeInstallation) {
    blog::replace_for_testing(std::nullopt);
    EXPECT_FALSE(blog::enabled(kSync, Level::Error));
    BP_LOG_ERROR(kSync, "dropped");
}

// The real writer, in a child process: one line to standard error, no escapes with NO_COLOR.
TEST(LogStderr, InitFromEnvWritesOneLine) {
    // EXPECT_EXIT runs the block in a child and matches the regex against its stderr. The output
    // must be exactly one INFO line with no escape bytes, because NO_COLOR is set. Emptying
    // BRINDLEPOT_LOG before the second init_from_env must not change the filter, or "hello 7"
    // would be dropped.
    EXPECT_EXIT(
        {
            setenv("BRINDLEPOT_LOG", "brindlepot_core=info", 1);
            setenv("NO_COLOR", "1", 1);
            blog::init_from_env();
            setenv("BRINDLEPOT_LOG", "", 1);  // read once: later changes do nothing
            blog::init_from_env();
            BP_LOG_INFO(kSync, "hello {}", 7);
            BP_LOG_DEBUG(kSync, "not shown");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
        "brindlepot_core::sync: hello 7\n$");
}

// Lines longer than a pipe's buffer, written from several threads at once to a pipe on standard
// error, arrive whole: each line is one write that no other line's bytes break into.
TEST(LogStderr, LongLinesFromThreadsDoNotInterleave) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The original stderr is kept in saved so it can be put back on descriptor 2 afterwards.
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fds[1], 2), 0);
    // After this close, descriptor 2 is the pipe's only write end, so restoring it later gives the
    // reader end of file.
    close(fds[1]);

    std::string received;
    // The reader drains the pipe while the writers run. Without it, each write would block once
    // the pipe buffer fills, since every line is larger than that buffer.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
    });

    blog::Subscriber s;
    s.filter = *blog::Filter::parse("info");
    s.color = false;
    blog::replace_for_testing(std::move(s));
    constexpr int kThreads = 4, kLines = 6;
    // Bodies of 300 KiB exceed a pipe buffer, so a line reaches the pipe in several partial
    // writes. Any interleaving between lines would appear there.
    const std::size_t kLength = 300 * 1024;  // several pipe buffers
    {
        // The jthreads join at the end of this block, so every line has been written before the
        // subscriber is removed.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                const std::string body(kLength, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) BP_LOG_INFO(kSync, "{}", body);
            });
        }
    }
    blog::replace_for_testing(std::nullopt);
    dup2(saved, 2);  // closes the pipe's last write end: the reader sees its end
    close(saved);
    reader.join();
    close(fds[0]);

    std::size_t lines = 0;
    // Each newline-ended line must end in kLength copies of one letter, preceded by text ending in
    // the target and ": ". Bytes from another thread inside a body fail find_first_not_of. The
    // line count must be 4 × 6 = 24.
    for (std::size_t start = 0; start < received.size(); ++lines) {
        std::size_t end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string_view line(received.data() + start, end - start);
        ASSERT_GT(line.size(), kLength) << "line " << lines << " is cut short";
        std::string_view body = line.substr(line.size() - kLength);
        ASSERT_EQ(body.find_first_not_of(body.front()), std::string_view::npos)
            << "line " << lines << " mixes the bytes of several lines";
        ASSERT_TRUE(line.substr(0, line.size() - kLength).ends_with("brindlepot_core::sync: "));
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}
