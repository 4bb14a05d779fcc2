// The plain scan that finds where a JSON page's fault lies.
#include "engine/source/api/json_fault_spot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/text/json.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::api {

FaultSpot find_fault(std::string_view page, std::size_t limit) {
    struct Level {
        bool object;
        bool expect_key;  // an object's next string is a member name
        std::string_view key;
        std::size_t index;  // an array's element
    };
    std::vector<Level> levels;
    std::size_t deeper = 0;  // levels beyond those kept: the walk refuses them anyway
    const auto* p = reinterpret_cast<const unsigned char*>(page.data());
    const std::size_t n = std::min(limit, page.size());
    std::optional<std::size_t> fault;
    // The opening quote of the string being read, if any (a sentinel: GCC cannot follow an
    // optional through this loop and warns it may be read uninitialized).
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t open = kNone;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const text::Utf8Step step = text::utf8_step(p, page.size(), i);
            if (open == kNone || step.expected == 0 || step.valid != step.expected) {
                fault = i;
                break;
            }
            i += step.expected - 1;
            continue;
        }
        if (open != kNone) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                if (!levels.empty() && deeper == 0 && levels.back().expect_key) {
                    levels.back().key = page.substr(open + 1, i - open - 1);
                    levels.back().expect_key = false;
                }
                open = kNone;
            } else if (c < 0x20) {
                fault = i;
                break;
            }
            continue;
        }
        switch (c) {
            case '"':
                open = i;
                break;
            case '{':
            case '[':
                if (levels.size() <= text::kMaxJsonDepth) {
                    levels.push_back(Level{c == '{', c == '{', {}, 0});
                } else {
                    ++deeper;
                }
                break;
            case '}':
            case ']':
                if (deeper > 0) {
                    --deeper;
                } else if (levels.empty() || levels.back().object != (c == '}')) {
                    fault = i;  // closes what is not open
                } else {
                    levels.pop_back();
                }
                break;
            case ',':
                if (!levels.empty() && deeper == 0) {
                    if (levels.back().object) {
                        levels.back().expect_key = true;
                    } else {
                        ++levels.back().index;
                    }
                }
                break;
            default:
                break;
        }
        if (fault) break;
    }
    if (!fault && limit <= page.size()) fault = limit;
    if (!fault && open != kNone) fault = open;           // a string left open
    if (!fault && !levels.empty()) fault = page.size();  // the page ends inside them
    if (!fault) return {};                               // nowhere in particular: no path either
    std::vector<std::string> parts;
    for (const Level& l : levels) {
        if (!l.object) {
            parts.push_back(fmt::format("[{}]", l.index));
        } else if (!l.expect_key) {
            const std::string_view key = text::utf8_prefix(l.key, 64);
            parts.push_back(fmt::format("{}{}{}", parts.empty() ? "" : ".", key,
                                        key.size() < l.key.size() ? "…" : ""));
        }
    }
    std::string path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts.size() > 8 && i >= 4 && i < parts.size() - 4) {
            if (i == 4) path += "…";
            continue;
        }
        path += parts[i];
    }
    return FaultSpot{fault, std::move(path)};
}

}  // namespace brindlepot::source::api
