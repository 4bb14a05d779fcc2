// Captures log lines (no colour) for the duration of a test; by default all targets and levels.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace brindlepot::testing {

class LogCapture {
  public:
    explicit LogCapture(const char* filter = "trace") {
        log::Subscriber s;
        s.filter = *log::Filter::parse(filter);
        s.color = false;
        s.write = [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
        log::replace_for_testing(std::move(s));
    }
    ~LogCapture() { log::replace_for_testing(std::nullopt); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<std::string> lines_containing(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::size_t count(const std::string& needle) const { return lines_containing(needle).size(); }
    // The messages of the lines at `level` ("WARN", "INFO", ...), without the time, the level,
    // the target and the line break.
    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto level_at = l.find_first_not_of(' ', l.find(' '));
            if (level_at == std::string::npos || l.compare(level_at, level.size(), level) != 0 ||
                l[level_at + level.size()] != ' ')
                continue;
            std::string message = l.substr(l.find(": ", level_at) + 2);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            out.push_back(std::move(message));
        }
        return out;
    }
    bool has(const std::string& needle) const { return count(needle) > 0; }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace brindlepot::testing
