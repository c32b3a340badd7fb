// The exports' view of the local devices: the names by kind, the error mask and text, the lookup
// by name, the carrying over of connected objects from one enumeration to the next, kept devices,
// and the opening of a source by an enumerated name. Serial ports come from a device folder of
// the test's own, USB cards from the libusb fake.
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "dev_tree.h"
#include "fake_libusb.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_LocalDevice.h"
#include "local_devices/QV_SerialDevice.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbIds.h"
#include "log_test_support.h"
#include "source_test_support.h"
#include "sources/MultiLocalDevices.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"

namespace {

// An enumeration leaves the libusb context in place for the next one (only the last card that
// closes ends it); the fake is reset with the context ended first.
void ResetFake() {
    FreeLibUsbContext();
    fake_usb_clear_failures();
    fake_usb_reset();
}

using logtest::ReadFile;
using logtest::TempDir;

class LocalDeviceLookup : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFake();
        ASSERT_TRUE(LogOpen(DefaultLoggerID, dir_.File("default.log")));
    }
    void TearDown() override {
        ForgetLocalDevicesForTest();
        ResetFake();
        if (HasFailure()) std::fprintf(stderr, "%s\n", Log().c_str());
        LogOpen(DefaultLoggerID, "");
    }
    std::string Log() { return ReadFile(dir_.File("default.log")); }

    static int AddCdc(const char* serial) {
        fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, serial, "Card");
        return fake_usb_add_card(&c);
    }
    static int AddHid(const char* serial) {
        fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvHidProductId, FAKE_USB_HID, serial, nullptr);
        return fake_usb_add_card(&c);
    }
    // Multi_EnumerateDevices: the mask, the names in a buffer of 1024 bytes.
    static int32_t Enumerate(uint8_t kinds, std::string& names) {
        char buf[1024 + 16];
        std::memset(buf, 0x5A, sizeof buf);
        const int32_t mask = EnumerateDevicesForExport(buf, kinds);
        for (size_t i = 1024; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << "written past the buffer";
        names.assign(buf, strnlen(buf, 1024));
        return mask;
    }
    static std::string ErrorText() {
        const char* text = EnumerateDevicesErrorMessage();
        return text ? text : "<nil>";
    }
    // The lookup's answer: the display name of the entry found, or "" with the text.
    static std::string Find(const std::string& name, std::string& text) {
        std::string found;
        FindDevice(name, text, [&](TQV_LocalDevice& entry) { found = entry.GetDisplayName(); });
        return found;
    }

    TempDir dir_;
    DevTree dev_;
};

