// The enumeration exports and the opening of a card by the name they give, in a private /dev: two
// USB serial adapters (one by-path link relative, one absolute) on pseudo-terminals, a standard
// port, a HID and a CDC card on the libusb fake. The names by kind, the error mask and text, a
// serial card opened by its enumerated name end to end, and names that are not found.
#include <libusb.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/private_dev.h"
#include "blackbox/qv_loader.h"
#include "fake_libusb.h"
#include "local_devices/QV_UsbIds.h"
#include "unit/serial_card_support.h"

namespace {

using serialtest::FirstGenCard;
using serialtest::SerialFrame;

int32_t Enumerate(uint8_t kinds, std::string& names) {
    GuardedBuffer buf;
    const int32_t mask = QV(Multi_EnumerateDevices)(buf.bytes, kinds);
    EXPECT_TRUE(buf.CanaryIntact());
    names = buf.Text();
    return mask;
}

std::string ErrorMsg() {
    const char* text = QV(Multi_GetEnumerateDevicesErrorMsg)();
    return text ? text : "<nil>";
}

void AddCard(uint16_t pid, int kind, const char* serial) {
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, pid, kind, serial, "Card");
    fake_usb_add_card(&c);
}

void EnumerateAndOpenByName() {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    PtyPeer first, second;
    ASSERT_EQ(::symlink(first.SlaveName().c_str(), "/dev/ttyUSB0"), 0);
    ASSERT_EQ(::symlink("../../ttyUSB0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"), 0);
    ASSERT_EQ(::symlink(second.SlaveName().c_str(), "/dev/serial/by-path/pci-0000:00:1d.0-usb-0:2:1.0-port0"), 0);
    std::FILE* f = std::fopen("/dev/ttyS1", "w");  // a standard port (a plain file is enough to be listed)
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fake_usb_reset();
    AddCard(kQvCdcProductId, FAKE_USB_CDC, "12AB_Lab3");
    AddCard(kQvHidProductId, FAKE_USB_HID, "00FF");

    const std::string serial = "/dev/ttyUSB0," + second.SlaveName() + ",/dev/ttyS1";
    struct Case {
        uint8_t kinds;
        std::string names;
    };
    const Case cases[] = {
        {3, serial + ",USB: 00FF,Lab3"},
        {1, serial},
        {2, "USB: 00FF,Lab3"},
        {0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kinds));
        std::string names;
        EXPECT_EQ(Enumerate(c.kinds, names), 0);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(ErrorMsg(), "<nil>");
    }
    EXPECT_EQ(QV(Multi_EnumerateDevices)(nullptr, 3), 0);

    // The first adapter's card, opened by the name the enumeration gave it.
    FirstGenCard card(first);
    std::string openCommand, ack = "<not sent>";
    std::thread cardThread([&] {
        openCommand = first.Read(2, 3000);
        ack = card.SendFrame(SerialFrame(std::string("\x70\x16\x00\x00\x00\x09", 6)));
    });
    int32_t result = 0;
    std::string error;
    const int32_t id = OpenNew("/dev/ttyUSB0:115200", result, &error);
    EXPECT_EQ(result, 1) << error;
    QV(Multi_SetSend7016)(id, 1);
    std::string line;
    for (int i = 0; i < 300 && line.empty(); ++i) {
        GuardedBuffer buf;
        EXPECT_EQ(QV(Multi_GetReport)(id, buf.bytes), 1) << buf.Text();
        line = buf.Text();
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cardThread.join();
    EXPECT_EQ(openCommand, "\x01\xBE");
    EXPECT_EQ(ack, "");
    EXPECT_EQ(line, "7016; 9");
    EXPECT_EQ(QV(Multi_IsSerialDevice)(id), 1);
    // An enumeration while the card is open changes nothing for it.
    std::string names;
    EXPECT_EQ(Enumerate(1, names), 0);
    EXPECT_EQ(names, serial);
    QV(Multi_CloseConnection)(id);

    // Names are compared exactly; a path that is not a listed port is no serial port (and is no
    // regular file to replay either).
    ExpectExceptionLog();
    for (const std::string& name : std::vector<std::string>{"lab3", "/dev/ttyusb0", first.SlaveName()}) {
        OpenNew(name, result, &error);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, "Quorvel Device " + name + " not found");
    }

    // The by-path folder gone: the serial part fails, the rest is still listed.
    ASSERT_EQ(::unlink("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"), 0);
    ASSERT_EQ(::unlink("/dev/serial/by-path/pci-0000:00:1d.0-usb-0:2:1.0-port0"), 0);
    ASSERT_EQ(::rmdir("/dev/serial/by-path"), 0);
    EXPECT_EQ(Enumerate(3, names), 1);
    EXPECT_EQ(names, "/dev/ttyS1,USB: 00FF,Lab3");
    EXPECT_EQ(ErrorMsg(), "Directory does not exist: /dev/serial/by-path/");
    // The USB search failing as well: both bits, both texts, the serial ports still there.
    fake_usb_fail("libusb_get_device_list", -1, 0, LIBUSB_ERROR_IO, 0);
    EXPECT_EQ(Enumerate(3, names), 3);
    EXPECT_EQ(names, "/dev/ttyS1");
    EXPECT_EQ(ErrorMsg(),
              "Directory does not exist: /dev/serial/by-path/; "
              "QV_EnumUSBDevices Exception(ELibUsbError) GetDeviceList: LIBUSB_ERROR_IO");
    // No serial folder and no standard port: no serial port, and no error.
    ASSERT_EQ(::unlink("/dev/ttyS1"), 0);
    ASSERT_EQ(::rmdir("/dev/serial"), 0);
    EXPECT_EQ(Enumerate(1, names), 0);
    EXPECT_EQ(names, "");
    EXPECT_EQ(ErrorMsg(), "<nil>");
}

TEST(LocalDevices, EnumeratedInAPrivateDevAndOpenedByName) { WITH_PRIVATE_DEV(EnumerateAndOpenByName); }

}  // namespace
