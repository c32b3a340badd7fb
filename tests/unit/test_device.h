// A device for tests: real rings and receive event of the abstract device, a port that opens
// and closes on request, and a write that records each command (or fails on request).
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/QV_BaseDevice.h"

class TTestDevice : public TQV_BaseDevice {
public:
    explicit TTestDevice(int32_t logID = 0, TQV_DeviceType kind = QV_CDC, int32_t sourceID = 1,
                         TQV_Event* event = nullptr, bool resetEventWhenEmpty = true)
        : TQV_BaseDevice(logID, sourceID, event, resetEventWhenEmpty) {
        FDeviceType = kind;
        FWriteDirect = true;
        FPath = "test";
    }
    ~TTestDevice() override { ClosePort(); }

    std::string ToString() const override { return "TestDevice " + DeviceTypeToStr(FDeviceType) + ": " + FPath; }

    bool CheckDeviceClosed() override {
        ++closedChecks;
        return !FPortIsOpened.load();
    }
    void ClosePort() override { SetPortOpened(false); }
    bool OpenPort(std::string& errorText) override {
        errorText.clear();
        if (failOpen) {
            SetLastError(QV_DeviceNotFound, "test device not found");
            errorText = GetLastErrorText();
            return false;
        }
        SetPortOpened(true);
        ++opens;
        return true;
    }
    bool DeviceWrite(const std::string& data) override {
        ++writeAttempts;
        if (failWrite || writesBeforeFailure.load() == 0) {
            SetLastError(QV_WriteError, "test write failed");
            return false;
        }
        if (writesBeforeFailure.load() > 0) --writesBeforeFailure;
        std::lock_guard<std::mutex> g(m_);
        written_.push_back(data);
        return true;
    }

    // Bytes as a reader thread would deliver them.
    bool Feed(const std::string& bytes) { return ReceiveBuffer()->WriteAnsiStringAll(bytes); }
    bool FeedTools(const std::string& bytes) { return ToolsBuffer()->WriteAnsiStringAll(bytes); }
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> g(m_);
        return written_;
    }

    std::atomic<bool> failWrite{false};
    std::atomic<int> writesBeforeFailure{-1};  // writes that succeed before every later one fails; -1 = all
    std::atomic<int> writeAttempts{0};
    std::atomic<bool> failOpen{false};
    std::atomic<int> closedChecks{0};
    std::atomic<int> opens{0};

private:
    std::mutex m_;
    std::vector<std::string> written_;
};
