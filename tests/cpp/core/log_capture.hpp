// Captures log lines for the duration of a test (all targets, all levels, no colour).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace brindlepot::testing {

class LogCapture {
  public:
    LogCapture() {
        log::Subscriber s;
        s.filter = *log::Filter::parse("trace");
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

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace brindlepot::testing
