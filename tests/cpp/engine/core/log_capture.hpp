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
    bool has(const std::string& needle) const { return count(needle) > 0; }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace brindlepot::testing
