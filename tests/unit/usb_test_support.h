// Fixture of the USB tests: CDC cards in the libusb fake, device objects opened on them, blocks
// pushed as the card sends them, and a teardown that fails on anything left behind (handles,
// references, claims, transfers, CDC threads, the libusb context).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "fake_libusb.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbIds.h"
#include "local_devices/QV_UsbThread.h"
#include "log_test_support.h"
#include "platform/Sleep.h"
#include "tests/fakes/cdc_blocks.h"
#include "tests/fakes/hid_reports.h"

namespace usbtest {

// Sleeps of the library return at once (the pauses of a recovery, the waits between commands).
class NoSleep final : public platform::Sleeper {
public:
    void Sleep(uint64_t) override {}
};

// Polls cond every millisecond for at most ms; true when it held.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string OutEntry(int card, int index) {
    char buf[512];
    const int n = fake_usb_out_get(card, index, nullptr, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

inline std::vector<std::string> OutLog(int card) {
    std::vector<std::string> all;
    const int n = fake_usb_out_count(card);
    for (int i = 0; i < n; ++i) all.push_back(OutEntry(card, i));
    return all;
}

inline std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// ---- HID cards ----

using hid_reports::HidReport;
using hid_reports::HidSpanningReports;

// A report goes as two 64-byte interrupt transfers.
inline void PushHidReport(int card, const std::string& report) {
    fake_usb_push_in_stream(card, kQvHidInterruptIn, report.data(), static_cast<int>(report.size()), 64);
}

// The output reports (SET_REPORT data, 128 bytes each) the card received.
inline std::vector<std::string> ControlLog(int card) {
    std::vector<std::string> all;
    const int n = fake_usb_control_count(card);
    for (int i = 0; i < n; ++i) {
        fake_usb_control head{};
        char buf[256];
        const int len = fake_usb_control_get(card, i, &head, buf, sizeof buf);
        all.push_back(len < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(len)));
    }
    return all;
}

// An output report: length byte, command, zero padding to 128 bytes.
inline std::string OutReport(const std::string& command) {
    std::string r(1, static_cast<char>(command.size()));
    r += command;
    r.resize(128, '\0');
    return r;
}

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_usb_reset();
        ASSERT_EQ(TQV_UsbThreadList::Count(), 0);
    }

    void TearDown() override {
        devices_.clear();  // closes every port and leaves the threads
        EXPECT_EQ(TQV_UsbThreadList::Count(), 0) << "a CDC thread is left";
        char text[256] = {0};
        EXPECT_EQ(fake_usb_leftovers(text, sizeof text), 0) << text;
        EXPECT_EQ(LibUsbOpenDevices(), 0);
        if (expectNoContext_) {
            EXPECT_FALSE(LibUsbContextExists()) << "the libusb context outlived its last card";
        }
        fake_usb_clear_failures();
        fake_usb_reset();
    }

    int AddCdcCard(const char* serial = "12AB_Lab3", int kernelDriver = 0) {
        fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, serial, "Card");
        c.manufacturer = "Maker";
        c.kernel_driver = kernelDriver;
        return fake_usb_add_card(&c);
    }

    int AddHidCard(const char* serial = "12AC_Hid1", uint16_t vid = kQvUsbVendorId, uint16_t pid = kQvHidProductId,
                   const char* product = "HidCard") {
        fake_usb_card c = fake_usb_card_of(vid, pid, FAKE_USB_HID, serial, product);
        c.manufacturer = "Maker";
        return fake_usb_add_card(&c);
    }

    static TQV_UsbDeviceInfo HidInfo(const std::string& serial = "12AC_Hid1", uint16_t vid = kQvUsbVendorId,
                                     uint16_t pid = kQvHidProductId, const std::string& product = "HidCard") {
        TQV_UsbDeviceInfo info;
        info.Kind = QV_HID;
        info.VID = vid;
        info.PID = pid;
        info.SerialNumber = serial;
        info.Product = product;
        info.Manufacturer = "Maker";
        return info;
    }

    // A HID device kept by the fixture.
    TQV_UsbDevice* MakeHidDevice(bool toolContext = false, const TQV_UsbDeviceInfo& info = HidInfo(),
                                 int32_t logID = 0) {
        auto d = std::make_unique<TQV_UsbDevice>(logID, 0, nullptr, true, info);
        if (toolContext) d->SetContextTool(true);
        devices_.insert(devices_.begin(), std::move(d));
        return devices_.front().get();
    }

    static TQV_UsbDeviceInfo CdcInfo(const std::string& serial = "12AB_Lab3") {
        TQV_UsbDeviceInfo info;
        info.Kind = QV_CDC;
        info.VID = kQvUsbVendorId;
        info.PID = kQvCdcProductId;
        info.SerialNumber = serial;
        info.Product = "Card";
        info.Manufacturer = "Maker";
        return info;
    }

    // A device kept by the fixture (closed and freed at teardown, in reverse order of making).
    TQV_UsbDevice* MakeDevice(uint8_t userID = 255, bool toolContext = false, uint32_t readTimeoutMs = 200,
                              const std::string& serial = "12AB_Lab3", int32_t logID = 0) {
        auto d = std::make_unique<TQV_UsbDevice>(logID, 0, nullptr, true, CdcInfo(serial));
        d->SetUserID(userID);
        d->FReadTimeoutMs.store(readTimeoutMs);
        if (toolContext) d->SetContextTool(true);
        devices_.insert(devices_.begin(), std::move(d));
        return devices_.front().get();
    }

    void Free(TQV_UsbDevice* d) {
        for (auto it = devices_.begin(); it != devices_.end(); ++it)
            if (it->get() == d) {
                devices_.erase(it);
                return;
            }
    }

    // Opens the device; the empty reads of a silent card do not end its thread (as while the
    // card reports a reference clock error), so tests may take their time.
    bool Open(TQV_UsbDevice* d, bool keepAlive = true) {
        std::string text;
        const bool ok = d->OpenPort(text);
        lastOpenText_ = text;
        if (ok && keepAlive) d->FReferenceClockError.store(true);
        return ok;
    }

    static void Push(int card, const std::string& bytes) {
        fake_usb_push_in_stream(card, kQvCdcBulkIn, bytes.data(), static_cast<int>(bytes.size()), kQvUsbPacketSize);
    }

    static void PushBlock(int card, const std::string& payload, const cdc_blocks::BlockSpec& spec) {
        Push(card, cdc_blocks::Block(payload, spec));
    }

    static cdc_blocks::BlockSpec User(uint8_t user, uint32_t flags = 0) {
        cdc_blocks::BlockSpec spec;
        spec.user = user;
        spec.flags = flags;
        return spec;
    }

    static std::string RingText(TQV_UsbDevice* d) {
        return d->ReceiveBuffer()->PeekAnsiString(d->ReceiveBuffer()->GetCount());
    }

    static bool WaitRing(TQV_UsbDevice* d, uint32_t bytes, int ms = 3000) {
        return WaitFor([&] { return d->ReceiveBuffer()->GetCount() >= bytes; }, ms);
    }

    std::vector<std::unique_ptr<TQV_UsbDevice>> devices_;
    std::string lastOpenText_;
    bool expectNoContext_ = true;
};

}  // namespace usbtest
