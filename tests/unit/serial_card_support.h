// Cards on a pseudo-terminal for the serial device tests: second-generation frames built as the
// card sends them, a second-generation card that streams data frames at a steady cadence, takes
// commands (each with its length byte in front) and resends from the address a resume command
// names, and first-generation frames with a card that waits for their acknowledgement and echoes
// command bytes.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_peer.h"
#include "tests/fakes/card_frames.h"

namespace serialtest {

// A second-generation frame: 16-byte header (little-endian fields) and the values area, with the
// checksum byte that makes all bytes sum to 0 modulo 256 (unless badSum).
inline std::string EspFrame(uint8_t type, uint32_t address, const std::string& area, uint8_t user = 1,
                            uint16_t info = 0, uint32_t counter = 0, bool badSum = false) {
    std::string f = "ZRA2";
    f += static_cast<char>(type);
    f += static_cast<char>(area.size() / 8);
    f += static_cast<char>(info & 0xFF);
    f += static_cast<char>(info >> 8);
    for (int i = 0; i < 4; ++i) f += static_cast<char>((counter >> (8 * i)) & 0xFF);
    const uint32_t word = (address & 0xFFFFF) | (static_cast<uint32_t>((user - 1) & 0x0F) << 20);
    for (int i = 0; i < 3; ++i) f += static_cast<char>((word >> (8 * i)) & 0xFF);
    f += '\0';  // checksum byte, set below
    f += area;
    unsigned sum = 0;
    for (char c : f) sum += static_cast<uint8_t>(c);
    f[15] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    if (badSum) f[15] = static_cast<char>(f[15] + 1);
    return f;
}

// A values area of n doubles, the first one carrying tag (so that frames can be told apart).
inline std::string Values(size_t n, double tag) {
    std::string area(8 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const double v = tag + static_cast<double>(i);
        std::memcpy(&area[8 * i], &v, sizeof v);
    }
    return area;
}

// A data frame (gate code 2) with two values at address, tagged with the address.
inline std::string DataFrame(uint32_t address, uint8_t user = 1, uint8_t type = 0x62) {
    return EspFrame(type, address, Values(2, static_cast<double>(address)), user);
}
// Card buffer words a data frame of DataFrame occupies.
constexpr uint32_t kDataFrameWords = 2 * 2 + 4;

inline uint32_t FrameAddress(const std::string& frame) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(static_cast<uint8_t>(frame[12 + i])) << (8 * i);
    return word & 0xFFFFF;
}

// A second-generation card. It streams data frames at a steady cadence once it has been sent the
// open command (or at once), reads the commands the library writes and, on a resume command
// ($04 $73 and a 4-byte address), goes on from that address.
class EspCard {
public:
    // type: the frame type of its data frames (the low nibble is the gate code). readEveryMs: a
    // card that looks at its line only this often, taking what has come (0: reads as bytes come).
    EspCard(PtyPeer& peer, uint32_t firstAddress, int cadenceMs, bool streamAtOnce, uint8_t type = 0x62,
            int readEveryMs = 0)
        : peer_(peer),
          next_(firstAddress),
          type_(type),
          cadenceMs_(cadenceMs),
          readEveryMs_(readEveryMs),
          streaming_(streamAtOnce) {
        thread_ = std::thread([this] { Run(); });
    }
    ~EspCard() { Stop(); }
    EspCard(const EspCard&) = delete;
    EspCard& operator=(const EspCard&) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Pause() { paused_ = true; }
    // Streams again, from address when given (the card moved on meanwhile).
    void Resume(int64_t address = -1) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (address >= 0) next_ = static_cast<uint32_t>(address);
        }
        paused_ = false;
    }
    // Bytes sent between two frames, once.
    void Inject(const std::string& bytes) {
        std::lock_guard<std::mutex> g(m_);
        inject_ += bytes;
    }
    // Commands received, each without its length byte.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> g(m_);
        return commands_;
    }
    bool WaitForCommand(const std::string& cmd, int timeoutMs) {
        const long long end = PtyPeer::NowMs() + timeoutMs;
        while (PtyPeer::NowMs() < end) {
            for (const std::string& c : Commands())
                if (c == cmd) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    uint32_t NextAddress() {
        std::lock_guard<std::mutex> g(m_);
        return next_;
    }
    int FramesSent() const { return sent_.load(); }
    bool Streaming() const { return streaming_.load(); }

private:
    void Run() {
        std::string in;
        while (!stop_) {
            if (readEveryMs_ > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(readEveryMs_));
                in += peer_.ReadAvailable();
            } else {
                in += peer_.Read(256, cadenceMs_);
            }
            Parse(in);
            if (stop_ || !streaming_ || paused_) continue;
            std::string out;
            {
                std::lock_guard<std::mutex> g(m_);
                out = inject_;
                inject_.clear();
                out += DataFrame(next_, 1, type_);
                next_ = (next_ + kDataFrameWords) & 0xFFFFF;
            }
            if (peer_.Write(out, 200)) ++sent_;
        }
    }

    void Parse(std::string& in) {
        for (;;) {
            if (!streaming_) {
                const size_t open = in.find("\x01\xBE");
                if (open == std::string::npos) return;
                in.erase(0, open + 2);
                streaming_ = true;
            }
            if (in.empty()) return;
            const size_t len = static_cast<uint8_t>(in[0]);
            if (in.size() < len + 1) return;
            const std::string cmd = in.substr(1, len);
            in.erase(0, len + 1);
            std::lock_guard<std::mutex> g(m_);
            commands_.push_back(cmd);
            if (cmd.size() == 6 && cmd[0] == '\x04' && cmd[1] == '\x73') {
                uint32_t a = 0;
                for (int i = 2; i < 6; ++i) a = a << 8 | static_cast<uint8_t>(cmd[i]);
                next_ = a & 0xFFFFF;
            }
        }
    }

    PtyPeer& peer_;
    std::mutex m_;
    uint32_t next_;
    const uint8_t type_;
    std::string inject_;
    std::vector<std::string> commands_;
    const int cadenceMs_;
    const int readEveryMs_;
    std::atomic<bool> streaming_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

using card_frames::SerialFrame;

// A first-generation card: after the open command it sends its frames one by one, each waiting
// for its acknowledgement, and echoes every other byte it receives (a command's bytes).
class FirstGenCard {
public:
    explicit FirstGenCard(PtyPeer& peer) : peer_(peer) {}
    // Sends frame and answers until its acknowledgement came; the bytes echoed meanwhile.
    std::string SendFrame(const std::string& frame, int timeoutMs = 3000) {
        if (!peer_.Write(frame)) return "write failed";
        const char end = frame.back();
        std::string echoed;
        const long long deadline = PtyPeer::NowMs() + timeoutMs;
        while (PtyPeer::NowMs() < deadline) {
            const std::string b = peer_.Read(1, 20);
            if (b.empty()) continue;
            if (b[0] == end) return echoed;
            if (b[0] == '\xBC' || b[0] == '\xBE') return echoed + "<nak>";
            echoed += b;
            peer_.Write(b);
        }
        return echoed + "<no ack>";
    }

private:
    PtyPeer& peer_;
};

// Waits until cond holds or timeoutMs passed; the last answer of cond.
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
    const long long end = PtyPeer::NowMs() + timeoutMs;
    while (!cond()) {
        if (PtyPeer::NowMs() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace serialtest
