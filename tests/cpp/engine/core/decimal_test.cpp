#include "engine/core/decimal.hpp"

#include <gtest/gtest.h>

#include "engine/core/error.hpp"

namespace brindlepot::decimal {
namespace {

// 128-bit values from decimal text (test-side helper, independent of the code under test).
int128 big(const char* digits) {
    bool neg = *digits == '-';
    if (neg) ++digits;
    unsigned __int128 v = 0;
    for (; *digits; ++digits) v = v * 10 + static_cast<unsigned>(*digits - '0');
    return neg ? static_cast<int128>(-v) : static_cast<int128>(v);
}

const char* kMax = "170141183460469231731687303715884105727";  // 2^127 - 1
const char* kTwo127 = "170141183460469231731687303715884105728";
const char* kTen38 = "100000000000000000000000000000000000000";

TEST(ParseDecimalText, ValidForms) {
    struct Case {
        const char* text;
        bool negative;
        uint32_t scale;
        int128 mantissa;
    };
    std::vector<Case> cases = {
        {"5", false, 0, 5},
        {"5.", false, 0, 5},
        {".5", false, 1, 5},
        {"-0.25", true, 2, 25},
        {"+12.500", false, 3, 12500},
        {"  -0012.340  ", true, 3, 12340},
        {"-0", true, 0, 0},
        {"0.000", false, 3, 0},
        {"\u00a0\t7\u2003", false, 0, 7},
        {kMax, false, 0, big(kMax)},
        {"17014118346046923173168730371588410572.7", false, 1, big(kMax)},
    };
    for (const auto& c : cases) {
        auto p = parse_decimal_text(c.text);
        EXPECT_FALSE(p.out_of_range) << c.text;
        EXPECT_EQ(p.negative, c.negative) << c.text;
        EXPECT_EQ(p.scale, c.scale) << c.text;
        EXPECT_TRUE(p.mantissa == c.mantissa) << c.text;
    }
}

TEST(ParseDecimalText, OutOfRangeIsAResult) {
    for (const char* text : {kTwo127, "-170141183460469231731687303715884105728",
                             "99999999999999999999999999999999999999999999.5"}) {
        auto p = parse_decimal_text(text);
        EXPECT_TRUE(p.out_of_range) << text;
    }
}

TEST(ParseDecimalText, InvalidTextsQuoteTheInputUntrimmed) {
    for (const char* text : {"", "-", "+", ".", "-.", "1e5", "1.2.3", "1,5", "NaN", "inf", "--1",
                             "+-1", " 1 2 ", "\u0661", "12a", "0x10", " . "}) {
        try {
            parse_decimal_text(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EtlError& e) {
            EXPECT_EQ(e.kind(), EtlError::Kind::Decode);
            EXPECT_EQ(e.message(), std::string("invalid decimal text '") + text + "'");
        }
    }
}

// PostgreSQL's numeric digits: 10000-based, weight = the power of 10000 of the first.
TEST(Base10000AtScale, RoundsBeforeItCanOverflow) {
    struct Case {
        std::vector<unsigned> groups;
        int weight;
        int32_t precision, scale;
        std::optional<std::string> expected;
    };
    // 1.8e26, weight 6, then the digits after the point.
    const auto e27 = [](std::vector<unsigned> fraction) {
        std::vector<unsigned> groups = {180, 0, 0, 0, 0, 0, 0};
        groups.insert(groups.end(), fraction.begin(), fraction.end());
        return groups;
    };
    const std::vector<Case> cases = {
        {{}, 0, 38, 9, "0"},
        {{1234, 5000}, 0, 38, 2, "123450"},  // 1234.5
        {{1234, 5000}, 0, 38, 0, "1235"},
        {{1}, 1, 38, 0, "10000"},                     // a trailing integer digit
        {{1}, 7, 38, 9, "1" + std::string(37, '0')},  // 10^28 at scale 9
        {{1}, 7, 38, 10, std::nullopt},               // 10^38
        {{5}, -3, 38, 9, "0"},                        // 5e-12
        {{500}, -3, 38, 9, "1"},                      // 5e-10
        {{499}, -3, 38, 9, "0"},
        {{5000}, -3, 38, 8, "1"},            // 5e-9: its first digit rounds
        {{5000}, -3, 38, 7, "0"},            // ... and lies below half a unit
        {{5000}, -2, 38, 8, "5000"},         // 5e-5
        {{9999, 9999}, -1, 38, 4, "10000"},  // 0.99999999 rounds to 1.0000
        {{1}, -20, 38, 9, "0"},
        // 180000000000000000000000000.123456789 and the same with more digits after it.
        {e27({1234, 5678, 9000}), 6, 38, 9, "180000000000000000000000000123456789"},
        {e27({1234, 5678, 8500, 0, 1}), 6, 38, 9, "180000000000000000000000000123456789"},
        {e27({1234, 5678, 8500}), 6, 38, 9, "180000000000000000000000000123456789"},
        {e27({1234, 5678, 8499, 9999}), 6, 38, 9, "180000000000000000000000000123456788"},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9, 38, 1, "1" + std::string(37, '0')},  // 10^36
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9, 38, 2, std::nullopt},
        {std::vector<unsigned>(11, 9999), 10, 38, 0, std::nullopt},  // 44 digits
        {{12, 3456}, 1, 5, 0, std::nullopt},                         // 123456
        {{12, 3456}, 1, 6, 0, "123456"},
        {{1, 10000}, 0, 38, 9, std::nullopt},     // not a base-10000 digit
        {{1, 0, 12000}, 0, 38, 2, std::nullopt},  // ... also past the scale
        {{1}, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto v = base10000_at_scale(
            static_cast<int>(c.groups.size()), c.weight,
            [&](int i) { return c.groups[static_cast<size_t>(i)]; }, c.precision, c.scale);
        ASSERT_EQ(v.has_value(), c.expected.has_value())
            << c.groups.size() << " digits, weight " << c.weight << " at scale " << c.scale;
        if (v) {
            EXPECT_TRUE(*v == big(c.expected->c_str())) << *c.expected;
        }
    }
}

TEST(RescaleMantissa, RoundsHalfUpAndBounds) {
    struct Case {
        const char* mantissa;
        int32_t from, to;
        std::optional<const char*> expected;
    };
    std::vector<Case> cases = {
        {"125", 2, 1, "13"},
        {"124", 2, 1, "12"},
        {"0", 0, 80, "0"},
        {"0", INT32_MIN, INT32_MAX, "0"},
        {"1", 0, 39, std::nullopt},
        {"1", 0, 38, kTen38},
        {"99", 0, -1, "10"},
        {"94", 0, -1, "9"},
        {"95", 0, -1, "10"},
        {"1005", 3, 2, "101"},
        {"7", 2, 2, "7"},
        {"12", 0, 3, "12000"},
        {kMax, 0, 1, std::nullopt},
        {kMax, 0, 0, kMax},
        {kMax, 38, 0, "2"},  // 1.70...e38 / 10^38 = 1.70 -> rounds to 2
        {kMax, 39, 0, std::nullopt},
        {"5", 0, -38, "0"},
        {"1", INT32_MIN, 1, std::nullopt},    // subtraction overflows
        {"1", 1, INT32_MIN, std::nullopt},    // subtraction overflows
        {"1", -2147483647, 0, std::nullopt},  // d far above 38
        {"1", 0, -2147483647, std::nullopt},  // d far below -38
    };
    for (const auto& c : cases) {
        auto r = rescale_mantissa(big(c.mantissa), c.from, c.to);
        ASSERT_EQ(r.has_value(), c.expected.has_value())
            << c.mantissa << " " << c.from << "->" << c.to;
        if (r) {
            EXPECT_TRUE(*r == big(*c.expected)) << c.mantissa << " " << c.from << "->" << c.to;
        }
    }
}

TEST(RescaleMantissa, SignAppliedAfterwardsRoundsAwayFromZero) {
    auto p = parse_decimal_text("-1.25");
    auto r = rescale_mantissa(p.mantissa, static_cast<int32_t>(p.scale), 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(decimal128_to_string(p.negative ? -*r : *r, 1), "-1.3");
}

TEST(Decimal128ToString, Forms) {
    struct Case {
        const char* value;
        int8_t scale;
        const char* text;
    };
    std::vector<Case> cases = {
        {"12345", 2, "123.45"},
        {"5", 3, "0.005"},
        {"-5", 3, "-0.005"},
        {"0", 2, "0.00"},
        {"0", 0, "0"},
        {"0", -2, "000"},
        {"100", 0, "100"},
        {"7", -2, "700"},
        {"12", -3, "12000"},
        {"-12", -2, "-1200"},
        {"123", 3, "0.123"},
        {"1234", 3, "1.234"},
        {kMax, 38, "1.70141183460469231731687303715884105727"},
        {kMax, 39, "0.170141183460469231731687303715884105727"},
        {"-170141183460469231731687303715884105728", 0, "-170141183460469231731687303715884105728"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decimal128_to_string(big(c.value), c.scale), c.text) << c.value;
    EXPECT_EQ(decimal128_to_string(1, 127).size(), 129u);  // "0." + 126 zeros + "1"
    EXPECT_EQ(decimal128_to_string(1, -128), "1" + std::string(128, '0'));
}

TEST(FitsPrecision, Bounds) {
    EXPECT_TRUE(fits_precision(big("99999"), 5));
    EXPECT_FALSE(fits_precision(big("100000"), 5));
    EXPECT_TRUE(fits_precision(big("-99999"), 5));
    EXPECT_FALSE(fits_precision(big("-100000"), 5));
    EXPECT_TRUE(fits_precision(big("99999999999999999999999999999999999999"), 38));
    EXPECT_FALSE(fits_precision(big(kTen38), 38));
    EXPECT_FALSE(fits_precision(big("-170141183460469231731687303715884105728"), 38));
}

}  // namespace
}  // namespace brindlepot::decimal
