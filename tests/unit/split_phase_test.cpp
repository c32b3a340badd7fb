// Split-precision numbers: normal form, the 26-character text and the fixed-point parts that
// every value format builds on, checked against a long-double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "core/QV_SplitPhase.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The text is right-aligned in width by padding spaces on the left, and text at least that long is
// returned unchanged. R(17, "-4") gives 15 spaces and "-4", and appending ".75000000" makes a
// 26-character field.
std::string R(size_t width, const std::string& text) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Both parts end with the same sign, and the fraction's magnitude ends below 1. For example, {5,
// -0.25} is 4.75, which becomes {4, 0.75}, and {3, -2.5} is 0.5, which becomes {0, 0.5}. A NaN
// fraction becomes 0. Infinite or huge fractions clamp the whole to the Int64 range with fraction
// 0. At the limits, {kMax, 1.5} keeps kMax and the 0.5 fraction is still kept.
TEST(SplitPhase, NormalizePhase) {
    struct Case {
        int64_t whole;
        double fraction;
        int64_t expectWhole;
        double expectFraction;
    };
    const Case cases[] = {
        {5, -0.25, 4, 0.75},      {-5, 0.25, -4, -0.75}, {5, 1.5, 6, 0.5},      {-5, -0.5, -5, -0.5},
        {0, -0.25, 0, -0.25},     {0, 0.0, 0, 0.0},      {3, -2.5, 0, 0.5},     {-3, 2.5, 0, -0.5},
        {7, kNaN, 7, 0.0},        {7, kInf, kMax, 0.0},  {7, -kInf, kMin, 0.0}, {kMax, 1.5, kMax, 0.5},
        {kMin, -1.5, kMin, -0.5}, {0, 1e30, kMax, 0.0},
    };
    for (const Case& c : cases) {
        const Phase p = NormalizePhase(c.whole, c.fraction);
        EXPECT_EQ(p.Whole, c.expectWhole) << c.whole << " " << c.fraction;
        EXPECT_EQ(p.Fraction, c.expectFraction) << c.whole << " " << c.fraction;
    }
}

// The whole part is cut toward zero and the fraction keeps the value's sign, so -2.75 splits into
// -2 and -0.75.
TEST(SplitPhase, FromDouble) {
    Phase p;
    ASSERT_TRUE(Phase::TryFromDouble(-2.75, p));
    EXPECT_EQ(p.Whole, -2);
    EXPECT_EQ(p.Fraction, -0.75);
    ASSERT_TRUE(Phase::TryFromDouble(1e18 + 0.0, p));
    EXPECT_EQ(p.Whole, 1000000000000000000);
    EXPECT_EQ(p.Fraction, 0.0);
    // -2^63 is exactly representable and equals kMin, so it is accepted. +2^63, in the list below,
    // is one past kMax and is refused.
    ASSERT_TRUE(Phase::TryFromDouble(-9223372036854775808.0, p));
    EXPECT_EQ(p.Whole, kMin);

    // No split form: false and 0; the clamping variant holds the Int64 range.
    for (double bad : {kNaN, kInf, -kInf, 9223372036854775808.0, -1e19}) {
        // p is preset to nonzero parts to prove that a refusal resets both parts to 0 and does not
        // leave them unchanged.
        p = Phase{5, 0.5};
        EXPECT_FALSE(Phase::TryFromDouble(bad, p)) << bad;
        EXPECT_EQ(p.Whole, 0);
        EXPECT_EQ(p.Fraction, 0.0);
    }
    // FromDouble never refuses. NaN gives 0, +inf gives kMax, and values below the range give
    // kMin.
    EXPECT_EQ(Phase::FromDouble(kNaN).Whole, 0);
    EXPECT_EQ(Phase::FromDouble(kInf).Whole, kMax);
    EXPECT_EQ(Phase::FromDouble(-1e19).Whole, kMin);
    EXPECT_EQ(Phase::FromDouble(12.5).ToDouble(), 12.5);
}

// Every result is one 26-character field: right-aligned, with the configured decimal separator,
// and cut when too long. A negative value with a zero whole still shows "-0". A rounding carry
// moves into the whole part.
TEST(SplitPhase, FormatPhase) {
    TFormatSettings dot;
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    struct Case {
        const char* name;
        Phase p;
        int decimals;
        const TFormatSettings* fs;
        std::string text;
    };
    // 14 spaces plus "123.50000000" (12 characters) make 26. kMin needs 20 characters plus the
    // separator, which leaves room for 5 decimals instead of 8. kMax needs 19, which leaves 6.
    const Case cases[] = {
        {"123.5", {123, 0.5}, 8, &dot, std::string(14, ' ') + "123.50000000"},
        {"normalised (-5, 0.25)", {-5, 0.25}, 8, &dot, R(17, "-4") + ".75000000"},
        {"(0, -0.25): sign before the 0", {0, -0.25}, 8, &dot, R(17, "-0") + ".25000000"},
        {"comma", {123, 0.5}, 8, &comma, R(17, "123") + ",50000000"},
        {"20 digits cut to 26", {kMin, 0.0}, 8, &dot, "-9223372036854775808.00000"},
        {"19 digits", {kMax, 0.5}, 8, &dot, "9223372036854775807.500000"},
        {"fraction rounding up carries", {5, 0.999999999}, 8, &dot, R(17, "6") + ".00000000"},
        {"negative carry", {0, -0.999999999}, 8, &dot, R(17, "-1") + ".00000000"},
        {"negative carry below -1", {-5, -0.999999999}, 8, &dot, R(17, "-6") + ".00000000"},
        {"tiny negative stays -0", {0, -1e-12}, 8, &dot, R(17, "-0") + ".00000000"},
        {"one decimal", {42, 0.25}, 1, &dot, R(24, "42") + ".2"},
        {"23 decimals", {1, 0.5}, 23, &dot, " 1.50000000000000000000000"},
        {"decimals clamped to 23", {1, 0.5}, 30, &dot, " 1.50000000000000000000000"},
        {"NaN fraction", {3, kNaN}, 8, &dot, R(17, "3") + ".00000000"},
    };
    for (const Case& c : cases) {
        const std::string text = FormatPhase(c.p, c.decimals, *c.fs);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_LE(text.size(), 26u) << c.name;
    }
}

