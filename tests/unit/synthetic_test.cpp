// The library's own escaped report frames: 7021 channel selection and 7F21 USB frames lost.
#include <gtest/gtest.h>

#include <random>

#include "core/QV_Utils.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// Reads one frame as the escaped-frame reader of first-generation cards does: E and L taken as
// they are, then E + 1 + L bytes from E to C, $BC dropping 4 from the next byte, the checksum
// summed from L on. Returns false on any format or checksum error.
bool ReadFrame(const std::string& frame, std::string& payload, char& separator) {
    if (frame.size() < 2) return false;
    const size_t escapes = static_cast<uint8_t>(frame[0]);
    size_t length = static_cast<uint8_t>(frame[1]);
    uint8_t sum = static_cast<uint8_t>(length);
    if (length <= 3) length += 256;
    const size_t total = escapes + 1 + length;
    if (frame.size() != total + 1) return false;
    std::string stored;
    int adjust = 0;
    size_t seenEscapes = 0;
    for (size_t i = 2; i < total; ++i) {
        const uint8_t b = static_cast<uint8_t>(frame[i]);
        if (b == 0xBC) {
            adjust = -4;
            ++seenEscapes;
            continue;
        }
        if (b == 0xBD || b == 0xBE || b == 0xBF) return false;
        const uint8_t v = static_cast<uint8_t>(b + adjust);
        adjust = 0;
        stored += static_cast<char>(v);
        sum = static_cast<uint8_t>(sum + v);
    }
    if (seenEscapes != escapes || stored.empty()) return false;
    if (!stored.empty() && (static_cast<uint8_t>(stored[0]) & 0x80)) sum &= 0x7F;
    if (sum != 0) return false;
    payload = stored.substr(0, stored.size() - 1);
    separator = frame[total];
    return true;
}

TEST(SyntheticReports, ChannelSelectionFrames) {
    struct Case {
        uint32_t selection;
        std::string frame;
    };
    const Case cases[] = {
        {0x0000FF, Bytes({0x00, 0x07, 0x70, 0x21, 0x00, 0x00, 0xFF, 0x69, 0xBF})},
        {0xBC0000, Bytes({0x01, 0x07, 0x70, 0x21, 0xBC, 0xC0, 0x00, 0x00, 0xAC, 0xBF})},
        {0xFF0000FF, Bytes({0x00, 0x07, 0x70, 0x21, 0x00, 0x00, 0xFF, 0x69, 0xBF})},  // low 24 bits only
        // The checksum itself falls in $BC..$BF and is escaped.
        {0x0000AB, Bytes({0x01, 0x07, 0x70, 0x21, 0x00, 0x00, 0xAB, 0xBC, 0xC1, 0xBF})},
        {0xBFBEBD, Bytes({0x03, 0x07, 0x70, 0x21, 0xBC, 0xC3, 0xBC, 0xC2, 0xBC, 0xC1, 0x2E, 0xBF})},
    };
    for (const Case& c : cases) {
        const std::string frame = MakeChannelSelectionReport(c.selection);
        EXPECT_EQ(StrToHex(frame), StrToHex(c.frame)) << std::hex << c.selection;
        std::string payload;
        char separator = 0;
        ASSERT_TRUE(ReadFrame(frame, payload, separator)) << std::hex << c.selection;
        EXPECT_EQ(payload, Bytes({0x70, 0x21}) + DWordToBEBytes(c.selection & 0xFFFFFF).substr(1));
        EXPECT_EQ(separator, '\xBF');
    }
}

TEST(SyntheticReports, UsbFramesLost) {
    const std::string frame = MakeUsbFramesLostReport();
    ASSERT_EQ(frame.size(), 40u);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 38);
    EXPECT_EQ(frame.substr(2, 36), std::string("\x7F\x21") + "Read error on USB. USB frames lost");
    EXPECT_EQ(static_cast<uint8_t>(frame[38]), 0xB5);
    EXPECT_EQ(static_cast<uint8_t>(frame[39]), 0xBF);
    std::string payload;
    char separator = 0;
    EXPECT_TRUE(ReadFrame(frame, payload, separator));
}

TEST(SyntheticReports, EveryPayloadLengthReadsBackUnchanged) {
    // Random payloads of every length a length byte can state, rich in bytes that need escaping;
    // among them lengths whose length byte itself is $BC..$BF or wraps to 0..3.
    std::mt19937 random(7021);
    std::uniform_int_distribution<int> pick(0, 15);
    for (size_t n = 2; n <= 257; ++n) {
        std::string payload;
        for (size_t i = 0; i < n; ++i) {
            const int r = pick(random);
            payload += static_cast<char>(r < 6 ? 0xBC + (r % 4) : r * 17);
        }
        const std::string frame = FrameUsbReport(payload);
        ASSERT_FALSE(frame.empty()) << n;
        std::string back;
        char separator = 0;
        ASSERT_TRUE(ReadFrame(frame, back, separator)) << "length " << n << ": " << StrToHex(frame);
        EXPECT_EQ(back, payload) << n;
        EXPECT_EQ(static_cast<uint8_t>(frame[1]), (n + 2) % 256) << n;
    }
}

TEST(SyntheticReports, PayloadsThatCannotBeFramed) {
    // A length byte of 2 or 3 would be read as 258 or 259: no payload below the report code.
    EXPECT_EQ(FrameUsbReport(""), "");
    EXPECT_EQ(FrameUsbReport("\x70"), "");
    EXPECT_EQ(FrameUsbReport(std::string(258, 'x')), "");
    // 257 bytes that all need escaping: more escapes than one byte counts.
    EXPECT_EQ(FrameUsbReport(std::string(257, '\xBD')), "");
    const std::string most = FrameUsbReport(std::string(254, '\xBD'));
    ASSERT_FALSE(most.empty());
    EXPECT_EQ(static_cast<uint8_t>(most[0]), 254);
}

}  // namespace
