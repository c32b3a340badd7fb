// The termios serial port against pseudo-terminals: exclusive opening, line settings, reads on a
// deadline, wake-ups, hang-ups and writes that find no room.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/SerialPort.h"
#include "pty_peer.h"

using platform::SerialIo;
using platform::SerialPort;

namespace {

// Opens the terminal's slave and sets 115200 baud. A failure is reported, but the test goes on
// with the port as it is.
struct OpenPort {
    PtyPeer peer;
    SerialPort port;
    OpenPort() {
        int err = 0;
        EXPECT_TRUE(port.Open(peer.SlaveName(), err)) << err;
        EXPECT_TRUE(port.Configure(115200, err)) << err;
    }
};

}  // namespace

// Configure leaves the line raw: 8 data bits, no parity, one stop bit, no hardware or software
// flow control, no CR translation, no canonical mode, no echo or signals, and no output
// processing. VMIN 1 with VTIME 0 means the terminal itself does not time reads. The descriptor is
// non-blocking and closed on exec.
TEST(SerialPort, LineSettingsRawEightNoneOneWithoutFlowControl) {
    OpenPort p;
    termios t{};
    ASSERT_EQ(::tcgetattr(p.port.Fd(), &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    const int fl = ::fcntl(p.port.Fd(), F_GETFL);
    EXPECT_NE(fl & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(p.port.Fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// Standard rates and others such as 250000 are both set and read back exactly; only
// IsStandardBaudRate tells them apart. A rate of 0 fails with EINVAL.
TEST(SerialPort, StandardAndOtherBaudRates) {
    OpenPort p;
    struct Case {
        uint32_t baud;
        bool standard;
    } cases[] = {{9600, true}, {115200, true}, {921600, true}, {250000, false}, {31250, false}, {1234567, false}};
    for (const Case& c : cases) {
        int err = 0;
        EXPECT_EQ(platform::IsStandardBaudRate(c.baud), c.standard) << c.baud;
        ASSERT_TRUE(p.port.Configure(c.baud, err)) << c.baud << " err=" << err;
        uint32_t actual = 0;
        ASSERT_TRUE(platform::GetBaudRate(p.port.Fd(), actual, err));
        EXPECT_EQ(actual, c.baud);
    }
    int err = 0;
    EXPECT_FALSE(p.port.Configure(0, err));
    EXPECT_EQ(err, EINVAL);
}

// The first port opens through the link and keeps that path. The second opens the same terminal by
// its own name and gets EBUSY, so the lock follows the terminal. A failed open leaves the port
// closed, and after the first port closes the second one succeeds.
TEST(SerialPort, OpenIsExclusiveUntilClosed) {
    PtyPeer peer;
    DeviceLink link;
    link.PointTo(peer.SlaveName());
    SerialPort first, second;
    int err = 0;
    ASSERT_TRUE(first.Open(link.Path(), err));
    EXPECT_EQ(first.Path(), link.Path());
    EXPECT_FALSE(second.Open(peer.SlaveName(), err));
    EXPECT_EQ(err, EBUSY);
    EXPECT_FALSE(second.IsOpen());
    first.Close();
    EXPECT_FALSE(first.IsOpen());
    EXPECT_TRUE(second.Open(peer.SlaveName(), err)) << err;
}

// A regular file is no terminal, so the open gives ENOTTY and SerialPortExists denies it. Once the
// file is removed the open gives ENOENT, and Configure on a port never opened gives EBADF.
TEST(SerialPort, OpenRefusesWhatIsNoTerminal) {
    char name[] = "/tmp/qv_notty_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    SerialPort port;
    int err = 0;
    EXPECT_FALSE(port.Open(name, err));
    EXPECT_EQ(err, ENOTTY);
    EXPECT_FALSE(platform::SerialPortExists(name));
    ::unlink(name);
    EXPECT_FALSE(port.Open(name, err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(port.Configure(115200, err));
    EXPECT_EQ(err, EBADF);
}

// Existence follows the link: false before the link is made, true while it leads to a terminal,
// and false once it dangles.
TEST(SerialPort, ExistsFollowsLinks) {
    PtyPeer peer;
    DeviceLink link;
    EXPECT_FALSE(platform::SerialPortExists(link.Path()));
    link.PointTo(peer.SlaveName());
    EXPECT_TRUE(platform::SerialPortExists(link.Path()));
    link.PointTo("/nonexistent/tty");
    EXPECT_FALSE(platform::SerialPortExists(link.Path()));
}

// Read returns Ok as soon as all asked bytes arrived. It returns TimedOut, with whatever came,
// when fewer arrive by the deadline. err stays 0 in both cases.
TEST(SerialPort, ReadTakesUpToNBytesWithinTheDeadline) {
    OpenPort p;
    char buf[32];
    size_t got = 0;
    int err = 0;
    // Nothing waiting, no time: at once, no error.
    EXPECT_EQ(p.port.Read(buf, 4, 0, nullptr, got, err), SerialIo::TimedOut);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(err, 0);

    ASSERT_TRUE(p.peer.Write("ABCDE"));
    EXPECT_EQ(p.port.Read(buf, 3, 500, nullptr, got, err), SerialIo::Ok);
    EXPECT_EQ(std::string(buf, got), "ABC");
    // Fewer than asked within the deadline: what came, no error.
    const long long start = PtyPeer::NowMs();
    // Of the 5 bytes written, 3 were taken. Asking for 10 with a 60 ms deadline gives the other 2
    // only once the deadline has passed, checked here as at least 50 ms.
    EXPECT_EQ(p.port.Read(buf, 10, 60, nullptr, got, err), SerialIo::TimedOut);
    EXPECT_EQ(std::string(buf, got), "DE");
    EXPECT_GE(PtyPeer::NowMs() - start, 50);
    EXPECT_EQ(err, 0);

    // Bytes that come in pieces within the deadline make one read.
    std::string all;
    ASSERT_TRUE(p.peer.Write("12"));
    // The rest comes 20 ms later, well within the 2000 ms deadline, so a single read collects all
    // 5 bytes.
    std::thread later([&] {
        ::usleep(20000);
        p.peer.Write("345");
    });
    EXPECT_EQ(p.port.Read(buf, 5, 2000, nullptr, got, err), SerialIo::Ok);
    later.join();
    EXPECT_EQ(std::string(buf, got), "12345");
    // Nothing is left behind in the port after the exact read.
    EXPECT_EQ(p.port.WaitingBytes(err), 0);
}

// Signalling the wake descriptor after 20 ms ends a read that has a 5000 ms deadline with Woken,
// long before the deadline.
TEST(SerialPort, WakeUpCutsAReadShort) {
    OpenPort p;
    platform::WakeFd wake;
    std::thread waker([&] {
        ::usleep(20000);
        wake.Signal();
    });
    char buf[4];
    size_t got = 0;
    int err = 0;
    const long long start = PtyPeer::NowMs();
    EXPECT_EQ(p.port.Read(buf, 4, 5000, &wake, got, err), SerialIo::Woken);
    EXPECT_LT(PtyPeer::NowMs() - start, 2000);
    waker.join();
}

// Closing the card's side hangs the line up, and the read returns within 2 s instead of running to
// 5 s.
TEST(SerialPort, HangUpIsSeenAtOnce) {
    OpenPort p;
    ASSERT_TRUE(p.peer.Write("xy"));
    std::thread unplug([&] {
        ::usleep(20000);
        p.peer.Close();
    });
    char buf[8];
    size_t got = 0;
    int err = 0;
    const long long start = PtyPeer::NowMs();
    // Data that came first is delivered; the hang-up ends the read long before its deadline.
    SerialIo r = p.port.Read(buf, 8, 5000, nullptr, got, err);
    unplug.join();
    EXPECT_LT(PtyPeer::NowMs() - start, 2000);
    // Either the hang-up came with no data, or "xy" was delivered first; then, unless that same
    // read saw the hang-up, the next read reports it. Both paths end at HungUp with EIO.
    if (r == SerialIo::HungUp && got == 0) {
        // The kernel may drop unread input when it hangs the line up.
    } else {
        EXPECT_EQ(std::string(buf, got), "xy");
        if (r != SerialIo::HungUp) r = p.port.Read(buf, 8, 5000, nullptr, got, err);
    }
    EXPECT_EQ(r, SerialIo::HungUp);
    EXPECT_EQ(err, EIO);
    size_t sent = 0;
    // Writes after the hang-up report it too.
    EXPECT_EQ(p.port.Write("z", 1, 1000, sent, err), SerialIo::HungUp);
    EXPECT_EQ(err, EIO);
    p.port.Close();
}

// Chunks of 4096 bytes are written with a 50 ms deadline until one times out, with the loop capped
// at 4096 chunks. The chunk that timed out went out only in part.
TEST(SerialPort, WriteWithoutRoomTimesOutAndCloseDoesNotWait) {
    OpenPort p;
    const std::string chunk(4096, 'w');
    size_t sent = 0;
    int err = 0;
    SerialIo r = SerialIo::Ok;
    const long long start = PtyPeer::NowMs();
    for (int i = 0; i < 4096 && r == SerialIo::Ok; ++i) r = p.port.Write(chunk.data(), chunk.size(), 50, sent, err);
    EXPECT_EQ(r, SerialIo::TimedOut);
    EXPECT_LT(sent, chunk.size());
    EXPECT_LT(PtyPeer::NowMs() - start, 10000);
    const long long closeStart = PtyPeer::NowMs();
    // Close must not wait for the queued output to drain, so it has to return in under a second.
    p.port.Close();
    EXPECT_LT(PtyPeer::NowMs() - closeStart, 1000);
    // A closed port refuses both directions with NotOpen and EBADF.
    EXPECT_EQ(p.port.Write("a", 1, 10, sent, err), SerialIo::NotOpen);
    char c;
    size_t got = 0;
    EXPECT_EQ(p.port.Read(&c, 1, 10, nullptr, got, err), SerialIo::NotOpen);
    EXPECT_EQ(err, EBADF);
}

// All 256 byte values pass both ways unchanged, as raw mode requires: no byte is translated or
// taken as flow control.
TEST(SerialPort, WrittenBytesReachTheFarSideUnchanged) {
    OpenPort p;
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    size_t sent = 0;
    int err = 0;
    ASSERT_EQ(p.port.Write(all.data(), all.size(), 1000, sent, err), SerialIo::Ok);
    EXPECT_EQ(sent, all.size());
    EXPECT_EQ(p.peer.Read(all.size(), 1000), all);
    ASSERT_TRUE(p.peer.Write(all));
    std::string back(all.size(), '\0');
    size_t got = 0;
    ASSERT_EQ(p.port.Read(back.data(), back.size(), 1000, nullptr, got, err), SerialIo::Ok);
    EXPECT_EQ(back, all);
}

// A stop command written just before the close reaches a card that reads its line only every
// 100 ms, also one that has fallen a whole terminal buffer behind (the write waits for room, the
// close keeps what is queued). Closing used to discard the unread output with the stop in it.
TEST(SerialPort, OutputWrittenBeforeTheCloseReachesASlowCard) {
    // The stop command whose arrival the card side checks.
    const std::string stop("\x85\x60", 2);
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "a terminal buffer behind" : "reads every 100 ms");
        OpenPort p;
        size_t sent = 0;
        int err = 0;
        std::string written;
        // Fills the terminal until a write times out. written keeps exactly the bytes each write
        // reported as sent, the partial chunk included.
        if (behind) {
            const std::string chunk(4096, 'w');
            SerialIo r = SerialIo::Ok;
            for (int i = 0; i < 4096 && r == SerialIo::Ok; ++i) {
                r = p.port.Write(chunk.data(), chunk.size(), 50, sent, err);
                written += chunk.substr(0, sent);
            }
            ASSERT_EQ(r, SerialIo::TimedOut);
        }
        // The card must receive everything written, with the stop command last and nothing after
        // it.
        const size_t expected = written.size() + stop.size();
        std::string got;
        std::atomic<bool> closed{false};
        std::thread card([&] {
            // Reads until all came, or twice nothing after the close.
            const long long end = PtyPeer::NowMs() + 10000;
            int empty = 0;
            while (got.size() < expected && empty < 2 && PtyPeer::NowMs() < end) {
                // Sampled before the sleep, so a read counts as empty after the close only if the
                // close came before that read's wait began. Two such reads in a row end the card.
                const bool after = closed.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::string more = p.peer.ReadAvailable();
                got += more;
                empty = after && more.empty() ? empty + 1 : 0;
            }
        });
        // With the card reading only every 100 ms, this write may have to wait for room, up to its
        // 2000 ms deadline.
        EXPECT_EQ(p.port.Write(stop.data(), stop.size(), 2000, sent, err), SerialIo::Ok);
        const long long closing = PtyPeer::NowMs();
        p.port.Close();
        closed = true;
        // The close itself returns within 1.5 s even while the card is still behind.
        EXPECT_LT(PtyPeer::NowMs() - closing, 1500);
        card.join();
        EXPECT_EQ(got.size(), expected);
        // On a mismatch, the last eight bytes show whether the stop arrived.
        EXPECT_TRUE(got == written + stop)
            << "the card's last bytes: " << got.substr(got.size() < 8 ? 0 : got.size() - 8);
    }
}