// Sums are clamped at the Int64 bounds instead of wrapping. kMax + kMin is -1 and overflows
// nothing.
TEST(SplitPhase, AddSaturated) {
    EXPECT_EQ(AddSaturated(1, 2), 3);
    EXPECT_EQ(AddSaturated(kMax, 1), kMax);
    EXPECT_EQ(AddSaturated(kMin, -1), kMin);
    EXPECT_EQ(AddSaturated(kMax, kMin), -1);
}

// SplitFixed refuses NaN, infinities and magnitudes of 2^63 and above. It still fills the parts:
// NaN gives a positive zero with zero digits, and -inf gives Negative with the whole at kMax.
TEST(SplitPhase, FixedPartsOfBadValues) {
    TFixedNumber n;
    EXPECT_FALSE(SplitFixed(kNaN, 3, n));
    EXPECT_FALSE(n.Negative);
    EXPECT_EQ(n.Whole, 0u);
    EXPECT_EQ(std::string(n.Digits, 3), "000");
    EXPECT_FALSE(SplitFixed(-kInf, 3, n));
    EXPECT_TRUE(n.Negative);
    EXPECT_EQ(n.Whole, static_cast<uint64_t>(kMax));
    EXPECT_FALSE(SplitFixed(9223372036854775808.0, 2, n));
    EXPECT_TRUE(SplitFixed(9223372036854774784.0, 2, n));  // largest double below 2^63
    EXPECT_EQ(n.Whole, 9223372036854774784u);
    // Rounded to 11 decimals, 5.9999999999996 carries all the way into the whole part, which gives
    // 6 with eleven zero digits.
    EXPECT_TRUE(SplitFixed(5.9999999999996, 11, n));
    EXPECT_EQ(n.Whole, 6u);
    EXPECT_EQ(std::string(n.Digits, 11), "00000000000");
}

// Whole part and digits against the C library's exact long-double text of the same value.
TEST(SplitPhase, FixedPartsMatchALongDoubleReference) {
    // A fixed seed makes every run test the same 20000 values.
    std::mt19937_64 rng(61);
    // Exponents from -40 to 60 give values from tiny fractions up to about 2^60, together with
    // decimal counts from 1 to 19.
    std::uniform_int_distribution<int> exponent(-40, 60);
    for (int run = 0; run < 20000; ++run) {
        const double mantissa = std::ldexp(static_cast<double>(rng() >> 11), -53);  // [0, 1)
        double x = std::ldexp(mantissa, exponent(rng));
        if (rng() % 2) x = -x;
        const int d = 1 + static_cast<int>(rng() % 19);  // the formats use 7 and more
        // Values at or above 9.2e18 would come too close to the 2^63 limit, where SplitFixed
        // refuses, so they are skipped.
        if (!(std::fabs(x) < 9.2e18)) continue;

        char ref[128];
        std::snprintf(ref, sizeof ref, "%.*Lf", d, static_cast<long double>(x));
        TFixedNumber n;
        ASSERT_TRUE(SplitFixed(x, d, n));
        std::string text = std::to_string(n.Whole);
        text += "." + std::string(n.Digits, static_cast<size_t>(d));
        std::string expected = ref;
        // The sign is carried in Negative and not in the digits, so it is stripped from the
        // reference before the texts are compared.
        if (expected[0] == '-') expected.erase(0, 1);
        EXPECT_EQ(text, expected) << x << " d=" << d;
        EXPECT_EQ(n.Negative, x < 0) << x;
    }
}

// FormatPhase of values built from a whole part and a fraction, against the long-double text of
// their sum (exact for wholes below 2^11 and fractions on a 2^-52 grid).
TEST(SplitPhase, FormatPhaseMatchesALongDoubleReference) {
    // Wholes lie in -1000 to 1000, fractions are 52 random bits scaled into (-1, 1) with a random
    // sign, and decimal counts run from 1 to 12.
    std::mt19937_64 rng(7);
    const TFormatSettings dot;
    for (int run = 0; run < 5000; ++run) {
        const int64_t whole = static_cast<int64_t>(rng() % 2001) - 1000;
        const double fraction = std::ldexp(static_cast<double>(rng() >> 12), -52) * ((rng() % 2) ? -1.0 : 1.0);
        const int d = 1 + static_cast<int>(rng() % 12);
        // Only the reference sum is normalised. FormatPhase receives the raw pair, so it must
        // normalise mixed signs itself.
        const Phase n = NormalizePhase(whole, fraction);
        const long double value = static_cast<long double>(n.Whole) + static_cast<long double>(n.Fraction);
        char ref[128];
        std::snprintf(ref, sizeof ref, "%.*Lf", d, value);
        std::string expected = ref;
        // The reference is padded and cut to 26 characters, as FormatPhase lays out its field.
        if (expected.size() < 26) expected = R(26, expected);
        EXPECT_EQ(FormatPhase({whole, fraction}, d, dot), expected.substr(0, 26))
            << whole << " " << fraction << " d=" << d;
    }
}

}  // namespace
