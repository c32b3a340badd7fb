// Serial cards through the exports, played on pseudo-terminals that a private /dev shows as USB
// serial adapters (a port /dev/ttyUSB0 and its /dev/serial/by-path link), named as the
// enumeration names them: opening with the open command, reports with their acknowledgement, a
// command sent byte by byte with echo, a second-generation card with its I/O thread, the stop
// command of a close reaching a card that reads slowly, an unplugged and replugged cable with the
// texts of the interruption and the recovery, and closing.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "blackbox/private_dev.h"
#include "blackbox/qv_loader.h"
#include "unit/serial_card_support.h"

namespace {

using serialtest::EspCard;
using serialtest::FirstGenCard;
using serialtest::SerialFrame;

const std::string kTimeStamp("\x70\x16\x00\x00\x00\x05", 6);
const std::string kPort = "/dev/ttyUSB0";
const std::string kByPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0";

// The adapter is plugged in: udev's port name for the pseudo-terminal and its by-path link.
void Plug(const PtyPeer& peer) {
    ::unlink(kPort.c_str());
    ::unlink(kByPath.c_str());
    ASSERT_EQ(::symlink(peer.SlaveName().c_str(), kPort.c_str()), 0);
    ASSERT_EQ(::symlink("../../ttyUSB0", kByPath.c_str()), 0);
}

// Pulled out: both names go.
void Unplug() {
    ::unlink(kByPath.c_str());
    ::unlink(kPort.c_str());
}

// Fetches until a line comes, a result other than 1, or the time runs out.
int32_t FetchLine(int32_t id, std::string& text, int timeoutMs) {
    const long long end = PtyPeer::NowMs() + timeoutMs;
    int32_t result = 1;
    do {
        GuardedBuffer buf;
        result = QV(Multi_GetReport)(id, buf.bytes);
        EXPECT_TRUE(buf.CanaryIntact());
        text = buf.Text();
        if (result != 1 || !text.empty()) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (PtyPeer::NowMs() < end);
    return result;
}

void FirstGenerationCardThroughTheExports() {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    PtyPeer peer;
    Plug(peer);
    FirstGenCard card(peer);
    std::string openCommand, ack = "<not sent>";
    std::thread cardThread([&] {
        openCommand = peer.Read(2, 3000);
        ack = card.SendFrame(SerialFrame(kTimeStamp));
    });
    int32_t result = 0;
    std::string error;
    const int32_t id = OpenNew(kPort + ":115200", result, &error);
    EXPECT_EQ(result, 1) << error;
    QV(Multi_SetSend7016)(id, 1);
    std::string line;
    EXPECT_EQ(FetchLine(id, line, 3000), 1);
    cardThread.join();
    EXPECT_EQ(openCommand, "\x01\xBE");
    EXPECT_EQ(ack, "");
    EXPECT_EQ(line, "7016; 5");
    EXPECT_EQ(QV(Multi_IsSerialDevice)(id), 1);

    // A command leaves byte by byte, each echoed, in place of the next acknowledgement.
    std::string echoed;
    std::atomic<bool> cardDone{false};
    cardThread = std::thread([&] {
        echoed = card.SendFrame(SerialFrame(std::string("\x70\x16\x00\x00\x00\x06", 6)));
        cardDone = true;
    });
    GuardedBuffer cmd(std::string("\x03\x02"));
    EXPECT_EQ(QV(Multi_SendCommand)(id, cmd.bytes, 2), 1) << cmd.Text();
    const long long end = PtyPeer::NowMs() + 3000;
    while (!cardDone && PtyPeer::NowMs() < end) {
        GuardedBuffer buf;
        QV(Multi_GetReport)(id, buf.bytes);
    }
    cardThread.join();
    EXPECT_EQ(echoed, "\x03\x02");
    EXPECT_EQ(QV(Multi_GetPendingCmdsCount)(id), 0);

    const auto t = std::chrono::steady_clock::now();
    QV(Multi_CloseConnection)(id);
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(3));
    EXPECT_EQ(QV(Multi_IsSerialDevice)(id), 0);
}

void SecondGenerationCardThroughTheExports() {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    PtyPeer peer;
    Plug(peer);
    // Phase measurements with a gate of 10 ms (frame type $03), streamed once it has the open command.
    EspCard card(peer, 0x100, 5, false, 0x03);
    int32_t result = 0;
    std::string error;
    const int32_t id = OpenNew(kPort, result, &error);
    ASSERT_EQ(result, 1) << error;
    // The I/O thread reads the frames; the second-generation reader turns them into lines.
    int measurements = 0;
    const long long end = PtyPeer::NowMs() + 5000;
    while (measurements < 3 && PtyPeer::NowMs() < end) {
        std::string line;
        EXPECT_EQ(FetchLine(id, line, 1000), 1) << line;
        if (!line.empty() && line[0] != '7') ++measurements;
    }
    EXPECT_GE(measurements, 3);
    EXPECT_EQ(QV(Multi_IsSerialDevice)(id), 1);

    // A command goes to the card through the I/O thread, as a length byte and its bytes.
    GuardedBuffer cmd(std::string("\x03\x02"));
    EXPECT_EQ(QV(Multi_SendCommand)(id, cmd.bytes, 2), 1) << cmd.Text();
    bool sent = false;
    for (int i = 0; i < 500 && !sent; ++i) {
        GuardedBuffer buf;
        QV(Multi_GetReport)(id, buf.bytes);
        sent = card.WaitForCommand(std::string("\x03\x02", 2), 5);
    }
    EXPECT_TRUE(sent);

    const auto t = std::chrono::steady_clock::now();
    QV(Multi_CloseConnection)(id);
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(4));
    card.Stop();
}

