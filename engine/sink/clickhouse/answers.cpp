/*
 * Turns the raw text of ClickHouse answers into values: a trimmed scalar, the non-empty lines of a
 * column, an unsigned count checked for overflow, and one TabSeparated field with its backslash
 * escapes resolved. Each function is pure and works only on the text it is given.
 */
#include "engine/sink/clickhouse/answers.hpp"

#include "engine/core/strings.hpp"

namespace brindlepot::sink::clickhouse {

std::optional<std::string> scalar_answer(std::string_view text) {
    std::string_view t = strings::trim(text);
    // An answer made only of white space gives none, not an empty string.
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<std::string> column_answer(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `<=` lets the piece after the last line feed be read: "a\nb" gives "a" (0..1), then "b"
    // (2..3), then start is 4 and the loop stops; "a\n" leaves start == size, an empty piece that
    // is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // A carriage return before the line feed stays in the piece.
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<uint64_t> parse_count(std::string_view text) {
    std::string_view t = strings::trim(text);
    // Only one '+' is taken: "++1" fails on the second '+', and a '-' always fails.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Refuses any digit that would push v*10+d past UINT64_MAX: "18446744073709551615" passes,
        // while "18446744073709551616" fails on its last digit because 1844674407370955161 >
        // (UINT64_MAX-6)/10.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string tsv_unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        // A backslash as the last byte has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == field.size()) {
            out.push_back(c);
            continue;
        }
        char e = field[++i];
        switch (e) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '0':
                out.push_back('\0');
                break;
            case 'a':
                out.push_back('\a');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case 'e':
                out.push_back('\x1b');
                break;
            case 'x':
                // Both hex digits must exist and be valid: "\x7e" gives byte 126, while "\x7" or
                // "\xg1" gives a plain 'x' and copies what follows as text.
                if (i + 2 < field.size() && hex(field[i + 1]) >= 0 && hex(field[i + 2]) >= 0) {
                    out.push_back(static_cast<char>(hex(field[i + 1]) * 16 + hex(field[i + 2])));
                    i += 2;
                } else {
                    out.push_back('x');
                }
                break;
            default:
                out.push_back(e);
                break;
        }
    }
    return out;
}

}  // namespace brindlepot::sink::clickhouse
