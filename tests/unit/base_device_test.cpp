// The abstract device through a small test kind: reads with and without the blocking wait, the
// error state, the process-wide next-command delay on the manual clock, identity setters, the
// start-state detection, the raw-data save file and the fields reader threads share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "unit/test_thread.h"
#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "log_test_support.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "unit/test_device.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;

// Every test runs against a manual clock installed through ScopedClock, so delay and year checks
// never depend on real time. The log_ member from LoggedTest collects the lines that Log() and
// CountLogged() search.
class BaseDeviceTest : public logtest::LoggedTest {
protected:
    // The start value 5000 is checked later in the "now=5000" line that SetDelayNextCmdTicks logs.
    BaseDeviceTest() : clock_(5000), scoped_(&clock_) {}  // the manual clock stands in 2023

    // Each call builds a separate device with the fixture's log. The unique_ptr lets a test
    // destroy one mid-test with reset(), which ends its delay or its saving. ev, when given,
    // replaces the device's own receive event.
    std::unique_ptr<TTestDevice> Make(TQV_DeviceType kind = QV_CDC, TQV_Event* ev = nullptr, bool reset = true) {
        return std::make_unique<TTestDevice>(log_, kind, 3, ev, reset);
    }

    // Declared before scoped_, so the clock is built before scoped_ takes its address and is
    // destroyed after scoped_ removes it.
    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
};

}  // namespace

// DeviceRead asks for 10 bytes but only 9 are stored, so it returns nothing and leaves all 9 in
// the ring.
TEST_F(BaseDeviceTest, ReadTakesAllOrNothing) {
    auto dev = Make();
    ASSERT_TRUE(dev->Feed("123456789"));
    EXPECT_EQ(dev->DeviceRead(10), "");
    EXPECT_EQ(dev->GetBufferAmount(), 9);
    EXPECT_GE(dev->closedChecks.load(), 1);  // nothing came: the kind may notice a lost device
    // Peeks copy from the front without consuming, so all three see "1".
    EXPECT_EQ(dev->PeekAnsi(3), "123");
    EXPECT_EQ(dev->PeekData(3), "123");
    uint8_t b = 0;
    EXPECT_TRUE(dev->PeekChar(b));
    EXPECT_EQ(b, '1');
    // Confirming more than is stored (10 of 9) or a negative count is refused. Confirming 2 drops
    // "12", which is why the raw read then starts at "3".
    EXPECT_FALSE(dev->ConfirmPeekedData(10));
    EXPECT_FALSE(dev->ConfirmPeekedData(-1));
    EXPECT_TRUE(dev->ConfirmPeekedData(2));
    EXPECT_EQ(dev->DeviceReadRaw(3), "345");
    // count is what is left after "345" went (4). max stays at the high-water mark of 9 until the
    // ring is drained, after which it reads 0.
    int32_t count = 0, max = 0;
    dev->GetBufferAmounts(count, max);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(max, 9);
    EXPECT_EQ(dev->GetMaxBufferAmount(), 9);
    EXPECT_EQ(dev->DeviceRead(4), "6789");
    EXPECT_EQ(dev->GetMaxBufferAmount(), 0);
}

// Whether a read waited shows in the receive event: a wait consumes it. The rings here leave
// the event alone when they find too little, so only the wait can clear it.
TEST_F(BaseDeviceTest, BlockingReadWaitsOnceAndNotAfterAnError) {
    TQV_Event ev;
    auto dev = Make(QV_CDC, &ev, false);
    dev->SetBlockingIO(true);
    // The long timeout is never reached: the read consumes the pre-set event once, still finds
    // nothing and returns empty. A waiting read would otherwise hold the test for 10 s.
    dev->SetReadTimeoutMs(10000);

    ev.SetEvent();
    EXPECT_EQ(dev->DeviceRead(1), "");
    EXPECT_EQ(ev.WaitFor(0), 1) << "the read should have waited on the event";

    // With an error recorded, DeviceRead and PeekAnsi both return empty at once, and the event
    // stays set (WaitFor gives 0).
    dev->SetLastError(QV_Err_DataTransferInterrupted, "gone");
    ev.SetEvent();
    EXPECT_EQ(dev->DeviceRead(1), "");
    EXPECT_EQ(dev->PeekAnsi(1), "");
    EXPECT_EQ(ev.WaitFor(0), 0) << "with an error recorded the read must not wait";

    // Non-blocking reads never wait.
    auto plain = Make(QV_CDC, &ev, false);
    // plain never had SetBlockingIO(true), so the set event survives the read.
    ev.SetEvent();
    EXPECT_EQ(plain->DeviceRead(1), "");
    EXPECT_EQ(ev.WaitFor(0), 0);
}

