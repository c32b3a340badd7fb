// The CDC block header: parsing, validity, payload extraction, user word, texts.
#include <gtest/gtest.h>

#include "core/QV_CDCBlockData.h"
#include "core/QV_Utils.h"
#include "tests/fakes/cdc_blocks.h"

namespace {

using cdc_blocks::Block;

// Copies the library's header fields into the builder's words, so a test can serialise any header,
// valid or not.
std::string Header(const TCDCHeader& h) {
    cdc_blocks::Words w;
    w.magic = h.Magic;
    w.blockSize = h.BlockSize;
    w.byteCount = h.ByteCount;
    w.address = h.Address;
    w.flags = h.Flags;
    w.userWord = h.UserWord;
    w.readAddress = h.ReadAddress;
    w.reserved = h.Reserved;
    return cdc_blocks::Header(w);
}

TEST(CDCBlockHeader, ShortInputIsIncomplete) {
    TCDCHeader h;
    h.Magic = 1;
    const std::string bytes(31, '\xBF');
    // 31 bytes are one short of the eight 4-byte header words, so parsing returns 1 for incomplete
    // and clears the output instead of keeping the old Magic.
    EXPECT_EQ(ParseCDCHeader(bytes, h), 1);
    EXPECT_EQ(h.Magic, 0u);  // cleared
    EXPECT_EQ(CheckCDCBlock(bytes), 1);
}

TEST(CDCBlockHeader, WordsAreBigEndian) {
    TCDCHeader in;
    in.Magic = CDCMagic;
    in.BlockSize = 512;
    in.ByteCount = 100;
    in.Address = 0x1234;
    in.Flags = 0x00ABCD05;
    in.UserWord = 0x70180000;
    in.ReadAddress = 0x30012345;
    in.Reserved = 0xDEADBEEF;
    const std::string bytes = Header(in);
    // Each word is big-endian: BlockSize 512 is written 00 00 02 00 after the magic.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\xBF\xBF\xBF\xBF\x00\x00\x02\x00", 8));
    TCDCHeader out;
    ASSERT_EQ(ParseCDCHeader(bytes, out), 0);
    EXPECT_EQ(out.Reserved, 0xDEADBEEFu);
    EXPECT_EQ(GetCDCReserved(out), 0xDEADBEEFu);
    EXPECT_EQ(CDCHeaderToHex(out), "BFBFBFBF, 00000200, 00000064, 00001234, 00ABCD05, 70180000, 30012345, DEADBEEF");
    // Eight words of eight hex digits joined by ", ": 8 * 8 + 7 * 2 = 78 characters.
    EXPECT_EQ(CDCHeaderToHex(out).size(), 78u);
}

struct BadHeaderCase {
    const char* name;
    uint32_t magic, blockSize, byteCount, address;
    int32_t expected;
};

TEST(CDCBlockHeader, ValidityTable) {
    // Offset plus ByteCount must stay within BlockSize: 500 + 100 = 600 exceeds 512, while 500 +
    // 12 = 512 fits. In 32 bits, 0xFFFFFFFF + 0x7FFFFFFF would wrap to 0x7FFFFFFE, below the block
    // size, so the expected -1 shows the sum is checked without wrapping.
    const BadHeaderCase cases[] = {
        {"good", CDCMagic, 512, 100, 0x1234, 0},
        {"wrong magic", 0xBFBFBFBE, 512, 100, 0, -1},
        {"payload past body", CDCMagic, 512, 100, 500, -1},
        {"exactly fits", CDCMagic, 512, 12, 500, 0},
        {"count alone too big", CDCMagic, 64, 65, 0, -1},
        {"no overflow of count + offset", CDCMagic, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, -1},
        {"empty block", CDCMagic, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TCDCHeader h;
        h.Magic = c.magic;
        h.BlockSize = c.blockSize;
        h.ByteCount = c.byteCount;
        h.Address = c.address;
        TCDCHeader parsed;
        EXPECT_EQ(ParseCDCHeader(Header(h), parsed), c.expected) << c.name;
        EXPECT_EQ(IsValidCDCHeader(parsed), c.expected == 0) << c.name;
    }
}

TEST(CDCBlockHeader, PayloadAtOffset) {
    // BlockSize 512, Address $1234, ByteCount 100: offset $34, payload bytes 84..183, block 544.
    std::string payload;
    for (int i = 0; i < 100; ++i) payload += static_cast<char>(i + 1);
    // The figures above follow from the 32-byte header: 32 + 512 gives the 544-byte block, and 32
    // + 0x34 gives the payload start at 84.
    const std::string block = Block(payload, 0x1234, 512);
    ASSERT_EQ(block.size(), 544u);
    TCDCHeader h;
    ASSERT_EQ(ParseCDCHeader(block, h), 0);
    EXPECT_EQ(GetCDCOffset(h), 0x34u);
    EXPECT_EQ(block.substr(84, 100), payload);
    EXPECT_EQ(CheckCDCBlock(block), 0);
    EXPECT_EQ(CopyCDCPayload(block), payload);

    // Extraction consumes exactly one block from the front of the stream and leaves the rest.
    std::string stream = block + "tail";
    EXPECT_EQ(ExtractCDCPayload(stream), payload);
    EXPECT_EQ(stream, "tail");

    // An incomplete block yields no payload and consumes nothing.
    std::string partial = block.substr(0, 300);
    EXPECT_EQ(CheckCDCBlock(partial), 1);
    EXPECT_EQ(ExtractCDCPayload(partial), "");
    EXPECT_EQ(partial.size(), 300u);

    // A wrong magic also yields no payload and consumes nothing.
    std::string bad = Block(payload, 0, 512);
    bad[0] = '\xBE';
    EXPECT_EQ(ExtractCDCPayload(bad), "");
    EXPECT_EQ(bad.size(), 544u);
}

TEST(CDCBlockHeader, UserWordForms) {
    TCDCHeader h;
    h.UserWord = 0x70180000;  // wide form, bits 19-20 = 3
    EXPECT_TRUE(IsCDCWideUserWord(h));
    // The user ID is the two-bit field plus one, so 3 gives 4. The wide form masks the counter to
    // 19 bits.
    EXPECT_EQ(GetCDCUserID(h), 4);
    EXPECT_EQ(GetCDCCounterMask(h), 0x7FFFFu);
    h.UserWord = 0x00020000;  // bits 17-18 = 1
    EXPECT_FALSE(IsCDCWideUserWord(h));
    // In the narrow form a field of 1 gives ID 2, and the counter is masked to 17 bits.
    EXPECT_EQ(GetCDCUserID(h), 2);
    EXPECT_EQ(GetCDCCounterMask(h), 0x1FFFFu);
    h.UserWord = 5;
    h.ReadAddress = 0x1FFFE;
    // Within the 17-bit counter, 5 - 0x1FFFE = 5 - 131070 + 131072 = 7.
    EXPECT_EQ(GetCDCUserBufferAmount(h), 7u);
    h.UserWord = 0x10;
    h.ReadAddress = 0x10;
    // Equal counters give 1, not 0.
    EXPECT_EQ(GetCDCUserBufferAmount(h), 1u);
}

TEST(CDCBlockHeader, FlagsAndTexts) {
    TCDCHeader h;
    h.Magic = CDCMagic;
    h.BlockSize = 512;
    h.ByteCount = 100;
    h.Address = 0x1234;
    h.Flags = 0x00ABCD05;
    EXPECT_TRUE(IsCDCBufferCleared(h));
    EXPECT_FALSE(IsCDCToolsData(h));
    EXPECT_FALSE(HasCDCRepeatAddress(h));
    EXPECT_FALSE(IsCDCMultiUSB(h));
    uint32_t value = 0;
    ASSERT_TRUE(GetCDCChannelSelection(h, value));
    EXPECT_EQ(value, 0x00ABCDu);
    // Flags 0x00ABCD05 prints as its upper 24 bits, 00ABCD (also the channel selection read
    // above), then a dot and the low byte 05. The offset prints in decimal: 0x34 = 52.
    EXPECT_EQ(CDCHeaderToStr(h), "CDC ByteCount=100, Offset=52, Flags=00ABCD.05");
    h.Flags = cdfToolsData | cdfRepeatAddress | cdfMultiUSB;
    EXPECT_FALSE(GetCDCChannelSelection(h, value));
    EXPECT_TRUE(IsCDCToolsData(h));
    EXPECT_TRUE(HasCDCRepeatAddress(h));
    EXPECT_TRUE(IsCDCMultiUSB(h));
    EXPECT_EQ(CDCHeaderToStr(h), "CDC ByteCount=100, Offset=52, Flags=000000.2A ToolsData");
}

TEST(CDCBlockHeader, StreamAddressAndRestart) {
    TCDCHeader h;
    h.BlockSize = 512;
    h.Address = 0x10;
    h.ByteCount = 0x30;
    h.ReadAddress = 0xFF110040;  // stream address $30010040; less offset and count: $30010000
    EXPECT_EQ(GetCDCStreamAddress(h), 0x30010040u);
    EXPECT_TRUE(IsCDCDeviceRestarted(h));
    h.ReadAddress = 0x30110041;
    EXPECT_FALSE(IsCDCDeviceRestarted(h));
}

TEST(CDCBlockHeader, ToolsDataCommands) {
    struct {
        std::string cmd;
        bool tools;
    } cases[] = {
        {std::string("\x85\x38", 2), true},  {std::string("\x85\x3E", 2), true},  {std::string("\x85\x3F", 2), false},
        {std::string("\x85\x40", 2), true},  {std::string("\x85\x42", 2), true},  {std::string("\x85\x43", 2), false},
        {std::string("\x85\x44\x01", 3), true}, {std::string("\x85\x37", 2), false}, {std::string("\x85", 1), false},
        {std::string("\x84\x38", 2), false},
    };
    // Only a command starting with 0x85 and having a second byte can be tools data. A lone 0x85 or
    // another first byte never is. The size is streamed because the bytes do not print readably.
    for (const auto& c : cases) EXPECT_EQ(IsToolsDataCommand(c.cmd), c.tools) << c.cmd.size();
}

TEST(CDCBlockHeader, TestFramesAreTheCardsFrames) {
    // The tests' own frame builder makes the frames the library makes for its own reports.
    const std::string payloads[] = {std::string("\x70\x15\x00\x00\x00\x03", 6), std::string("\x7F\xBD\xBC\xBF", 4)};
    for (const auto& p : payloads) EXPECT_EQ(card_frames::EscapedFrame(p), FrameUsbReport(p));
}

TEST(CDCBlockHeader, TextStuffing) {
    // Traced from the expected value: 0x00 becomes 0x01 0x01 and 0x01 becomes 0x01 0x02, while
    // other bytes pass unchanged, so the output holds no zero byte.
    EXPECT_EQ(CDCStuffText(std::string("a\0b\x01", 4)), std::string("a\x01\x01" "b\x01\x02", 6));
}

}  // namespace
