// The CDC block header and the CDC thread's block reader over scripted bulk packets.
//
// Every input is first taken apart as a block (parse, check, extract, texts), then played as the
// packets a card sends: [length byte 0..64][bytes]... on the libusb fake, read by a CDC thread of
// two users (tool-context steps on this thread), one of which waits for tools data. The reader
// must stay inside its buffers, route only to its users and leave the fake clean.
// fuzz runs: 2000
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QV_CDCBlockData.h"
#include "fake_libusb.h"
#include "fuzz_support.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbIds.h"
#include "local_devices/QV_UsbThread.h"

namespace {

void Header(const std::string& bytes) {
    TCDCHeader h;
    const int32_t parsed = ParseCDCHeader(bytes, h);
    const int32_t checked = CheckCDCBlock(bytes);
    if (parsed != 0 && checked != parsed) __builtin_trap();
    std::string stream = bytes;
    const std::string copy = CopyCDCPayload(bytes);
    const std::string payload = ExtractCDCPayload(stream);
    if (payload != copy) __builtin_trap();
    if (checked == 0) {
        if (payload.size() != h.ByteCount) __builtin_trap();
        if (stream.size() != bytes.size() - (CDCHeaderSize + h.BlockSize)) __builtin_trap();
    } else if (stream != bytes) {
        __builtin_trap();
    }
    if (CDCHeaderToHex(h).size() != 78) __builtin_trap();
    const uint8_t user = GetCDCUserID(h);
    if (user < 1 || user > 4) __builtin_trap();
    (void)CDCHeaderToStr(h);
    (void)GetCDCUserBufferAmount(h);
    (void)IsCDCDeviceRestarted(h);
    (void)IsToolsDataCommand(bytes);
}

TQV_UsbDeviceInfo Info() {
    TQV_UsbDeviceInfo info;
    info.Kind = QV_CDC;
    info.VID = kQvUsbVendorId;
    info.PID = kQvCdcProductId;
    info.SerialNumber = "12AB_Fuzz";
    return info;
}

void Packets(const uint8_t* data, size_t size) {
    fake_usb_reset();
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, "12AB_Fuzz", nullptr);
    const int card = fake_usb_add_card(&c);
    size_t at = 0;
    while (at < size) {
        const size_t n = data[at] % 65;
        ++at;
        const size_t take = n < size - at ? n : size - at;
        fake_usb_push_in(card, kQvCdcBulkIn, data + at, static_cast<int>(take));
        at += take;
    }

    auto owner = std::make_unique<TQV_UsbDevice>(-1, 0, nullptr, true, Info());
    auto other = std::make_unique<TQV_UsbDevice>(-1, 1, nullptr, true, Info());
    owner->SetUserID(size > 0 ? static_cast<uint8_t>(data[0] % 5) : 255);
    other->SetUserID(2);
    owner->FReadTimeoutMs.store(1);
    {
        auto thread = std::make_shared<TQV_UsbThread>(owner.get());
        if (thread->Open(true)) {
            thread->AddDevice(other.get());
            // The owner asks for tools data, so a tools block has somebody to go to.
            thread->AddCommand(std::string("\x02\x85\x38", 3), owner.get());
            thread->StepSend();
            for (int steps = 0; steps < 400 && fake_usb_in_pending(card, kQvCdcBulkIn) > 0; ++steps)
                if (!thread->StepRead()) break;
            thread->RemoveDevice(other.get());
            thread->CloseUSB();
        }
    }
    other.reset();
    owner.reset();
    char text[256];
    if (fake_usb_leftovers(text, sizeof text) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    if (size > 4096) return 0;
    Header(std::string(reinterpret_cast<const char*>(data), size));
    Packets(data, size);
    return 0;
}
