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

}  // namespace
}  // namespace brindlepot::strings
