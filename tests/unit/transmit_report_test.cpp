// The second-generation frame: taking frames apart, sizes and the buffer address word, the
// checksum text, the type tests, the report bytes made from each frame type, the payload, the
// log texts, and frames that do not fit (more than 24 values, a wrong magic).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/QV_CommonTypes.h"
#include "core/QV_Utils.h"

namespace {

// Builds a byte string from small integers, each cut to its low 8 bits, so tests can spell exact
// wire bytes such as {0x70, 0x16, 1, 2, 3, 4}.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// The low n bytes of v, least significant first: LE(0x1234, 2) gives 0x34 0x12, and LE(1, 4) gives
// 01 00 00 00.
std::string LE(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The 8 IEEE bytes of d in little-endian order, written as the low word and then the high word;
// 1.0 (bits 0x3FF0000000000000) becomes 00 00 00 00 00 00 F0 3F.
std::string LEDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return LE(static_cast<uint32_t>(bits), 4) + LE(static_cast<uint32_t>(bits >> 32), 4);
}

// Wire bytes of a frame, written here independently of the library. With fixSum the checksum
// byte (top of the address word) is chosen so that all bytes sum to 0 modulo 256.
std::string Wire(uint8_t type, const std::string& values, uint16_t info = 0, uint32_t counter = 0,
                 uint32_t address = 0x00012345, bool fixSum = true, int valueCount = -1) {
    // A valueCount of 0 or more overrides the count byte without adding values, so a header can
    // claim more values than follow it (255 with none in ExtractAndSizes).
    const int count = valueCount >= 0 ? valueCount : static_cast<int>(values.size() / 8);
    std::string f = "ZRA2";
    f += static_cast<char>(type);
    f += static_cast<char>(count);
    // Header layout: magic 0-3, type 4, count 5, info 6-7, counter 8-11, address 12-14, and byte
    // 15 as the checksum byte; values follow from offset 16.
    f += LE(info, 2) + LE(counter, 4) + LE(address & 0x00FFFFFFu, 4) + values;
    // Byte 15 is still zero here because the address was masked to 24 bits, so sum covers every
    // other byte; a sum of 0x1F3 gives 0x0D, and the total becomes 0x200.
    if (fixSum) {
        unsigned sum = 0;
        for (char c : f) sum += static_cast<uint8_t>(c);
        f[15] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    } else {
        // Without fixSum the top address byte is kept as given, so tests can set the checksum,
        // user and buffer fields to chosen values.
        f[15] = static_cast<char>(address >> 24);
    }
    return f;
}

// Extraction ignores the checksum (ChecksumText extracts a frame that sums to 5); on failure the
// hex of the wire is logged and the frame is still returned.
TTransmitReport Frame(const std::string& wire) {
    TTransmitReport f;
    EXPECT_TRUE(ExtractTransmitReport(f, wire, false)) << StrToHex(wire);
    return f;
}

TEST(TransmitReport, ExtractAndSizes) {
    const std::string two = Wire(0x03, LEDouble(1.5) + LEDouble(-2.0), 7, 42);
    TTransmitReport f;
    // Bytes after the first frame are left unread: 16 header bytes plus 2 values of 8 bytes make
    // 32, and TransmitReportToBytes gives back exactly those.
    ASSERT_TRUE(ExtractTransmitReport(f, two + "next frame", false));
    EXPECT_EQ(f.FrameType, 0x03);
    EXPECT_EQ(f.ValueCount, 2);
    EXPECT_EQ(f.Info, 7);
    EXPECT_EQ(f.Counter, 42u);
    EXPECT_EQ(f.Value(0), 1.5);
    EXPECT_EQ(f.Value(1), -2.0);
    EXPECT_EQ(TransmitReportValuesSize(f), 16);
    EXPECT_EQ(TransmitReportSize(f), 32);
    EXPECT_EQ(TransmitReportToBytes(f), two);
    EXPECT_EQ(CheckTransmitReportSum(f), "");
    EXPECT_EQ(TransmitReportHeaderSize(), 16);
    // 208 is the 16-byte header plus 24 values of 8 bytes, the most values a frame may carry.
    EXPECT_EQ(TransmitReportMaxSize(), 208);

    struct Case {
        const char* name;
        std::string bytes;
        bool headerOnly;
        bool ok;
    };
    // Header-only extraction still refuses a count above 24 and a wrong magic, while "values
    // missing" (31 of 32 bytes) fails only when the values are required.
    const Case cases[] = {
        {"15 bytes", two.substr(0, 15), true, false},
        {"header only", two.substr(0, 16), true, true},
        {"values missing", two.substr(0, 31), false, false},
        {"wrong magic", "ZRA3" + two.substr(4, 12), true, false},
        {"24 values", Wire(0x01, std::string(192, '\x01')), false, true},
        {"25 values", Wire(0x01, std::string(200, '\x01')), false, false},
        {"25 values, header only", Wire(0x01, std::string(200, '\x01')).substr(0, 16), true, false},
        {"255 values", Wire(0x01, "", 0, 0, 0, true, 255), true, false},
    };
    for (const Case& c : cases) {
        TTransmitReport g;
        // A nonzero count set beforehand shows that a failed extraction resets ValueCount to 0
        // instead of leaving it unchanged.
        g.ValueCount = 9;
        EXPECT_EQ(ExtractTransmitReport(g, c.bytes, c.headerOnly), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(g.ValueCount, 0) << c.name << ": left cleared";
        }
    }
    // A header-only read keeps the declared count of 2 but leaves the values zero.
    TTransmitReport header;
    ASSERT_TRUE(ExtractTransmitReport(header, two.substr(0, 16), true));
    EXPECT_EQ(header.ValueCount, 2);
    EXPECT_EQ(header.Value(0), 0.0);

    EXPECT_TRUE(IsTransmitReportMagic("ZRA2xyz"));
    EXPECT_FALSE(IsTransmitReportMagic("ZRA"));
    EXPECT_FALSE(IsTransmitReportMagic("zRA2"));
    EXPECT_EQ(GetTransmitReportMagic("ZRA2abc"), "ZRA2");
    // When fewer than 4 bytes are given, the magic getter returns what there is.
    EXPECT_EQ(GetTransmitReportMagic("ZR"), "ZR");
}

TEST(TransmitReport, AddressWord) {
    // An empty frame is 16 bytes, and the next address moves by 4 from 0x100, so the address
    // counts 4-byte words.
    const TTransmitReport empty = Frame(Wire('s', "", 1, 0, 0x00000100));
    EXPECT_EQ(TransmitReportSize(empty), 16);
    EXPECT_EQ(TransmitReportNextAddr(empty), 0x104u);

    // 208 bytes are 52 words (0x34): the 20-bit buffer address 0xFFFFF plus 0x34 gives 0x100033;
    // nibble 0x5 (bits 20-23) yields user 6 and nibble 0xF yields 16, one more than the field.
    const TTransmitReport full = Frame(Wire(0x02, std::string(192, '\0'), 0, 0, 0xA35FFFFF, false));
    EXPECT_EQ(TransmitReportBufferAddr(full), 0xFFFFFu);
    EXPECT_EQ(TransmitReportUserID(full), 6);
    EXPECT_EQ(TransmitReportChecksum(full), 0xA3);
    EXPECT_EQ(TransmitReportNextAddr(full), 0x100033u) << "not reduced to 20 bits";
    EXPECT_EQ(TransmitReportUserID(Frame(Wire(0x02, "", 0, 0, 0x00F00000))), 16);
}

TEST(TransmitReport, ChecksumText) {
    // All bytes sum to 5 with this checksum byte.
    std::string wire = Wire(0x02, LEDouble(3.0));
    // The checksum byte that made the total 0 is raised by 5, so the bytes now sum to 5 and the
    // text names both that byte and the sum.
    wire[15] = static_cast<char>(static_cast<uint8_t>(wire[15]) + 5);
    const TTransmitReport f = Frame(wire);
    char expected[40];
    std::snprintf(expected, sizeof expected, "CheckSum: %02X Sum: 05", static_cast<uint8_t>(wire[15]));
    EXPECT_EQ(CheckTransmitReportSum(f), expected);
}

TEST(TransmitReport, TypeTests) {
    struct Case {
        uint8_t type;
        uint16_t info;
        const char* is;  // D data, M message, R timestamp, S status, C cleared, H header, F flags, T tools
    };
    // Types 0x00 to 0x6F are data; 's' is split by info, with 255 meaning cleared and 0x0300 a
    // header; 'u', '~' and 0xFF fall in no class.
    const Case cases[] = {{0x00, 0, "D"},   {0x6F, 0, "D"},   {'p', 0x7901, "M"}, {'q', 0, "T"},
                          {'r', 0, "R"},    {'s', 255, "SC"}, {'s', 0x0300, "SH"}, {'t', 0, "F"},
                          {'u', 0, ""},     {'v', 0, "T"},    {'~', 0, ""},       {0xFF, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const TTransmitReport f = Frame(Wire(c.type, "", c.info));
        const std::string is = c.is;
        auto has = [&](char k) { return is.find(k) != std::string::npos; };
        EXPECT_EQ(IsTransmitReportData(f), has('D'));
        EXPECT_EQ(IsTransmitReportMessage(f), has('M'));
        EXPECT_EQ(IsTransmitReportTimestamp(f), has('R'));
        EXPECT_EQ(IsTransmitReportStatus(f), has('S'));
        EXPECT_EQ(IsTransmitReportBufferCleared(f), has('C'));
        EXPECT_EQ(IsTransmitReportHeader(f), has('H'));
        EXPECT_EQ(IsTransmitReportFlags(f), has('F'));
        EXPECT_EQ(IsTransmitReportTools(f), has('T'));
        // Only message frames report a code, and it is the info field; every other type gives 0.
        EXPECT_EQ(TransmitReportMessageCode(f), has('M') ? c.info : 0);
    }
    EXPECT_EQ(TransmitReportGateMs(Frame(Wire(0x03, ""))), 10);
    EXPECT_EQ(TransmitReportGateMs(Frame(Wire(0x29, ""))), 1000);
    EXPECT_EQ(TransmitReportGateMs(Frame(Wire(0x0E, ""))), 0);
    EXPECT_EQ(TransmitReportGateMs(Frame(Wire('r', ""))), -1);
    EXPECT_TRUE(IsTransmitReportDebug(Wire('~', "")));
    EXPECT_FALSE(IsTransmitReportDebug(Wire('q', "")));
    // The debug test reads raw bytes, so a bare magic without a type byte is not debug.
    EXPECT_FALSE(IsTransmitReportDebug("ZRA2"));
}

TEST(TransmitReport, ReportBytesAndPayloadByType) {
    // The first area byte is a length (3) for the "ABC" that follows; the zero padding makes the
    // area one full 8-byte value.
    const std::string area = Bytes({0x03, 0x41, 0x42, 0x43, 0, 0, 0, 0});
    struct Case {
        const char* name;
        std::string wire;
        std::string report;
        std::string payload;
    };
    const std::string data = LEDouble(1.25) + LEDouble(2.5);
    const std::string tools = Wire('q', area, 0, 9);
    const std::string flags = LE(1, 4) + LE(0x11, 4) + LE(0xDEADBEEF, 4) + LE(0, 4);
    // Message reports put the info high byte first (0x7901 gives 79 01) while header reports put
    // it low byte first (0x1234 gives 34 12); a timestamp report carries the counter high byte
    // first after 70 16.
    const Case cases[] = {
        {"data", Wire(0x13, data), Bytes({0x13, 0x00}) + data, ""},
        {"data without values", Wire(0x13, ""), Bytes({0x13, 0x00}), ""},
        {"message", Wire('p', area, 0x7901), Bytes({0x79, 0x01, 0x41, 0x42, 0x43}), "ABC"},
        {"message, length beyond the area", Wire('p', Bytes({0x20, 1, 2, 3, 4, 5, 6, 7}), 0x7A00),
         Bytes({0x7A, 0x00, 1, 2, 3, 4, 5, 6, 7}), Bytes({1, 2, 3, 4, 5, 6, 7})},
        {"message without values", Wire('p', "", 0x7901), Bytes({0x79, 0x01}), ""},
        {"timestamp", Wire('r', "", 0, 0x01020304), Bytes({0x70, 0x16, 1, 2, 3, 4}), ""},
        {"timestamp with values", Wire('r', area, 0, 0x01020304), Bytes({0x70, 0x16, 1, 2, 3, 4, 0, 0, 0, 0}),
         "ABC"},
        {"buffer cleared", Wire('s', "", 255), Bytes({0x70, 0x22}), ""},
        {"header", Wire('s', "", 0x1234), Bytes({0x70, 0x20, 0x34, 0x12}), ""},
        {"flag words", Wire('t', flags), Bytes({0x71, 0x00}) + " 00000001 DEADBEEF", Bytes({0x00})},
        {"tools", tools, Bytes({0x7F, 0x20}) + StrToHex(tools.substr(4)), "ABC"},
        {"tools without length", Wire('v', area), Bytes({0x7F, 0x20}) + StrToHex(Wire('v', area).substr(4)), area},
        {"debug", Wire('~', area), Bytes({0x7F, 0x20}) + StrToHex(Wire('~', area).substr(4)), "ABC"},
        {"type u", Wire('u', ""), Bytes({0x7F, 0x20}) + StrToHex(Wire('u', "").substr(4)), ""},
        {"type above all", Wire(0xF0, ""), Bytes({0x7F, 0x20}) + StrToHex(Wire(0xF0, "").substr(4)), ""},
    };
    for (const Case& c : cases) {
        const TTransmitReport f = Frame(c.wire);
        EXPECT_EQ(StrToHex(TransmitReportToReport(f)), StrToHex(c.report)) << c.name;
        EXPECT_EQ(StrToHex(TransmitReportPayload(f)), StrToHex(c.payload)) << c.name;
    }
    EXPECT_EQ(MakeTimestampReport(0x01020304), Bytes({0x70, 0x16, 1, 2, 3, 4}));
    // The timestamp maker and a type 'r' frame must give the same bytes, down to the largest
    // counter.
    EXPECT_EQ(MakeTimestampReport(0xFFFFFFFF), TransmitReportToReport(Frame(Wire('r', "", 0, 0xFFFFFFFF))));
}

TEST(TransmitReport, LogTexts) {
    // Checksum shows 0x00 because fixSum is off and the top address byte is 0; BufferPtr is the
    // low 20 bits (0x0ABCD) and UserID the raw nibble 3.
    const TTransmitReport data = Frame(Wire(0x03, LEDouble(1.0), 513, 1234, 0x0030ABCD, false));
    EXPECT_EQ(TransmitReportHeaderText(data),
              "Magic: ZRA2 Type: 0x03 ValueCount: 1 FPGAtime: 513 100msCounter: 1234 CheckSum: 0x00 UserID: 0x3 "
              "BufferPtr: 0x0ABCD");
    EXPECT_EQ(TransmitReportText(data), TransmitReportHeaderText(data) + " Values: 0x000000000000F03F");

    // For messages the info field is labelled Message and the counter is shown in hex as Flags.
    const TTransmitReport message = Frame(Wire('p', "", 0x7001, 0xBEEF, 0x7F000010, false));
    EXPECT_EQ(TransmitReportText(message),
              "Magic: ZRA2 Type: 0x70 ValueCount: 0 Message: 0x7001 Flags: 0x0000BEEF CheckSum: 0x7F UserID: 0x0 "
              "BufferPtr: 0x00010 Values: ");
    const TTransmitReport header = Frame(Wire('s', "", 0x0300, 0, 0x01000000, false));
    EXPECT_NE(TransmitReportHeaderText(header).find(" Header: 0x0300 Flags: 0x00000000 CheckSum: 0x01"),
              std::string::npos);
    const TTransmitReport cleared = Frame(Wire('s', "", 255));
    EXPECT_NE(TransmitReportHeaderText(cleared).find(" FPGAtime: 255 Flags: "), std::string::npos);
    const TTransmitReport stamp = Frame(Wire('r', "", 0, 77));
    EXPECT_NE(TransmitReportHeaderText(stamp).find(" 100msCounter: 77 "), std::string::npos);

    // Values print as 64-bit words, high 4 bytes first: the pair 0x89ABCDEF, 0x01234567 reads
    // 0x0123456789ABCDEF.
    const std::string words = LE(0x89ABCDEF, 4) + LE(0x01234567, 4) + LE(2, 4) + LE(0, 4);
    EXPECT_NE(TransmitReportText(Frame(Wire('t', words))).find(" Values: 0x0123456789ABCDEF; 0x0000000000000002"),
              std::string::npos);
    EXPECT_NE(TransmitReportText(Frame(Wire('~', words))).find(" Values: 0x0123456789ABCDEF; "), std::string::npos);
}

TEST(TransmitReport, FramesThatDoNotFitAreRefusedByEveryHelper) {
    // Built by hand because extraction refuses a count of 25, so no wire bytes can produce this
    // frame.
    TTransmitReport tooMany;
    std::memcpy(tooMany.Magic, "ZRA2", 4);
    tooMany.FrameType = 'p';
    tooMany.ValueCount = 25;
    tooMany.Values.fill(0xFF);
    // A frame that extracts fine, then has its magic changed, so only the magic check refuses it.
    TTransmitReport wrongMagic = Frame(Wire('q', std::string(16, '\x05')));
    std::memcpy(wrongMagic.Magic, "ZRA1", 4);
    for (const TTransmitReport* f : {&tooMany, &wrongMagic}) {
        EXPECT_FALSE(IsTransmitReportValid(*f));
        EXPECT_EQ(TransmitReportValuesSize(*f), -1);
        EXPECT_EQ(TransmitReportSize(*f), -1);
        EXPECT_EQ(TransmitReportToBytes(*f), "");
        EXPECT_EQ(TransmitReportToReport(*f), "");
        EXPECT_EQ(TransmitReportPayload(*f), "");
        EXPECT_EQ(CheckTransmitReportSum(*f).rfind("Invalid frame: Magic: ", 0), 0u);
        EXPECT_EQ(TransmitReportText(*f).find(" Values: "), std::string::npos);
        EXPECT_FALSE(IsTransmitReportMessage(*f) || IsTransmitReportTools(*f));
        EXPECT_EQ(TransmitReportMessageCode(*f), 0);
    }
    // The header text is still produced for a refused frame and shows the count as stored.
    EXPECT_NE(TransmitReportHeaderText(tooMany).find(" ValueCount: 25 "), std::string::npos);
}

}  // namespace