TEST_F(LocalDeviceLookup, KindsChooseTheNamesAndEveryKindIsEnumerated) {
    dev_.Link("a-port0", "../../ttyUSB0");
    dev_.Link("b-port0", "../../ttyUSB1");
    AddCdc("12AB_Lab3");
    AddHid("0042");
    const std::string usb0 = dev_.Path("ttyUSB0"), usb1 = dev_.Path("ttyUSB1");
    struct Case {
        uint8_t kinds;
        std::string names;
    };
    const Case cases[] = {
        {0, ""},
        {1, usb0 + "," + usb1},
        {2, "USB: 0042,Lab3"},
        {3, usb0 + "," + usb1 + ",USB: 0042,Lab3"},
        {0xFF, usb0 + "," + usb1 + ",USB: 0042,Lab3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kinds));
        std::string names = "stale";
        EXPECT_EQ(Enumerate(c.kinds, names), 0);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(ErrorText(), "<nil>");
        // Whatever the kinds, every device can be found afterwards.
        std::string text;
        EXPECT_EQ(Find("Lab3", text), "Lab3");
        EXPECT_EQ(Find(usb1, text), usb1);
    }
    EXPECT_EQ(EnumerateDevicesForExport(nullptr, 3), 0);
    EXPECT_NE(Log().find("Multi_EnumerateDevices.Add QV_Serial: , Path=" + usb0 + "\r\n"), std::string::npos);
}

TEST_F(LocalDeviceLookup, TheLookupIsExactAndSaysWhyItFoundNothing) {
    std::string text;
    // Nothing at all: the first lookup enumerates by itself.
    EXPECT_EQ(Find("Lab3", text), "");
    EXPECT_EQ(text, "No Quorvel Devices found");

    AddCdc("12AB_Lab3");
    // The list of the last enumeration is used: the new card is not seen until the next one.
    EXPECT_EQ(Find("Lab3", text), "");
    EXPECT_EQ(text, "No Quorvel Devices found");
    std::string names;
    Enumerate(3, names);
    EXPECT_EQ(Find("Lab3", text), "Lab3");
    EXPECT_EQ(text, "");
    EXPECT_EQ(Find("lab3", text), "");
    EXPECT_EQ(text, "Quorvel Device lab3 not found");
    EXPECT_EQ(Find("Lab", text), "");
    EXPECT_EQ(text, "Quorvel Device Lab not found");
}

TEST_F(LocalDeviceLookup, AFirstLookupAddsItsErrorsToTheText) {
    dev_.MakeFolder("serial");
    dev_.File("ttyS0");
    std::string text;
    EXPECT_EQ(Find(dev_.Path("ttyS0"), text), dev_.Path("ttyS0"));
    EXPECT_EQ(ErrorText(), "Directory does not exist: " + dev_.Root() + "/serial/by-path/");
    EXPECT_NE(Log().find("ERROR: Enumerate Serial Ports failed: Directory does not exist: "), std::string::npos);
    // A lookup with a list does not enumerate again; the export clears the text first.
    dev_.MakeFolder("serial/by-path");
    EXPECT_EQ(Find(dev_.Path("ttyS0"), text), dev_.Path("ttyS0"));
    EXPECT_EQ(ErrorText(), "Directory does not exist: " + dev_.Root() + "/serial/by-path/");
    std::string names;
    EXPECT_EQ(Enumerate(1, names), 0);
    EXPECT_EQ(ErrorText(), "<nil>");
}

TEST_F(LocalDeviceLookup, EachExportEnumerationKeepsOnlyItsOwnErrors) {
    AddCdc("0001_A");
    std::string names;
    for (const char* error : {"LIBUSB_ERROR_ACCESS", "LIBUSB_ERROR_BUSY"}) {
        fake_usb_fail("libusb_open", -1, 0, std::strcmp(error, "LIBUSB_ERROR_BUSY") == 0 ? LIBUSB_ERROR_BUSY
                                                                                        : LIBUSB_ERROR_ACCESS, 0);
        EXPECT_EQ(Enumerate(3, names), 2);
        EXPECT_EQ(ErrorText(), std::string("QV_EnumCDCDevices_Linux Exception(ELibUsbError) Open: ") + error);
    }
    EXPECT_NE(Log().find("ERROR: Enumerate USB Ports failed: QV_EnumCDCDevices_Linux Exception(ELibUsbError) Open: "
                         "LIBUSB_ERROR_BUSY"),
              std::string::npos);
    // Serial and USB errors together.
    dev_.File("serial/by-path/not-a-link");
    fake_usb_fail("libusb_open", -1, 0, LIBUSB_ERROR_ACCESS, 0);
    EXPECT_EQ(Enumerate(3, names), 3);
    EXPECT_EQ(ErrorText(), "Reading link from file " + dev_.ByPath() +
                               "not-a-link failed(22)=Invalid argument; QV_EnumCDCDevices_Linux "
                               "Exception(ELibUsbError) Open: LIBUSB_ERROR_ACCESS");
}

TEST_F(LocalDeviceLookup, AUsbEnumerationThatThrowsKeepsTheSerialPorts) {
    dev_.File("ttyS0");
    AddCdc("0001_A");
    fake_usb_fail("libusb_get_device_list", -1, 0, LIBUSB_ERROR_IO, 0);
    std::string names;
    EXPECT_EQ(Enumerate(3, names), 2);
    EXPECT_EQ(names, dev_.Path("ttyS0"));
    EXPECT_EQ(ErrorText(), "QV_EnumUSBDevices Exception(ELibUsbError) GetDeviceList: LIBUSB_ERROR_IO");
}

TEST_F(LocalDeviceLookup, ANameListTooLongIsCutAndNoted) {
    // 40 ports of 30 characters each: more than 1023 bytes of names.
    std::string all;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/dev/ttyLONG_PORT_NAME_%07d", i);
        dev_.Link("port" + std::to_string(100 + i), name);
        all += (i ? "," : "") + std::string(name);
    }
    ASSERT_GT(all.size(), 1023u);
    std::string names;
    EXPECT_EQ(Enumerate(1, names), 0);
    EXPECT_EQ(names, all.substr(0, 1023));
    EXPECT_EQ(ErrorText(), "Buffer too small");
    // After an error of the enumeration itself.
    dev_.File("serial/by-path/zzz");
    EXPECT_EQ(Enumerate(1, names), 1);
    EXPECT_EQ(ErrorText(),
              "Reading link from file " + dev_.ByPath() + "zzz failed(22)=Invalid argument; Buffer too small");
}

