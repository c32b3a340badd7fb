// The I/O thread of a second-generation serial card against a card played on a pseudo-terminal:
// frames whole into the receive ring, stray bytes and headers that are no frames, tools, debug
// and cleared-buffer frames, user ids and checksums, commands with their length byte and the
// next-command delay, the resumption after a silent card, an unplugged and replugged card, a
// port that vanished, and closing while frames stream or a recovery runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "dev_tree.h"
#include "local_devices/QV_SerialDevice.h"
#include "log_test_support.h"
#include "platform/Clock.h"
#include "serial_card_support.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;
using serialtest::DataFrame;
using serialtest::EspCard;
using serialtest::EspFrame;
using serialtest::FrameAddress;
using serialtest::kDataFrameWords;
using serialtest::Values;
using serialtest::WaitUntil;

// The next whole frame of the receive ring ("" when none comes within timeoutMs).
std::string TakeFrame(TQV_SerialDevice& dev, int timeoutMs = 2000) {
    TCircularBuffer* ring = dev.ReceiveBuffer();
    std::string frame;
    WaitUntil(
        [&] {
            const std::string header = ring->PeekAnsiString(16);
            if (header.size() < 16) return false;
            frame = ring->ReadAnsiString(16 + 8 * static_cast<uint8_t>(header[5]));
            return !frame.empty();
        },
        timeoutMs);
    return frame;
}

// Takes frames from the ring until the one at address until came; true when they ran on
// without a gap from first. With resumed, the card may start over at first (the thread repeats
// its resumption command for every frame beyond the address that comes before the card has
// acted on the first one, and the card obeys each).
bool TakeContinuousUntil(TQV_SerialDevice& dev, uint32_t first, uint32_t until, int timeoutMs, bool resumed = false) {
    uint32_t expected = first;
    const long long end = PtyPeer::NowMs() + timeoutMs;
    while (PtyPeer::NowMs() < end) {
        const std::string f = TakeFrame(dev, 100);
        if (f.empty()) continue;
        const uint32_t a = FrameAddress(f);
        if (resumed && a == first) expected = first;
        EXPECT_EQ(a, expected) << "a gap in the frames";
        if (a != expected) return false;
        if (a == until) return true;
        expected = (a + kDataFrameWords) & 0xFFFFF;
    }
    ADD_FAILURE() << "frame " << until << " did not come";
    return false;
}

std::string Hex8(uint32_t a) {
    std::string s = "\x04\x73";
    for (int i = 3; i >= 0; --i) s += static_cast<char>((a >> (8 * i)) & 0xFF);
    return s;
}

class SerialThreadTest : public logtest::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        link_.PointTo(peer_->SlaveName());
        // The port is listed as the serial-port enumeration finds a USB adapter's port.
        tree_.Link(kByPathName, link_.Path());
    }

    // Opens a device whose card answers with a first frame at address first: the device takes
    // it for a second-generation card and starts its I/O thread.
    std::unique_ptr<TQV_SerialDevice> OpenEsp(uint32_t first = 0x100, bool lowLevel = false) {
        auto dev = std::make_unique<TQV_SerialDevice>(log_, 5, nullptr, true, link_.Path(), 115200);
        dev->SetLowLevelLog(lowLevel);
        dev->SetBlockingIO(true);
        std::string text;
        EXPECT_TRUE(dev->OpenPort(text)) << text;
        EXPECT_EQ(peer_->Read(2, 1000), "\x01\xBE");
        EXPECT_TRUE(peer_->Write(DataFrame(first)));
        EXPECT_EQ(dev->DeviceRead(0), "");  // finds out the peer kind
        EXPECT_EQ(dev->FPeerType.load(), ptESP);
        EXPECT_TRUE(dev->ThreadRunning());
        EXPECT_EQ(TakeFrame(*dev), DataFrame(first));
        return dev;
    }

    // Waits until the card's side received want (commands arrive with their length byte).
    bool PeerGets(const std::string& want, int timeoutMs = 2000) {
        pending_ += peer_->Read(want.size(), timeoutMs);
        const size_t p = pending_.find(want);
        if (p == std::string::npos) return false;
        pending_.erase(0, p + want.size());
        return true;
    }
    void Replug() {
        peer_ = std::make_unique<PtyPeer>();
        link_.PointTo(peer_->SlaveName());
        tree_.Link(kByPathName, link_.Path());
    }
    // The port's name goes, and with it its entry in the device folder (as when an adapter is
    // pulled out).
    void RemoveName() {
        link_.Remove();
        tree_.Unlink(kByPathName);
    }

    static constexpr const char* kByPathName = "pci-0000:00:14.0-usb-0:1:1.0-port0";
    DevTree tree_;
    DeviceLink link_;
    std::unique_ptr<PtyPeer> peer_ = std::make_unique<PtyPeer>();
    std::string pending_;
};

