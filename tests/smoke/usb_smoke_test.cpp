// The library on the real libusb against emulated cards: umockdev provides each card's sysfs
// entry and plays its usbfs device node (URBs submitted, reaped and discarded). A CDC card:
// enumerate, open, send a command, read one block, close. A HID card: open, one input report
// through the report thread's interrupt transfers, close.
//
// Runs under umockdev-wrapper (its preload library redirects /sys and /dev); elsewhere it skips
// itself with a message.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/QV_Utils.h"
#include "local_devices/QV_HidThread.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbIds.h"
#include "local_devices/QV_UsbThread.h"
#include "tests/fakes/cdc_blocks.h"

namespace {

constexpr const char* kDevNode = "/dev/bus/usb/001/002";
constexpr const char* kHidNode = "/dev/bus/usb/001/003";
const std::string kSerial = "12AB_Lab3";
const std::string kHidSerial = "12AC_Hid1";

std::string DeviceDescriptor(uint16_t pid, char deviceClass) {
    return std::string{18, 1, 0x00, 0x02, deviceClass, 0, 0, 64,
                       static_cast<char>(kQvUsbVendorId & 0xFF), static_cast<char>(kQvUsbVendorId >> 8),
                       static_cast<char>(pid & 0xFF), static_cast<char>(pid >> 8),
                       0x00, 0x01, 1, 2, 3, 1};
}

std::string Endpoint(uint8_t address, uint8_t type) {
    return std::string{7, 5, static_cast<char>(address), static_cast<char>(type), 64, 0, 1};
}

std::string Config(const std::string& interfaces, uint8_t count) {
    const uint16_t total = static_cast<uint16_t>(9 + interfaces.size());
    return std::string{9, 2, static_cast<char>(total & 0xFF), static_cast<char>(total >> 8), static_cast<char>(count), 1, 0,
                       static_cast<char>(0x80), 50} +
           interfaces;
}

std::string ConfigDescriptor() {
    std::string itf0 = std::string{9, 4, 0, 0, 1, 2, 2, 1, 0} + Endpoint(0x81, 3);
    std::string itf1 = std::string{9, 4, 1, 0, 2, 0x0A, 0, 0, 0} + Endpoint(0x82, 2) + Endpoint(0x03, 2);
    return Config(itf0 + itf1, 2);
}

std::string HidConfigDescriptor() {
    return Config(std::string{9, 4, 0, 0, 2, 3, 0, 0, 0} + Endpoint(0x81, 3) + Endpoint(0x01, 3), 1);
}

std::string StringDescriptor(uint8_t index, const std::string& serial) {
    if (index == 0) return std::string{4, 3, 0x09, 0x04};
    const std::string text = index == 1 ? "Maker" : index == 2 ? "Card" : serial;
    std::string d{static_cast<char>(2 + 2 * text.size()), 3};
    for (char c : text) d += std::string{c, 0};
    return d;
}

// One 128-byte input report of a HID card: length byte, payload, pointers at the end.
std::string HidReport(const std::string& payload) {
    std::string r(128, '\0');
    r[0] = static_cast<char>(payload.size() + 8);
    r.replace(1, payload.size(), payload);
    r[126] = 0x10;
    return r;
}

// The emulated card: URBs submitted by libusb are answered from here. Runs on umockdev's
// handler thread; the test reads the logs under the lock.
struct Card {
    explicit Card(std::string serialNumber) : serial(std::move(serialNumber)) {}
    const std::string serial;
    std::mutex m;
    std::vector<std::string> out;                 // bulk OUT payloads
    std::vector<std::string> reports;             // HID output reports (SET_REPORT data)
    std::deque<std::string> in;                   // bulk IN packets the card will send
    std::deque<UMockdevIoctlData*> waitingIn;     // IN URBs without data yet
    std::deque<UMockdevIoctlData*> done;          // URBs ready to be reaped
};

usbdevfs_urb* Urb(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

void Fill(UMockdevIoctlData* urbData, const std::string& packet) {
    usbdevfs_urb* urb = Urb(urbData);
    UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                         static_cast<gsize>(urb->buffer_length), nullptr);
    const size_t n = std::min<size_t>(packet.size(), static_cast<size_t>(urb->buffer_length));
    std::memcpy(buf->data, packet.data(), n);
    urb->actual_length = static_cast<int>(n);
    urb->status = 0;
}

// Moves queued card packets into waiting IN URBs.
void Serve(Card& card) {
    while (!card.in.empty() && !card.waitingIn.empty()) {
        UMockdevIoctlData* urb = card.waitingIn.front();
        card.waitingIn.pop_front();
        Fill(urb, card.in.front());
        card.in.pop_front();
        card.done.push_back(urb);
    }
}

gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Card& card = *static_cast<Card*>(user);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    std::unique_lock<std::mutex> g(card.m);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            *reinterpret_cast<uint32_t*>(caps->data) = 0;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESET:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_CONNECTINFO:
        case USBDEVFS_DISCONNECT_CLAIM:  // re-claiming after a reset
        case USBDEVFS_IOCTL:             // driver disconnect and connect
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER:  // no kernel driver is bound
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return TRUE;
        case USBDEVFS_GET_SPEED:
            umockdev_ioctl_client_complete(client, 2 /* full speed */, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            g_object_ref(urbData);
            usbdevfs_urb* urb = Urb(urbData);
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                                     static_cast<gsize>(urb->buffer_length), nullptr);
                const uint8_t* setup = buf->data;
                std::string answer;
                if (setup[0] == 0x80 && setup[1] == 6 && setup[3] == 3) answer = StringDescriptor(setup[2], card.serial);
                const size_t wLength = setup[6] | (setup[7] << 8);
                size_t n = std::min(answer.size(), wLength);
                std::memcpy(buf->data + 8, answer.data(), n);
                if (setup[0] == 0x21 && setup[1] == 9) {
                    // SET_REPORT: a HID output report. The open command starts the stream: the
                    // card answers with one input report in two interrupt packets.
                    const std::string report(reinterpret_cast<const char*>(buf->data + 8), wLength);
                    card.reports.push_back(report);
                    n = wLength;
                    if (report.size() >= 2 && report[0] == 1 && report[1] == 1) {
                        const std::string input = HidReport("HIDDATA");
                        card.in.push_back(input.substr(0, 64));
                        card.in.push_back(input.substr(64));
                    }
                }
                urb->actual_length = static_cast<int>(n);
                urb->status = 0;
                card.done.push_back(urbData);
                Serve(card);
            } else if (urb->endpoint & 0x80) {
                card.waitingIn.push_back(urbData);
                Serve(card);
            } else {
                UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                                     static_cast<gsize>(urb->buffer_length), nullptr);
                const std::string bytes(reinterpret_cast<const char*>(buf->data), static_cast<size_t>(urb->buffer_length));
                card.out.push_back(bytes);
                urb->actual_length = urb->buffer_length;
                urb->status = 0;
                card.done.push_back(urbData);
                // The open command starts the stream: the card answers with one block.
                if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[1]) == 0xBE) {
                    cdc_blocks::BlockSpec spec;
                    spec.user = 1;
                    for (const std::string& p : cdc_blocks::Packets(cdc_blocks::Block(cdc_blocks::SecondsReport(3), spec)))
                        card.in.push_back(p);
                    Serve(card);
                }
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (card.done.empty()) {
                // Nothing to reap: answer after a short pause, or libusb polls a core busily.
                g.unlock();
                g_usleep(2000);
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return TRUE;
            }
            UMockdevIoctlData* urbData = card.done.front();
            card.done.pop_front();
            UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            umockdev_ioctl_data_set_ptr(out, 0, urbData);
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            const gulong addr = *reinterpret_cast<gulong*>(arg->data);
            for (auto it = card.waitingIn.begin(); it != card.waitingIn.end(); ++it) {
                if ((*it)->client_addr == addr) {
                    Urb(*it)->status = -ENOENT;
                    Urb(*it)->actual_length = 0;
                    card.done.push_back(*it);
                    card.waitingIn.erase(it);
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The emulated cards and the thread that serves their ioctls; skips the test where umockdev
// cannot run.
class UsbSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        // umockdev hands the cards' ioctls to its own GLib threads, which ThreadSanitizer cannot
        // see synchronise; the threads of the library are checked on the libusb fake instead.
        if (kThreadSanitizer) GTEST_SKIP() << "umockdev cannot run under ThreadSanitizer";
        testbed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) GTEST_SKIP() << "umockdev cannot run here: start this test with umockdev-wrapper";
        loop_ = g_main_loop_new(nullptr, FALSE);
    }

    void TearDown() override {
        if (loopThread_.joinable()) {
            g_main_loop_quit(loop_);
            loopThread_.join();
        }
        for (const std::string& node : nodes_) umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
        for (UMockdevIoctlBase* h : handlers_) g_object_unref(h);
        if (loop_) g_main_loop_unref(loop_);
        if (testbed_) g_object_unref(testbed_);
    }

    // The card as udev and sysfs show it: node, properties, attributes (newline-terminated as the
    // kernel writes them) and its descriptors in hex; its ioctls go to card.
    void AddCard(const char* node, int devnum, uint16_t pid, const std::string& serial, const std::string& descriptors,
                 Card& card) {
        char product[8];
        std::snprintf(product, sizeof product, "%04x", pid);
        const std::string num = std::to_string(devnum);
        const std::string record = "P: /devices/pci0000:00/usb1/1-" + num + "\n" + "N: bus/usb/001/00" + num + "\n" +
                                   "E: DEVNAME=" + node + "\n" +
                                   "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=00" + num + "\n" +
                                   "A: busnum=1\\n\nA: devnum=" + num + "\\n\nA: speed=12\\n\nA: dev=189:" +
                                   std::to_string(devnum - 1) + "\\n\n" +
                                   "A: bConfigurationValue=1\\n\nA: idVendor=3a5c\\n\nA: idProduct=" + product +
                                   "\\n\n" + "A: serial=" + serial + "\\n\n" + "H: descriptors=" + StrToHex(descriptors) +
                                   "\n";
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
            << (error ? error->message : "add failed");
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        handlers_.push_back(handler);
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(HandleIoctl), &card);
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, node, handler, &error))
            << (error ? error->message : "attach failed");
        nodes_.push_back(node);
    }

    // The handlers run on the thread that iterates the default main context.
    void Run() {
        loopThread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
    }

    UMockdevTestbed* testbed_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread loopThread_;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::string> nodes_;
};

