// Second-generation serial input from outside: random bytes as they come off the line go through
// the frame reading of the serial I/O thread (ESPRead), with silences and hang-ups of the line
// between pieces of them, so that recoveries, resumptions and resynchronisation are reached too.
// The receive ring may only ever hold whole frames of at most 24 values.
// fuzz runs: 2000
//
// Input: byte 0 sets the piece length (bytes served between two silences), byte 1 the flags
// (bit 0 low-level log, bit 1 the second silence is a hang-up), the rest is the line.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "local_devices/QV_SerialDevice.h"
#include "platform/Clock.h"
#include "platform/Sleep.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Pauses of recovery steps take no time here.
class NoSleep final : public platform::Sleeper {
public:
    void Sleep(uint64_t) override {}
};

// A pseudo-terminal whose slave side the device opens as its port; the line itself is the input.
struct Environment {
    Environment() {
        InitLogUnit();
        logID = CreateLogger();
        platform::SetSleeper(&sleeper);
        platform::SetClock(&clock);
        int slave = -1;
        char name[256] = {};
        Check(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
        ::close(slave);
        path = name;
    }
    NoSleep sleeper;
    platform::ManualClock clock;
    int master = -1;
    int32_t logID = 0;
    std::string path;
};

Environment& Env() {
    static Environment* env = new Environment();  // lives as long as the process
    return *env;
}

class FuzzSerialDevice final : public TQV_SerialDevice {
public:
    FuzzSerialDevice(const std::string& path, const uint8_t* data, size_t size, size_t piece, bool hangUp)
        : TQV_SerialDevice(Env().logID, 1, nullptr, true, path, 115200),
          data_(data),
          size_(size),
          piece_(piece),
          hangUp_(hangUp) {}
    ~FuzzSerialDevice() override { ClosePort(); }

    bool Consumed() const { return pos_ >= size_; }

protected:
    platform::SerialIo ReadLine(char* dest, size_t n, int, const platform::WakeFd*, size_t& got, int& err) override {
        got = 0;
        err = 0;
        if (pos_ >= nextSilence_) {
            nextSilence_ = pos_ + piece_;
            if (hangUp_ && ++silences_ == 2) {
                err = 5;
                return platform::SerialIo::HungUp;
            }
            return platform::SerialIo::TimedOut;
        }
        got = std::min({n, size_ - pos_, nextSilence_ - pos_});
        std::copy(data_ + pos_, data_ + pos_ + got, dest);
        pos_ += got;
        return got == n ? platform::SerialIo::Ok : platform::SerialIo::TimedOut;
    }
    platform::SerialIo WriteLine(const char*, size_t n, int, size_t& sent, int& err) override {
        sent = n;
        err = 0;
        return platform::SerialIo::Ok;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t piece_;
    size_t nextSilence_ = 0;
    int silences_ = 0;
    bool hangUp_;
};

// Everything in the ring must be whole frames with a magic and at most 24 values.
void CheckRing(TQV_BaseDevice& dev) {
    std::string all;
    for (;;) {
        const uint32_t count = dev.ReceiveBuffer()->GetCount();
        if (count == 0) break;
        const std::string piece = dev.ReceiveBuffer()->ReadAnsiString(std::min<uint32_t>(count, 4096));
        if (piece.empty()) break;
        all += piece;
    }
    size_t p = 0;
    while (p < all.size()) {
        Check(all.size() - p >= 16 && all.compare(p, 4, TransmitReportMagic) == 0);
        const size_t values = static_cast<uint8_t>(all[p + 5]);
        Check(values <= 24);
        p += 16 + 8 * values;
        Check(p <= all.size());
    }
    dev.GetToolsData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Environment& env = Env();
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const bool lowLevel = (data[1] & 1) != 0;
    const bool hangUp = (data[1] & 2) != 0;
    FuzzSerialDevice dev(env.path, data + 2, size - 2, piece, hangUp);
    dev.SetLowLevelLog(lowLevel);
    Check(dev.SerialOpen());
    dev.FPeerType = ptESP;
    dev.ReceiveBuffer()->SetNoEOL();
    // Every call takes bytes or hits a silence; a hang-up closes the port and ends the reading
    // (opening it again would start a real I/O thread).
    const size_t calls = size + 8;
    for (size_t i = 0; i < calls && !dev.Consumed() && !dev.IsPortClosed(); ++i) {
        dev.ESPRead();
        if (i % 16 == 0) CheckRing(dev);
    }
    for (int i = 0; i < 3; ++i) dev.ESPRead();
    CheckRing(dev);
    return 0;
}