TEST_F(BaseDeviceTest, BlockingReadGetsBytesThatArriveWhileItWaits) {
    auto dev = Make();
    dev->SetBlockingIO(true);
    dev->SetReadTimeoutMs(10000);
    ASSERT_TRUE(dev->Feed("123456789"));
    // The writer's Feed sets the device's own receive event and wakes the waiting read. The read
    // then has all 10 bytes and returns them in one piece.
    FnThread writer([&] { dev->Feed("0"); });
    EXPECT_EQ(dev->DeviceRead(10), "1234567890");
    // Joining here makes sure Feed has finished before the device can go away.
    writer.WaitFor();
}

// While open, SetBlockingIO(true) is ignored; after ClosePort the same call takes effect.
TEST_F(BaseDeviceTest, BlockingIOChangesOnlyWhileThePortIsClosed) {
    auto dev = Make();
    std::string err;
    ASSERT_TRUE(dev->OpenPort(err));
    dev->SetBlockingIO(true);
    EXPECT_FALSE(dev->BlockingIO());
    dev->ClosePort();
    dev->SetBlockingIO(true);
    EXPECT_TRUE(dev->BlockingIO());
}

TEST_F(BaseDeviceTest, ErrorStateIsTakenAndClearedInOneStep) {
    auto dev = Make();
    std::string text = "unchanged";
    // With no error recorded, the code is QV_No_Err and the text argument is left untouched.
    EXPECT_EQ(dev->TakeLastError(text), QV_No_Err);
    EXPECT_EQ(text, "unchanged");

    dev->SetSystemErrorMsg(5, "USB", "I/O failed");
    EXPECT_EQ(dev->GetSystemErrorCode(), 5);
    EXPECT_EQ(dev->TakeLastError(text), QV_System_Err);
    // The text is built as prefix, ": (", code, ")=", message. Taking it also clears the code, the
    // system error code and the text, as the next three checks show.
    EXPECT_EQ(text, "USB: (5)=I/O failed");
    EXPECT_EQ(dev->TakeLastError(text), QV_No_Err);
    EXPECT_EQ(dev->GetSystemErrorCode(), 0);
    EXPECT_EQ(dev->GetLastErrorText(), "");

    dev->SetSystemError(2, "open");
    // Given only a number, the message is the system text for errno 2.
    EXPECT_EQ(dev->GetLastErrorText(), "open: (2)=No such file or directory");
    // A newer error replaces one not yet taken.
    dev->SetLastError(QV_Err_ReceiveBufferOverflow, "overflow");
    EXPECT_EQ(dev->TakeLastError(text), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(text, "overflow");
}

// The delay is set to 20 at now=5000. After 5 ticks, 15 remain. After 25 the getter reports 1
// instead of 0 and logs "report missing", and so again after 100025. This gives the count of 2.
// Only SetDelayNextCmdTicks(0) ends it.
TEST_F(BaseDeviceTest, NextCommandDelayRunsOnTheManualClock) {
    auto dev = Make();
    EXPECT_EQ(dev->GetDelayNextCmdTicks(), 0u);
    dev->SetDelayNextCmdTicks(20);
    clock_.Advance(5);
    EXPECT_EQ(dev->GetDelayNextCmdTicks(), 15u);
    clock_.Advance(20);
    EXPECT_EQ(dev->GetDelayNextCmdTicks(), 1u);
    clock_.Advance(100000);
    EXPECT_EQ(dev->GetDelayNextCmdTicks(), 1u);  // never ends by itself
    EXPECT_EQ(CountLogged("TQV_BaseDevice.GetDelayNextCmdTicks report missing 1 now="), 2u);
    EXPECT_EQ(CountLogged("TQV_BaseDevice.GetDelayNextCmdTicks 15 now="), 1u);
    dev->SetDelayNextCmdTicks(0);
    EXPECT_EQ(dev->GetDelayNextCmdTicks(), 0u);
    EXPECT_NE(Log().find("TQV_BaseDevice.SetDelayNextCmdTicks delay finished Device=TestDevice QV_CDC: test"),
              std::string::npos);
    EXPECT_NE(Log().find("TQV_BaseDevice.SetDelayNextCmdTicks 20 now=5000 ms="), std::string::npos);
}

// One delay is shared by every device in the process and belongs to the device that started it.
TEST_F(BaseDeviceTest, NextCommandDelayIsSharedAndEndsWithTheDeviceThatStartedIt) {
    auto a = Make();
    auto b = Make(QV_Remote);
    std::string err;
    ASSERT_TRUE(a->OpenPort(err));
    ASSERT_TRUE(b->OpenPort(err));

    a->SetDelayNextCmdTicks(20);
    // b sees the full 20 because the manual clock has not moved.
    EXPECT_EQ(b->GetDelayNextCmdTicks(), 20u);  // process-wide
    b->ClosePort();                             // another device closing leaves it
    EXPECT_EQ(a->GetDelayNextCmdTicks(), 20u);
    a->ClosePort();
    EXPECT_EQ(b->GetDelayNextCmdTicks(), 0u);

    ASSERT_TRUE(a->OpenPort(err));
    a->SetDelayNextCmdTicks(20);
    // Destroying the starter ends the delay just as its close does.
    a.reset();  // destroyed without a close
    EXPECT_EQ(b->GetDelayNextCmdTicks(), 0u);

    // Started by b, ended by anyone: a later close of b does not touch a newer delay.
    auto c = Make();
    b->SetDelayNextCmdTicks(20);
    c->SetDelayNextCmdTicks(0);
    c->SetDelayNextCmdTicks(30);
    b.reset();
    EXPECT_EQ(c->GetDelayNextCmdTicks(), 30u);
    // Ending the last delay keeps this process-wide state out of later tests.
    c->SetDelayNextCmdTicks(0);
}

// The start state is decided from the first report only, so each case gets a fresh device.
TEST_F(BaseDeviceTest, StartStateFromTheFirstTimeStampReport) {
    struct Case {
        std::string data;
        TQV_DeviceStartState expect;
    };
    const Case cases[] = {
        {std::string("\xAA\x08\x70\x16\x00\x00\x00\x01\xBF", 9), ds_ColdStart},
        {std::string("\x08\x70\x16\x00\x00\x01\x2C", 7), ds_WarmStart},
        {std::string("\x08\x70\x16\x00", 4), ds_WarmStart},  // cut short
        {std::string("\x08\x70\x17\x00\x00\x00\x01", 7), ds_unknown},
    };
    for (const Case& c : cases) {
        auto dev = Make();
        dev->CheckTimeStampBytes(c.data);
        // On failure the bytes are shown as hex to tell the cases apart.
        EXPECT_EQ(dev->FDeviceStartState.load(), c.expect) << StrToHex(c.data);
    }
    auto dev = Make();
    dev->CheckTimeStampBytes(cases[1].data);
    // The earlier report already decided warm, so this one is ignored.
    dev->CheckTimeStampBytes(cases[0].data);  // decided once
    EXPECT_EQ(dev->FDeviceStartState.load(), ds_WarmStart);
    EXPECT_NE(Log().find("TQV_BaseDevice.CheckTimeStampBytes Timestamp found 0000012C"), std::string::npos);
    EXPECT_NE(Log().find("TQV_BaseDevice.SetDeviceStartState: WarmStart"), std::string::npos);
}

// Whether the family is MicroSemi or Altera depends on the firmware number (80 against 70), the
// year in the text and the peer type, as the cases show. Dates out of range, the current year from
// the clock, bad characters and short text give ft_unknown.
TEST_F(BaseDeviceTest, FPGAVersionGivesTheFPGAFamily) {
    struct Case {
        const char* text;
        TQV_PeerType peer;
        int32_t firmware;
        TQV_FPGAType expect;
        const char* logged;
    };
    const Case cases[] = {
        {"230115.0A", ptColdfire, 80, ft_MicroSemi, "code=0A -> 0x0A"},
        {"230115.0A", ptColdfire, 70, ft_Altera, "FPGA type=Altera"},
        {"210115.0A", ptColdfire, 80, ft_Altera, "year=21 -> 21"},
        {"200115.0A", ptESP, 0, ft_MicroSemi, "FPGA type=MicroSemi"},
        {"231315.0A", ptColdfire, 80, ft_unknown, "illegal FPGA month 231315.0A"},
        {"230132.0A", ptColdfire, 80, ft_unknown, "illegal FPGA day 230132.0A"},
        {"990115.0A", ptColdfire, 80, ft_unknown, "illegal FPGA year 990115.0A, CurrentYear=2023"},
        {"2X0115.0A", ptColdfire, 80, ft_unknown, "illegal FPGA version 2X0115.0A"},
        {"230115.G1", ptColdfire, 80, ft_unknown, "illegal FPGA version 230115.G1"},
        {"2301", ptColdfire, 80, ft_unknown, "illegal FPGA version 2301"},
        {"FFFFFF.FF", ptColdfire, 80, ft_unknown, "SetFFPGAVersion: empty FPGA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto dev = Make();
        dev->FPeerType = c.peer;
        dev->FFirmwareVersionNumber = c.firmware;
        // Presetting ft_Altera proves that each result, ft_unknown included, was written by the
        // setter and not left over.
        dev->FFPGAType = ft_Altera;
        dev->SetFFPGAVersion(c.text);
        EXPECT_EQ(dev->FFPGAType.load(), c.expect);
        // The text is stored even when it is rejected.
        EXPECT_EQ(dev->GetFFPGAVersion(), c.text);
        EXPECT_NE(Log().find(c.logged), std::string::npos);
    }
    auto dev = Make();
    dev->FFirmwareVersionNumber = 80;
    dev->SetFFPGAVersion("230115.0A");
    // The firmware drops to 70, but the repeated text skips the evaluation, so the earlier
    // MicroSemi result stays.
    dev->FFirmwareVersionNumber = 70;
    dev->SetFFPGAVersion("230115.0A");  // the same text again does nothing
    EXPECT_EQ(dev->FFPGAType.load(), ft_MicroSemi);
    dev->SetFFPGAVersion("");
    EXPECT_EQ(dev->FFPGAType.load(), ft_MicroSemi);  // left as it was
    EXPECT_NE(Log().find("SetFFPGAVersion: empty string"), std::string::npos);
}

// Sixteen bytes give four entries after "Connected: ", each followed by five spaces. Input of any
// other length tried here (2 bytes) clears the text and logs the bytes as hex.
TEST_F(BaseDeviceTest, UserTableText) {
    auto dev = Make();
    dev->SetUserConnected(std::string("\x00\x00\x00\x02\xC0\xA8\x01\x0A\x00\x00\x00\x00\x00\x00\x00\x04", 16));
    EXPECT_EQ(dev->GetUserConnected(), "Connected: USB     192.168.1.10     ---     Serial     ");
    dev->SetUserConnected(std::string("\x00\x00\x00\x03\x00\x00\x00\x03\x00\x00\x00\x03\x00\x00\x00\x03", 16));
    EXPECT_EQ(dev->GetUserConnected(), "Connected: CAN     CAN     CAN     CAN     ");
    dev->SetUserConnected(std::string("\x00\x01", 2));
    EXPECT_EQ(dev->GetUserConnected(), "");
    EXPECT_NE(Log().find("TQV_BaseDevice.SetUserConnected invalid string 0001"), std::string::npos);
}

TEST_F(BaseDeviceTest, IdentitySetters) {
    auto dev = Make();
    // For each of 0, 5 and 255, the stored ID comes out as 255; only 4 below is kept as given.
    for (int id : {0, 5, 255}) {
        dev->SetUserID(static_cast<uint8_t>(id));
        EXPECT_EQ(dev->FUserID.load(), 255);
    }
    dev->SetUserID(4);
    EXPECT_EQ(dev->FUserID.load(), 4);

    dev->SetESPFirmwareVersion(1, 2);
    dev->SetESPFirmwareVersion(1, 3);
    EXPECT_EQ(dev->FESPFirmwareMajor.load(), 1);
    EXPECT_EQ(dev->FESPFirmwareMinor.load(), 3);
    EXPECT_NE(Log().find("TQV_BaseDevice.SetESPFirmwareVersion old=1.2 new=1.3"), std::string::npos);

    // Before any set, the serial reads -1 and is invalid. The set log shows that old value as
    // FFFFFFFF.
    EXPECT_EQ(dev->GetSerialNumberValue(), -1);
    EXPECT_FALSE(dev->FSerialNumberValid.load());
    dev->SetSerialNumberValue(0x00AB12CD);
    EXPECT_TRUE(dev->FSerialNumberValid.load());
    EXPECT_EQ(dev->GetSerialNumberValue(), 0x00AB12CD);
    EXPECT_NE(Log().find("SetSerialNumberValue old=FFFFFFFF, new=00AB12CD"), std::string::npos);

    dev->SetHardFeature(0x4001);
    EXPECT_NE(Log().find("TQV_BaseDevice.SetHardFeature old=0000, new=4001"), std::string::npos);
    dev->SetCFUserID(2);
    dev->SetCFUserID(2);
    // Both calls log, so the second call with the same value is still logged.
    EXPECT_EQ(CountLogged("TQV_BaseDevice.SetCFUserID old="), 2u);  // every call
    dev->SetFirmwareVersionNumber(45);
    EXPECT_NE(Log().find("SetFirmwareVersionNumber old=0, new=45"), std::string::npos);

    // Of these two paths, only the one whose name after "/dev/" starts with "COM" gives a port
    // name.
    dev->FPath = "/dev/COM3x";
    EXPECT_EQ(dev->GetComPortName(), "COM3x");
    dev->FPath = "/dev/ttyS0";
    EXPECT_EQ(dev->GetComPortName(), "");
    EXPECT_TRUE(dev->IsSameDevice(dev.get()));
    EXPECT_FALSE(dev->IsSameDevice(nullptr));
}

TEST_F(BaseDeviceTest, DemoDataSwitchClearsTheReceiveRing) {
    auto dev = Make();
    ASSERT_TRUE(dev->Feed("abc"));
    // IsConnected is true here only because data is stored.
    EXPECT_TRUE(dev->IsConnected());  // data stored, port closed
    dev->SetDemoData(true);
    EXPECT_EQ(dev->GetBufferAmount(), 0);
    EXPECT_FALSE(dev->IsConnected());
    // The switch empties the ring and raises a flag that TakeBufferCleared reports.
    EXPECT_TRUE(dev->TakeBufferCleared());
    ASSERT_TRUE(dev->Feed("d"));
    // Setting the same value again leaves the ring alone, so "d" stays.
    dev->SetDemoData(true);  // no change: nothing cleared
    EXPECT_EQ(dev->GetBufferAmount(), 1);
    // The exact log line, umlaut bytes included, is checked.
    EXPECT_NE(Log().find("Wechsel reale Daten - Demodaten, l\xC3\xB6sche Empfangspuffer"), std::string::npos);
}

TEST_F(BaseDeviceTest, ContextToolReopensAnOpenPort) {
    auto dev = Make(QV_Remote);
    dev->SetContextTool(true);  // closed: just stored
    EXPECT_TRUE(dev->ContextTool());
    EXPECT_EQ(dev->opens.load(), 0);
    std::string err;
    ASSERT_TRUE(dev->OpenPort(err));
    // Changing the flag on an open port closes and reopens it. opens goes to 2 and FForcedClose is
    // set.
    dev->SetContextTool(false);
    EXPECT_EQ(dev->opens.load(), 2);
    EXPECT_TRUE(dev->FPortIsOpened.load());
    EXPECT_TRUE(dev->FForcedClose.load());
    EXPECT_NE(Log().find("TQV_BaseDevice.ContextTool: old=True, new=False"), std::string::npos);

    // failOpen makes the reopen fail, so the port stays closed with QV_DeviceNotFound as the last
    // error.
    dev->failOpen = true;
    dev->SetContextTool(true);  // a failed reopen stays in the error state
    EXPECT_FALSE(dev->FPortIsOpened.load());
    EXPECT_EQ(dev->GetLastErrorCode(), QV_DeviceNotFound);
}

TEST_F(BaseDeviceTest, ToolsDataComesOutWhole) {
    auto dev = Make();
    std::string tools;
    // 700 bytes with values cycling through 0..255, so embedded zero bytes are included.
    for (int i = 0; i < 700; ++i) tools += static_cast<char>(i & 0xFF);
    ASSERT_TRUE(dev->FeedTools(tools));
    EXPECT_EQ(dev->ToolsRead(3), tools.substr(0, 3));
    // GetToolsData returns all 697 remaining bytes at once and empties the ring, so a second call
    // gives "".
    EXPECT_EQ(dev->GetToolsData(), tools.substr(3));
    EXPECT_EQ(dev->ToolsBuffer()->GetCount(), 0u);
    EXPECT_EQ(dev->GetToolsData(), "");
}

TEST_F(BaseDeviceTest, ReceiveEventOwnOrGiven) {
    auto own = Make();
    EXPECT_TRUE(own->OwnsReceiveEvent());
    ASSERT_TRUE(own->Feed("x"));
    // Feed sets the device's own event, so WaitFor(0) gives 0.
    EXPECT_EQ(own->ReceiveEvent()->WaitFor(0), 0);

    TQV_Event given;
    {
        auto dev = Make(QV_CDC, &given);
        EXPECT_FALSE(dev->OwnsReceiveEvent());
        EXPECT_EQ(dev->ReceiveEvent(), &given);
        ASSERT_TRUE(dev->FeedTools("t"));  // the tools ring signals nothing
        // 1 means FeedTools left the given event unset.
        EXPECT_EQ(given.WaitFor(0), 1);
        ASSERT_TRUE(dev->Feed("x"));
    }
    // The given event belongs to the test, so it outlives the device and still holds the signal
    // from Feed.
    EXPECT_EQ(given.WaitFor(0), 0);  // still usable after the device is gone
}

TEST_F(BaseDeviceTest, RawDataSaveFile) {
    const std::string name = dir_.File("x_Raw_QV_BinaryData.bin");
    {
        // The old content proves that SaveBinaryData truncates the file rather than appending to
        // it.
        FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("old content", f);
        std::fclose(f);
    }
    auto replay = Make(QV_BinFile);
    // A device of kind QV_BinFile refuses to save and returns false.
    EXPECT_FALSE(replay->SaveBinaryData(name));

    auto dev = Make(QV_Serial);
    // Stopping while nothing is being saved returns false.
    EXPECT_FALSE(dev->StopSaveBinaryData());
    ASSERT_TRUE(dev->SaveBinaryData(name));
    // SaveRawData is true for this device and file, but false for the CDC device writing plain.bin
    // below.
    EXPECT_TRUE(dev->SaveRawData());
    EXPECT_EQ(ReadFile(name), "");  // starts empty
    dev->WriteBinaryData(std::string("\x01\x02\x03", 3));
    dev->WriteBinaryData("ab", 2);
    // Both writes show up in the file right away, in order, with no close in between.
    EXPECT_EQ(ReadFile(name), std::string("\x01\x02\x03"
                                          "ab",
                                          5));

    // A second writer is kept out.
    auto other = Make(QV_CDC);
    // An open save file cannot be taken over by a second device, and an unreachable directory also
    // throws.
    EXPECT_THROW(other->SaveBinaryData(name), EQVException);
    EXPECT_THROW(other->SaveBinaryData(dir_.File("missing/dir/file.bin")), EQVException);

    EXPECT_TRUE(dev->StopSaveBinaryData());
    EXPECT_FALSE(dev->IsSavingBinaryData());
    // After the stop, writes are dropped and the file keeps its 5 bytes.
    dev->WriteBinaryData("zz", 2);  // nothing open: nothing written
    EXPECT_EQ(ReadFile(name).size(), 5u);

    ASSERT_TRUE(other->SaveBinaryData(dir_.File("plain.bin")));
    EXPECT_FALSE(other->SaveRawData());
    EXPECT_NE(Log().find("TQV_BaseDevice.SaveBinaryData to " + dir_.File("plain.bin") + ", SaveRawData=False"),
              std::string::npos);
    // Destroying the device stops saving and logs the stop.
    other.reset();  // destroying stops saving
    EXPECT_NE(Log().find("TQV_BaseDevice.StopSaveBinaryData"), std::string::npos);
}

// A FIFO nobody reads would block the open for ever, and with it every reader thread that
// wants to save: it is refused at once; with a reader it saves until the pipe is full.
TEST_F(BaseDeviceTest, SaveFileOnAFifoNeverBlocks) {
    const std::string fifo = dir_.File("raw_pipe.bin");
    // mkfifo creates the pipe with no reader, so saving to it is refused with an exception.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto dev = Make(QV_Serial);
    EXPECT_THROW(dev->SaveBinaryData(fifo), EQVException);
    EXPECT_FALSE(dev->IsSavingBinaryData());

    // O_NONBLOCK lets the test open the read end without waiting for a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(dev->SaveBinaryData(fifo));
    dev->WriteBinaryData("abc", 3);
    char got[8] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    // 64 blocks of 64 KiB, unread, are far more than the pipe buffer can hold, so a write fails.
    // The loop stops as soon as saving has stopped.
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 64 && dev->IsSavingBinaryData(); ++i) dev->WriteBinaryData(block);
    EXPECT_FALSE(dev->IsSavingBinaryData());  // the full pipe stopped saving, not the writer
    // One failure logs one line and closes the file, so later writes are not logged again.
    EXPECT_EQ(CountLogged("TQV_BaseDevice.WriteBinaryData " + fifo + " failed, saving stopped"), 1u);
    ::close(reader);
}

TEST_F(BaseDeviceTest, FailingSaveFileStopsSavingButNotTheWriter) {
    auto dev = Make(QV_CDC);
    // Opening /dev/full works, but every write to it fails for lack of space.
    ASSERT_TRUE(dev->SaveBinaryData("/dev/full"));
    dev->WriteBinaryData("abc", 3);  // no space: closed with one error line
    EXPECT_FALSE(dev->IsSavingBinaryData());
    dev->WriteBinaryData("abc", 3);
    EXPECT_EQ(CountLogged("TQV_BaseDevice.WriteBinaryData /dev/full failed, saving stopped"), 1u);
    // Saving is already stopped, so there is nothing left to stop.
    EXPECT_FALSE(dev->StopSaveBinaryData());
}

// A reader thread records errors, texts and raw data while the application takes them: every
// shared field is guarded (run under ThreadSanitizer too).
TEST_F(BaseDeviceTest, ReaderThreadAndApplicationShareTheDevice) {
    auto dev = Make(QV_CDC);
    ASSERT_TRUE(dev->SaveBinaryData(dir_.File("shared.bin")));
    // The reader thread writes into every shared field 2000 times. When the ring is full, Feed
    // fails and the ring is cleared, so writing can go on.
    FnThread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            dev->SetSystemErrorMsg(i, "rx", "failed");
            dev->SetUserConnected(std::string(16, static_cast<char>(i % 5)));
            dev->SetCFUserID(static_cast<uint8_t>(i % 4));
            dev->CheckTimeStampBytes("none");
            dev->IncReceivedFrameCount();
            dev->WriteBinaryData("x", 1);
            if (!dev->Feed("y")) dev->ReceiveBuffer()->Clear();
        }
    });
    int taken = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        if (dev->TakeLastError(text) != QV_No_Err) {
            ++taken;
            // Each error taken is whole: its text always begins with the "rx: (" prefix, never a
            // mix of two writes.
            EXPECT_EQ(text.rfind("rx: (", 0), 0u);
        }
        (void)dev->GetUserConnected();
        (void)dev->GetCFUserID();
        (void)dev->DeviceRead(1);
        // Saving is stopped while the reader may still be writing to the file.
        if (i == 1000) dev->StopSaveBinaryData();
    }
    reader.WaitFor();
    std::string text;
    // If the main loop took no error, the reader's last one is still stored and is taken here.
    // That is why taken must end above 0.
    if (dev->TakeLastError(text) != QV_No_Err) ++taken;
    EXPECT_GT(taken, 0);
    // All 2000 increments arrive, so none was lost to the race.
    EXPECT_EQ(dev->FReceivedFrameCount.load(), 2000);
}