TEST_F(LocalDeviceLookup, ACdcCardThatIsAlsoAPortIsListedOnceAsTheCard) {
    TLocalDeviceScan scan;
    scan.Devices = std::make_unique<TQV_LocalDeviceList>(0);
    for (const char* port : {"/a/COM3", "/b/COM3", "/c/COM4"})
        scan.Devices->Add(std::make_unique<TQV_SerialDevice>(0, -1, nullptr, true, port, 115200));
    TQV_UsbDeviceInfo info;
    info.Kind = QV_CDC;
    info.Path = "\\\\.\\COM3";
    info.SerialNumber = "0001_A";
    scan.Devices->Add(std::make_unique<TQV_UsbDevice>(0, -1, nullptr, true, info));
    std::vector<std::unique_ptr<TQV_LocalDeviceList>> freeLater;
    std::string names;
    MultiSourceGuard guard;
    EXPECT_EQ(InstallLocalDeviceScan(*EnumerationState(), std::move(scan), 3, true, names, freeLater), 0);
    EXPECT_EQ(names, "/a/COM3,/c/COM4,A");
}

// Connected objects outlive the enumeration that made them: in place of their new twin, or kept
// when their port vanished.
TEST_F(LocalDeviceLookup, ConnectedObjectsAreCarriedOverOrKept) {
    auto scanOf = [](std::initializer_list<const char*> ports) {
        TLocalDeviceScan scan;
        scan.Devices = std::make_unique<TQV_LocalDeviceList>(0);
        for (const char* port : ports)
            scan.Devices->Add(std::make_unique<TQV_SerialDevice>(0, -1, nullptr, true, port, 115200));
        return scan;
    };
    auto install = [](TLocalDeviceScan scan, std::string& names) {
        std::vector<std::unique_ptr<TQV_LocalDeviceList>> freeLater;
        MultiSourceGuard guard;
        InstallLocalDeviceScan(*EnumerationState(), std::move(scan), 1, false, names, freeLater);
    };
    auto entry = [](int32_t i) {
        MultiSourceGuard guard;
        return EnumerationState()->EnumeratedDevices->GetItem(i);
    };
    auto keptCount = [] {
        MultiSourceGuard guard;
        const TQV_LocalDeviceList* kept = EnumerationState()->KeptDevices.get();
        return kept ? kept->Count() : -1;
    };
    std::string names;
    install(scanOf({"/x/ttyA", "/x/ttyB", "/x/ttyC"}), names);
    TQV_BaseDevice* a = entry(0);
    TQV_BaseDevice* b = entry(1);
    TQV_BaseDevice* c = entry(2);  // freed by the next enumeration: only its address is used
    ASSERT_TRUE(a->ReceiveBuffer()->WriteAnsiStringAll("data"));
    ASSERT_TRUE(b->ReceiveBuffer()->WriteAnsiStringAll("data"));

    // ttyA is found again: the old object stays; ttyB vanished while connected and closed: kept;
    // ttyC was not connected: freed.
    install(scanOf({"/x/ttyA", "/x/ttyD"}), names);
    EXPECT_EQ(names, "/x/ttyA,/x/ttyD");
    EXPECT_EQ(entry(0), a);
    EXPECT_EQ(keptCount(), 1);
    {
        MultiSourceGuard guard;
        EXPECT_EQ(EnumerationState()->KeptDevices->GetItem(0), b);
    }
    std::string text;
    FindDevice("/x/ttyA", text, [&](TQV_BaseDevice& found) { EXPECT_EQ(&found, a); });

    // A source that held the kept device takes it out before freeing it.
    DropKeptDevice(c);  // not in the list: nothing happens
    EXPECT_EQ(keptCount(), 1);
    DropKeptDevice(b);
    EXPECT_EQ(keptCount(), 0);
    delete b;

    // Without data the carried-over object counts as unconnected again and goes with the list.
    a->ReceiveBuffer()->Clear();
    install(scanOf({"/x/ttyD"}), names);
    EXPECT_EQ(names, "/x/ttyD");
    EXPECT_EQ(keptCount(), 0);
}

