// Value formats of the report lines: byte-to-field tables per encoding, the phase unwrapping,
// a long-double reference for the value texts, the WLT and FRAM reports and ',' as separator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <tuple>

#include "core/QV_ReportDecoder.h"
#include "decode_test_support.h"

namespace {

using dectest::Bytes;
using dectest::DoubleBytes;
using dectest::Fields;
using dectest::LoggedState;
using dectest::Packed;
using dectest::TaggedDouble;

// text right-aligned in `width` characters.
std::string R(size_t width, const std::string& text) {
    // Returns text unchanged when it is already at least width long, so it never truncates; e.g.
    // R(5, "12") gives three spaces followed by "12".
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// One field of a second-generation phase value: "; " + 25 characters.
std::string EspField(const std::string& whole, const std::string& fraction) {
    // The whole part, the point and the fraction fill 25 characters after "; ", so whole and
    // fraction together must stay within 24 characters; e.g. "1" and "50000000000" get 12 spaces,
    // which is the padding the CommaSeparator test writes out by hand.
    return "; " + std::string(24 - whole.size() - fraction.size(), ' ') + whole + "." + fraction;
}

// One row of a formatter table: name labels a failure, header is stored in FHeader before the call
// and bytes is the raw payload handed to the formatter.
struct FieldCase {
    const char* name;
    uint16_t header;
    std::string bytes;
    std::string line;  // everything after the four header digits
};

using Formatter = void (*)(TDecodeState&, std::string_view, std::string&);

// Each row gets its own LoggedState, so unwrap offsets and last values from one row cannot reach
// the next. The "XXXX" prefix checks that the formatter appends to the line and leaves what is
// already there.
void ExpectTable(Formatter format, const std::vector<FieldCase>& cases) {
    for (const FieldCase& c : cases) {
        LoggedState ls;
        ls.state.FHeader = c.header;
        std::string line = "XXXX";
        format(ls.state, c.bytes, line);
        EXPECT_EQ(line, "XXXX" + c.line) << c.name;
    }
}

// These adapters give every formatter the one Formatter signature, so they can be stored in tables
// and compared by address, as AtMost24ValuesPerLine does.
void PackedPhase(TDecodeState& s, std::string_view v, std::string& l) { FormatPackedPhase(s, v, l); }
void PackedFrequency(TDecodeState& s, std::string_view v, std::string& l) { FormatPackedFrequency(s, v, l); }
void PackedDifference(TDecodeState& s, std::string_view v, std::string& l) { FormatPackedDifference(s, v, l); }
void EspPhase(TDecodeState& s, std::string_view v, std::string& l) { ReadESPPhase(s, v, l); }
void EspFrequency(TDecodeState& s, std::string_view v, std::string& l) { FormatESPFrequency(s, v, l); }
void DemoValues(TDecodeState& s, std::string_view v, std::string& l) { FormatDemoValues(s, v, l); }

// Packed(e, m) yields m * 2^(E-35), with nibble 0 meaning E=16. E=3 with m=0x180000000 (1.5 *
// 2^32) gives 1.5 * 2^32 * 2^-32 = 1.5. Nibble 0 with 0xF12020000 (987650 * 2^16) gives 987650 *
// 2^16 * 2^-19 = 123456.25. One step at E=1 is 2^-34, about 5.8e-11, which 11 decimals round to
// 0.00000000006. Header bit 0x1000 marks averaged values and code 0x0002 marks an extended gate
// code, so 0x1002 selects interval 14.
TEST(ValueFormats, PackedPhaseFields) {
    ExpectTable(
        PackedPhase,
        {
            {"1.5 with E=3", 0x0000, Packed(3, 0x180000000), ";" + R(26, "1.50000000000")},
            {"byte 0 = $0: E=16, 7 decimals", 0x0000, Packed(0, 0xF12020000), ";" + R(26, "123456.2500000")},
            {"smallest step", 0x0000, Packed(1, 1), ";" + R(26, "0.00000000006")},
            {"full mantissa, E=7", 0x0000, Packed(7, (uint64_t(1) << 52) - 1), ";" + R(26, "16777215.999999996")},
            {"averaged 10 ms", 0x1300, Packed(1, uint64_t(26843545600)), ";" + R(26, "2.50000000000")},
            {"averaged, gate code 0 extended (interval 14)", 0x1002, Packed(1, uint64_t(16777216000)),
             ";" + R(26, "1.00000000000")},
            {"two values", 0x0000, Packed(3, 0x180000000) + Packed(1, 1),
             ";" + R(26, "1.50000000000") + ";" + R(26, "0.00000000006")},
            {"rest bytes ignored", 0x0000, Packed(3, 0x180000000) + "\x01\x02", ";" + R(26, "1.50000000000")},
            {"too short for a value", 0x0000, std::string(6, '\x10'), ""},
        });
}

// The difference mantissa is read as signed: 2^51 at E=1 gives -2^51 * 2^-34 = -131072, and 2^52 -
// 2^33 gives -0.5, printed as "-0" and ".5". The whole part is right-aligned in 14 characters and
// followed by 11 decimals. In the averaged rows, 30 * 2^30 at E=1 is 30/16 = 1.875 before any
// interval scaling.
TEST(ValueFormats, PackedDifferenceFields) {
    ExpectTable(
        PackedDifference,
        {
            {"byte 0 = $18: -2^51", 0x4000, Packed(1, uint64_t(8) << 48), ";" + R(14, "-131072") + ".00000000000"},
            {"positive one", 0x4000, Packed(1, uint64_t(1) << 34), ";" + R(14, "1") + ".00000000000"},
            {"negative one", 0x4000, Packed(1, (uint64_t(1) << 52) - (uint64_t(1) << 34)),
             ";" + R(14, "-1") + ".00000000000"},
            {"negative below one", 0x4000, Packed(1, (uint64_t(1) << 52) - (uint64_t(1) << 33)),
             ";" + R(14, "-0") + ".50000000000"},
            // The first of several averaged values is scaled by 2^(E-35) alone.
            {"averaged, two values", 0x5300, Packed(1, uint64_t(30) << 30) + Packed(1, uint64_t(30) << 30),
             ";" + R(14, "1") + ".87500000000;" + R(14, "3") + ".00000000000"},
            {"averaged, one value", 0x5300, Packed(1, uint64_t(30) << 30), ";" + R(14, "3") + ".00000000000"},
        });
}

// 2^30 at E=1 is 0.0625. Gate code 3 (0x2300) prints 0.00625, a division by 10. 31250 * 2^34 at
// E=1 is 31250, so the expected 1 means interval 19 divides by 31250. Frequency fields carry five
// more decimals than phase fields: 16 for E=1 with a 9-wide whole part, and 12 for E=16 with a
// 13-wide whole part.
TEST(ValueFormats, PackedFrequencyFields) {
    ExpectTable(
        PackedFrequency,
        {
            {"10 ms", 0x2300, Packed(1, uint64_t(1) << 30), ";" + R(9, "0") + ".0062500000000000"},
            {"averaged divides twice", 0x3300, Packed(1, uint64_t(1) << 30), ";" + R(9, "0") + ".0100000000000000"},
            {"E=16, 12 decimals", 0x2000, Packed(0, 0xF12020000), ";" + R(13, "123456") + ".250000000000"},
            {"gate code 5 extended (interval 19)", 0x2502, Packed(1, uint64_t(31250) << 34),
             ";" + R(9, "1") + ".0000000000000000"},
        });
}

// The reference test draws interval indexes only from 0 to 20, and these headers point past that
// range. 0x2702 is extended code 7, so interval 21, and 0x3F02 is interval 29. Frequency values
// always need the interval, and phase or difference values need it only when averaged. In each
// case the line stays as it was and "values dropped" is logged.
TEST(ValueFormats, GateCodesBeyondTheIntervalTablesGiveNoValues) {
    const struct {
        Formatter format;
        uint16_t header;
    } cases[] = {
        {PackedFrequency, 0x2702}, {PackedFrequency, 0x3F02}, {PackedPhase, 0x1702}, {PackedDifference, 0x5802}};
    for (const auto& c : cases) {
        LoggedState ls;
        ls.state.FHeader = c.header;
        std::string line = "XXXX";
        c.format(ls.state, Packed(1, 1 << 30), line);
        EXPECT_EQ(line, "XXXX") << std::hex << c.header;
        EXPECT_TRUE(ls.Logged("values dropped")) << std::hex << c.header;
    }
    // Without the averaged scaling a phase value needs no interval.
    ExpectTable(PackedPhase, {{"plain phase", 0x0702, Packed(3, 0x180000000), ";" + R(26, "1.50000000000")}});
}

// Feeds single-channel phase values and returns the integer parts printed.
class PackedUnwrap : public ::testing::Test {
protected:
    // ls_ persists across calls, so each Feed sees the offset and last value left by the previous
    // one, while the line starts empty each time and only its first field is returned.
    std::string Feed(int e, uint64_t m) {
        std::string line;
        FormatPackedPhase(ls_.state, Packed(e, m), line);
        return Fields(line).at(0);
    }
    static std::string Field(const std::string& number) { return R(26, number); }
    LoggedState ls_;
};

// x = M * 2^(E-35): mantissas for x with exponent E.
uint64_t M(int e, double x) { return static_cast<uint64_t>(std::ldexp(x, 35 - e)); }

// 0.5 after 1.5 at the same exponent counts as a wrap and adds 2^20. The next value, 0.75, is
// above 0.5, so the offset only carries forward and is not raised again.
TEST_F(PackedUnwrap, SameExponentSmallerValueAddsOneCycle) {
    EXPECT_EQ(Feed(3, M(3, 1.5)), Field("1.50000000000"));
    EXPECT_EQ(Feed(3, M(3, 0.5)), Field("1048576.50000000000"));  // + 2^(3+17)
    EXPECT_EQ(Feed(3, M(3, 0.75)), Field("1048576.75000000000"));
    EXPECT_EQ(ls_.state.FUnwrapOffset[0], 1 << 20);
}

// The offset grows by 2^20 at the E=4 step and by 2^21 at the E=5 step, totalling 3 * 2^20 =
// 3145728. The decimals fall from 11 to 10 as E rises from 3 to 4.
TEST_F(PackedUnwrap, ExponentUpByOneWithASmallerValueAddsHalfACycle) {
    EXPECT_EQ(Feed(3, M(3, 1.5)), Field("1.50000000000"));
    EXPECT_EQ(Feed(4, M(4, 1.0)), Field("1048577.0000000000"));  // + 2^(4+16)
    EXPECT_EQ(Feed(5, M(5, 0.5)), Field("3145728.5000000000"));  // + 2^(5+16)
    EXPECT_EQ(ls_.state.FUnwrapOffset[0], 3 << 20);
}

// With the offset back at 0, the printed text is the raw E=4 value with no offset.
TEST_F(PackedUnwrap, ExponentUpByOneWithALargeStepTakesACycleBack) {
    Feed(3, M(3, 1.5));
    Feed(3, M(3, 0.5));  // offset 2^20
    // E=4, x = 1.5 * 2^20 > 2^20 + 0.5: the offset goes back by 2^20.
    EXPECT_EQ(Feed(4, M(4, 1572864.0)), Field("1572864.0000000000"));
    EXPECT_EQ(ls_.state.FUnwrapOffset[0], 0);
}

// For a step from E=5 down to E=4 with a smaller value, the amount added depends on two things in
// the table below: bits 3-2 of the previous value's nibble at mantissa bits 48-51, and bit 3 of
// the new one. Depending on the case it adds 0, 2^21 or 2^22.
TEST_F(PackedUnwrap, ExponentDownByOneFollowsTheLastLowNibble) {
    struct Case {
        int lastNibbleBits;  // bits 3-2 of the last low nibble
        bool bit3;           // bit 3 of the new low nibble
        int64_t added;
    };
    const Case cases[] = {
        {0, false, 0},      {1, false, 1 << 21}, {1, true, 0},        {2, false, 1 << 21},
        {2, true, 1 << 21}, {3, true, 1 << 21},  {3, false, 1 << 22},
    };
    for (const Case& c : cases) {
        LoggedState ls;
        std::string line;
        // E=5 value whose low nibble carries the bits, then E=4 with a smaller value.
        const uint64_t last = uint64_t(4 * c.lastNibbleBits + 3) << 48;
        // last sets that nibble to 4 * bits + 3, putting the tested bits in positions 3-2 with
        // bits 1-0 set. next sets mantissa bit 51 for bit3 and a low bit otherwise.
        FormatPackedPhase(ls.state, Packed(5, last), line);
        const uint64_t next = c.bit3 ? (uint64_t(1) << 51) : (uint64_t(1) << 20);
        // Guards the precondition that the E=4 value is below the stored E=5 value, so every row
        // really takes the decreasing branch.
        ASSERT_LT(std::ldexp(static_cast<double>(next), 4 - 35), ls.state.FLastPackedValue[0]);
        FormatPackedPhase(ls.state, Packed(4, next), line);
        EXPECT_EQ(ls.state.FUnwrapOffset[0], c.added) << c.lastNibbleBits << " " << c.bit3;
    }
}

// A jump of two exponents, 3 to 5, resets the offset to 0 and prints the raw 2.0.
TEST_F(PackedUnwrap, ExponentJumpOfTwoLosesTheOffsetAndAFirstValueKeepsIt) {
    Feed(3, M(3, 1.5));
    Feed(3, M(3, 0.5));
    EXPECT_EQ(ls_.state.FUnwrapOffset[0], 1 << 20);
    EXPECT_EQ(Feed(5, M(5, 2.0)), Field("2.0000000000"));
    EXPECT_EQ(ls_.state.FUnwrapOffset[0], 0);

    // A channel without a previous value (0) is never unwrapped.
    LoggedState fresh;
    // The preset offset of 5 must survive, because a channel whose last value is still 0 takes no
    // unwrap step at all.
    fresh.state.FUnwrapOffset[0] = 5;
    std::string line;
    FormatPackedPhase(fresh.state, Packed(9, 1), line);
    EXPECT_EQ(fresh.state.FUnwrapOffset[0], 5);
}

TEST_F(PackedUnwrap, OffsetsWrapModulo2Pow62AndChannelsAreIndependent) {
    // An offset of 2^62 - 2^20 plus the 2^20 added by the wrap reaches exactly 2^62, which is
    // reduced to 0, so the text shows the plain 0.5.
    ls_.state.FUnwrapOffset[0] = (int64_t(1) << 62) - (int64_t(1) << 20);
    ls_.state.FLastPackedValue[0] = 1.5;
    ls_.state.FLastExponent[0] = 3;
    std::string line;
    // Two values in one call go to channels 1 and 2, at indexes 0 and 1 of the per-channel arrays.
    FormatPackedPhase(ls_.state, Packed(3, M(3, 0.5)) + Packed(3, M(3, 0.5)), line);
    EXPECT_EQ(ls_.state.FUnwrapOffset[0], 0);
    EXPECT_EQ(ls_.state.FUnwrapOffset[1], 0);  // channel 2 had no previous value
    EXPECT_EQ(Fields(line), (std::vector<std::string>{Field("0.50000000000"), Field("0.50000000000")}));
}

// The fraction digits against an independent reference: the exact decimal expansion of the same
// double printed by the C library with long double.
TEST(ValueFormats, PackedTextsMatchALongDoubleReference) {
    // A fixed seed makes all 4000 random cases repeat on every run.
    std::mt19937_64 rng(20230906);
    for (int run = 0; run < 4000; ++run) {
        const int e = static_cast<int>(rng() % 16);  // nibble 0 = exponent 16
        const int exponent = e == 0 ? 16 : e;
        const uint64_t m = rng() & ((uint64_t(1) << 52) - 1);
        const bool averaged = rng() % 2 == 0;
        // k is an interval index from 0 to 20. Indexes 0-13 go into bits 8-11 directly, and 14-20
        // go in as k-14 together with the 0x0002 extended flag, the same form as the table rows'
        // 0x1002 and 0x2502.
        const int k = static_cast<int>(rng() % 21);
        const uint16_t code = static_cast<uint16_t>(k <= 13 ? (k << 8) : (((k - 14) << 8) | 0x0002));
        const bool frequency = rng() % 2 == 0;
        const uint16_t header = static_cast<uint16_t>(code | (frequency ? 0x2000 : 0x0000) | (averaged ? 0x1000 : 0));

        // Averaged values shift the exponent by IntervalExpOffset[k]. Frequency or averaged values
        // divide once by IntervalDivisor[k], and values that are both divide twice.
        long double x =
            std::ldexp(static_cast<long double>(m), (averaged ? exponent + IntervalExpOffset[k] : exponent) - 35);
        if (averaged || frequency) x /= IntervalDivisor[k];
        if (averaged && frequency) x /= IntervalDivisor[k];
        // The decimals come from PackedDigits for the exponent, plus five for frequency. This
        // matches the 16 decimals of the E=1 frequency rows.
        const int d = PackedDigits[exponent] + (frequency ? 5 : 0);
        char ref[96];
        // Rounding x to double first and then printing it through %Lf prints the exact decimal
        // value of that double, rounded to d places by the C library rather than by the decoder's
        // digit code.
        std::snprintf(ref, sizeof ref, "%.*Lf", d, static_cast<long double>(static_cast<double>(x)));

        // A default TDecodeState has no previous value on any channel, so the random values are
        // never unwrapped and the texts depend only on the bytes and the header.
        TDecodeState state;  // fresh: no unwrapping, no logger
        state.FHeader = header;
        std::string line;
        if (frequency)
            FormatPackedFrequency(state, Packed(e, m), line);
        else
            FormatPackedPhase(state, Packed(e, m), line);
        // Every field is ';' plus 26 characters, so one value makes a 27-character line. The
        // leading padding is dropped before the comparison.
        ASSERT_EQ(line.size(), 27u);
        const std::string field = line.substr(1);
        const size_t first = field.find_first_not_of(' ');
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(field.substr(first), ref) << "M=" << m << " E=" << exponent << " header=" << std::hex << header;
    }
}

// The tag sets the decimals: 11 for tag 0, 10 for tag 5 and 7 for tag 13. Whole and fraction share
// 24 characters, so 19 whole digits leave 5 decimals. At 7 decimals, 5.99999999 rounds up and
// carries into the whole part. 2^63 does not fit Int64 and prints as 0.
TEST(ValueFormats, SecondGenerationPhaseFields) {
    ExpectTable(EspPhase,
                {
                    {"tag 0, 11 decimals", 0x0000, TaggedDouble(1.5, 0), EspField("1", "50000000000")},
                    {"tag 13, 7 decimals", 0x0000, TaggedDouble(100.25, 13), EspField("100", "2500000")},
                    {"below one", 0x0000, TaggedDouble(0.125, 5), EspField("0", "1250000000")},
                    {"19 digits leave 5 decimals", 0x0000, TaggedDouble(4611686018427387904.0, 0),
                     EspField("4611686018427387904", "00000")},
                    {"fraction rounding up carries", 0x0000, TaggedDouble(5.99999999, 13), EspField("6", "0000000")},
                    {"beyond Int64: invalid phase gives 0", 0x0000, TaggedDouble(9223372036854775808.0, 0),
                     EspField("0", "00000000000")},
                });
}

// 50.5 after 100.25 counts as a wrap, and the tag chooses the amount added. Tag 13 adds 0x50000000
// = 1342177280, tag 14 adds 2^32, tag 0 adds 2^18 = 262144, and tag 15 adds nothing. FLastESPPhase
// keeps the raw 50.5, not the sum; the logs count channels from 1.
TEST(ValueFormats, SecondGenerationPhaseUnwrapsByTheTagsMask) {
    struct Case {
        int tag;
        std::string second;
    };
    const Case cases[] = {
        {13, EspField("1342177330", "5000000")},  // + $50000000
        {14, EspField("4294967346", "5000000")},  // + 2^32
        {15, EspField("50", "5000000")},          // never wraps
        {0, EspField("262194", "50000000000")},   // + 2^18
    };
    for (const Case& c : cases) {
        LoggedState ls;
        std::string line;
        ReadESPPhase(ls.state, TaggedDouble(100.25, c.tag), line);
        line.clear();
        ReadESPPhase(ls.state, TaggedDouble(50.5, c.tag), line);
        EXPECT_EQ(line, c.second) << c.tag;
        EXPECT_EQ(ls.state.FLastESPPhase[0], 50.5);
        if (c.tag == 13) {
            EXPECT_TRUE(ls.Logged("ReadESPPhase[1] Expo=13 Bytes="));
            EXPECT_TRUE(ls.Logged("ReadESPPhase[1] Overflow old=100.25 new=50.5 Mask=0050000000"));
        }
    }
}

TEST(ValueFormats, SecondGenerationInvalidPhaseIsNotRemembered) {
    LoggedState ls;
    std::string line;
    ReadESPPhase(ls.state, TaggedDouble(100.25, 0), line);
    line.clear();
    // An invalid value prints as 0 and is logged. It leaves FLastESPPhase at 100.25, so 200.5 is
    // then compared with 100.25, is not a wrap, and the offset stays 0.
    ReadESPPhase(ls.state, TaggedDouble(18446744073709551616.0 / 2, 0), line);  // 2^63
    EXPECT_EQ(line, EspField("0", "00000000000"));
    EXPECT_TRUE(ls.Logged("ReadESPPhase[1] invalid Phase"));
    EXPECT_EQ(ls.state.FLastESPPhase[0], 100.25);
    line.clear();
    ReadESPPhase(ls.state, TaggedDouble(200.5, 0), line);  // above 100.25: no wrap
    EXPECT_EQ(line, EspField("200", "50000000000"));
    EXPECT_EQ(ls.state.FUnwrapOffset[0], 0);
}

TEST(ValueFormats, SecondGenerationNegativePhaseKeepsItsSign) {
    // The sign bit survives the tag. A negative value (logged as an error) lies below the last
    // value 0 and so counts as a wrap; the text is still the exact sum of offset and value.
    ExpectTable(EspPhase, {
                              {"minus 2.75 after 0", 0x0000, TaggedDouble(-2.75, 0), EspField("262141", "25000000000")},
                              {"minus 0.5 after 0", 0x0000, TaggedDouble(-0.5, 13), EspField("1342177279", "5000000")},
                          });
    // With a last value of -10, both negatives lie above it, so no offset is added. The sign still
    // shows, including "-0" for -0.5.
    for (const auto& [v, tag, whole, fraction] :
         {std::tuple{-2.75, 0, "-2", "75000000000"}, std::tuple{-0.5, 13, "-0", "5000000"}}) {
        LoggedState ls;
        ls.state.FLastESPPhase[0] = -10.0;
        std::string line;
        ReadESPPhase(ls.state, TaggedDouble(v, tag), line);
        EXPECT_EQ(line, EspField(whole, fraction)) << v;
    }
    LoggedState ls;
    // The offset of 10 plus the value -2.75 gives 7.25. There is no wrap, since -2.75 is above -5,
    // but the negative input is still logged.
    ls.state.FUnwrapOffset[0] = 10;
    ls.state.FLastESPPhase[0] = -5.0;
    std::string line;
    ReadESPPhase(ls.state, TaggedDouble(-2.75, 0), line);
    EXPECT_EQ(line, EspField("7", "25000000000"));
    EXPECT_TRUE(ls.Logged("ReadESPPhase[1] Double < 0 =-2.75"));
}

// The frequency double is divided by 1000 (1234.5 gives 1.2345, -2.5 gives -0.0025) and printed
// with 11 decimals. Infinity is clamped to 9223372036854775807, and its fraction is cut to 5
// decimals so the field stays at 26 characters.
TEST(ValueFormats, SecondGenerationFrequencyFields) {
    const double inf = std::numeric_limits<double>::infinity();
    ExpectTable(
        EspFrequency,
        {
            {"1234.5 / 1000", 0x2000, DoubleBytes(1234.5), ";" + R(26, "1.23450000000")},
            {"fraction rounding up carries", 0x2000, DoubleBytes(5999.9999999996), ";" + R(26, "6.00000000000")},
            {"negative", 0x2000, DoubleBytes(-2.5), ";" + R(26, "-0.00250000000")},
            {"NaN gives 0 (tag 15: 7 decimals)", 0x2000, DoubleBytes(std::nan("")), ";" + R(26, "0.0000000")},
            {"infinity is clamped and cut", 0x2000, DoubleBytes(inf), "; 9223372036854775807.00000"},
        });
}

// The header only switches between 11 and 15 decimals. Frequency rows print the raw value whatever
// the averaged or 0x8000 bits say. Out-of-range values clamp to plus or minus 9223372036854775807
// with 6 or 5 decimals, whichever fits 26 characters.
TEST(ValueFormats, SimulatedCardFields) {
    const double inf = std::numeric_limits<double>::infinity();
    ExpectTable(
        DemoValues,
        {
            {"phase, 11 decimals", 0x0000, DoubleBytes(1.5), ";" + R(26, "1.50000000000")},
            {"-0.5 gives -0", 0x0000, DoubleBytes(-0.5), ";" + R(26, "-0.50000000000")},
            {"-12.25", 0x4000, DoubleBytes(-12.25), ";" + R(26, "-12.25000000000")},
            {"fraction rounding up carries", 0x0000, DoubleBytes(5.9999999999996), ";" + R(26, "6.00000000000")},
            {"frequency, 15 decimals", 0x2000, DoubleBytes(1.5), ";" + R(26, "1.500000000000000")},
            {"frequency averaged", 0x3FFF, DoubleBytes(1.5), ";" + R(26, "1.500000000000000")},
            {"frequency with lost data", 0xA000, DoubleBytes(1.5), ";" + R(26, "1.500000000000000")},
            {"difference mode", 0x4000, DoubleBytes(1.5), ";" + R(26, "1.50000000000")},
            {"NaN gives 0", 0x0000, DoubleBytes(std::nan("")), ";" + R(26, "0.00000000000")},
            {"infinity clamped, cut to 26", 0x0000, DoubleBytes(inf), ";9223372036854775807.000000"},
            {"beyond Int64, negative", 0x0000, DoubleBytes(-1e300), ";-9223372036854775807.00000"},
            {"two values", 0x0000, DoubleBytes(1.0) + DoubleBytes(2.0),
             ";" + R(26, "1.00000000000") + ";" + R(26, "2.00000000000")},
        });
}

TEST(ValueFormats, AtMost24ValuesPerLine) {
    // Thirty values go in and each formatter keeps 24 fields of 27 characters. The 8-byte
    // formatters get tagged doubles and the packed formatters get packed values.
    std::string packed, doubles;
    for (int i = 0; i < 30; ++i) {
        packed += Packed(3, 0x180000000);
        doubles += TaggedDouble(1.5, 0);
    }
    const Formatter formats[] = {PackedPhase, PackedDifference, PackedFrequency, EspPhase, EspFrequency, DemoValues};
    for (Formatter f : formats) {
        LoggedState ls;
        std::string line = "XXXX";
        const bool eight = f == EspPhase || f == EspFrequency || f == DemoValues;
        f(ls.state, eight ? doubles : packed, line);
        EXPECT_EQ(line.size(), 4u + 24u * 27u);
    }
}

// One FPGA value takes 16 bytes: an 8-byte little-endian integer part followed by an 8-byte double
// fraction.
std::string FpgaValue(int64_t whole, double fraction) {
    return dectest::LittleEndian(static_cast<uint64_t>(whole)) + DoubleBytes(fraction);
}

TEST(ValueFormats, FpgaLines) {
    // A default TFormatSettings prints '.' as the decimal separator, as the expected texts show.
    const TFormatSettings dot;
    struct Case {
        const char* name;
        std::string values;
        std::string line;
    };
    // The parts are summed, so (-5, 0.25) prints -4.75 and (0, -0.25) prints "-0" and ".25". A NaN
    // fraction counts as 0. The whole part is right-aligned in 17 characters and followed by 8
    // decimals.
    const Case cases[] = {
        {"no value", "", "1230"},
        {"123.5", FpgaValue(123, 0.5), "1230;" + R(17, "123") + ".50000000"},
        {"(-5, 0.25) normalised", FpgaValue(-5, 0.25), "1230;" + R(17, "-4") + ".75000000"},
        {"(0, -0.25)", FpgaValue(0, -0.25), "1230;" + R(17, "-0") + ".25000000"},
        {"NaN fraction counts as 0", FpgaValue(7, std::nan("")), "1230;" + R(17, "7") + ".00000000"},
        {"two values, rest ignored", FpgaValue(1, 0.0) + FpgaValue(2, 0.125) + "xyz",
         "1230;" + R(17, "1") + ".00000000;" + R(17, "2") + ".12500000"},
    };
    for (const Case& c : cases) {
        const std::string line = FormatFPGAData("\x12\x31" + c.values, 0x1230, dot);
        EXPECT_EQ(line, c.line) << c.name;
        // Only complete 16-byte values make fields, so 35 bytes give 2 fields and the trailing
        // "xyz" is dropped.
        EXPECT_EQ(line.size(), 4 + 27 * (c.values.size() / 16)) << c.name;
    }
}

// ---- WLT and FRAM reports ----

std::string WltRecord(int a, int b, int c, bool last) {
    // A record takes 7 bytes. a goes in two 7-bit groups, with byte 0 always having its top bit
    // set and byte 1 having it set unless the record is last. b goes in two 7-bit groups and c in
    // three little-endian bytes. Higher bits of each are dropped.
    return Bytes({0x80 | (a & 0x7F), (last ? 0 : 0x80) | ((a >> 7) & 0x7F), b & 0x7F, (b >> 7) & 0x7F, c & 0xFF,
                  (c >> 8) & 0xFF, (c >> 16) & 0xFF});
}

TEST(ValueFormats, WltLines) {
    struct Case {
        const char* name;
        int32_t mode;
        bool syncErrorSeen;
        std::string payload;
        std::string line;
    };
    const std::string single = Bytes({0x10, 0x20, 0x01, 0x39, 0x30, 0x00});  // A 16, B 18, C 12345
    // Modes 0 and 1 accept the 6-byte single value. Mode 1 rejects any other length, and mode 2
    // rejects the single value. The single value is capped at 1000000000.00, and records print
    // with the one marked last first. The first time a record is bad or the length is not a
    // multiple of 7, the good records before it still print; later, the line becomes a sync error
    // text.
    const Case cases[] = {
        {"single value, automatic", 0, false, single, "7900;    1234499.90;"},
        {"single value, mode 1", 1, false, single, "7900;    1234499.90;"},
        {"mode 1 needs exactly 6 bytes", 1, false, single + "\x01", ""},
        {"mode 2 with 6 bytes", 2, false, single, ""},
        {"single value capped", 1, false, Bytes({0, 0, 0, 0xFF, 0xFF, 0xFF}), "7900; 1000000000.00;"},
        {"two records, last first", 0, false, WltRecord(144, 32, 12345, false) + WltRecord(1, 0, 5, true),
         "7900;        -9.99;   1234505.60;"},
        {"one record", 2, false, WltRecord(2000, 1000, 7, true), "7900;" + R(13, "750.00") + ";"},
        {"bad second record, first time", 0, false, WltRecord(144, 32, 12345, false) + WltRecord(1, 2, 5, false),
         "7900;" + R(13, "1234505.60") + ";"},
        {"bad first record, first time", 0, false, WltRecord(144, 32, 12345, true) + WltRecord(1, 2, 5, true), ""},
        {"bad record after a WLT report", 0, true, WltRecord(144, 32, 12345, false) + WltRecord(1, 2, 5, false),
         "7F90: Sync Error with WLT data"},
        {"length not a multiple of 7, first time", 0, false, WltRecord(1, 2, 3, true) + "\x01", ""},
        {"length not a multiple of 7 after a WLT report", 0, true, WltRecord(1, 2, 3, true) + "\x01",
         "7F90: Sync Error with WLT data"},
    };
    for (const Case& c : cases) {
        LoggedState ls;
        ls.state.FHeader = 0x7900;
        ls.state.FWLTMode = c.mode;
        ls.state.FWLTSyncErrorSeen = c.syncErrorSeen;
        EXPECT_EQ(FormatWLTValues(ls.state, c.payload, "ProcessBinData"), c.line) << c.name;
        // After a sync error line, FHeader has been switched to 0x7F90; in every other case it
        // keeps 0x7900.
        EXPECT_EQ(ls.state.FHeader, c.line.starts_with("7F90") ? 0x7F90u : 0x7900u) << c.name;
    }
}

TEST(ValueFormats, WltSyncErrorsAreLoggedTheFirstTime) {
    LoggedState ls;
    // Both calls return an empty line. The log names the caller passed as the third argument and
    // dumps the payload in hex, with "(Length)" when the length is not a multiple of 7.
    EXPECT_EQ(FormatWLTValues(ls.state, WltRecord(1, 2, 3, true) + "\xAB", "ProcessESPBinData"), "");
    EXPECT_TRUE(ls.Logged("TSourceItem[7].ProcessESPBinData ignore first 7900 SyncError (Length): 81000200030000AB"));
    EXPECT_EQ(FormatWLTValues(ls.state, WltRecord(1, 2, 3, false), "ProcessBinData"), "");
    EXPECT_TRUE(ls.Logged("TSourceItem[7].ProcessBinData ignore first 7900 SyncError 81800200030000"));
}

TEST(ValueFormats, FramLines) {
    struct Case {
        const char* name;
        int32_t divisor;
        std::string payload;
        std::string line;
    };
    // Values are big-endian signed 32-bit words divided by FCalibFactorFloatToInt, with 1000 used
    // when it is 0. They print with 3 decimals, right-aligned in 14 characters, each followed by
    // ';'. 0x3039 gives 12345 / 1000 = 12.345, and 0xFFFFFFFF gives -0.001, yet an all-$FF 8-byte
    // payload prints two zeros. A trailing partial word is dropped.
    const Case cases[] = {
        {"8 bytes $FF: two zeros", 1000, std::string(8, '\xFF'), "7901;         0.000;         0.000;"},
        {"values", 1000, Bytes({0, 0, 0x30, 0x39, 0xFF, 0xFF, 0xFF, 0xFF}), "7901;        12.345;        -0.001;"},
        {"rest ignored", 1000, Bytes({0, 0, 0x30, 0x39, 1, 2, 3}), "7901;        12.345;"},
        {"divisor 1", 1, Bytes({0, 0, 0x30, 0x39}), "7901;     12345.000;"},
        {"wider than 14: the real point is replaced", 1, Bytes({0x80, 0, 0, 0}), "7901;-2147483648.000;"},
        {"no divisor falls back to 1000", 0, Bytes({0, 0, 0x30, 0x39}), "7901;        12.345;"},
        {"empty", 1000, "", "7901;"},
    };
    for (const Case& c : cases) {
        LoggedState ls;
        ls.state.FCalibFactorFloatToInt = c.divisor;
        EXPECT_EQ(FormatFRAMValues(ls.state, c.payload, "ProcessBinData"), c.line) << c.name;
    }
}

TEST(ValueFormats, FramKeeps24ValuesAndLogsTheRest) {
    LoggedState ls;
    std::string payload;
    // Twenty-six words with values 1 to 26 make the 24th field 0.024. Channels 25 and 26 are not
    // printed; they are logged with their formatted texts.
    for (int i = 1; i <= 26; ++i) payload += Bytes({0, 0, 0, i});
    const std::string line = FormatFRAMValues(ls.state, payload, "ProcessBinData");
    EXPECT_EQ(line.size(), 5u + 24u * 15u);
    EXPECT_TRUE(line.ends_with("         0.024;"));
    EXPECT_TRUE(ls.Logged("TSourceItem[7].ProcessBinData 7901: ignore channel 25 =         0.025;"));
    EXPECT_TRUE(ls.Logged("TSourceItem[7].ProcessBinData 7901: ignore channel 26 =         0.026;"));
}

// Every format with ',' as the source's decimal separator.
TEST(ValueFormats, CommaSeparator) {
    LoggedState ls;
    // No expected text below contains '.', so none of the formats groups digits with the thousand
    // separator.
    ls.state.FFormatSettings.DecimalSeparator = ',';
    ls.state.FFormatSettings.ThousandSeparator = '.';
    std::string line;
    ls.state.FHeader = 0x0000;
    FormatPackedPhase(ls.state, Packed(3, 0x180000000), line);
    EXPECT_EQ(line, ";" + R(26, "1,50000000000"));
    line.clear();
    ls.state.FHeader = 0x4000;
    FormatPackedDifference(ls.state, Packed(1, uint64_t(8) << 48), line);
    EXPECT_EQ(line, ";" + R(14, "-131072") + ",00000000000");
    line.clear();
    ls.state.FHeader = 0x2300;
    FormatPackedFrequency(ls.state, Packed(1, uint64_t(1) << 30), line);
    EXPECT_EQ(line, ";" + R(9, "0") + ",0062500000000000");
    line.clear();
    ReadESPPhase(ls.state, TaggedDouble(1.5, 0), line);
    EXPECT_EQ(line, "; " + std::string(12, ' ') + "1,50000000000");
    line.clear();
    FormatESPFrequency(ls.state, DoubleBytes(1234.5), line);
    EXPECT_EQ(line, ";" + R(26, "1,23450000000"));
    line.clear();
    ls.state.FHeader = 0x0000;
    FormatDemoValues(ls.state, DoubleBytes(-0.5), line);
    EXPECT_EQ(line, ";" + R(26, "-0,50000000000"));
    EXPECT_EQ(FormatFPGAData(std::string(2, '\0') + FpgaValue(123, 0.5), 0, ls.state.FFormatSettings),
              "0000;" + R(17, "123") + ",50000000");
    EXPECT_EQ(FormatWLTValues(ls.state, Bytes({0x10, 0x20, 0x01, 0x39, 0x30, 0x00}), "ProcessBinData"),
              "7900;    1234499,90;");
    // 0x80000000 is -2147483648, and dividing by the state's divisor of 1000 gives -2147483,648,
    // which fills the 14 characters exactly.
    EXPECT_EQ(FormatFRAMValues(ls.state, Bytes({0, 0, 0x30, 0x39, 0x80, 0, 0, 0}), "ProcessBinData"),
              "7901;        12,345;  -2147483,648;");
}

}  // namespace
