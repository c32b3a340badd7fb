// The card command interpreter: every one-byte command from one table of ranges, the multi-byte
// commands row by row, and what a refusal leaves alone.
#include <gtest/gtest.h>

#include <string>

#include "core/QV_Utils.h"
#include "local_devices/QV_Commands.h"
#include "report_test_support.h"

namespace {

// The outcome each one-byte command should have. Accept is taken with no request, and Unknown and
// BadScrambler are the two refusals, which differ only in their error text.
enum class Kind { Accept, Version, FRAM1, Unsupported, ReSync, Gate, Channels, Mode, Scrambler, Unknown, BadScrambler };

struct Range {
    int from, to;
    Kind kind;
};

// The one-byte commands by their low seven bits.
const Range kOneByte[] = {
    {0x00, 0x00, Kind::Accept},    {0x01, 0x01, Kind::Version},      {0x02, 0x02, Kind::FRAM1},
    {0x03, 0x04, Kind::Unknown},   {0x05, 0x05, Kind::Accept},       {0x06, 0x09, Kind::Unknown},
    {0x0A, 0x0A, Kind::Unsupported}, {0x0B, 0x0E, Kind::Unknown},    {0x0F, 0x0F, Kind::ReSync},
    {0x10, 0x1F, Kind::Accept},    {0x20, 0x2D, Kind::Gate},         {0x2E, 0x2F, Kind::Unknown},
    {0x30, 0x3B, Kind::Channels},  {0x3C, 0x3F, Kind::Unknown},      {0x40, 0x46, Kind::Mode},
    {0x47, 0x4F, Kind::Unknown},   {0x50, 0x50, Kind::Scrambler},    {0x51, 0x5D, Kind::BadScrambler},
    {0x5E, 0x5F, Kind::Scrambler}, {0x60, 0x7F, Kind::Accept},
};

// Gate time in ms for each gate index: commands 0x20 to 0x2D give indices 0 to 13 from their low
// nibble.
const int32_t kGateMs[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

// All the interpreter's requests. ExpectRequests walks every one of them, so a stray pending
// request also fails.
const TCmdRequest kAllRequests[] = {
    TCmdRequest::ChannelCount, TCmdRequest::HighBit,          TCmdRequest::FRAM1,   TCmdRequest::FRAM2,
    TCmdRequest::Gate,         TCmdRequest::Mode,             TCmdRequest::Unsupported, TCmdRequest::ReSync,
    TCmdRequest::Scrambler,    TCmdRequest::ChannelSelection, TCmdRequest::Version, TCmdRequest::FRAMWrite,
};

// Requests are bit values, so several can be OR-ed into one uint16_t mask.
uint16_t Mask(TCmdRequest r) { return static_cast<uint16_t>(r); }

// The single request a kind raises. Accept and both refusals raise none.
uint16_t RequestOf(Kind k) {
    switch (k) {
        case Kind::Version:
            return Mask(TCmdRequest::Version);
        case Kind::FRAM1:
            return Mask(TCmdRequest::FRAM1);
        case Kind::Unsupported:
            return Mask(TCmdRequest::Unsupported);
        case Kind::ReSync:
            return Mask(TCmdRequest::ReSync);
        case Kind::Gate:
            return Mask(TCmdRequest::Gate);
        case Kind::Channels:
            return Mask(TCmdRequest::ChannelCount);
        case Kind::Mode:
            return Mask(TCmdRequest::Mode);
        case Kind::Scrambler:
            return Mask(TCmdRequest::Scrambler);
        default:
            return 0;
    }
}

// Every request pending as given by the mask, and nothing else.
void ExpectRequests(const TQV_CommandInterpreter& in, uint16_t mask) {
    for (TCmdRequest r : kAllRequests) EXPECT_EQ(in.Pending(r), (mask & Mask(r)) != 0) << "request " << Mask(r);
}

TEST(CommandInterpreter, EveryOneByteCommand) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE("command " + StrToHex(reptest::B({b})));
        // 0x85 is the extended-command prefix and is refused on its own. Any other byte with bit 7
        // set is read by its low seven bits and also raises HighBit, so 0xA9 acts as gate 0x29
        // plus HighBit.
        const bool extended = b == 0x85;
        const bool high = b >= 0x80 && !extended;
        const int c = extended ? b : b & 0x7F;
        Kind kind = Kind::Unknown;
        if (!extended)
            for (const Range& r : kOneByte)
                if (c >= r.from && c <= r.to) kind = r.kind;
        const bool accepted = kind != Kind::Unknown && kind != Kind::BadScrambler;

        // A fresh interpreter for each byte, so requests left by one command cannot show up in the
        // next one's check.
        TQV_CommandInterpreter in(0);
        EXPECT_EQ(in.CheckCommand(reptest::B({b})), accepted);
        if (!accepted) {
            EXPECT_EQ(in.FErrorCode, QV_CmdIgnored);
            const char* text = kind == Kind::BadScrambler ? "Unsupported scrambler command " : "Unknown command ";
            // A refusal's text is its prefix followed by the command in hex.
            EXPECT_EQ(in.FErrorText, text + StrToHex(reptest::B({b})));
            ExpectRequests(in, 0);
            continue;
        }
        EXPECT_EQ(in.FErrorCode, QV_No_Err);
        ExpectRequests(in, static_cast<uint16_t>(RequestOf(kind) | (high ? Mask(TCmdRequest::HighBit) : 0)));
        const int low = c & 0x0F;
        switch (kind) {
            case Kind::Gate:
                EXPECT_EQ(in.FGateIndex, low);
                EXPECT_EQ(in.FGateMs, kGateMs[low]);
                break;
            case Kind::Channels:
                // 0x30 means 24 channels, and 0x31 to 0x3B mean 1 to 11.
                EXPECT_EQ(in.FChannelCount, low == 0 ? 24 : low);
                break;
            case Kind::Mode:
                EXPECT_EQ(in.FMode, low);
                break;
            case Kind::Scrambler:
                // 0x50 selects scrambler 0, 0x5E selects 1 and 0x5F selects 2. 0x51 to 0x5D are
                // refused as unsupported scrambler commands.
                EXPECT_EQ(in.FScrambler, c == 0x50 ? 0 : c == 0x5E ? 1 : 2);
                break;
            default:
                break;
        }
    }
}