template <typename F>
bool WaitFor(F cond, int seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(UsbSmoke, RealLibusbAgainstAnEmulatedCard) {
    Card card(kSerial);
    AddCard(kDevNode, 2, kQvCdcProductId, kSerial, DeviceDescriptor(kQvCdcProductId, 2) + ConfigDescriptor(), card);
    Run();
    {
        // Enumerate: the card and its strings.
        TLibUsbContextUse search(TLibUsbContextUse::Search);
        TUsbDeviceList found = FindUsbDevices(search.Get(), kQvUsbVendorId, kQvCdcProductId, 0);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(ReadSerialNumberString(search.Get(), found[0]), kSerial);
        EXPECT_EQ(ReadProductString(search.Get(), found[0]), "Card");
    }
    {
        TQV_UsbDeviceInfo info;
        info.Kind = QV_CDC;
        info.VID = kQvUsbVendorId;
        info.PID = kQvCdcProductId;
        info.SerialNumber = kSerial;
        TQV_UsbDevice device(0, -1, nullptr, true, info);
        device.SetUserID(1);
        std::string text;
        ASSERT_TRUE(device.OpenPort(text)) << text;
        // One block: the seconds report reaches the device's ring.
        const std::string report = cdc_blocks::SecondsReport(3);
        WaitFor([&] { return device.ReceiveBuffer()->GetCount() >= report.size(); });
        EXPECT_EQ(device.ReceiveBuffer()->PeekAnsiString(static_cast<uint32_t>(report.size())), report);
        ASSERT_TRUE(device.DeviceWrite(std::string("\x01", 1)));
        // The command is on the wire before the close queues the stop behind it.
        WaitFor([&card] {
            std::lock_guard<std::mutex> g(card.m);
            return card.out.size() >= 2;
        });
        device.ClosePort();
    }
    EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
    EXPECT_FALSE(LibUsbContextExists());
    std::lock_guard<std::mutex> g(card.m);
    ASSERT_GE(card.out.size(), 2u);
    EXPECT_EQ(card.out[0], std::string("\x02\xBE\x00", 3));
    EXPECT_EQ(card.out[1], std::string("\x01\x01", 2));
    EXPECT_EQ(card.out.back(), std::string("\x02\x85\x60", 3));
}

TEST_F(UsbSmoke, RealLibusbAgainstAnEmulatedHidCard) {
    Card card(kHidSerial);
    AddCard(kHidNode, 3, kQvHidProductId, kHidSerial, DeviceDescriptor(kQvHidProductId, 0) + HidConfigDescriptor(),
            card);
    Run();
    {
        TQV_UsbDeviceInfo info;
        info.Kind = QV_HID;
        info.VID = kQvUsbVendorId;
        info.PID = kQvHidProductId;
        info.SerialNumber = kHidSerial;
        TQV_UsbDevice device(0, -1, nullptr, true, info);
        std::string text;
        ASSERT_TRUE(device.OpenPort(text)) << text;
        // The open command goes out as a SET_REPORT; the card's input report arrives in two
        // interrupt transfers, and its payload reaches the ring.
        EXPECT_TRUE(WaitFor([&] { return device.ReceiveBuffer()->GetCount() >= 7; }));
        EXPECT_EQ(device.ReceiveBuffer()->PeekAnsiString(7), "HIDDATA");
        // Closing cancels the read that waits for the next report.
        device.ClosePort();
        EXPECT_EQ(device.HIDThread(), nullptr);
    }
    EXPECT_FALSE(LibUsbContextExists());
    std::lock_guard<std::mutex> g(card.m);
    ASSERT_EQ(card.reports.size(), 2u);
    EXPECT_EQ(card.reports[0], std::string("\x01\x01", 2) + std::string(126, '\0'));
    EXPECT_EQ(card.reports[1], std::string("\x02\x85\x60", 3) + std::string(125, '\0'));
}

}  // namespace
