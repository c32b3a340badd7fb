#include "platform/SerialPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SerialBaud.h"

namespace platform {

namespace {

struct BaudConstant {
    uint32_t rate;
    speed_t constant;
};

constexpr BaudConstant kBaudConstants[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool StandardConstant(uint32_t baud, speed_t& constant) {
    for (const BaudConstant& b : kBaudConstants) {
        if (b.rate == baud) {
            constant = b.constant;
            return true;
        }
    }
    return false;
}

constexpr short kGone = POLLHUP | POLLERR;

// Waits until the port is ready for `events`, the deadline passes or the wake-up is raised.
// Ok means ready, with what poll saw in `revents`.
SerialIo AwaitPort(int fd, short events, const WakeFd* wake, int64_t deadline, short& revents, int& err) {
    const int left = MsLeft(deadline);
    if (left == 0) return SerialIo::TimedOut;
    pollfd pfd{fd, events, 0};
    int perr = 0;
    switch (PollWait(&pfd, 1, wake, left, &perr)) {
        case PollResult::Woken:
            return SerialIo::Woken;
        case PollResult::TimedOut:
            return SerialIo::TimedOut;
        case PollResult::Failed:
            err = perr;
            return SerialIo::Failed;
        case PollResult::Ready:
            break;
    }
    if (pfd.revents & POLLNVAL) {
        err = EBADF;
        return SerialIo::Failed;
    }
    revents = pfd.revents;
    return SerialIo::Ok;
}

}  // namespace

bool SerialPort::Open(const std::string& path, int& err) {
    Close();
    err = 0;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        err = errno;
        return false;
    }
    if (!::isatty(fd.Get())) {
        err = ENOTTY;
        return false;
    }
    // The lock keeps out every other opener that asks for it, also one running as root, whom the
    // terminal's exclusive mode lets through.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        err = errno == EWOULDBLOCK ? EBUSY : errno;
        return false;
    }
    if (::ioctl(fd.Get(), TIOCEXCL) != 0) {
        err = errno;
        return false;
    }
    fd_ = std::move(fd);
    path_ = path;
    return true;
}

bool SerialPort::Configure(uint32_t baud, int& err) {
    err = 0;
    if (!IsOpen()) {
        err = EBADF;
        return false;
    }
    termios t{};
    if (::tcgetattr(fd_.Get(), &t) != 0) {
        err = errno;
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With one byte as the minimum a read on the non-blocking descriptor returns what is there or
    // EAGAIN, and end of file only when the line was hung up (with no minimum it would read as end
    // of file whenever nothing is waiting).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t constant = B38400;  // stands in until a custom rate replaces it
    const bool standard = StandardConstant(baud, constant);
    if (baud == 0) {
        err = EINVAL;
        return false;
    }
    ::cfsetispeed(&t, constant);
    ::cfsetospeed(&t, constant);
    if (::tcsetattr(fd_.Get(), TCSANOW, &t) != 0) {
        err = errno;
        return false;
    }
    if (!standard) return serial_baud::SetCustom(fd_.Get(), baud, err);
    return true;
}

void SerialPort::Close() {
    if (!IsOpen()) return;
    // What was written is the card's: a stop command written just before the close must reach
    // it. Only unread input is discarded (on a pseudo-terminal, discarding output would also
    // discard what the far side has not read yet). A port that hung up refuses these calls,
    // which changes nothing.
    DrainOutput();
    ::tcflush(fd_.Get(), TCIFLUSH);
    ::ioctl(fd_.Get(), TIOCNXCL);
    fd_.Reset();  // the lock goes with the descriptor
    path_.clear();
}

void SerialPort::DrainOutput() {
    // tcdrain would wait as long as the line takes, for ever on a stalled one: the queue is
    // watched instead, within a bound (a close must not keep its caller). The queue holds the
    // I/O thread's short commands: a working line carries them in a few milliseconds.
    const int64_t start = MonotonicNowMs();
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0 || queued <= 0) return;
        if (MonotonicNowMs() - start >= kDrainMaxMs) {
            // The line does not carry it: left queued, the system's own close would wait for it
            // (up to half a minute), so the close drops it.
            ::tcflush(fd_.Get(), TCOFLUSH);
            return;
        }
        ::poll(nullptr, 0, kDrainPollMs);  // no wake-up tells that the queue shrank
    }
}

SerialIo SerialPort::Read(void* dest, size_t n, int timeoutMs, const WakeFd* wake, size_t& got, int& err) {
    got = 0;
    err = 0;
    if (!IsOpen()) {
        err = EBADF;
        return SerialIo::NotOpen;
    }
    if (n == 0) return SerialIo::Ok;
    char* p = static_cast<char*>(dest);
    const int64_t deadline = DeadlineAfter(timeoutMs > 0 ? timeoutMs : 0);
    bool gone = false;  // poll said the far side is gone: a read without data ends it
    for (;;) {
        const ssize_t r = ::read(fd_.Get(), p + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            if (got == n) return SerialIo::Ok;
            continue;
        }
        if (r == 0) {
            // A terminal that was hung up reads as end of file.
            err = EIO;
            return SerialIo::HungUp;
        }
        if (errno == EINTR) continue;
        if (errno == EIO) {
            err = EIO;
            return SerialIo::HungUp;
        }
        if (errno != EAGAIN) {
            err = errno;
            return SerialIo::Failed;
        }
        if (gone) {
            err = EIO;
            return SerialIo::HungUp;
        }
        short revents = 0;
        const SerialIo ready = AwaitPort(fd_.Get(), POLLIN, wake, deadline, revents, err);
        if (ready != SerialIo::Ok) return ready;
        // Data that came before a hang-up is still read first.
        if (revents & kGone) gone = true;
    }
}

SerialIo SerialPort::Write(const void* src, size_t n, int timeoutMs, size_t& sent, int& err) {
    sent = 0;
    err = 0;
    if (!IsOpen()) {
        err = EBADF;
        return SerialIo::NotOpen;
    }
    const char* p = static_cast<const char*>(src);
    const int64_t deadline = DeadlineAfter(timeoutMs > 0 ? timeoutMs : 0);
    while (sent < n) {
        const ssize_t w = ::write(fd_.Get(), p + sent, n - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EIO) {
            err = EIO;
            return SerialIo::HungUp;
        }
        if (w < 0 && errno != EAGAIN) {
            err = errno;
            return SerialIo::Failed;
        }
        // No wake-up is given: a write ends by its deadline.
        short revents = 0;
        const SerialIo ready = AwaitPort(fd_.Get(), POLLOUT, nullptr, deadline, revents, err);
        if (ready != SerialIo::Ok) return ready;
        if ((revents & kGone) && !(revents & POLLOUT)) {
            err = EIO;
            return SerialIo::HungUp;
        }
    }
    return SerialIo::Ok;
}

int32_t SerialPort::WaitingBytes(int& err) const {
    err = 0;
    int count = 0;
    if (!IsOpen()) {
        err = EBADF;
        return -1;
    }
    if (::ioctl(fd_.Get(), FIONREAD, &count) != 0) {
        err = errno;
        return -1;
    }
    return count;
}

bool IsStandardBaudRate(uint32_t baud) {
    speed_t constant;
    return StandardConstant(baud, constant);
}

bool GetBaudRate(int fd, uint32_t& baud, int& err) {
    err = 0;
    return serial_baud::Get(fd, baud, err);
}

bool SerialPortExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace platform
