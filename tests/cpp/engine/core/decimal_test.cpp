/*
 * Tests the decimal conversions: parsing decimal text into a signed 128-bit mantissa at a
 * precision and scale, building the same from PostgreSQL's base-10000 digit groups, rescaling a
 * mantissa between scales, and turning a mantissa back into text or a double. It also tests
 * holding decimal text to a column's form and finding the nearest double to a text. Each expected
 * mantissa is written as decimal text and turned into an int128 by the local helper big, so the
 * expectations never go through the parser under test. Most tests are tables that pair an input
 * with either its rounded result or nullopt. Their loops check whether a value is present before
 * comparing it, and rounding is half away from zero throughout.
 */
#include "engine/core/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/core/error.hpp"

namespace brindlepot::decimal {
namespace {

// 128-bit values from decimal text (test-side helper, independent of the code under test).
int128 big(const char* digits) {
    // Only a leading '-' is taken as a sign; callers pass plain digits or a minus sign, never '+'
    // or spaces.
    bool neg = *digits == '-';
    if (neg) ++digits;
    // Digits accumulate as unsigned 128 bits so that 2^127, the magnitude of the smallest int128,
    // fits before the sign is applied.
    unsigned __int128 v = 0;
    for (; *digits; ++digits) v = v * 10 + static_cast<unsigned>(*digits - '0');
    // Negating the unsigned magnitude wraps modulo 2^128, so
    // "-170141183460469231731687303715884105728" casts to the minimum int128 without signed
    // overflow.
    return neg ? static_cast<int128>(-v) : static_cast<int128>(v);
}

// kMax has 39 digits, so no precision of at most 38 holds it; kTen38 is the smallest 39-digit
// value, one past 38 nines; kTwo127 exceeds int128 unless negated.
const char* kMax = "170141183460469231731687303715884105727";  // 2^127 - 1
const char* kTwo127 = "170141183460469231731687303715884105728";
const char* kTen38 = "100000000000000000000000000000000000000";

// Each text at a scale and a precision: the signed mantissa, or none when it does not fit.
struct AtScaleCase {
    const char* text;
    int32_t precision, scale;
    // The mantissa is kept as text because many expectations exceed 64 bits; nullopt means the
    // value is refused.
    std::optional<std::string> expected;
};

// Surrounding ASCII and Unicode whitespace is trimmed, a sign and a leading or trailing point are
// accepted, and missing fraction digits are filled with zeros ("12" at scale 3 is 12000). A
// negative scale counts units of ten: "99" is 9.9 tens, which rounds to 10, and "5" is half a ten,
// which rounds to 1.
TEST(DecimalTextAtScale, ValidForms) {
    const std::vector<AtScaleCase> cases = {
        {"5", 38, 0, "5"},
        {"5.", 38, 0, "5"},
        {".5", 38, 1, "5"},
        {"-0.25", 38, 2, "-25"},
        {"+12.500", 38, 3, "12500"},
        {"  -0012.340  ", 38, 3, "-12340"},
        {"-0", 38, 0, "0"},
        {"0.000", 38, 3, "0"},
        {"\u00a0\t7\u2003", 38, 0, "7"},
        {"12", 38, 3, "12000"},
        {"1.5", 38, 0, "2"},
        {"1.25", 38, 1, "13"},  // half away from zero
        {"1.24", 38, 1, "12"},
        {"-1.25", 38, 1, "-13"},
        {"99", 38, -1, "10"},  // 100 at scale -1
        {"94", 38, -1, "9"},
        {"5", 38, -1, "1"},
        {"4.9", 38, -1, "0"},
        {"0.5", 38, -1, "0"},
    };
    for (const auto& c : cases) {
        auto v = decimal_text_at_scale(c.text, c.precision, c.scale);
        // ASSERT stops the test at the first refusal, so the next line never dereferences an empty
        // optional.
        ASSERT_TRUE(v) << c.text;
        EXPECT_TRUE(*v == big(c.expected->c_str())) << c.text << " at scale " << c.scale;
    }
}

// Digits past the scale round off before they can overflow the mantissa: only a value that does
// not fit the precision once rounded is refused.
TEST(DecimalTextAtScale, RoundsBeforeItCanOverflow) {
    // e27 has 27 digits, so at scale 9 the mantissa needs 36 of the 38 digits allowed. The 40
    // zeros and the final 1 in wide_fraction must therefore be rounded away instead of
    // accumulated.
    const std::string e27 = "180000000000000000000000000", nines = std::string(38, '9');
    const std::string wide_fraction = e27 + ".123456789" + std::string(40, '0') + "1";
    const std::string negative_wide = "-" + wide_fraction;
    const std::string long_zero = "0." + std::string(60, '0') + "5";
    const std::string many_nines = "1." + std::string(50, '9');
    const std::string leading_zeros = std::string(50, '0') + "12.5";
    const std::string ten38 = "1" + std::string(38, '0');
    // At scale 9 the tenth fraction digit decides. below_half has a 4 there and keeps 38 nines,
    // while at_half has a 5 and rounds up to 10^38, one digit too many. At scale 0, at_half rounds
    // to 10^29, which fits.
    const std::string below_half = nines.substr(0, 29) + ".9999999994999999";
    const std::string at_half = nines.substr(0, 29) + ".9999999995";
    // "12345678901234567890123456789.5" at scale 9 needs 29 + 9 = 38 digits and fits, while one
    // more integer digit makes 39 and is refused. At precision 10 and scale 2, "99999999.995"
    // rounds to 10^10, which has 11 digits. Precisions 0 and 39 refuse even "1". A zero fits at
    // scale 1000, and "1" at scale -1000 rounds to 0.
    const std::vector<AtScaleCase> cases = {
        {kMax, 38, 0, std::nullopt},  // 39 digits
        {kTwo127, 38, 0, std::nullopt},
        {"-170141183460469231731687303715884105728", 38, 0, std::nullopt},
        {"99999999999999999999999999999999999999999999.5", 38, 0, std::nullopt},
        {"17014118346046923173168730371588410572.7", 38, 1, std::nullopt},
        {"17014118346046923173168730371588410572.7", 38, 0,
         "17014118346046923173168730371588410573"},
        {nines.c_str(), 38, 0, nines},
        {ten38.c_str(), 38, 0, std::nullopt},
        {"99999999999999999999999999999999999999.4", 38, 0, nines},
        {"99999999999999999999999999999999999999.5", 38, 0, std::nullopt},
        {wide_fraction.c_str(), 38, 9, e27 + "123456789"},
        {negative_wide.c_str(), 38, 9, "-" + e27 + "123456789"},
        {below_half.c_str(), 38, 9, nines},
        {at_half.c_str(), 38, 9, std::nullopt},
        {at_half.c_str(), 38, 0, "1" + std::string(29, '0')},
        {long_zero.c_str(), 38, 9, "0"},
        {long_zero.c_str(), 38, 60, "1"},  // the last place kept rounds up
        {many_nines.c_str(), 38, 9, "2000000000"},
        {leading_zeros.c_str(), 38, 0, "13"},
        {"12345678901234567890123456789.5", 38, 9, "12345678901234567890123456789500000000"},
        {"123456789012345678901234567890.5", 38, 9, std::nullopt},
        {"99999999.994999999999999999999999999999999999", 10, 2, "9999999999"},
        {"99999999.995", 10, 2, std::nullopt},
        {"12", 1, 0, std::nullopt},
        {"1", 38, 38, std::nullopt},  // 10^38
        {"1", 39, 0, std::nullopt},   // no Decimal128 holds 39 digits
        {"1", 0, 0, std::nullopt},
        {"0", 38, 1000, "0"},
        {"1", 38, -1000, "0"},
        {"99999", 38, -5, "1"},
    };
    for (const auto& c : cases) {
        auto v = decimal_text_at_scale(c.text, c.precision, c.scale);
        // Comparing presence first makes a mismatch report the precision and scale instead of
        // failing on an empty optional.
        ASSERT_EQ(v.has_value(), c.expected.has_value())
            << c.text << " at (" << c.precision << ", " << c.scale << ")";
        if (v) {
            EXPECT_TRUE(*v == big(c.expected->c_str())) << c.text;
        }
    }
}

// Each malformed text, whether it has an exponent, a comma, a doubled sign, a non-ASCII digit, a
// bare point or only a sign, throws a Decode EtlError that quotes the text exactly as given.
// Precision 0 shows that the text is checked before the precision could refuse it.
TEST(DecimalTextAtScale, InvalidTextsQuoteTheInputUntrimmed) {
    for (const char* text : {"", "-", "+", ".", "-.", "1e5", "1.2.3", "1,5", "NaN", "inf", "--1",
                             "+-1", " 1 2 ", "\u0661", "12a", "0x10", " . "}) {
        for (int32_t precision : {38, 0}) {  // refused whatever the column
            try {
                decimal_text_at_scale(text, precision, 2);
                ADD_FAILURE() << "accepted: " << text;
            } catch (const EtlError& e) {
                EXPECT_EQ(e.kind(), EtlError::Kind::Decode);
                EXPECT_EQ(e.message(), std::string("invalid decimal text '") + text + "'");
            }
        }
    }
}

// PostgreSQL's numeric digits: 10000-based, weight = the power of 10000 of the first.
TEST(Base10000AtScale, RoundsBeforeItCanOverflow) {
    // Groups are base-10000 digits, most significant first, and weight is the power of 10000 of
    // the first group: {1234, 5000} at weight 0 is 1234.5.
    struct Case {
        std::vector<unsigned> groups;
        int weight;
        int32_t precision, scale;
        std::optional<std::string> expected;
    };
    // 1.8e26, weight 6, then the digits after the point.
    const auto e27 = [](std::vector<unsigned> fraction) {
        // 180 at weight 6 is 180 × 10000^6 = 1.8e26, and the six zeros reach the units place, so
        // each appended group adds four decimals after the point.
        std::vector<unsigned> groups = {180, 0, 0, 0, 0, 0, 0};
        groups.insert(groups.end(), fraction.begin(), fraction.end());
        return groups;
    };
    // {500} at weight -3 is 500 × 10^-12 = 5e-10, exactly half a unit at scale 9, so it rounds to
    // 1. The fraction 1234 5678 8500 is .123456788|5 at scale 9 and rounds up to ...789, while
    // 8499 9999 leaves a 4 after the cut and stays at ...788. A group above 9999 is refused even
    // when it lies past the scale.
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
        // Groups are read through a callback indexed from 0 to count - 1, not from a container.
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

// The mantissa is multiplied by 10^(to - from), or divided with half-up rounding of its magnitude:
// "1005" from scale 3 to 2 is 100.5, which becomes 101. Zero stays zero for any pair of scales,
// even where to - from overflows int32. A non-zero value is refused when the difference overflows,
// lies far outside ±38, or gives more than 38 digits.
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
    // 125 at scale 2 becomes 13 at scale 1; negating afterwards gives -1.3, the same as rounding
    // -1.25 away from zero.
    auto r = rescale_mantissa(125, 2, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(decimal128_to_string(-*r, 1), "-1.3");
}

// A decimal's text held to a column's form: every digit for STRING; rounded half away from zero
// to 38 decimals and within BIGNUMERIC's range for a BIGNUMERIC; to a scale and a count of
// integer digits for a BIGNUMERIC(P, S). None where the form cannot hold the value.
TEST(DecimalText, HeldToTheColumnsForm) {
    // max is the largest value the BIGNUMERIC form takes, with 38 decimals. min is its negation
    // one unit further out, ending in 8 instead of 7.
    const std::string max =
        "578960446186580977117854925043439539266.34992332820282019728792003956564819967";
    const std::string min = "-" + max.substr(0, max.size() - 1) + "8";
    // A scale of 2 and at most 3 integer digits, which the case comments call BIGNUMERIC(5, 2).
    const TextForm scale2_digits3{2, 3, false};
    struct Case {
        std::string text;
        TextForm form;
        std::optional<std::string> held;
    };
    // Past 38 decimals the BIGNUMERIC form rounds: "-0.(38 zeros)49" becomes zero and loses its
    // sign. max followed by a 4 rounds back to max and is held, while max followed by a 5 rounds
    // past the range and is refused. Leading zeros are dropped, so 39 zeros then 1 is just "1".
    const std::vector<Case> cases = {
        // Every digit, as the source wrote them; zero has no sign.
        {"1234567890123456789.50000000000000000000", kEveryDigit,
         "1234567890123456789.50000000000000000000"},
        {std::string(100, '9') + "." + std::string(40, '1'), kEveryDigit,
         std::string(100, '9') + "." + std::string(40, '1')},
        {"  +007.250 ", kEveryDigit, "7.250"},
        {"-0.000", kEveryDigit, "0.000"},
        {".5", kEveryDigit, "0.5"},
        {"12.", kEveryDigit, "12"},
        // BIGNUMERIC: 38 decimals, then its range.
        {"123456789.5", kBignumericText, "123456789.5"},
        {"0." + std::string(38, '0') + "4", kBignumericText, "0." + std::string(38, '0')},
        {"0." + std::string(37, '0') + "5", kBignumericText, "0." + std::string(37, '0') + "5"},
        {"-0." + std::string(37, '0') + "15", kBignumericText, "-0." + std::string(37, '0') + "2"},
        {"-0." + std::string(38, '0') + "49", kBignumericText, "0." + std::string(38, '0')},
        {"9." + std::string(38, '9') + "5", kBignumericText, "10." + std::string(38, '0')},
        {max, kBignumericText, max},
        {min, kBignumericText, min},
        {max.substr(0, max.size() - 1) + "8", kBignumericText, std::nullopt},
        {min.substr(0, min.size() - 1) + "9", kBignumericText, std::nullopt},
        {max + "4", kBignumericText, max},
        {max + "5", kBignumericText, std::nullopt},
        {"1" + std::string(39, '0'), kBignumericText, std::nullopt},
        {std::string(39, '0') + "1", kBignumericText, "1"},
        // A scale and integer digits: BIGNUMERIC(5, 2).
        {"999.994", scale2_digits3, "999.99"},
        {"999.995", scale2_digits3, std::nullopt},
        {"-999.995", scale2_digits3, std::nullopt},
        {"0.005", scale2_digits3, "0.01"},
        {"1.5", scale2_digits3, "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // out starts as "x" so the check shows that text is appended, not assigned, and that out
        // is left as it was when the value is not held.
        std::string out = "x";
        const bool held = append_decimal_text(out, c.text, c.form);
        EXPECT_EQ(held, c.held.has_value());
        EXPECT_EQ(out, "x" + c.held.value_or(""));
    }
    std::string digits;
    // Malformed text throws instead of returning false.
    EXPECT_THROW(append_decimal_text(digits, "1e5", kEveryDigit), EtlError);
    // The overload taking a flag and two texts reduces the all-zero "000" to "0".
    EXPECT_TRUE(append_decimal_text(digits, true, "000", "", kBignumericText));
    EXPECT_EQ(digits, "0");
}

// The double nearest to a Decimal128 at its scale, as parsing its text gives it.
TEST(Decimal128ToDouble, NearestDouble) {
    // Each expected value is a double literal, which the compiler rounds correctly from its text;
    // the function must give the same double.
    EXPECT_EQ(decimal128_to_double(big("1"), 9), 1e-9);
    EXPECT_EQ(decimal128_to_double(big("-12345"), 2), -123.45);
    // 9007199254740993 is 2^53 + 1, which no double holds; it lies midway and ties to the even
    // 2^53.
    EXPECT_EQ(decimal128_to_double(big("9007199254740993"), 0), 9007199254740992.0);
    // Past 2^53 digits: from the text, ties to even.
    EXPECT_EQ(decimal128_to_double(big("12345678901234567890123456789"), 9),
              12345678901234567890.123456789);
    EXPECT_EQ(decimal128_to_double(big("-99999999999999999999999999999999999999"), 9),
              -99999999999999999999999999999.999999999);
    EXPECT_EQ(decimal128_to_double(big("1000000000000000000000000000001"), 9),
              1000000000000000000000.000000001);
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
    // 127 decimals for "1" means "0." followed by 126 zeros and the 1, which is 129 characters.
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
    // fits_precision(v, p) accepts a magnitude below 10^p. The smallest int128 has a 39-digit
    // magnitude and is refused at 38.
    EXPECT_FALSE(fits_precision(big("-170141183460469231731687303715884105728"), 38));
}

// The nearest double: one exact operation where both operands are exact, else the text's correct
// rounding; beyond the double range the sign decides which infinity or zero.
TEST(NearestDouble, ExactOperationsAndTheEdgesOfTheRange) {
    double v = 0;
    // 15 and 10 are both exact doubles, so 15 / 10^1 is one correctly rounded operation giving
    // 1.5.
    EXPECT_TRUE(exact_double(15, -1, v) && v == 1.5);
    // 10^22 is the largest power of ten a double holds exactly, so 2^53 × 10^22 is exact; 10^23
    // and 2^53 + 1 are not, and the function returns false for them.
    EXPECT_TRUE(exact_double(uint64_t{1} << 53, 22, v) && v == 9007199254740992e22);
    EXPECT_FALSE(exact_double((uint64_t{1} << 53) + 1, 0, v));
    EXPECT_FALSE(exact_double(1, 23, v));
    EXPECT_FALSE(exact_double(1, -23, v));

    const double inf = std::numeric_limits<double>::infinity();
    // Exponents and "-inf" are accepted, while a leading '+', a leading space, an empty text and a
    // dangling 'e' are not. Overflow gives a signed infinity and underflow a signed zero:
    // "0.00001e314" is 1e309, which becomes infinity.
    const struct {
        std::string text;
        std::optional<double> expected;
    } cases[] = {
        {"1.9484683756711", 1.9484683756711},
        {"-12.5e-1", -1.25},
        {"1e309", inf},
        {"-1e309", -inf},
        {"0.00001e314", inf},
        {"1" + std::string(400, '0') + ".5", inf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0." + std::string(400, '0') + "1e70", 0.0},
        {"123e-320", 123e-320},  // a subnormal
        {"-inf", -inf},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1e", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = nearest_double(c.text);
        EXPECT_EQ(got, c.expected) << c.text;
        if (got && c.expected) {
            // == treats -0.0 and 0.0 as equal, so the sign bit is compared separately.
            EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected)) << c.text;
        }
    }
}

}  // namespace
}  // namespace brindlepot::decimal
