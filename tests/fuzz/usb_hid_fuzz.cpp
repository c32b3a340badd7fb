// The framing of HID input reports over scripted interrupt packets.
//
// Every input is played as the packets a HID card sends: [length byte 0..64][bytes]... on the
// libusb fake, read in tool context on this thread (one report step at a time, then the direct
// read). A payload must never reach past the bytes received, its length byte must say how long
// it is, and the fake must be clean afterwards.
// fuzz runs: 2000
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <libusb.h>

#include "fake_libusb.h"
#include "fuzz_support.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbIds.h"

namespace {

TQV_UsbDeviceInfo Info() {
    TQV_UsbDeviceInfo info;
    info.Kind = QV_HID;
    info.VID = kQvUsbVendorId;
    info.PID = kQvHidProductId;
    info.SerialNumber = "12AC_Fuzz";
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    // A few reports are enough to reach every branch; each packet costs a transfer.
    if (size > 1024) size = 1024;
    fake_usb_reset();
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvHidProductId, FAKE_USB_HID, "12AC_Fuzz", nullptr);
    const int card = fake_usb_add_card(&c);
    int packets = 0;
    for (size_t at = 0; at < size;) {
        const size_t n = data[at] % 65;
        ++at;
        const size_t take = n < size - at ? n : size - at;
        fake_usb_push_in(card, kQvHidInterruptIn, data + at, static_cast<int>(take));
        at += take;
        ++packets;
    }
    // Once every packet is read, the next transfers end at once as time-outs (no real wait): each
    // rule fires once, the next one on the call after.
    for (int i = 0; i < 16; ++i)
        fake_usb_fail("libusb_submit_transfer", kQvHidInterruptIn, packets, LIBUSB_ERROR_TIMEOUT, 0);
    {
        auto device = std::make_unique<TQV_UsbDevice>(-1, 0, nullptr, true, Info());
        device->SetContextTool(true);
        std::string text;
        if (device->OpenPort(text)) {
            std::string report;
            for (int steps = 0; steps < 64 && fake_usb_in_pending(card, kQvHidInterruptIn) > 0; ++steps) {
                if (device->HIDReadReport(report) && !report.empty()) {
                    const size_t length = static_cast<uint8_t>(report[0]);
                    if (report.size() != length + 1 || length > 247) __builtin_trap();
                }
            }
            for (int steps = 0; steps < 16 && fake_usb_in_pending(card, kQvHidInterruptIn) > 0; ++steps) {
                const std::string got = device->HIDRead(static_cast<uint8_t>(1 + steps * 37));
                if (got.size() > static_cast<size_t>(1 + steps * 37)) __builtin_trap();
            }
            device->ClosePort();
        }
    }
    fake_usb_clear_failures();
    char text[256];
    if (fake_usb_leftovers(text, sizeof text) != 0) __builtin_trap();
    return 0;
}
