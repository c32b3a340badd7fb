// What the data connection of a network card puts into the rings: CDC blocks (split, repeated,
// misaligned, oversized, after a reopen, with their flags, tools data) and second-generation
// frames (foreign bytes, a magic cut between windows, too many values, short rests, debug,
// tools and cleared frames), and the full ring.
#include <gtest/gtest.h>

#include "core/QV_Utils.h"
#include "fakes/cdc_blocks.h"
#include "feed_test_support.h"
#include "network_card_support.h"

namespace {

using cdc_blocks::Block;
using cdc_blocks::BlockSpec;
using feedtest::EspFrame;
using nettest::NetCardTest;

class Data : public NetCardTest {
protected:
    TQV_NetworkDevice& Fresh() { return NetCardTest::Device(); }
    static std::string Ring(TQV_NetworkDevice& d) {
        return d.ReceiveBuffer()->PeekAnsiString(d.ReceiveBuffer()->GetCount());
    }
    static std::string Tools(TQV_NetworkDevice& d) { return d.GetToolsData(); }
    size_t Count(const std::string& text) {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

BlockSpec At(uint32_t readAddress, uint32_t flags = 0, uint32_t blockSize = 64) {
    BlockSpec s;
    s.readAddress = readAddress;
    s.flags = flags;
    s.blockSize = blockSize;
    return s;
}

TEST_F(Data, CdcBlocksWholeSplitAndRepeated) {
    TQV_NetworkDevice& d = Fresh();
    const std::string a = cdc_blocks::SecondsReport(1), b = cdc_blocks::SecondsReport(2);
    const std::string blockA = Block(a, At(0x100)), blockB = Block(b, At(0x110));
    // Split over two reads: the first part waits, the completed block comes once.
    d.ProcessReceivedData(blockA.substr(0, 20));
    EXPECT_EQ(d.FPeerType.load(), ptUnknown) << "20 bytes tell nothing";
    EXPECT_EQ(Ring(d), "");
    d.ProcessReceivedData(blockA.substr(0, 40));
    EXPECT_EQ(d.FPeerType.load(), ptColdfire);
    EXPECT_EQ(d.RemainingData(), blockA.substr(0, 40));
    d.ProcessReceivedData(blockA.substr(40) + blockB);
    EXPECT_EQ(Ring(d), a + b);
    EXPECT_EQ(d.RemainingData(), "");
    EXPECT_EQ(Count("received same block"), 0u);
    EXPECT_EQ(d.FCFUserID.load(), 1);
    EXPECT_NE(d.LastReceiveTick(), 0u);
    // The same block again is dropped with its three error lines and flag bit 0.
    d.ProcessReceivedData(blockB);
    EXPECT_EQ(Ring(d), a + b);
    EXPECT_EQ(Count("ERROR: ### NetworkDevice: received same block -> ignore it"), 1u);
    EXPECT_EQ(Count("ERROR: ### NetworkDevice: blockData="), 1u);
    EXPECT_EQ(Count("ERROR: ### NetworkDevice: Data="), 1u);
    EXPECT_EQ(d.ErrorFlags() & 0x01, 0x01);
    d.ProcessReceivedData(Block(a, At(0x120)));
    EXPECT_EQ(d.ErrorFlags(), 0) << "data resets the recovery flags";
}

TEST_F(Data, MisalignedAndOversizedCdcBlocks) {
    TQV_NetworkDevice& d = Fresh();
    const std::string a = cdc_blocks::SecondsReport(1);
    // Before the card is known, foreign bytes in front are dropped up to the first header.
    d.ProcessReceivedData("junk!" + Block(a, At(0x100)));
    EXPECT_EQ(Ring(d), a);
    // Once known, a read that does not begin with a header is dropped whole.
    d.ProcessReceivedData("x" + Block(a, At(0x110)));
    EXPECT_EQ(Ring(d), a);
    EXPECT_EQ(Count("ERROR: ### CDC-Header-Block has bad format: "), 1u);
    // A block larger than 1 MiB is no block.
    cdc_blocks::Words w;
    w.blockSize = (1u << 20) + 64;
    w.byteCount = 4;
    d.ProcessReceivedData(cdc_blocks::Header(w) + "abcd");
    EXPECT_EQ(Count("ERROR: ### CDC-Header-Block has bad format: "), 2u);
    EXPECT_EQ(d.RemainingData(), "") << "nothing waits for a block that never fits";
    d.ProcessReceivedData(Block(a, At(0x120)));
    EXPECT_EQ(Ring(d), a + a) << "the next read at a block boundary is taken";
}

TEST_F(Data, ContinuityAfterAReopen) {
    const std::string a = cdc_blocks::SecondsReport(1);
    const struct {
        const char* name;
        bool requested;
        uint32_t last, address;
        bool cleared;  // the block carries the buffer-cleared flag
        std::string ring;
        TQV_Result code;
        std::string text;
        bool marked;
    } cases[] = {
        {"fits", false, 0x100, 0x100 + static_cast<uint32_t>(a.size()), false, "old" + a, QV_No_Err, "", false},
        {"repeated block", false, 0x100, 0x100, false, "old", QV_No_Err, "", false},
        {"lost, requested reopen", true, 0x100, 0x5555, false, a, QV_Err_Reconnected,
         "Data lost! Data transfer restarted", true},
        {"lost with the cleared flag", false, 0x100, 0x5555, true, a, QV_Err_Reconnected,
         "Data lost! Data transfer restarted", true},
    };
    for (const auto& c : cases) {
        TQV_NetworkDevice& d = Fresh();
        d.ProcessReceivedData(Block(a, At(c.last)));  // the last block before the break
        d.ReceiveBuffer()->Clear();
        d.TakeBufferCleared();
        d.ReceiveBuffer()->WriteAnsiStringAll("old");
        d.SetReconnectMark(c.requested, true);
        d.ProcessReceivedData(Block(a, At(c.address, c.cleared ? cdc_blocks::kBufferCleared : 0)));
        EXPECT_EQ(d.GetLastErrorCode(), c.code) << c.name;
        EXPECT_EQ(d.GetLastErrorText(), c.text) << c.name;
        EXPECT_EQ(d.TakeBufferCleared(), c.marked) << c.name;
        EXPECT_EQ(Ring(d), c.ring) << c.name;
        EXPECT_FALSE(c.requested ? d.RequestedReconnect() : d.AfterReconnect()) << c.name << ": tested once";
    }
}

TEST_F(Data, CdcFlagsToolsDataAndTheStreamRestart) {
    TQV_NetworkDevice& d = Fresh();
    const std::string a = cdc_blocks::SecondsReport(7);
    d.ProcessReceivedData(Block(a, At(0x100)));
    // Buffer cleared, also without payload: the ring is emptied and marked.
    d.ProcessReceivedData(Block("", At(0x100, cdc_blocks::kBufferCleared)));
    EXPECT_EQ(Ring(d), "");
    EXPECT_TRUE(d.TakeBufferCleared());
    EXPECT_EQ(Count("### NetworkDevice Buffer cleared ###"), 1u);
    // Channel selection: the synthetic report 7021 goes in front of the block's payload.
    d.ProcessReceivedData(Block(a, At(0x110, cdc_blocks::kChannelSelection | (0xABCDEFu << 8))));
    EXPECT_EQ(Ring(d), MakeChannelSelectionReport(0xABCDEF) + a);
    // Tools data goes to the tools ring only.
    d.ProcessReceivedData(Block("tools", At(0x120, cdc_blocks::kToolsData)));
    EXPECT_EQ(Tools(d), "tools");
    EXPECT_EQ(Ring(d), MakeChannelSelectionReport(0xABCDEF) + a);
}

TEST_F(Data, IgnoredDataUntilTheCardClearsItsBuffer) {
    TQV_NetworkDevice& d = Fresh();
    std::string error;
    ASSERT_TRUE(d.OpenPort(error));
    ASSERT_TRUE(d.DeviceWrite("\x81"));
    d.TakeBufferCleared();
    const std::string a = cdc_blocks::SecondsReport(7);
    d.ProcessReceivedData(Block(a, At(0x300)));
    EXPECT_EQ(Ring(d), "");
    EXPECT_TRUE(d.TakeBufferCleared()) << "dropped data marks the ring";
    EXPECT_EQ(Count("NetworkDevice: IgnoreDataUntilStreamInterrupted (" + std::to_string(a.size()) + "): "), 1u);
    d.ProcessReceivedData(Block("", At(0x300, cdc_blocks::kBufferCleared)));
    EXPECT_EQ(Count("### NetworkDevice Reset IgnoreDataUntilStreamInterrupted"), 1u);
    d.ProcessReceivedData(Block(a, At(0x310)));
    EXPECT_TRUE(d.TakeBufferCleared());
    EXPECT_EQ(Ring(d), a);
}

TEST_F(Data, SecondGenerationFrames) {
    TQV_NetworkDevice& d = Fresh();
    const std::string f1 = EspFrame(0x62, feedtest::LEDouble(1.5), 7, 0, 0x100);
    const std::string f2 = EspFrame(0x62, feedtest::LEDouble(2.5), 8, 0, 0x102);
    d.ProcessReceivedData(f1);
    ASSERT_EQ(d.FPeerType.load(), ptESP);
    EXPECT_EQ(Ring(d), f1);
    // Five foreign bytes in front: one "Magic missing" line, the magic at position 6.
    d.ProcessReceivedData("12345" + f2);
    EXPECT_EQ(Ring(d), f1 + f2);
    EXPECT_EQ(Count("TransmitReport Magic missing found=1234=0x31323334 expected=ZRA2"), 1u);
    EXPECT_EQ(Count("### NetworkDevice: TransmitReport Magic on pos=6"), 1u);
    // A rest of fewer than 4 bytes, and 4..15 bytes beginning with the magic, wait for more.
    d.ProcessReceivedData(f1 + "ZR");
    EXPECT_EQ(d.RemainingData(), "ZR");
    d.ProcessReceivedData(f2.substr(2, 8));
    EXPECT_EQ(d.RemainingData(), f2.substr(0, 10));
    d.ProcessReceivedData(f2.substr(10));
    EXPECT_EQ(Ring(d), f1 + f2 + f1 + f2);
    // A frame with 25 values counts as no magic: bytes are dropped up to the next frame.
    std::string bad = EspFrame(0x62, std::string(8 * 25, '\0'));
    d.ProcessReceivedData(bad.substr(0, 40) + f1);
    EXPECT_EQ(Ring(d), f1 + f2 + f1 + f2 + f1);
}

TEST_F(Data, MagicCutAtTheEndOfASearchWindowIsFound) {
    TQV_NetworkDevice& d = Fresh();
    const std::string f1 = EspFrame(0x62, feedtest::LEDouble(1.5));
    d.ProcessReceivedData(f1);
    d.ReceiveBuffer()->Clear();
    d.TakeBufferCleared();
    // The first window (208 bytes) ends after "ZR" of the next magic.
    const std::string junk(206, 'j');
    d.ProcessReceivedData(junk + f1);
    EXPECT_EQ(Ring(d), f1);
    EXPECT_EQ(Count("### NetworkDevice: TransmitReport no Magic found"), 1u);
}

TEST_F(Data, DebugToolsAndClearedFrames) {
    TQV_NetworkDevice& d = Fresh();
    const std::string data = EspFrame(0x62, feedtest::LEDouble(1.5));
    d.ProcessReceivedData(data);
    const std::string debug = EspFrame('~', std::string(8, 'd'));
    const std::string tools = EspFrame('q', std::string("\x03") + "abc" + std::string(4, '\0'));
    const std::string cleared = EspFrame('s', "", kFrameInfoBufferCleared);
    d.ProcessReceivedData(debug + tools);
    EXPECT_EQ(Ring(d), data) << "debug and tools frames are not report data";
    EXPECT_EQ(Tools(d), "abc");
    EXPECT_EQ(Count("NetworkDevice Received(24): " + StrToHex(debug)), 1u) << "logged without low-level logging";
    d.ProcessReceivedData(cleared);
    EXPECT_EQ(Ring(d), "");
    EXPECT_TRUE(d.TakeBufferCleared());
    EXPECT_EQ(Count("### NetworkDevice TransmitReport BufferCleared ###"), 1u);
    EXPECT_EQ(Count("NetworkDevice Received(16): " + StrToHex(cleared)), 1u);
}

TEST_F(Data, AFullRingIsClearedAndWrittenAgain) {
    TQV_NetworkDevice& d = Fresh();
    const std::string a = cdc_blocks::SecondsReport(9);
    d.ProcessReceivedData(Block(a, At(0x100)));
    d.ReceiveBuffer()->WriteAnsiStringAll(std::string(CircularBufferSize - 2 * a.size() + 1, '\x01'));
    d.TakeBufferCleared();
    d.ProcessReceivedData(Block(a, At(0x110)));
    EXPECT_EQ(d.GetLastErrorCode(), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(d.GetLastErrorText(), "NetworkDevice: Receive buffer overflow, buffer cleared");
    EXPECT_TRUE(d.TakeBufferCleared());
    EXPECT_EQ(Ring(d), a);
}

}  // namespace
