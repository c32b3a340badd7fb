// Text, number, byte-order, time and address helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace {

// Each int is cast to char, so values 128 to 255 become the matching raw byte; {0x0A, 0xFF} gives
// the two bytes 0A FF.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// The bits of v are copied into a 64-bit integer with memcpy and written least significant byte
// first, so the bytes are little-endian whatever the host order; 1.5 is 3FF8000000000000 and gives
// 00 00 00 00 00 00 F8 3F.
std::string LittleEndianDouble(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return out;
}

// Codes 0 to 13 follow a 1-2-5 series of milliseconds from 1 to 20000, and the last two codes are
// expected to read as 0.
TEST(Utils, IntervalTableAndFeatureBits) {
    const int32_t expected[16] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 0, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(IntervalMsByCode[i], expected[i]) << i;

    // Both bit 0 (0x0001) and bit 13 (0x2000) must be set: 0x2001 passes, and each bit alone
    // fails.
    EXPECT_TRUE(HasFeatureBits0And13(0x2001));
    EXPECT_TRUE(HasFeatureBits0And13(0xFFFFFFFF));
    EXPECT_FALSE(HasFeatureBits0And13(0x2000));
    EXPECT_FALSE(HasFeatureBits0And13(0x0001));
    EXPECT_TRUE(HasFeatureBit2(0x0004));
    // 0xFFFB has every low bit set except bit 2, so this case shows that only that bit counts.
    EXPECT_FALSE(HasFeatureBit2(0xFFFB));
}

TEST(Utils, ExecutableNameIsTheWholeLink) {
    const std::string name = GetExeName();
    // The expected name is the full target of /proc/self/exe, so this test needs that link to
    // exist.
    EXPECT_EQ(name, std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name[0], '/');
    const std::string path = GetExePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
    // The path must be a prefix of the name that ends in '/', with no later '/', which makes it
    // the directory part of the same link.
    EXPECT_EQ(name.rfind(path, 0), 0u);
    EXPECT_EQ(name.find('/', path.size()), std::string::npos);
}