TEST_F(SerialThreadTest, FramesReachTheReceiveRingWhole) {
    auto dev = OpenEsp(0x100);
    EXPECT_TRUE(dev->FWriteDirect);
    EXPECT_TRUE(dev->BlockingIO());
    EXPECT_EQ(dev->SerialReadTimeoutMs(), 200);
    EXPECT_EQ(dev->FRepeatAddr.load(), 0x100 + kDataFrameWords);
    // A header announcing four values: 48 bytes, stored whole.
    const std::string four = EspFrame(0x62, 0x108, Values(4, 1.5));
    ASSERT_TRUE(peer_->Write(four + DataFrame(0x108 + 12)));
    EXPECT_EQ(TakeFrame(*dev), four);
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x108 + 12));
    EXPECT_EQ(dev->FRepeatAddr.load(), 0x108 + 12 + kDataFrameWords);
    // Frames written in pieces come out whole.
    const std::string frame = DataFrame(0x11C);
    ASSERT_TRUE(peer_->Write(frame.substr(0, 7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(peer_->Write(frame.substr(7)));
    EXPECT_EQ(TakeFrame(*dev), frame);
    dev->ClosePort();
    EXPECT_TRUE(Logged("QV_SerialThread.Execute started"));
    EXPECT_TRUE(Logged("QV_SerialThread.Execute terminated"));
    EXPECT_TRUE(Logged("QV_SerialThread.Destroy"));
}

TEST_F(SerialThreadTest, StrayBytesBeforeAFrame) {
    auto dev = OpenEsp(0x100);
    ASSERT_TRUE(peer_->Write("abc" + DataFrame(0x108)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x108));
    EXPECT_TRUE(
        Logged("ERROR: TQV_SerialDevice.ESPRead: TransmitReport Magic missing found=abcZ=0x6162635A expected=ZRA2"));
    EXPECT_TRUE(Logged("TQV_SerialDevice.ESPRead: TransmitReport Magic on pos=4"));
    // Sixteen bytes without a magic are dropped; a magic cut at their end is kept for the next read.
    ASSERT_TRUE(peer_->Write("0123456789abcdZR"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(peer_->Write(DataFrame(0x110).substr(2)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x110));
    EXPECT_TRUE(
        Logged("ERROR: TQV_SerialDevice.ESPRead: TransmitReport no Magic found in 30313233343536373839616263645A52"));
}

TEST_F(SerialThreadTest, HalfAHeaderFollowedBySilenceIsDropped) {
    auto dev = OpenEsp(0x100);
    ASSERT_TRUE(peer_->Write(DataFrame(0x108).substr(0, 8)));
    EXPECT_TRUE(WaitUntil([&] { return Logged("ESPRead Header failed, FremainingData=5A52413262020000"); }, 3000));
    // The next frame is read normally (it carries the address a recovery waits for).
    ASSERT_TRUE(peer_->Write(DataFrame(0x108)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x108));
}

TEST_F(SerialThreadTest, FramesOfOtherKinds) {
    struct Case {
        const char* name;
        std::string frame;
        bool stored;
        std::string tools;  // what reaches the tools ring
        const char* logText;
    };
    std::string toolsArea(
        "\x03"
        "abc",
        4);
    toolsArea.resize(8, '\0');
    const std::string debugArea = Values(1, 7.0);
    const Case cases[] = {
        {"tools with length byte", EspFrame('q', 0, toolsArea), false, "abc",
         "TQV_SerialDevice.ESPRead ToolsData Received(8->3): 616263"},
        {"tools without length byte", EspFrame('v', 0, toolsArea), false, toolsArea,
         "TQV_SerialDevice.ESPRead ToolsData Received(8->8): 0361626300000000"},
        {"debug", EspFrame('~', 0, debugArea), false, "", "Debug:       tReport=Magic: ZRA2 Type: 0x7E"},
        {"user id 6", DataFrame(0x108, 6), true, "",
         "ERROR: TQV_SerialDevice.ESPRead: TransmitReport invalid userId=0x06"},
        {"bad checksum", EspFrame(0x62, 0x108, Values(2, 1.0), 1, 0, 0, true), true, "",
         "ERROR: TQV_SerialDevice.ESPRead CheckSum failed CheckSum: "},
        {"25 values announced", EspFrame(0x62, 0x108, std::string()).replace(5, 1, 1, '\x19'), false, "",
         "TransmitReport invalid ValueCount=25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Replug();
        auto dev = OpenEsp(0x100, true);
        const uint32_t next = c.stored ? 0x108 + kDataFrameWords : 0x108;
        ASSERT_TRUE(peer_->Write(c.frame + DataFrame(next)));
        if (c.stored) {
            EXPECT_EQ(TakeFrame(*dev), c.frame);
        }
        EXPECT_EQ(TakeFrame(*dev), DataFrame(next));
        EXPECT_EQ(dev->GetToolsData(), c.tools);
        EXPECT_EQ(dev->FCFUserID.load(), 1);
        EXPECT_TRUE(Logged(c.logText)) << c.logText;
    }
    EXPECT_TRUE(Logged("TQV_SerialDevice.ESPRead Received(24): 5A5241327E01"));  // the debug frame, not stored
}

TEST_F(SerialThreadTest, ACleardBufferFrameEmptiesTheReceiveRing) {
    auto dev = OpenEsp(0x100);
    ASSERT_TRUE(peer_->Write(DataFrame(0x108)));
    EXPECT_TRUE(WaitUntil([&] { return dev->ReceiveBuffer()->GetCount() == 32; }, 2000));
    ASSERT_TRUE(peer_->Write(EspFrame('s', 0, std::string(), 1, 255)));
    EXPECT_TRUE(WaitUntil([&] { return Logged("TQV_SerialDevice.ESPRead: TransmitReport BufferCleared"); }, 2000));
    EXPECT_EQ(dev->ReceiveBuffer()->GetCount(), 0u);
    EXPECT_TRUE(dev->TakeBufferCleared());
    ASSERT_TRUE(peer_->Write(DataFrame(0x110)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x110));
}

TEST_F(SerialThreadTest, CommandsLeaveWithTheirLengthByteUnlessTheDelayRuns) {
    auto dev = OpenEsp(0x100);
    EspCard card(*peer_, 0x108, 20, true);
    EXPECT_TRUE(dev->DeviceWrite("\x01"));
    EXPECT_TRUE(card.WaitForCommand("\x01", 2000));
    dev->SetDelayNextCmdTicks(60000);
    EXPECT_TRUE(dev->DeviceWrite(std::string("\x85\x60", 2)));
    EXPECT_TRUE(WaitUntil([&] { return Logged("ERROR: TQV_SerialThread.SendNextCommand: delay cmd"); }, 2000));
    EXPECT_EQ(dev->IOThread()->CommandCount(), 1);
    dev->SetDelayNextCmdTicks(0);
    EXPECT_TRUE(card.WaitForCommand(std::string("\x85\x60", 2), 2000));
    EXPECT_TRUE(Logged("QV_SerialThread.AddCommand 028560"));
    EXPECT_TRUE(Logged("TQV_SerialThread.SendNextCommand: 028560"));
    EXPECT_TRUE(Logged("TQV_SerialDevice.SerialWrite 028560"));
    EXPECT_TRUE(Logged("{028560}"));
    // A login command's password never reaches a line.
    EXPECT_TRUE(dev->DeviceWrite(std::string("\x85\x12\x31\x32\x33\x34", 6)));
    EXPECT_TRUE(card.WaitForCommand(std::string("\x85\x12\x31\x32\x33\x34", 6), 2000));
    EXPECT_FALSE(Logged("31323334"));
}

TEST_F(SerialThreadTest, ResumptionAfterASilentCard) {
    // Edge case of the resumption: the frame before the silence makes $01000 the resumption
    // address; an older frame is dropped and the resume command leaves once.
    auto dev = OpenEsp(0x0FF8 - kDataFrameWords);
    ASSERT_TRUE(peer_->Write(DataFrame(0x0FF8)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x0FF8));
    EXPECT_EQ(dev->FRepeatAddr.load(), 0x1000u);
    EXPECT_TRUE(WaitUntil([&] { return dev->Recovering(); }, 2000));
    std::string text;
    EXPECT_EQ(dev->TakeLastError(text), QV_Err_DataTransferInterrupted);
    EXPECT_EQ(text, "Data transfer interrupted. Please check connection cable");
    EXPECT_TRUE(Logged("ERROR: TQV_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=01000"));

    ASSERT_TRUE(peer_->Write(DataFrame(0x0F00)));
    EXPECT_TRUE(PeerGets(std::string("\x06\x04\x73\x00\x00\x10\x00", 7)));
    ASSERT_TRUE(peer_->Write(DataFrame(0x0F08)));
    EXPECT_TRUE(WaitUntil([&] { return Logged("ignore report(32): " + StrToHex(DataFrame(0x0F08))); }, 2000));
    EXPECT_EQ(peer_->Read(7, 100), "");  // not sent again
    ASSERT_TRUE(peer_->Write(DataFrame(0x1000)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x1000));
    EXPECT_FALSE(dev->Recovering());
    EXPECT_EQ(dev->TakeLastError(text), QV_No_Err_Recovered);
    EXPECT_EQ(text, "Data transmission recovered");
    EXPECT_EQ(dev->ReceiveBuffer()->GetCount(), 0u);  // the dropped frames never reached the ring
    EXPECT_TRUE(Logged("TQV_SerialDevice.ESPRead: BufferPtr=00F00 RepeatAddr=01000"));
    EXPECT_TRUE(Logged("TQV_SerialDevice.ESPRead: set resumption address 01000"));
    EXPECT_TRUE(Logged("TQV_SerialDevice.ESPRead: resumption address reached"));
}

TEST_F(SerialThreadTest, AFrameBeyondTheResumptionAddressAsksAgain) {
    auto dev = OpenEsp(0x0FF8);
    EXPECT_TRUE(WaitUntil([&] { return dev->Recovering(); }, 2000));
    const std::string resume = std::string("\x06", 1) + Hex8(0x1000);
    ASSERT_TRUE(peer_->Write(DataFrame(0x1100)));
    EXPECT_TRUE(PeerGets(resume));
    ASSERT_TRUE(peer_->Write(DataFrame(0x1108)));
    EXPECT_TRUE(
        WaitUntil([&] { return Logged("ESPRead: BufferPtr > RepeatAddr -> repeat resumption address"); }, 2000));
    ASSERT_TRUE(peer_->Write(DataFrame(0x1110)));
    EXPECT_TRUE(PeerGets(resume));
    ASSERT_TRUE(peer_->Write(DataFrame(0x1000)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x1000));
    EXPECT_FALSE(dev->Recovering());
}

TEST_F(SerialThreadTest, TheResumptionAddressWrapsWithTheCardBuffer) {
    auto dev = OpenEsp(0xFFFF8);
    EXPECT_EQ(dev->FRepeatAddr.load(), 0u);  // 0xFFFF8 + 8 within the 20 address bits
    EXPECT_TRUE(WaitUntil([&] { return dev->Recovering(); }, 2000));
    ASSERT_TRUE(peer_->Write(DataFrame(0x00010)));
    EXPECT_TRUE(PeerGets(std::string("\x06", 1) + Hex8(0)));
    ASSERT_TRUE(peer_->Write(DataFrame(0x00000)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(0x00000));
    EXPECT_FALSE(dev->Recovering());
}

}  // namespace

TEST_F(SerialThreadTest, AStreamingCardThatPausesIsAskedToResend) {
    auto dev = OpenEsp(0x100);
    EspCard card(*peer_, 0x108, 10, true);
    EXPECT_TRUE(TakeContinuousUntil(*dev, 0x108, 0x108 + 10 * kDataFrameWords, 3000));
    card.Pause();
    EXPECT_TRUE(WaitUntil([&] { return dev->Recovering(); }, 2000));
    std::string text;
    EXPECT_EQ(dev->TakeLastError(text), QV_Err_DataTransferInterrupted);
    // Frames that came before the silence are still in the ring; the card then goes on from
    // a later address, is asked to resend and the ring runs on without a gap.
    while (!TakeFrame(*dev, 50).empty()) {
    }
    const uint32_t repeat = dev->FRepeatAddr.load();
    card.Resume(repeat + 40 * kDataFrameWords);
    EXPECT_TRUE(card.WaitForCommand(Hex8(repeat), 3000));
    EXPECT_TRUE(TakeContinuousUntil(*dev, repeat, repeat + 50 * kDataFrameWords, 5000, true));
    EXPECT_FALSE(dev->Recovering());
    EXPECT_EQ(dev->TakeLastError(text), QV_No_Err_Recovered);
}

TEST_F(SerialThreadTest, UnpluggedCardRecoversWhenPluggedInAgain) {
    auto dev = OpenEsp(0x100);
    {
        EspCard card(*peer_, 0x108, 10, true);
        EXPECT_TRUE(TakeContinuousUntil(*dev, 0x108, 0x108 + 5 * kDataFrameWords, 3000));
        card.Stop();
    }
    while (!TakeFrame(*dev, 50).empty()) {
    }
    const uint32_t repeat = dev->FRepeatAddr.load();
    peer_->Close();
    RemoveName();
    // The hang-up: the thread asks for a recovery, closes the port and ends.
    EXPECT_TRUE(WaitUntil([&] { return dev->IsPortClosed() && !dev->ThreadRunning(); }, 2000));
    EXPECT_TRUE(dev->Recovering());
    EXPECT_TRUE(dev->FPortIsOpened.load());
    EXPECT_FALSE(dev->DeviceWrite("\x01"));  // no thread takes commands now
    // Reads report the interruption while the port cannot be opened again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dev->DeviceRead(16), "");
        std::string text;
        EXPECT_EQ(dev->TakeLastError(text), QV_Err_DataTransferInterrupted);
        EXPECT_EQ(text, "Data transfer interrupted. Please check connection cable");
    }
    Replug();
    EspCard card(*peer_, repeat + 20 * kDataFrameWords, 10, true);
    // What an empty read of the application does: the port opens again with a new thread.
    EXPECT_TRUE(WaitUntil(
        [&] {
            dev->CheckDeviceClosed();
            return dev->ThreadRunning();
        },
        3000));
    EXPECT_TRUE(card.WaitForCommand(Hex8(repeat), 3000));
    EXPECT_TRUE(TakeContinuousUntil(*dev, repeat, repeat + 30 * kDataFrameWords, 5000, true));
    std::string text;
    EXPECT_EQ(dev->TakeLastError(text), QV_No_Err_Recovered);
    const std::string log = Log();
    EXPECT_NE(log.find("TQV_SerialDevice.SerialReadAnsi terminate thread"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SerialReadAnsi close handle"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.CheckDeviceClosed -> ReOpen"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread"), std::string::npos);
}

TEST_F(SerialThreadTest, APortThatVanishedIsClosedAfterTwoSilentSeconds) {
    platform::ManualClock clock(1000, 45000.5);
    platform::ScopedClock scoped(&clock);
    auto dev = OpenEsp(0x100);
    // The adapter's name goes away while its descriptor stays readable and silent.
    RemoveName();
    EXPECT_TRUE(WaitUntil([&] { return dev->Recovering(); }, 2000));
    EXPECT_FALSE(dev->IsPortClosed());
    clock.Advance(2500);
    EXPECT_TRUE(WaitUntil([&] { return dev->IsPortClosed() && !dev->ThreadRunning(); }, 3000));
    EXPECT_TRUE(Logged("ERROR: TQV_SerialDevice.SerialReadAnsi timeout check port"));
    EXPECT_TRUE(Logged("ERROR: TQV_SerialDevice.SerialReadAnsi unknown port " + link_.Path()));
    EXPECT_EQ(dev->DeviceRead(16), "");
    std::string text;
    EXPECT_EQ(dev->TakeLastError(text), QV_Err_DataTransferInterrupted);
    // Back under its name: opened again with a new thread, which resumes.
    const uint32_t repeat = dev->FRepeatAddr.load();
    link_.PointTo(peer_->SlaveName());
    tree_.Link(kByPathName, link_.Path());
    EXPECT_EQ(dev->DeviceRead(16), "");
    EXPECT_TRUE(dev->ThreadRunning());
    ASSERT_TRUE(peer_->Write(DataFrame(repeat + kDataFrameWords)));
    EXPECT_TRUE(PeerGets(std::string("\x06", 1) + Hex8(repeat)));
    ASSERT_TRUE(peer_->Write(DataFrame(repeat)));
    EXPECT_EQ(TakeFrame(*dev), DataFrame(repeat));
    EXPECT_FALSE(dev->Recovering());
}

TEST_F(SerialThreadTest, APortStillListedStaysOpenAfterTwoSilentSeconds) {
    platform::ManualClock clock(1000, 45000.5);
    platform::ScopedClock scoped(&clock);
    auto dev = OpenEsp(0x100);
    // The card falls silent, but the device folder still lists its port.
    EXPECT_TRUE(WaitUntil([&] { return dev->Recovering(); }, 2000));
    clock.Advance(2500);
    EXPECT_TRUE(WaitUntil([&] { return Logged("ERROR: TQV_SerialDevice.SerialReadAnsi timeout check port"); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Logged("unknown port"));
    EXPECT_FALSE(dev->IsPortClosed());
    EXPECT_TRUE(dev->ThreadRunning());
}

TEST_F(SerialThreadTest, ClosingWhileFramesStreamStopsTheCardAndTheThread) {
    for (const bool tool : {false, true}) {
        SCOPED_TRACE(tool ? "tool context" : "normal");
        Replug();
        auto dev = OpenEsp(0x100);
        EspCard card(*peer_, 0x108, 2, true);
        EXPECT_TRUE(TakeContinuousUntil(*dev, 0x108, 0x108 + 10 * kDataFrameWords, 3000));
        if (tool) {
            // Tool context is switched on a closed port here; the close below sends both stops.
            dev->ClosePort();
            dev->SetContextTool(true);
            std::string text;
            ASSERT_TRUE(dev->OpenPort(text));
            EXPECT_TRUE(dev->ThreadRunning());  // a known second-generation card gets its thread
        }
        const long long start = PtyPeer::NowMs();
        dev->ClosePort();
        EXPECT_LT(PtyPeer::NowMs() - start, 2500);
        EXPECT_EQ(dev->IOThread(), nullptr);
        EXPECT_TRUE(dev->IsPortClosed());
        EXPECT_FALSE(dev->FPortIsOpened.load());
        EXPECT_TRUE(card.WaitForCommand(std::string("\x85\x60", 2), 1000));
        const auto commands = card.Commands();
        const bool downloadEnd =
            std::find(commands.begin(), commands.end(), std::string("\x85\x11", 2)) != commands.end();
        EXPECT_EQ(downloadEnd, tool);
    }
    EXPECT_TRUE(Logged("TQV_SerialDevice.ClosePort ESP -> send stop cmd"));
}

// Under the thread sanitizer: a close that meets the recovery of a card that was just unplugged,
// with the application's reads reopening the port in between.
TEST_F(SerialThreadTest, CloseDuringRecovery) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        Replug();
        auto dev = OpenEsp(0x100);
        {
            EspCard card(*peer_, 0x108, 2, true);
            EXPECT_FALSE(TakeFrame(*dev).empty());
            card.Stop();
        }
        peer_->Close();
        if (round % 2 == 1) {
            Replug();  // a new card under the name: the reads below may open it again
            dev->DeviceRead(16);
        } else {
            // The name goes with the card (a pseudo-terminal's name is soon given to another).
            RemoveName();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        dev->DeviceRead(16);
        const long long start = PtyPeer::NowMs();
        dev->ClosePort();
        EXPECT_LT(PtyPeer::NowMs() - start, 2500);
        EXPECT_EQ(dev->IOThread(), nullptr);
        EXPECT_TRUE(dev->IsPortClosed());
    }
}
