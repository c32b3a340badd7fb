// The serial device against a card played on a pseudo-terminal: opening with its open command,
// open failures, the peer detection, first-generation reads through held bytes and through the
// report reader with acknowledgement and echoed commands, unplugging and replugging a
// first-generation card, a card that never sends, a transmit buffer that stays full.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "local_devices/QV_SerialDevice.h"
#include "log_test_support.h"
#include "platform/Clock.h"
#include "serial_card_support.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;
using serialtest::FirstGenCard;
using serialtest::SerialFrame;
using serialtest::WaitUntil;

// Counts every place where what starts in text, overlapping ones too, because the search resumes
// one byte past the last hit: "aaa" in "aaaa" counts 2. The tests use it to show that a log line
// was written exactly once or twice.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Built with an explicit length of 6 because the payload holds zero bytes, which construction from
// a plain literal would cut off at the first one. Tests send it wrapped by SerialFrame and expect
// the report reader to hand back these six bytes.
const std::string kTimeStamp("\x70\x16\x00\x00\x00\x05", 6);

class SerialDeviceTest : public logtest::LoggedTest {
protected:
    // The link is pointed at the pseudo-terminal before any device exists, so every device of the
    // fixture opens link_.Path(). Replug later re-points the same path, which lets one device find
    // a new card under its old name.
    void SetUp() override {
        LoggedTest::SetUp();
        link_.PointTo(peer_->SlaveName());
    }

    // Every device gets the id 3 and the link path, and only the baud varies, so tests can find it
    // in the texts and the log.
    std::unique_ptr<TQV_SerialDevice> Make(int32_t baud = TQV_SerialDevice::kDefaultBaud) {
        return std::make_unique<TQV_SerialDevice>(log_, 3, nullptr, true, link_.Path(), baud);
    }
    // Opens dev; the card takes the open command.
    void Open(TQV_SerialDevice& dev) {
        std::string text;
        // A failed ASSERT here only leaves this helper, not the test. The two bytes read on the
        // card side within a second show that the open command went out before any read of the
        // device.
        ASSERT_TRUE(dev.OpenPort(text)) << text;
        ASSERT_EQ(peer_->Read(2, 1000), "\x01\xBE");
    }
    // A new card behind the device's link.
    void Replug() {
        // The old peer is destroyed by this reset, closing its side of the terminal, and the
        // device's path now leads to a fresh terminal.
        peer_ = std::make_unique<PtyPeer>();
        link_.PointTo(peer_->SlaveName());
    }

    DeviceLink link_;
    // Created for each test, so every test starts with a card behind the link.
    std::unique_ptr<PtyPeer> peer_ = std::make_unique<PtyPeer>();
};

TEST_F(SerialDeviceTest, TextsOfTheDevice) {
    TQV_SerialDevice closed(log_, 1, nullptr, true, "/dev/ttyS0", 9600);
    EXPECT_EQ(closed.ToString(), "QV_Serial: , Path=/dev/ttyS0, Baud=9600");
    EXPECT_EQ(closed.FDeviceType, QV_Serial);
    EXPECT_TRUE(closed.IsPortClosed());
    TQV_SerialDevice windowsName(log_, 1, nullptr, true, "\\\\.\\COM3", 115200);
    EXPECT_EQ(windowsName.GetDisplayName(), "COM3");
    EXPECT_EQ(windowsName.ToString(), "QV_Serial: , Path=\\\\.\\COM3");
    TQV_SerialDevice sameName(log_, 2, nullptr, true, "/dev/ttyS0", 115200);
    TQV_SerialDevice other(log_, 2, nullptr, true, "/dev/ttyS1", 115200);
    EXPECT_TRUE(closed.IsSameDevice(&closed));
    EXPECT_TRUE(closed.IsSameDevice(&sameName));
    EXPECT_FALSE(closed.IsSameDevice(&other));
    // A null device is never the same device.
    EXPECT_FALSE(closed.IsSameDevice(nullptr));

    auto dev = Make();
    Open(*dev);
    // ", PortIsOpened" is part of the text only while the port is open, as the text after the
    // close shows.
    EXPECT_EQ(dev->ToString(), "QV_Serial: , Path=" + link_.Path() + ", PortIsOpened");
    dev->ClosePort();
    EXPECT_EQ(dev->ToString(), "QV_Serial: , Path=" + link_.Path());
    const std::string log = Log();
    EXPECT_NE(log.find("TQV_SerialDevice.OpenPort QV_Serial: , Path=" + link_.Path()), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.OpenPort send openCmd 01BE"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.OpenPort Device opened QV_Serial: , Path=" + link_.Path() + ", PortIsOpened"),
              std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.OpenPort delay first read"), std::string::npos);
    EXPECT_NE(log.find("### Close Device QV_Serial: , Path=" + link_.Path() + ", PortIsOpened ###"), std::string::npos);
    EXPECT_NE(log.find("### CloseSerialPort ###"), std::string::npos);
    EXPECT_NE(log.find("### Device Closed QV_Serial: , Path=" + link_.Path() + " ###"), std::string::npos);
}