// A card that looks at its line only every 100 ms still gets the stop command of the close: the
// close keeps what the I/O thread wrote just before it.
void ASlowCardGetsTheStopCommandOfTheClose() {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        PtyPeer peer;
        Plug(peer);
        EspCard card(peer, 0x100, 5, false, 0x03, 100);
        int32_t result = 0;
        std::string error;
        const int32_t id = OpenNew(kPort, result, &error);
        ASSERT_EQ(result, 1) << error;
        std::string line;
        const long long end = PtyPeer::NowMs() + 5000;
        while ((line.empty() || line[0] == '7') && PtyPeer::NowMs() < end) EXPECT_EQ(FetchLine(id, line, 1000), 1);
        EXPECT_FALSE(line.empty());  // the I/O thread reads the card's frames
        QV(Multi_CloseConnection)(id);
        EXPECT_TRUE(card.WaitForCommand(std::string("\x85\x60", 2), 2000));
        card.Stop();
    }
}

void AnUnpluggedCableIsReportedAndRecovers() {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    auto peer = std::make_unique<PtyPeer>();
    Plug(*peer);
    int32_t result = 0;
    std::string error;
    std::thread cardThread([&] {
        FirstGenCard card(*peer);
        peer->Read(2, 3000);
        card.SendFrame(SerialFrame(kTimeStamp));
    });
    const int32_t id = OpenNew(kPort, result, &error);  // 115200 baud without a parameter
    EXPECT_EQ(result, 1) << error;
    QV(Multi_SetSend7016)(id, 1);
    std::string line;
    EXPECT_EQ(FetchLine(id, line, 3000), 1);
    cardThread.join();

    peer->Close();
    Unplug();
    // 0: the transfer is interrupted, with its text (given once: the same error again is no news).
    EXPECT_EQ(FetchLine(id, line, 3000), 0);
    EXPECT_EQ(line, "Data transfer interrupted. Please check connection cable");
    EXPECT_EQ(FetchLine(id, line, 300), 1) << line;
    EXPECT_EQ(line, "");

    peer = std::make_unique<PtyPeer>();
    Plug(*peer);
    std::atomic<bool> stop{false};
    cardThread = std::thread([&] {
        FirstGenCard card(*peer);
        for (uint8_t i = 0; !stop; ++i) card.SendFrame(SerialFrame(std::string("\x70\x16\x00\x00\x01", 5) + char(i)), 200);
    });
    // 14: the first whole frame after the port opened again.
    int32_t got = 0;
    const long long end = PtyPeer::NowMs() + 5000;
    while (PtyPeer::NowMs() < end && got != 14) {
        got = FetchLine(id, line, 100);
        EXPECT_TRUE(got == 0 || got == 1 || got == 14) << got << " " << line;
    }
    EXPECT_EQ(got, 14);
    EXPECT_EQ(line, "Data transmission recovered");
    EXPECT_EQ(FetchLine(id, line, 3000), 1);
    // The next time stamp: in tenths, or in seconds when its count is a whole second.
    EXPECT_TRUE(line.substr(0, 6) == "7016; " || line.substr(0, 6) == "7015; ") << line;
    stop = true;
    QV(Multi_CloseConnection)(id);
    cardThread.join();
}

void APortThatCannotBeOpenedIsRefusedWithItsReason() {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    PtyPeer peer;
    Plug(peer);
    // Another program holds the port with its lock.
    const int holder = ::open(peer.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    int32_t result = 1;
    std::string error;
    const int32_t id = OpenNew(kPort + ":9600", result, &error);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, "Error open Serial Device " + kPort + ": (16)=Device or resource busy");
    EXPECT_EQ(QV(Multi_IsSerialDevice)(id), 0);
    ::close(holder);
}

TEST(Serial, FirstGenerationCardThroughTheExports) { WITH_PRIVATE_DEV(FirstGenerationCardThroughTheExports); }
TEST(Serial, SecondGenerationCardThroughTheExports) { WITH_PRIVATE_DEV(SecondGenerationCardThroughTheExports); }
TEST(Serial, ASlowCardGetsTheStopCommandOfTheClose) { WITH_PRIVATE_DEV(ASlowCardGetsTheStopCommandOfTheClose); }
TEST(Serial, AnUnpluggedCableIsReportedAndRecovers) { WITH_PRIVATE_DEV(AnUnpluggedCableIsReportedAndRecovers); }
TEST(Serial, APortThatCannotBeOpenedIsRefusedWithItsReason) {
    WITH_PRIVATE_DEV(APortThatCannotBeOpenedIsRefusedWithItsReason);
}

}  // namespace
