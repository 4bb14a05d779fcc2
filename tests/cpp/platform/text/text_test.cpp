#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "platform/text/charset.hpp"
#include "platform/text/json.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace text = brindlepot::text;
using namespace std::chrono_literals;

struct QuoteCase {
    std::string in;
    std::string want;
};

TEST(DebugQuote, Table) {
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"public.orders", R"("public.orders")"},
        {"it's a \"q\" \\ path", R"("it's a \"q\" \\ path")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string("nul\0here", 8), R"("nul\0here")"},
        {"two  spaces", R"("two  spaces")"},
        // Other controls: C0, DEL, C1.
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        // Space separators other than ASCII space; line and paragraph separators.
        {"a\xc2\xa0"
         "b",
         R"("a\u{a0}b")"},
        {"\xe3\x80\x80", R"("\u{3000}")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
        // Format characters: soft hyphen, zero-width joiner, byte order mark.
        {"\xc2\xad\xe2\x80\x8d\xef\xbb\xbf", R"("\u{ad}\u{200d}\u{feff}")"},
        // Private use and unassigned.
        {"\xee\x80\x80", R"("\u{e000}")"},
        {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
        {"\xcd\xb8", R"("\u{378}")"},
        // Grapheme_Extend: combining acute after e, variation selector.
        {"e\xcc\x81", R"("e\u{301}")"},
        {"\xef\xb8\x8f", R"("\u{fe0f}")"},
        // Letters and symbols beyond ASCII stay as they are.
        {"caf\xc3\xa9 \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xe6\x9d\xb1\xe4\xba\xac",
         "\"caf\xc3\xa9 \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 "
         "\xe6\x9d\xb1\xe4\xba\xac\""},
        {"\xe2\x80\x93 \xf0\x9f\x98\x80", "\"\xe2\x80\x93 \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.in), c.want) << c.in;
}

TEST(DebugQuote, InvalidUtf8BytesAreHexEscaped) {
    const QuoteCase cases[] = {
        {"a\xff"
         "b",
         R"("a\xffb")"},
        {"\xc3", R"("\xc3")"},                          // truncated sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xe6\x9d", R"("\xe6\x9d")"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.in), c.want) << c.want;
}

TEST(DebugQuote, Optional) {
    EXPECT_EQ(text::debug_quote_opt(std::optional<std::string>()), "None");
    EXPECT_EQ(text::debug_quote_opt(std::optional<std::string>("updated_at")),
              R"(Some("updated_at"))");
    EXPECT_EQ(text::debug_quote_opt(std::optional<std::string>("")), R"(Some(""))");
}

TEST(Fixed, Table) {
    struct Case {
        double v;
        int n;
        const char* want;
    };
    const Case cases[] = {
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {3.14159, 2, "3.14"},
        {1.0, 3, "1.000"},
        {-0.0, 1, "-0.0"},
        {-0.04, 1, "-0.0"},
        {1e21, 1, "1000000000000000000000.0"},
        {0.1, 20, "0.10000000000000000555"},
        {123456.789, 0, "123457"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::fixed(c.v, c.n), c.want) << c.v << " " << c.n;
    EXPECT_EQ(text::fixed(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
    EXPECT_EQ(text::fixed(std::numeric_limits<double>::infinity(), 2), "inf");
    EXPECT_EQ(text::fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
}

TEST(DurationDebug, Table) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    };
    const Case cases[] = {
        {250ms, "250ms"},
        {500ms, "500ms"},
        {1s, "1s"},
        {2s, "2s"},
        {16s, "16s"},
        {1500ms, "1.5s"},
        {1s + 1ns, "1.000000001s"},
        {1ms + 500us, "1.5ms"},
        {2500ns, "2.5\u00b5s"},
        {7ns, "7ns"},
        {0ns, "0ns"},
        {-250ms, "-250ms"},
        {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::duration_debug(c.d), c.want) << c.d.count();
}

TEST(EpochNanos, Table) {
    using Clock = std::chrono::system_clock;
    const Clock::time_point epoch{};
    EXPECT_EQ(text::epoch_nanos(epoch), "0");
    EXPECT_EQ(text::epoch_nanos(epoch + 1ns), "1");
    EXPECT_EQ(text::epoch_nanos(epoch - 5ns), "-5");
    EXPECT_EQ(text::epoch_nanos(epoch + 1'765'000'000'123'456'789ns), "1765000000123456789");
    EXPECT_EQ(text::epoch_nanos(Clock::now()).size(), 19u);
}

// Each safe set against the outputs its callers have always sent: BigQuery and S3 request paths
// and SigV4 signing (unreserved), form bodies and queries (form), the module's DSN parts
// (alphanumeric).
TEST(PercentEncode, EverySafeSet) {
    const text::PercentSafe kSlashKept{"-._~/"};
    struct Case {
        std::string_view in;
        text::PercentSafe safe;
        std::string_view out;
    } cases[] = {
        {"AZaz09-._~", text::kUnreserved, "AZaz09-._~"},
        {"a b/c?d=e&f+g%", text::kUnreserved, "a%20b%2Fc%3Fd%3De%26f%2Bg%25"},
        {"\xc3\xa9\x00\xff", text::kUnreserved, "%C3%A9"},  // stops at the NUL literal
        {std::string_view("\xc3\xa9\x00\xff", 4), text::kUnreserved, "%C3%A9%00%FF"},
        {"", text::kUnreserved, ""},
        {"a+b=c", text::kUnreserved, "a%2Bb%3Dc"},
        {"a/b", text::kUnreserved, "a%2Fb"},
        {"A-z_0.9~", text::kUnreserved, "A-z_0.9~"},
        {"a b", kSlashKept, "a%20b"},
        {"a/b", kSlashKept, "a/b"},
        {"AZaz09*-._", text::kFormSafe, "AZaz09*-._"},
        {"a b~c+d&e=f%", text::kFormSafe, "a+b%7Ec%2Bd%26e%3Df%25"},
        {"urn:ietf:params:oauth:grant-type:jwt-bearer", text::kFormSafe,
         "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"},
        {std::string_view("\xc3\xa9 \x00", 4), text::kFormSafe, "%C3%A9+%00"},
        {"", text::kFormSafe, ""},
        {"AZaz09", text::kAlphanumeric, "AZaz09"},
        {"p@ss w/rd-._~*+:", text::kAlphanumeric, "p%40ss%20w%2Frd%2D%2E%5F%7E%2A%2B%3A"},
        {"\xc3\xa9", text::kAlphanumeric, "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::percent_encode(c.in, c.safe), c.out)
            << text::debug_quote(c.in) << " keeping " << c.safe.punctuation;
    }
    EXPECT_EQ(text::percent_encode("a b~"), "a%20b~");  // unreserved unless told otherwise
}

TEST(PercentDecode, EscapesOfEitherCaseAndNothingElse) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    } cases[] = {
        {"", ""},
        {"a%20b+c", "a b+c"},
        {"%c3%A9%2f", "\xc3\xa9/"},
        {"%00", std::string(1, '\0')},
        {"%41%", std::nullopt},
        {"%4", std::nullopt},
        {"a%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%4g", std::nullopt},
        {"100%", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.in), c.out) << c.in;
}

TEST(Utf8, FaultDescriptions) {
    EXPECT_FALSE(text::utf8_fault("plain ascii and ünïcødé 𝄞"));
    EXPECT_TRUE(text::utf8_fault("\xC0\x80"));          // overlong
    EXPECT_TRUE(text::utf8_fault("\xED\xA0\x80"));      // surrogate
    EXPECT_TRUE(text::utf8_fault("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_EQ(text::utf8_fault("abc\xE2\x82"),
              std::optional<std::string>("incomplete utf-8 byte sequence from index 3"));
    EXPECT_EQ(text::utf8_fault("abcdefghij\xFF"),
              std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 10"));
}

TEST(Text, Base64Rfc4648Vectors) {
    struct Case {
        std::string_view in, standard, url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string_view("\xfb\xff\x00", 3), "+/8A", "-_8A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::base64_encode(c.in), c.standard) << c.in;
        EXPECT_EQ(text::base64_encode(c.in, true), c.url) << c.in;
    }
}

TEST(Charset, DecodesTheDeclaredCharset) {
    struct Case {
        std::string label;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"", "ung\xc3\xbcltige", "ung\xc3\xbcltige"},
        {"UTF-8", "bad \xff end", "bad \xef\xbf\xbd end"},
        // The web reads ISO-8859-1 and US-ASCII as windows-1252: 0x80 is the euro sign.
        {"ISO-8859-1", "ung\xfcltige \x80", "ung\xc3\xbcltige \xe2\x82\xac"},
        {" latin1 ", "\xe9\xff", "\xc3\xa9\xc3\xbf"},
        {"windows-1252", "\x93q\x94 \x81", "\xe2\x80\x9cq\xe2\x80\x9d \xc2\x81"},
        {"us-ascii", "caf\xe9", "caf\xc3\xa9"},
        {"UTF-16LE", std::string("u\0\xfc\0<\xd8\x00\xdf", 8), "u\xc3\xbc\xf0\x9f\x8c\x80"},
        {"utf-16be", std::string("\0u\0\xfc\xd8<\xdf\x00", 8), "u\xc3\xbc\xf0\x9f\x8c\x80"},
        // Unpaired surrogates and a final odd byte.
        {"utf-16le",
         std::string("\x00\xdc"
                     "a\0"
                     "\x00\xd8"
                     "b\0"
                     "c",
                     9),
         "\xef\xbf\xbd"
         "a"
         "\xef\xbf\xbd"
         "b"
         "\xef\xbf\xbd"},
        {"utf-16be", std::string("\xd8\x00", 2), "\xef\xbf\xbd"},
        // A byte-order mark decides over the label and is dropped.
        {"utf-16", std::string("\xfe\xff\0h\0i", 6), "hi"},
        {"iso-8859-1", std::string("\xff\xfeh\0i\0", 6), "hi"},
        {"utf-8", "\xef\xbb\xbfok", "ok"},
        // Other charsets through iconv, invalid and cut sequences replaced.
        {"ISO-8859-2", "\xb1\xe6", "\xc4\x85\xc4\x87"},
        {"Shift_JIS", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"koi8-r", "\xf0\xd2\xc9", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"shift_jis",
         "a\x85\x40"
         "b\x93",
         "a\xef\xbf\xbd@b\xef\xbf\xbd"},
        {"ISO-2022-JP", "\x1b$BF|\x1b(Bx", "\xe6\x97\xa5x"},
        // Labels neither the table nor iconv knows read as UTF-8; so does a name with an iconv
        // suffix.
        {"x-unknown", "ung\xc3\xbcltige \xfc", "ung\xc3\xbcltige \xef\xbf\xbd"},
        {"ISO-8859-2//IGNORE", "\xb1", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        std::string out = ">";
        text::append_decoded(out, c.bytes, c.label);
        EXPECT_EQ(out, ">" + c.want) << c.label;
    }
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    const auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {nest(1024), false},
        {nest(1025), true},
        {"{\"a\":" + nest(1023) + "}", false},
        {"{\"a\":" + nest(1024) + "}", true},
        // Closed levels give their room back.
        {nest(1000) + nest(1000), false},
        // Brackets in strings, escaped quotes and backslashes included, do not count.
        {"[\"" + std::string(2000, '[') + "\"]", false},
        {"[\"\\\"" + std::string(2000, '{') + "\"]", false},
        {"[\"\\\\\"," + nest(1024) + "]", true},
        // Unbalanced or cut text is counted as far as it goes.
        {std::string(1025, '['), true},
        {"]]]" + nest(1024), false},
        {"[\"" + std::string(2000, '['), false},
    };
    for (const auto& [json, deep] : cases) {
        EXPECT_EQ(text::json_too_deep(json), deep) << json.substr(0, 12);
    }
}
