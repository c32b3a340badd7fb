// Helpers of the report reader tests: a test device with a hook before each step of a reader on
// the ring and writes that can fail without an error, frame builders for both first-generation framings, and a
// logger that writes into a temporary file.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "log_test_support.h"
#include "test_device.h"

namespace reptest {

class THookDevice : public TTestDevice {
public:
    using TTestDevice::TTestDevice;

    // Runs before each step of a reader that looks at the ring in one piece, with the number of
    // such steps made so far.
    std::function<void(int)> beforeLook;
    int looks = 0;
    // The write fails but records no error.
    bool silentWriteFail = false;

    bool LookAtReceived(TRingLook& look) override {
        if (beforeLook) beforeLook(looks);
        ++looks;
        return TTestDevice::LookAtReceived(look);
    }
    bool DeviceWrite(const std::string& data) override {
        if (silentWriteFail) return false;
        return TTestDevice::DeviceWrite(data);
    }
    // Everything written, as one byte string.
    std::string WrittenBytes() {
        std::string all;
        for (const auto& w : Written()) all += w;
        return all;
    }
};

inline std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

inline std::string Escape(const std::string& body, int& escapes) {
    std::string out;
    escapes = 0;
    for (char ch : body) {
        const uint8_t b = static_cast<uint8_t>(ch);
        if (b >= 0xBC && b <= 0xBF) {
            out += static_cast<char>(0xBC);
            out += static_cast<char>(b + 4);
            ++escapes;
        } else {
            out += ch;
        }
    }
    return out;
}

inline uint8_t Checksum(uint8_t l, const std::string& payload) {
    int sum = l;
    for (char c : payload) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

// Escaped frame of a first-generation card: E, L, payload, C (escaped), then the separator.
inline std::string EscFrame(const std::string& payload, int separator = 0xBF) {
    const uint8_t l = static_cast<uint8_t>((payload.size() + 2) & 0xFF);
    int escapes = 0;
    const std::string body = Escape(payload + static_cast<char>(Checksum(l, payload)), escapes);
    std::string frame;
    frame += static_cast<char>(escapes);
    frame += static_cast<char>(l);
    frame += body;
    if (separator >= 0) frame += static_cast<char>(separator);
    return frame;
}

// Serial frame: L, payload, C (escaped), then the end byte.
inline std::string SerFrame(const std::string& payload, int end = 0xBF) {
    const uint8_t l = static_cast<uint8_t>((payload.size() + 2) & 0xFF);
    int escapes = 0;
    std::string frame =
        Escape(std::string(1, static_cast<char>(l)) + payload + static_cast<char>(Checksum(l, payload)), escapes);
    if (end >= 0) frame += static_cast<char>(end);
    return frame;
}

// A time-stamp report 7016 with its value.
inline std::string Ts7016(uint32_t v) {
    return B({0x70, 0x16, static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
              static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// A logger writing into a temporary file.
class LogCapture {
public:
    LogCapture() : id_(CreateLogger()) { LogOpen(id_, dir_.File("reader.log")); }
    ~LogCapture() { LogOpen(id_, ""); }
    int32_t Id() const { return id_; }
    std::string Text() const { return logtest::ReadFile(dir_.File("reader.log")); }

private:
    logtest::TempDir dir_;
    int32_t id_;
};

}  // namespace reptest