// Builds 0x85 0x23, the address as four big-endian bytes, then dataBytes bytes counting 1, 2, 3
// and so on.
std::string FRAMWrite(uint32_t address, size_t dataBytes) {
    std::string cmd = reptest::B({0x85, 0x23, static_cast<int>(address >> 24), static_cast<int>((address >> 16) & 0xFF),
                                  static_cast<int>((address >> 8) & 0xFF), static_cast<int>(address & 0xFF)});
    for (size_t i = 0; i < dataBytes; ++i) cmd += static_cast<char>(i + 1);
    return cmd;
}

TEST(CommandInterpreter, MultiByteCommands) {
    struct Row {
        const char* name;
        std::string cmd;
        uint16_t request;    // 0: refused
        std::string refusal;  // the text before the command's hex
    };
    // Traced from the rows: slices 1 to 4 pass and a further byte is ignored; 0x10 needs exactly
    // three more bytes; 0x3F takes 12 to 23 channels; an FRAM write needs an address from 0x7E000
    // to 0x7E200 and exactly 128 data bytes. Multi-byte commands use the whole first byte, so 0xA9
    // 0x00 is refused.
    const Row rows[] = {
        {"slice 0", reptest::B({0x03, 0x00}), 0, "Unknown command "},
        {"slice 1", reptest::B({0x03, 0x01}), Mask(TCmdRequest::FRAM2), ""},
        {"slice 4", reptest::B({0x03, 0x04}), Mask(TCmdRequest::FRAM2), ""},
        {"slice 5", reptest::B({0x03, 0x05}), 0, "Unknown command "},
        {"slice with a further byte", reptest::B({0x03, 0x02, 0xFF}), Mask(TCmdRequest::FRAM2), ""},
        {"channel selection", reptest::B({0x10, 0x12, 0x34, 0x56}), Mask(TCmdRequest::ChannelSelection), ""},
        {"channel selection too short", reptest::B({0x10, 0x12, 0x34}), 0, "Unknown command "},
        {"channel selection too long", reptest::B({0x10, 1, 2, 3, 4}), 0, "Unknown command "},
        {"12 channels", reptest::B({0x3F, 0x0C}), Mask(TCmdRequest::ChannelCount), ""},
        {"23 channels", reptest::B({0x3F, 0x17}), Mask(TCmdRequest::ChannelCount), ""},
        {"11 channels the long way", reptest::B({0x3F, 0x0B}), 0, "Unknown command "},
        {"24 channels the long way", reptest::B({0x3F, 0x18}), 0, "Unknown command "},
        {"FRAM write at the first address", FRAMWrite(0x7E000, 128), Mask(TCmdRequest::FRAMWrite), ""},
        {"FRAM write at the last address", FRAMWrite(0x7E200, 128), Mask(TCmdRequest::FRAMWrite), ""},
        {"FRAM write behind the last address", FRAMWrite(0x7E201, 128), 0, "Unknown command "},
        {"FRAM write before the first address", FRAMWrite(0x7DFFF, 128), 0, "Unknown command "},
        {"FRAM write with 127 bytes", FRAMWrite(0x7E080, 127), 0, "Unknown command "},
        {"FRAM write with 129 bytes", FRAMWrite(0x7E080, 129), 0, "Unknown command "},
        {"another extended command", reptest::B({0x85, 0x40}), 0, "Unsupported command "},
        {"the version byte with a further byte", reptest::B({0x01, 0x00}), 0, "Unknown command "},
        {"bit 7 is not masked here", reptest::B({0xA9, 0x00}), 0, "Unknown command "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TQV_CommandInterpreter in(0);
        EXPECT_EQ(in.CheckCommand(r.cmd), r.request != 0);
        ExpectRequests(in, r.request);
        if (r.request == 0) {
            EXPECT_EQ(in.FErrorCode, QV_CmdIgnored);
            EXPECT_EQ(in.FErrorText, r.refusal + StrToHex(r.cmd));
        }
    }

    // One interpreter for all four commands, so each value is read right after its own call.
    TQV_CommandInterpreter in(0);
    ASSERT_TRUE(in.CheckCommand(reptest::B({0x03, 0x04})));
    EXPECT_EQ(in.FFRAMSlice, 4);
    ASSERT_TRUE(in.CheckCommand(reptest::B({0x10, 0x12, 0x34, 0x56})));
    EXPECT_EQ(in.FChannelSelection, 0x123456u);
    ASSERT_TRUE(in.CheckCommand(reptest::B({0x3F, 0x0C})));
    EXPECT_EQ(in.FChannelCount, 12);
    const std::string write = FRAMWrite(0x7E200, 128);
    ASSERT_TRUE(in.CheckCommand(write));
    // The offset is the address less the first FRAM address, 0x7E200 - 0x7E000 = 512, and the data
    // is everything after the six command bytes.
    EXPECT_EQ(in.FFRAMOffset, 512);
    EXPECT_EQ(in.FFRAMData, write.substr(6));
}

TEST(CommandInterpreter, EmptyAndLoginCommands) {
    // Captures the log so the missing-command error line can be checked.
    reptest::LogCapture log;
    TQV_CommandInterpreter in(log.Id());
    EXPECT_FALSE(in.CheckCommand(""));
    EXPECT_EQ(in.FErrorCode, QV_CmdIgnored);
    EXPECT_EQ(in.FErrorText, "command missing");
    EXPECT_NE(log.Text().find("ERROR: TQV_CommandInterpreter.CheckCommand: no command"), std::string::npos);
    // A login the card does not know: its password bytes never show in the refusal.
    EXPECT_FALSE(in.CheckCommand(reptest::B({0x85, 0x12, 0x31, 0x32, 0x33, 0x34})));
    // The two command bytes stay in hex, and everything after them is replaced by "<hidden>".
    EXPECT_EQ(in.FErrorText, "Unsupported command 8512<hidden>");
}

TEST(CommandInterpreter, ARefusalLeavesRequestsAndValues) {
    TQV_CommandInterpreter in(0);
    // 0xA9 is gate 0x29 with bit 7 set, giving index 9, 1000 ms and HighBit.
    ASSERT_TRUE(in.CheckCommand(reptest::B({0xA9})));
    ASSERT_TRUE(in.CheckCommand(reptest::B({0x0F})));
    // 0x3C is unknown, and 0xDA is 0x5A, an unsupported scrambler command. Neither refusal clears
    // the requests or gate values set before.
    EXPECT_FALSE(in.CheckCommand(reptest::B({0x3C})));
    EXPECT_FALSE(in.CheckCommand(reptest::B({0xDA})));
    EXPECT_EQ(in.FErrorText, "Unsupported scrambler command DA");
    EXPECT_EQ(in.FGateIndex, 9);
    EXPECT_EQ(in.FGateMs, 1000);
    ExpectRequests(in, Mask(TCmdRequest::Gate) | Mask(TCmdRequest::HighBit) | Mask(TCmdRequest::ReSync));
    // Taking a request clears it and no other.
    EXPECT_TRUE(in.Take(TCmdRequest::Gate));
    EXPECT_FALSE(in.Take(TCmdRequest::Gate));
    ExpectRequests(in, Mask(TCmdRequest::HighBit) | Mask(TCmdRequest::ReSync));
    // An accepted command leaves the error of the last refusal.
    EXPECT_EQ(in.FErrorCode, QV_CmdIgnored);
}

}  // namespace
