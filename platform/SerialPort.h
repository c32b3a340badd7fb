// Serial ports of the library, on POSIX termios: the one place where a tty is opened, set up,
// read, written and closed.
//
// A port is taken exclusively (an advisory lock that every opener of this library respects, and
// the terminal's exclusive mode against other programs), runs raw 8N1 without flow control, and is
// used non-blocking: every read and write waits in poll with a deadline, a read also on an optional
// wake-up, so that no caller is held longer than it asked. A far side that hangs up (an adapter
// unplugged, the other end of a pseudo-terminal closed) is reported by the next read or write at
// once. Closing keeps what was written (a stop command sent just before must reach the card): it
// waits while the line carries the output still queued, within a bound, and discards only unread
// input.
//
// A SerialPort is not shared between threads: whoever uses it at a time owns it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Poll.h"
#include "platform/UniqueFd.h"

namespace platform {

// Outcome of one read or write.
enum class SerialIo {
    Ok,        // all bytes asked for
    TimedOut,  // the deadline came first (a read: not an error, it brought fewer bytes)
    Woken,     // the wake-up was signalled (a read only)
    HungUp,    // the far side is gone (err = EIO)
    Failed,    // any other failure (err = errno)
    NotOpen,   // no port is open (err = EBADF)
};

class SerialPort {
public:
    // The longest a write may wait for room in the transmit buffer unless the caller says otherwise.
    static constexpr int kDefaultWriteTimeoutMs = 1000;

    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens path for reading and writing (never as controlling terminal, non-blocking, closed on
    // exec) and takes it exclusively. Does not block. False with err: ENOTTY when path is no
    // terminal, EBUSY when another opener holds it, else the errno of the open.
    bool Open(const std::string& path, int& err);
    // Raw 8 data bits, no parity, one stop bit, receiver on, modem lines ignored, no hardware or
    // software flow control, reads return what is there. A standard baud rate is set through the
    // termios constants, any other one as a custom rate. False with err (EINVAL: a rate the driver
    // refuses, EBADF: not open).
    bool Configure(uint32_t baud, int& err);
    bool IsOpen() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    const std::string& Path() const { return path_; }
    // Lets the line carry the output still queued (kDrainMaxMs at most; what is left then is
    // discarded), discards unread input, leaves exclusive mode, releases the lock, closes. Does
    // nothing when closed.
    void Close();

    // The bound of the close's wait for queued output, and how often it looks.
    static constexpr int kDrainMaxMs = 200;
    static constexpr int kDrainPollMs = 5;

    // Reads into dest until n bytes came, timeoutMs passed (0: only what is waiting now), wake (may
    // be nullptr) was signalled, or the far side hung up. got: the bytes stored, also when the
    // result is not Ok. Running out of time is no error.
    SerialIo Read(void* dest, size_t n, int timeoutMs, const WakeFd* wake, size_t& got, int& err);
    // Writes all n bytes; waits at most timeoutMs in all for room in the transmit buffer (TimedOut:
    // the buffer stayed full). sent: the bytes written, also when the result is not Ok.
    SerialIo Write(const void* src, size_t n, int timeoutMs, size_t& sent, int& err);
    // Bytes received and not yet read; -1 with err set.
    int32_t WaitingBytes(int& err) const;

private:
    void DrainOutput();

    UniqueFd fd_;
    std::string path_;
};

// One of the rates the termios constants name (50 .. 4000000).
bool IsStandardBaudRate(uint32_t baud);
// The output rate an open terminal runs at (also a custom one); false with err.
bool GetBaudRate(int fd, uint32_t& baud, int& err);
// A character device is reached through path (links followed): an existing serial port.
bool SerialPortExists(const std::string& path);

}  // namespace platform