// In tool context no open command reaches the card within 150 ms, and the log has no first-read
// delay. Blocking IO gives a 200 ms read timeout and non-blocking gives 0; switching it on an open
// port sets the timeouts again at once.
TEST_F(SerialDeviceTest, ToolContextSendsNoOpenCommandAndReadTimeoutFollowsBlockingIO) {
    auto dev = Make(250000);
    dev->SetContextTool(true);
    dev->SetBlockingIO(true);
    std::string text;
    ASSERT_TRUE(dev->OpenPort(text));
    EXPECT_EQ(peer_->Read(2, 150), "");
    EXPECT_EQ(dev->SerialReadTimeoutMs(), 200);
    dev->SetBlockingIO(false);  // works while the port is open
    EXPECT_EQ(dev->SerialReadTimeoutMs(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find(", Baud=250000 (BlockingIO)"), std::string::npos);
    EXPECT_NE(log.find("QV_SerialDevice.SetTimeouts ReadTimeout=200"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SetBlockingIO False"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SetBlockingIO -> set timeouts"), std::string::npos);
    EXPECT_NE(log.find("QV_SerialDevice.SetTimeouts ReadTimeout=0"), std::string::npos);
    EXPECT_EQ(log.find("delay first read"), std::string::npos);
}

// A failed open writes its error line once. Repeated failures stay quiet until TakeLastError takes
// the error, and after that the next failure logs again, so the count goes from 1 to 2.
TEST_F(SerialDeviceTest, OpenFailuresAreLoggedOnceUntilTheErrorIsTaken) {
    link_.Remove();
    auto dev = Make();
    std::string text;
    EXPECT_FALSE(dev->OpenPort(text));
    EXPECT_EQ(text, "Error open Serial Device " + link_.Path() + ": (2)=No such file or directory");
    EXPECT_EQ(dev->GetLastErrorCode(), QV_System_Err);
    EXPECT_EQ(dev->GetSystemErrorCode(), 2);
    // A failed open does not mark the connection open.
    EXPECT_FALSE(dev->FPortIsOpened.load());
    EXPECT_FALSE(dev->OpenPort(text));
    EXPECT_EQ(Count(Log(), "ERROR: TQV_SerialDevice.SerialOpen Error open Serial Device"), 1u);
    std::string taken;
    EXPECT_EQ(dev->TakeLastError(taken), QV_System_Err);
    EXPECT_FALSE(dev->OpenPort(text));
    EXPECT_EQ(Count(Log(), "ERROR: TQV_SerialDevice.SerialOpen Error open Serial Device"), 2u);

    // A port another opener holds.
    link_.PointTo(peer_->SlaveName());
    // holder opens the terminal by its own name while the device goes through the link. The busy
    // error (16) shows that the exclusive open belongs to the terminal, not to the name. Once
    // holder closes, the same device opens.
    platform::SerialPort holder;
    int err = 0;
    ASSERT_TRUE(holder.Open(peer_->SlaveName(), err));
    EXPECT_FALSE(dev->OpenPort(text));
    EXPECT_EQ(text, "Error open Serial Device " + link_.Path() + ": (16)=Device or resource busy");
    holder.Close();
    EXPECT_TRUE(dev->OpenPort(text)) << text;
}

// Each case answers the open command with different bytes and checks which peer kind the first
// one-byte read settles on. An early frame end, or 16 bytes without a magic, means a
// first-generation card, and a leading echoed open-command byte is dropped, so the read returns
// "0". Four bytes with neither leave the kind unknown and return nothing. A magic after four stray
// bytes means a second-generation card.
TEST_F(SerialDeviceTest, PeerDetection) {
    const std::string frame = SerialFrame(kTimeStamp);
    struct Case {
        const char* name;
        std::string answer;
        TQV_PeerType peer;
        std::string firstByte;  // what the first one-byte read returns
    } cases[] = {
        {"frame end after few bytes", frame, ptColdfire, frame.substr(0, 1)},
        {"16 bytes without magic, echoed open command dropped", std::string("\x01") + "0123456789ABCDE", ptColdfire, "0"},
        {"too few bytes without frame end", "0123", ptUnknown, ""},
        {"magic at position 5", "xyzw" + serialtest::DataFrame(0x40), ptESP, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for every case, so no answer from an earlier case is left in the terminal.
        Replug();
        auto dev = Make();
        dev->SetBlockingIO(c.peer == ptColdfire);  // a second-generation card switches it on itself
        Open(*dev);
        ASSERT_TRUE(peer_->Write(c.answer));
        std::string got = dev->DeviceRead(1);
        // A non-blocking first read may come before the answer is all there.
        if (c.peer == ptESP)
            WaitUntil([&] { return dev->FPeerType.load() != ptUnknown || !(got = dev->DeviceRead(1)).empty(); }, 1000);
        EXPECT_EQ(dev->FPeerType.load(), c.peer);
        if (c.peer == ptESP) {
            EXPECT_TRUE(dev->BlockingIO());
            EXPECT_TRUE(dev->FWriteDirect);
            EXPECT_TRUE(dev->ThreadRunning());
            // The frame after the dropped bytes reaches the receive ring whole (the read itself
            // may already have taken its first byte from there).
            const uint32_t rest = static_cast<uint32_t>(32 - got.size());
            EXPECT_TRUE(WaitUntil([&] { return dev->ReceiveBuffer()->GetCount() >= rest; }, 2000));
            EXPECT_EQ(got + dev->ReceiveBuffer()->PeekAnsiString(rest), serialtest::DataFrame(0x40));
        } else {
            EXPECT_EQ(got, c.firstByte);
            EXPECT_FALSE(dev->FWriteDirect);
            // Only a second-generation card gets an I/O thread and direct writes.
            EXPECT_EQ(dev->IOThread(), nullptr);
        }
    }
    const std::string log = Log();
    // The logged hex is the 15 bytes left after the dropped first byte.
    EXPECT_NE(log.find("TQV_SerialDevice.CheckPeer: Coldfire delete first Byte -> 303132333435363738394142434445"),
              std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.CheckPeer BlockingIO needed"), std::string::npos);
}

// With the low-level log on, detection logs where the magic starts (pos=5, after four stray bytes)
// and how many bytes before it were dropped.
TEST_F(SerialDeviceTest, PeerDetectionLowLevelLines) {
    auto dev = Make();
    dev->SetLowLevelLog(true);
    Open(*dev);
    ASSERT_TRUE(peer_->Write("xyzw" + serialtest::DataFrame(0x40)));
    EXPECT_TRUE(WaitUntil([&] { return dev->FPeerType.load() == ptESP || !dev->DeviceRead(1).empty(); }, 2000));
    dev->ClosePort();
    const std::string log = Log();
    EXPECT_NE(log.find("TQV_SerialDevice.CheckPeer: ESP Magic on pos=5"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.CheckPeer: ESP delete 4 byte(s) leading magic "), std::string::npos);
}

// Detection reads all four bytes, but the first read returns one and holds three. The next read of
// 10 returns the three held bytes and seven new ones, and the last two new bytes stay in the port
// for the read after that.
TEST_F(SerialDeviceTest, HeldBytesComeFirst) {
    auto dev = Make();
    dev->SetBlockingIO(true);
    Open(*dev);
    ASSERT_TRUE(peer_->Write("\x10\x11\x22\xBF"));
    EXPECT_EQ(dev->DeviceRead(1), "\x10");  // three bytes stay held
    ASSERT_EQ(dev->FPeerType.load(), ptColdfire);
    ASSERT_TRUE(peer_->Write("123456789"));
    EXPECT_EQ(dev->DeviceRead(10), "\x11\x22\xBF" "1234567");
    EXPECT_EQ(dev->DeviceRead(2), "89");  // the held bytes are gone
}

// A first-generation card read through the report reader: its frame comes out as the six-byte
// payload, and the card receives only its acknowledgement.
TEST_F(SerialDeviceTest, FirstGenerationCardThroughTheReportReader) {
    auto dev = Make();
    Open(*dev);
    TQV_ReportDevice reader(dev.get());
    FirstGenCard card(*peer_);
    std::string card1;
    std::thread cardThread([&] { card1 = card.SendFrame(SerialFrame(kTimeStamp)); });
    std::string data;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Checked on every poll, so an error from any call fails the test, not only an error
            // from the last one.
            EXPECT_EQ(reader.GetReport(data), QV_No_Err);
            return !data.empty();
        },
        3000));
    cardThread.join();
    EXPECT_EQ(data, kTimeStamp);
    EXPECT_EQ(card1, "");  // acknowledged with its end byte, nothing else

    // A command goes out byte by byte with echo in place of the next acknowledgement.
    std::string cmd("\x02\x05", 2);
    // SendCommand only queues the command, and the pending count of 1 shows it has not left yet.
    // It goes out while the card's next frame is handled.
    EXPECT_EQ(reader.SendCommand(cmd), QV_No_Err);
    EXPECT_EQ(reader.GetPendingCmdsCount(), 1);
    std::string card2;
    cardThread = std::thread([&] { card2 = card.SendFrame(SerialFrame(std::string("\x70\x16\x00\x00\x00\x06", 6))); });
    EXPECT_TRUE(WaitUntil(
        [&] {
            reader.GetReport(data);
            // The wait ends when the queue is empty, the reader is back to reading data and no
            // command bytes are left to send.
            return reader.GetPendingCmdsCount() == 0 && reader.FReadMode == rxData && reader.FSerialCmd.empty();
        },
        3000));
    cardThread.join();
    // The card received the command bytes, with their echoes taking the place of the next
    // acknowledgement.
    EXPECT_EQ(card2, std::string("\x02\x05", 2));
    EXPECT_EQ(dev->FPeerType.load(), ptColdfire);
    EXPECT_GE(dev->FReceivedFrameCount.load(), 1);
}

// Second-generation frames are first read with the first-generation framing. The reader must
// switch its report function to GetESPReport without eating any frame byte on the way.
TEST_F(SerialDeviceTest, TheFirstGenerationFramingHandsASecondGenerationCardOverUntouched) {
    auto dev = Make();
    Open(*dev);
    TQV_ReportDevice reader(dev.get());
    const std::string frames = serialtest::DataFrame(0x40) + serialtest::DataFrame(0x48);
    ASSERT_TRUE(peer_->Write(frames));
    std::string data;
    EXPECT_TRUE(WaitUntil(
        [&] {
            reader.GetReport(data);
            return reader.FGetReport == &TQV_ReportDevice::GetESPReport;
        },
        2000));
    // No byte of the frames was taken for a first-generation frame: the second-generation reader
    // delivers both measurements. Nothing went to the card.
    int measurements = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Only reports whose first byte is below 0x70 are counted, and both frames must be
            // counted within two seconds.
            if (reader.GetReport(data) == QV_No_Err && !data.empty() && static_cast<uint8_t>(data[0]) < 0x70)
                ++measurements;
            return measurements >= 2;
        },
        2000));
    EXPECT_EQ(measurements, 2);
    // Nothing arrives on the card side within 100 ms, so the reader acknowledged nothing.
    EXPECT_EQ(peer_->Read(1, 100), "");
}