TEST(Utils, HexTexts) {
    EXPECT_EQ(StrToHex(""), "");
    // Each byte becomes two upper-case digits, zero bytes included, so the text is twice as long
    // as the input.
    EXPECT_EQ(StrToHex(Bytes({0x0A, 0xFF, 0x00, 0xBC})), "0AFF00BC");
    EXPECT_EQ(ByteArrayToHex({0x01, 0xab}), "01AB");
    EXPECT_EQ(ByteArrayToStr({0x00, 0xFF}), Bytes({0x00, 0xFF}));
    EXPECT_EQ(BytesToAnsiString(Bytes({0, 0x80, 0xFF})), Bytes({0, 0x80, 0xFF}));
    EXPECT_EQ(AnsiStringToBytes(Bytes({0, 0x80, 0xFF})), Bytes({0, 0x80, 0xFF}));
    // 1.0 is 3FF0000000000000; least significant byte first.
    EXPECT_EQ(DoubleToHex(1.0), "000000000000F03F");
    // At least the digits asked for; a larger value keeps all of its digits.
    EXPECT_EQ(IntToHex(0, 2), "00");
    EXPECT_EQ(IntToHex(0xAB, 4), "00AB");
    EXPECT_EQ(IntToHex(0x12345, 4), "12345");
    EXPECT_EQ(IntToHex(0xFFFFFFFFFFFFFFFFull, 8), "FFFFFFFFFFFFFFFF");

    struct Case {
        const char* hex;
        std::string bytes;
    };
    // HexToStr is expected to accept both letter cases and to return an empty string for text of
    // odd length, a non-hex digit, a leading space or a sign.
    const Case cases[] = {
        {"0aFF", Bytes({0x0A, 0xFF})}, {"00", Bytes({0})}, {"0aF", ""}, {"0G", ""}, {"", ""}, {" 0", ""}, {"0a-1", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HexToStr(c.hex), c.bytes) << c.hex;
}

TEST(Utils, ReportToSpacedHexGroupsHeaderFirstWordAndRest) {
    struct Case {
        std::string report;
        const char* text;
    };
    // The first two bytes form one group and the next two another, then the rest follows; a
    // four-byte report keeps a trailing space and a three-byte one does not.
    const Case cases[] = {
        {Bytes({0x70, 0x01, 0x02, 0x03, 0x04, 0x05}), "7001 0203 0405"},
        {Bytes({0x70, 0x01, 0x02, 0x03}), "7001 0203 "},
        {Bytes({0x70, 0x01, 0x02}), "7001 02"},
        {Bytes({0x70}), "70"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReportToSpacedHex(c.report), c.text) << c.text;
}

TEST(Utils, DemoBlocksAsReadableText) {
    const std::string mark = Bytes({0xFB, 0xFB, 0xFB, 0xFB});
    // After the four FB bytes come a two-byte code, a count byte, then that many little-endian
    // doubles: code 0005, count 2, then 1.5 and -0.25 give "0005; 1.5; -0.25".
    const std::string block = mark + Bytes({0x00, 0x05, 2}) + LittleEndianDouble(1.5) + LittleEndianDouble(-0.25);
    EXPECT_EQ(DemoBlockToText(block), "0005; 1.5; -0.25");
    EXPECT_EQ(DemoBlockToText(mark + Bytes({0x12, 0x34, 0})), "1234");
    // Dropping one byte of the last double makes the whole text empty, not partial.
    EXPECT_EQ(DemoBlockToText(block.substr(0, block.size() - 1)), "");  // a value cut short
    EXPECT_EQ(DemoBlockToText(mark), "");

    const std::string status = Bytes({0xFB, 0xFB, 0xFB, 0xFC});
    struct Case {
        std::string block;
        const char* text;
    };
    // After 7001 the value is appended as text, a four-byte value after 7015 prints as an unsigned
    // big-endian decimal (00 00 01 00 gives 256), and the other values print as hex, including two
    // bytes after 7015.
    const Case cases[] = {
        {status + Bytes({0x70, 0x01, 4}) + "V1.0", "7001V1.0"},
        {status + Bytes({0x70, 0x15, 4, 0x00, 0x00, 0x01, 0x00}), "7015; 256"},
        {status + Bytes({0x70, 0x15, 4, 0xFF, 0xFF, 0xFF, 0xFF}), "7015; 4294967295"},
        {status + Bytes({0x70, 0x20, 2, 0xAB, 0xCD}), "7020; ABCD"},
        {status + Bytes({0x79, 0x02, 2, 0x01, 0x02}), "7902; 0102"},
        {status + Bytes({0x70, 0x15, 2, 0x00, 0x01}), "7015; 0001"},
        {status + Bytes({0x70}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DemoStatusBlockToText(c.block), c.text) << c.text;
}

TEST(Utils, GroupedIntegers) {
    struct Case {
        int64_t value;
        char separator;
        const char* text32;  // nullptr: outside the 32-bit range
        const char* text64;
    };
    const Case cases[] = {
        {0, '.', "0", "0"},
        {123, '.', "123", "123"},
        {1234, '.', "1.234", "1.234"},
        {1234567, '.', "1.234.567", "1.234.567"},
        {12345678, ' ', "12 345 678", "12 345 678"},
        {1234567890, '.', "1234.567.890", "1.234.567.890"},
        {-1, '.', "-1", "-1"},
        {-123, '.', "-123", "-123"},
        {-123456, '.', "-123.456", "-123.456"},
        {-1234567, '.', "-1.234.567", "-1.234.567"},
        {INT32_MIN, '.', "-2147.483.648", "-2.147.483.648"},
        {INT32_MAX, '.', "2147.483.647", "2.147.483.647"},
        {1234567890123, ' ', nullptr, "1 234 567 890 123"},
        {INT64_MAX, '.', nullptr, "9223.372.036.854.775.807"},
        {INT64_MIN, '.', nullptr, "-9223.372.036.854.775.808"},
    };
    for (const Case& c : cases) {
        // A null text32 marks values outside the 32-bit range, and these are checked only through
        // the 64-bit variant, so the cast never truncates.
        if (c.text32) {
            EXPECT_EQ(IntToGroupedStr(static_cast<int32_t>(c.value), c.separator), c.text32) << c.value;
        }
        EXPECT_EQ(Int64ToGroupedStr(c.value, c.separator), c.text64) << c.value;
    }
}

TEST(Utils, GroupedFloatHasTwoDecimalsAndNineDigits) {
    struct Case {
        long double value;
        const char* text;
    };
    // Values are rounded to two decimals with comma groups, but only about nine significant digits
    // survive, so 123456789.4 gives "123,456,789.00"; -0.001 gives "0.00" with no minus sign.
    const Case cases[] = {
        {0.0L, "0.00"},
        {0.5L, "0.50"},
        {999.999L, "1,000.00"},
        {1234567.891L, "1,234,567.89"},
        {-1234.5L, "-1,234.50"},
        {-0.001L, "0.00"},
        {12345678.9L, "12,345,678.90"},
        {123456789.4L, "123,456,789.00"},
        {123456789012.0L, "123,456,789,000.00"},
        {std::numeric_limits<long double>::quiet_NaN(), "NAN"},
        {-std::numeric_limits<long double>::infinity(), "-INF"},
    };
    for (const Case& c : cases) EXPECT_EQ(FloatToGroupedStr(c.value), c.text) << c.text;
}

TEST(Utils, GeneralFloatText) {
    struct Case {
        double value;
        const char* text;
    };
    // Up to fifteen significant digits are printed with no trailing zeros; below 1e-4 and from
    // 1e15 up an upper-case E with no plus sign is used, and 0.1 + 0.2 gives "0.3".
    const Case cases[] = {
        {0.0, "0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {100.0, "100"},
        {1.0 / 3.0, "0.333333333333333"},
        {0.0001, "0.0001"},
        {1e-5, "1E-5"},
        {-1.25e-7, "-1.25E-7"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {0.1 + 0.2, "0.3"},
        {std::numeric_limits<double>::infinity(), "INF"},
    };
    for (const Case& c : cases) EXPECT_EQ(FloatToGeneralStr(c.value), c.text) << c.text;
}

TEST(Utils, PointerAsDecimal) {
    int x = 0;
    // The pointer prints as its unsigned decimal address, so null gives "0".
    EXPECT_EQ(PointerToStr(&x), std::to_string(reinterpret_cast<uintptr_t>(&x)));
    EXPECT_EQ(PointerToStr(nullptr), "0");
}

TEST(Utils, ReplaceDecimalSeparator) {
    struct Case {
        const char* number;
        char separator;
        const char* text;
    };
    // A separator in the first position stays (".5" is unchanged), one after a sign is replaced
    // ("-.5" gives "-,5"), and in "1.2.3" both dots are replaced.
    const Case cases[] = {
        {"1.5", ',', "1,5"}, {"1,5", '.', "1.5"}, {".5", ',', ".5"},       {"15", ',', "15"},
        {"1,5", ',', "1,5"}, {"-.5", ',', "-,5"}, {"1.2.3", ',', "1,2,3"}, {"", ',', ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceDecimalSeparator(c.number, c.separator), c.text) << c.number;
}

TEST(Utils, LineBreaksAndLists) {
    // CR LF counts as two characters and each becomes one separator, so "a\r\nb\nc\r" gives "a  b
    // c ".
    EXPECT_EQ(ReplaceLineBreaks("a\r\nb\nc\r", ' '), "a  b c ");
    EXPECT_EQ(ReplaceLineBreaks("abc", ' '), "abc");

    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    };
    // Without a mode, one empty last piece is dropped ("a;" gives one piece, "a;;" gives "a" and
    // ""), empty text gives no pieces, and a separator of several characters must match whole.
    const Case cases[] = {
        {"a;;b", ";", {"a", "", "b"}}, {"a;", ";", {"a"}},         {"", ";", {}},       {";a", ";", {"", "a"}},
        {"a;;", ";", {"a", ""}},       {"a--b", "--", {"a", "b"}}, {"ab", ";", {"ab"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> list;
        EXPECT_TRUE(SplitToList(c.text, c.separator, list));
        EXPECT_EQ(list, c.pieces) << c.text;
    }
    // SplitToList appends to the list it is given, so the earlier "x" stays first.
    std::vector<std::string> list{"x"};
    SplitToList("a;b;", ";", list);
    EXPECT_EQ(list, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(Utils, SplitKeepingTheLastPiece) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    // With TSplitLast::Keep the piece after the last separator is kept even when it is empty, so
    // "" gives one empty piece and ";" gives two.
    const Case cases[] = {{"", {""}}, {"a;", {"a", ""}}, {"a;;b", {"a", "", "b"}}, {";", {"", ""}}, {"ab", {"ab"}}};
    for (const Case& c : cases) {
        std::vector<std::string> list;
        EXPECT_TRUE(SplitToList(c.text, ";", list, TSplitLast::Keep));
        EXPECT_EQ(list, c.pieces) << c.text;
    }
}

TEST(Utils, NowAndTruncationsReadTheInstalledClock) {
    platform::ManualClock clock;
    // The manual clock is installed for this scope, so the helpers read a fixed time and not the
    // system clock.
    platform::ScopedClock scoped(&clock);
    clock.SetNow(platform::EncodeDateTime(2024, 2, 29, 23, 59, 58, 789));
    // Half a millisecond as a fraction of a day (0.5 / 86,400,000) is the tolerance for every
    // comparison below.
    constexpr double kHalfMs = 0.5 / 86400000.0;
    EXPECT_NEAR(NowMs(), platform::EncodeDateTime(2024, 2, 29, 23, 59, 58, 789), kHalfMs);
    EXPECT_NEAR(NowSec(), platform::EncodeDateTime(2024, 2, 29, 23, 59, 58, 0), kHalfMs);
    const double now = NowMs();
    EXPECT_NEAR(TruncToHour(0, now), platform::EncodeDateTime(2024, 2, 29, 23, 0, 0, 0), kHalfMs);
    // With 30 as the first argument the result is 23:30, not 23:00.
    EXPECT_NEAR(TruncToHour(30, now), platform::EncodeDateTime(2024, 2, 29, 23, 30, 0, 0), kHalfMs);
    EXPECT_NEAR(TruncToMinute(0, now), platform::EncodeDateTime(2024, 2, 29, 23, 59, 0, 0), kHalfMs);
    // Adding 1300 ms to 23:59:58.789 gives 00:00:00.089 on 1 March, since 2024 has a 29 February,
    // and NowSec drops the milliseconds to give midnight.
    clock.Advance(1300);  // over midnight into March
    EXPECT_NEAR(NowSec(), platform::EncodeDateTime(2024, 3, 1, 0, 0, 0, 0), kHalfMs);
}

TEST(Utils, ArchiveTimeTextRoundTrip) {
    const double dt = platform::EncodeDateTime(2023, 9, 6, 7, 5, 3, 250);
    // The text has second resolution: the 250 ms are dropped, and 999 ms at 23:59 are truncated,
    // not rounded.
    EXPECT_EQ(DateTimeToArchiveTimeStr(dt), "20230906_070503");
    EXPECT_DOUBLE_EQ(ArchiveTimeStrToDateTime("20230906_070503"), platform::EncodeDateTime(2023, 9, 6, 7, 5, 3, 0));
    EXPECT_DOUBLE_EQ(ArchiveTimeStrToDateTime("20240229_235959"), platform::EncodeDateTime(2024, 2, 29, 23, 59, 59, 0));
    EXPECT_EQ(DateTimeToArchiveTimeStr(platform::EncodeDateTime(1999, 12, 31, 0, 0, 0, 999)), "19991231_000000");
}

TEST(Utils, ArchiveTimeTextRejectsAnythingElse) {
    // Each entry breaks one rule: a missing or misplaced underscore, a field out of range (month
    // 13, 30 February, hour 24, minute or second 60, year zero), a sign, a space, an extra
    // character or a trailing newline.
    const char* bad[] = {
        "20230906070503",   "20230906_0705",   "20231306_070503", "20230230_000000", "20230906_240000",
        "20230906_076000",  "20230906_070560", "00000101_000000", "2023096_0705031", "20230906_070503x",
        " 0230906_070503",  "2023+906_070503", "20230906_-70503", "20230906 070503", "",
        "20230906_07050\n",
    };
    for (const char* text : bad) {
        // A text that parses fails the test; a rejected one must throw EConvertError with a
        // message that ends with the text itself.
        try {
            ArchiveTimeStrToDateTime(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid archiv data time string: ") + text);
        }
    }
}

TEST(Utils, ByteOrder) {
    EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(ByteSwap16(0x1234), 0x3412);
    // The BE helpers write the most significant byte first: 0x70BF gives bytes 70 BF.
    EXPECT_EQ(WordToBEBytes(0x70BF), Bytes({0x70, 0xBF}));
    EXPECT_EQ(DWordToBEBytes(0x01BC00FFu), Bytes({0x01, 0xBC, 0x00, 0xFF}));
}

TEST(Utils, NumberTextsForBytesAndPorts) {
    struct Case {
        const char* text;
        bool byte;
        bool port;
    };
    // The cases accept decimal digits with an optional '+' and any number of leading zeros, up to
    // 255 for a byte and 65535 for a port; "-0" passes both checks, and "-1", spaces and hex
    // prefixes fail.
    const Case cases[] = {
        {"0", true, true},
        {"255", true, true},
        {"+5", true, true},
        {"256", false, true},
        {"65535", false, true},
        {"65536", false, false},
        {"-1", false, false},
        {"-0", true, true},
        {"", false, false},
        {"abc", false, false},
        {"12a", false, false},
        {" 12", false, false},
        {"0x10", false, false},
        {"4294967296", false, false},
        {"99999999999", false, false},
        {"00000000000000000000001", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidByteStr(c.text), c.byte) << c.text;
        EXPECT_EQ(IsValidPortStr(c.text), c.port) << c.text;
    }
}

TEST(Utils, IPv4Texts) {
    struct Case {
        const char* text;
        std::string bytes;  // empty: not an address
    };
    const Case cases[] = {
        {"192.168.1.10", Bytes({192, 168, 1, 10})},
        {" 10.0.0.1\t", Bytes({10, 0, 0, 1})},
        {"0.0.0.0", Bytes({0, 0, 0, 0})},
        {"255.255.255.255", Bytes({255, 255, 255, 255})},
        {"001.02.3.0004", Bytes({1, 2, 3, 4})},
        {"1.2.3", ""},
        {"1..2.3", ""},
        {"1.2.3.256", ""},
        {"1.2.3.4.5", ""},
        {"-1.2.3.4", ""},
        {"1.2.3.", ""},
        {".1.2.3", ""},
        {"1.2.3.4a", ""},
        {"a.b.c.d", ""},
        {"1.2. 3.4", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidIPStr(c.text), !c.bytes.empty()) << c.text;
        std::string bytes;
        // An invalid text must make IPStrToBytes return empty bytes, not throw, and IsValidIPStr
        // must agree with it.
        EXPECT_NO_THROW(bytes = IPStrToBytes(c.text)) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    EXPECT_EQ(IPBytesToStr(Bytes({10, 0, 0, 1})), "10.0.0.1");
    EXPECT_EQ(IPBytesToStr(Bytes({255, 0, 128, 7})), "255.0.128.7");
    // Only four bytes form an address; three or five bytes give an empty text.
    EXPECT_EQ(IPBytesToStr(Bytes({10, 0, 0})), "");
    EXPECT_EQ(IPBytesToStr(Bytes({10, 0, 0, 1, 2})), "");
}

}  // namespace

TEST(Utils, TrimUpperCaseAndBoolTexts) {
    EXPECT_EQ(Trim("  \t a b \r\n"), "a b");
    // Trim is expected to strip control characters such as \x01 as well as spaces, tabs, CR and LF
    // from both ends.
    EXPECT_EQ(Trim(std::string("\x01x\x20", 3)), "x");
    EXPECT_EQ(Trim(" \r\n"), "");
    // Only ASCII letters are expected to change, and the byte E4 comes back as it was.
    EXPECT_EQ(UpperCase("userid=3 Loop_for_ever \xE4"), "USERID=3 LOOP_FOR_EVER \xE4");
    EXPECT_STREQ(BoolToStr(true), "True");
    EXPECT_STREQ(BoolToStr(false), "False");
}
