// Helpers of the report reader tests: a test device with a hook before each step of a reader on
// the ring and writes that can fail without an error, the frame builders of both first-generation
// framings (tests/fakes), and a logger that writes into a temporary file.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "log_test_support.h"
#include "test_device.h"
#include "tests/fakes/card_frames.h"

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

using card_frames::EscapedFrame;
using card_frames::kNoEnd;
using card_frames::SerialFrame;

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
