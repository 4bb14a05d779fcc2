#include "engine/core/strings.hpp"

#include <gtest/gtest.h>

namespace brindlepot::strings {
namespace {

TEST(Trim, UnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {" a b ", "a b"},
        {"\t\n\v\f\rx\r\n", "x"},
        {"\u00a0x\u3000", "x"},
        {"\u2028\u2029\u202f\u205f\u1680\u0085x\u2000\u200a", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},          // zero-width space is not White_Space
        {"\xff x \xff", "\xff x \xff"},              // invalid UTF-8 is never removed
        {" \xe3\x80", "\xe3\x80"},                   // truncated sequence at the end
        {"\xe3\x80\x80", ""},                        // a lone ideographic space
        {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},  // overlong blank is not UTF-8
        {"\xe0\x80\x89x\xe0\x82\x85", "\xe0\x80\x89x\xe0\x82\x85"},  // overlong tab, NEL
        {"\u00e9 ", "\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(AsciiCase, OnlyLettersAtoZ) {
    EXPECT_EQ(ascii_lower("AbC-\u00c4"), "abc-\u00c4");
    EXPECT_EQ(ascii_upper("aBc-\u00e4"), "ABC-\u00e4");
    EXPECT_TRUE(ascii_iequals("NuMeRiC", "numeric"));
    EXPECT_FALSE(ascii_iequals("numeric ", "numeric"));
}

TEST(CutList, LongListsEndCutWithTheirCount) {
    const std::string long_name(10, 'n');
    struct Case {
        std::vector<std::string_view> items;
        std::size_t max;
        std::string want;
        std::size_t in_all = 0;  // the count when `items` are only the first
    } cases[] = {
        {{}, 10, ""},
        {{"a", "b"}, 4, "a, b"},
        {{"a", "b", "c"}, 4, "a, b\u2026 (3 in all)"},
        {{long_name}, 4, "nnnn\u2026 (1 in all)"},
        // Never inside a character.
        {{"\u00e9\u00e9\u00e9"}, 5, "\u00e9\u00e9\u2026 (1 in all)"},
        {{"ab", "cd", "ef"}, 100, "ab, cd, ef"},
        {{"ab", "cd"}, 100, "ab, cd, \u2026 (9 in all)", 9},
        {{"ab", "cd"}, 100, "ab, cd", 2},
        {{"ab", "cd", "ef"}, 4, "ab, \u2026 (9 in all)", 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut_list(c.items, ", ", c.max, c.in_all), c.want) << c.want;
}

}  // namespace
}  // namespace brindlepot::strings