TEST_F(SerialDeviceTest, UnpluggedFirstGenerationCardRecoversWhenPluggedInAgain) {
    auto dev = Make();
    Open(*dev);
    TQV_ReportDevice reader(dev.get());
    {
        FirstGenCard card(*peer_);
        std::thread t([&] { card.SendFrame(SerialFrame(kTimeStamp)); });
        std::string data;
        EXPECT_TRUE(WaitUntil([&] { return reader.GetReport(data) == QV_No_Err && !data.empty(); }, 3000));
        t.join();
    }
    peer_->Close();
    // With the name gone the device cannot reopen, so the interruption lasts until Replug.
    link_.Remove();
    // The hang-up is seen on the next read: the transfer is interrupted and the port closed.
    std::string data;
    TQV_Result r = QV_No_Err;
    EXPECT_TRUE(WaitUntil(
        [&] {
            r = reader.GetReport(data);
            return r != QV_No_Err;
        },
        3000));
    EXPECT_EQ(r, QV_Err_DataTransferInterrupted);
    EXPECT_EQ(data, "Data transfer interrupted. Please check connection cable");
    EXPECT_TRUE(dev->IsPortClosed());
    EXPECT_TRUE(dev->Recovering());
    EXPECT_TRUE(dev->FPortIsOpened.load());  // for the source the connection stays open
    // While the card is away every read reports the interruption.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.GetReport(data), QV_Err_DataTransferInterrupted);

    Replug();
    FirstGenCard card(*peer_);
    std::string ack = "<not sent>";
    std::thread t([&] {
        // Frames only count once the device has the port again.
        while (dev->IsPortClosed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ack = card.SendFrame(SerialFrame(kTimeStamp));
    });
    bool recovered = false;
    EXPECT_TRUE(WaitUntil(
        [&] {
            r = reader.GetReport(data);
            // The recovered result carries its own text and ends the wait.
            if (r == QV_No_Err_Recovered) {
                recovered = true;
                EXPECT_EQ(data, "Data transmission recovered");
            }
            return recovered;
        },
        5000));
    t.join();
    EXPECT_FALSE(dev->Recovering());
    const std::string log = Log();
    // errno 5, the I/O error a hung-up terminal gives, makes the read fail and starts the
    // recovery.
    EXPECT_NE(log.find("TQV_SerialDevice.SerialReadAnsi failed Serial read failed: (5)="), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=00000"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SerialReadAnsi close handle"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SerialReadAnsi: wait for re-open 500ms"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.CheckDeviceClosed: sleep finished"), std::string::npos);
    // The reopen happens exactly once, although reads kept coming while the recovery waited.
    EXPECT_EQ(Count(log, "TQV_SerialDevice.CheckDeviceClosed -> ReOpen"), 1u);
    EXPECT_NE(log.find("TQV_SerialDevice.CheckDeviceClosed ReOpen ok"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.ResetErrorDataTransferInterrupted"), std::string::npos);
}

TEST_F(SerialDeviceTest, ACardThatSendsNothingIsAHardwareFault) {
    // A manual clock replaces the real one for this test, so the silence is advanced by hand
    // rather than waited for.
    platform::ManualClock clock(1000, 45000.5);
    platform::ScopedClock scoped(&clock);
    auto dev = Make();
    Open(*dev);
    // Right after opening, silence is not yet a fault.
    EXPECT_EQ(dev->DeviceRead(1), "");
    EXPECT_EQ(dev->GetLastErrorCode(), QV_No_Err);
    // After 1001 ms without data, the next read reports a hardware fault.
    clock.Advance(1001);
    EXPECT_EQ(dev->DeviceRead(1), "");
    std::string text;
    EXPECT_EQ(dev->TakeLastError(text), QV_HardwareFault);
    EXPECT_EQ(text, "Serial device does not send measurement data: Please check measurement hardware!");
    EXPECT_NE(Log().find("ERROR: TQV_SerialDevice.CheckDeviceClosed Serial device does not send measurement data"),
              std::string::npos);
    // Once a time stamp came, silence is no fault; a time stamp 0 starts the check again.
    dev->SetReceivedSec(7);
    clock.Advance(5000);
    // A nonzero time stamp ends the check, so another 5000 ms of silence is still no fault.
    EXPECT_FALSE(dev->CheckDeviceClosed());
    dev->SetReceivedSec(0);
    // A zero time stamp starts the check again, and with no time passed it finds nothing.
    EXPECT_FALSE(dev->CheckDeviceClosed());
    dev->IncReceivedFrameCount();
    clock.Advance(1001);
    EXPECT_FALSE(dev->CheckDeviceClosed());  // frames were counted: the check starts again
    dev->SetReceivedSec(0);                  // clears the count
    clock.Advance(1001);
    EXPECT_TRUE(dev->CheckDeviceClosed());
}

// A one-megabyte write to a terminal nobody reads cannot finish. The write gives up in under three
// seconds, closes the port and starts a recovery, and the recovery's own error replaces the system
// error code.
TEST_F(SerialDeviceTest, ATransmitBufferThatStaysFullNeedsANewPort) {
    auto dev = Make();
    Open(*dev);
    // Nobody reads the far side: the write cannot finish within its second.
    const std::string big(1 << 20, 'x');
    const long long start = PtyPeer::NowMs();
    EXPECT_FALSE(dev->SerialWrite(big));
    EXPECT_LT(PtyPeer::NowMs() - start, 3000);
    EXPECT_EQ(dev->GetSystemErrorCode(), 0);  // the recovery's own error replaced it
    std::string text;
    EXPECT_EQ(dev->TakeLastError(text), QV_Err_DataTransferInterrupted);
    EXPECT_TRUE(dev->Recovering());
    EXPECT_TRUE(dev->IsPortClosed());
    EXPECT_FALSE(dev->SerialWrite("y"));  // no port during the recovery
    const std::string log = Log();
    EXPECT_NE(log.find("### SerialWrite failed: (10003)=Transmit buffer full ###"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SerialWrite failed SerialWrite failed: (13)=Transmit buffer full"),
              std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SerialWrite -> recover needed RepeatAddr=00000"), std::string::npos);
    EXPECT_NE(log.find("TQV_SerialDevice.SerialWrite invalid handle"), std::string::npos);
}

}  // namespace