TEST_F(LocalDeviceLookup, KeptDevicesAreFreedWithTheLists) {
    auto scan = [](const char* port) {
        TLocalDeviceScan s;
        s.Devices = std::make_unique<TQV_LocalDeviceList>(0);
        s.Devices->Add(std::make_unique<TQV_SerialDevice>(0, -1, nullptr, true, port, 115200));
        return s;
    };
    std::vector<std::unique_ptr<TQV_LocalDeviceList>> freeLater;
    std::string names;
    MultiSourceGuard guard;
    InstallLocalDeviceScan(*EnumerationState(), scan("/x/ttyA"), 1, false, names, freeLater);
    ASSERT_TRUE(EnumerationState()->EnumeratedDevices->GetItem(0)->ReceiveBuffer()->WriteAnsiStringAll("x"));
    InstallLocalDeviceScan(*EnumerationState(), scan("/x/ttyB"), 1, false, names, freeLater);
    ASSERT_EQ(EnumerationState()->KeptDevices->Count(), 1);
    // The leak checker of the sanitizer builds sees whether the kept device is freed.
}

// Under the thread sanitizer: enumerations, lookups and drops from several threads at once; each
// sees a whole list (the lists are swapped in one step).
TEST_F(LocalDeviceLookup, EnumerationsAndLookupsFromSeveralThreads) {
    dev_.Link("a-port0", "../../ttyUSB0");
    dev_.Link("b-port0", "../../ttyUSB1");
    AddCdc("12AB_Lab3");
    const std::string all = dev_.Path("ttyUSB0") + "," + dev_.Path("ttyUSB1") + ",Lab3";
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if ((i + t) % 2 == 0) {
                    std::string names;
                    if (Enumerate(3, names) != 0 || names != all) ++bad;
                } else {
                    std::string text;
                    TQV_SerialDevice dummy(0, -1, nullptr, true, "/nowhere", 115200);
                    DropKeptDevice(&dummy);
                    if (Find(i % 4 == 1 ? "Lab3" : dev_.Path("ttyUSB1"), text).empty()) ++bad;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- opening a source by an enumerated name ----

TEST_F(LocalDeviceLookup, AUsbCardWithoutSerialNumberIsRefused) {
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, nullptr, nullptr);
    fake_usb_add_card(&c);
    TSourceItem* s = NewSource();
    TSourceAccess access(*s);
    // Its display name is "USB: " and the split of the connection string took ':' as the
    // parameter's: the lookup tries the whole text too.
    EXPECT_EQ(s->OpenConnection(255, "USB", " ", false, false), QV_System_Err);
    EXPECT_EQ(s->ErrorText(), "USB state of Quorvel Device is invalid. Please re-power Quorvel Device and try again");
    EXPECT_FALSE(s->HasDevice());
    EXPECT_EQ(s->OpenConnection(255, "USB", "x", false, false), QV_DeviceNotFound);
    EXPECT_EQ(s->ErrorText(), "Quorvel Device USB:x not found");
}

TEST_F(LocalDeviceLookup, ANameNoDeviceHasFallsBackToAFile) {
    TempDir files;
    const std::string recording = files.File("run.bin");
    std::FILE* f = std::fopen(recording.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("recorded bytes", f);
    std::fclose(f);
    dev_.File("ttyS0");
    TSourceItem* s = NewSource();
    TSourceAccess access(*s);
    EXPECT_EQ(s->OpenConnection(255, recording, "", false, false), QV_No_Err) << s->ErrorText();
    EXPECT_EQ(s->GetDeviceType(), static_cast<int32_t>(QV_BinFile));
    s->CloseConnection();
    EXPECT_EQ(s->OpenConnection(255, files.File("missing.bin"), "", false, false), QV_DeviceNotFound);
    EXPECT_EQ(s->ErrorText(), "Quorvel Device " + files.File("missing.bin") + " not found");
}

}  // namespace
