// Enumeration of local devices: serial ports from a device folder of the test's own, USB cards of
// both kinds on the libusb fake (with cards whose strings or opening fail), the device list with
// its identity and connected-object operations, and link targets resolved as text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
#include "platform/Files.h"

namespace {

// An enumeration leaves the libusb context in place for the next one (only the last card that
// closes ends it); the fake is reset with the context ended first.
void ResetFake() {
    // The fake's armed failures are cleared in their own step, so a failure set up for one case
    // cannot fire in a later case's enumeration.
    FreeLibUsbContext();
    fake_usb_clear_failures();
    fake_usb_reset();
}

using logtest::ReadFile;
using logtest::TempDir;
using Ports = std::vector<std::string>;

// ---- serial ports ----

TEST(SerialPortEnumeration, AFolderWithoutSerialPortsGivesNothingAndNoError) {
    DevTree dev;
    // The error starts non-empty to show that a scan which finds nothing clears it rather than
    // leaving the old text in place.
    std::string error = "stale";
    EXPECT_EQ(QV_EnumSerialPorts_Linux(error, dev.Root()), Ports{});
    EXPECT_EQ(error, "");
    // The enumeration of the library reads the same folder.
    EXPECT_EQ(QV_EnumSerialPorts(error), Ports{});
}

TEST(SerialPortEnumeration, ASerialFolderWithoutByPathIsAnError) {
    DevTree dev;
    dev.MakeFolder("serial/by-id");
    dev.File("ttyS1");
    std::string error;
    // A missing serial/by-path folder does not stop the scan: the standard port ttyS1 is still
    // listed, and only the error names the folder, with its trailing slash.
    EXPECT_EQ(QV_EnumSerialPorts_Linux(error, dev.Root()), Ports{dev.Path("ttyS1")});
    EXPECT_EQ(error, "Directory does not exist: " + dev.Root() + "/serial/by-path/");
}

TEST(SerialPortEnumeration, LinkTargetsThenTheTwoStandardPorts) {
    DevTree dev;
    dev.Link("pci-0000:00:14.0-usb-0:1:1.0-port0", "../../ttyUSB0");
    dev.Link("pci-0000:00:14.0-usb-0:2:1.0-port0", "/dev/pts/7");
    // Resolved as text from serial/by-path: "." stays, the two ".." climb to the device root, and
    // "serial/.." cancels out, which gives root/ttyACM0.
    dev.Link("pci-0000:00:14.0-usb-0:3:1.0-port0", "./../../serial/../ttyACM0");
    dev.File("ttyS1");
    dev.File("ttyS0");
    dev.MakeFolder("ttyS2");
    std::string error;
    // The link targets come first, in the same order as the links' names: a relative target lands
    // in the device root and the absolute /dev/pts/7 is kept as it is. The ttyS ports follow in
    // number order although ttyS1 was made first, and ttyS2 is left out because it is a folder.
    EXPECT_EQ(QV_EnumSerialPorts_Linux(error, dev.Root()),
              (Ports{dev.Path("ttyUSB0"), "/dev/pts/7", dev.Path("ttyACM0"), dev.Path("ttyS0"), dev.Path("ttyS1")}));
    EXPECT_EQ(error, "");
}

TEST(SerialPortEnumeration, AnEntryThatIsNoLinkIsReportedAndTheScanGoesOn) {
    DevTree dev;
    dev.Link("a-port0", "../../ttyUSB0");
    dev.File("serial/by-path/b-not-a-link");
    dev.File("serial/by-path/c-not-a-link");
    dev.Link("d-port0", "../../ttyUSB1");
    std::string error;
    // Entries b and c are plain files, so reading them as links fails with EINVAL; the scan skips
    // each of them and still lists d's target after a's.
    EXPECT_EQ(QV_EnumSerialPorts_Linux(error, dev.Root()), (Ports{dev.Path("ttyUSB0"), dev.Path("ttyUSB1")}));
    // The last failure wins.
    EXPECT_EQ(error, "Reading link from file " + dev.ByPath() + "c-not-a-link failed(22)=Invalid argument");
}

TEST(SerialPortEnumeration, LinkTargetsAreResolvedAsText) {
    struct Case {
        const char* folder;
        const char* target;
        const char* path;
    };
    // Worked cases: a folder with or without its trailing slash gives the same result. In
    // "./x/../../y", x and one ".." cancel and the next ".." drops by-path. A ".." above the root
    // stays at the root (/ttyS3). Doubled slashes collapse. In a relative folder, a ".." that has
    // nothing left to cancel is kept ("rel/a" with "../../../x" gives "../x").
    const Case cases[] = {
        {"/dev/serial/by-path/", "../../ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-path", "../../ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/serial/by-path/", "/dev/ttyACM1", "/dev/ttyACM1"},
        {"/dev/serial/by-path/", "./x/../../y", "/dev/serial/y"},
        {"/dev/", "../../../../ttyS3", "/ttyS3"},
        {"/dev/serial/by-path/", "..//..//tty", "/dev/tty"},
        {"rel/a/", "../../../x", "../x"},
    };
    for (const Case& c : cases) {
        // All cases share one EXPECT, so the trace names the folder and target of the case that
        // fails.
        SCOPED_TRACE(std::string(c.folder) + " + " + c.target);
        EXPECT_EQ(platform::LinkTargetPath(c.folder, c.target), c.path);
    }
}

// ---- the device list ----

// An enumerated card for the list operations: a port that opens on request, received bytes fed
// in as a reader thread would.
class ListedDevice : public TQV_LocalDevice {
public:
    // Takes the same first four base arguments that the list test passes to the real serial and
    // USB devices; the type and path are set directly because the display name and CountedDevice's
    // identity read FPath.
    explicit ListedDevice(const std::string& path) : TQV_LocalDevice(0, -1, nullptr, true) {
        FDeviceType = QV_Serial;
        FPath = path;
    }
    ~ListedDevice() override { ClosePort(); }
    std::string GetDisplayName() const override { return FPath; }
    // The open state is the base's flag, which only SetPortOpened changes; OpenPort and ClosePort
    // below are the two switches.
    bool IsPortClosed() const override { return !FPortIsOpened.load(); }
    // The copy is a new, closed device with the same path; the source id, the event and the other
    // arguments are ignored.
    std::unique_ptr<TQV_LocalDevice> CopyForSource(int32_t, int32_t, TQV_Event*, bool, const std::string&,
                                                   std::string&) const override {
        return std::make_unique<ListedDevice>(FPath);
    }
    bool CheckDeviceClosed() override { return IsPortClosed(); }
    void ClosePort() override { SetPortOpened(false); }
    bool OpenPort(std::string& errorText) override {
        errorText.clear();
        SetPortOpened(true);
        return true;
    }
    bool DeviceWrite(const std::string&) override { return true; }
    // Puts bytes straight into the base's receive buffer; ExtractConnected counts a device with
    // bytes waiting as connected even when its port is closed.
    bool Feed(const std::string& bytes) { return ReceiveBuffer()->WriteAnsiStringAll(bytes); }
};

// Counts its own destructions through a shared int, so the list test can tell exactly which items
// a list freed.
class CountedDevice : public ListedDevice {
public:
    CountedDevice(int* frees, const std::string& path) : ListedDevice(path), frees_(frees) {}
    ~CountedDevice() override { ++*frees_; }
    // Two devices match when they are the same object or have the same path; the base class's own
    // rule is replaced.
    bool IsSameDevice(const TQV_BaseDevice* other) override {
        return other == this || (other && other->FPath == FPath);
    }

private:
    int* frees_;
};

TEST(LocalDeviceList, AnOwningListFreesWhatItReplacesDeletesAndHolds) {
    int frees = 0;
    {
        // Built with tag 0 and no second argument, which makes the list own its items and free
        // them.
        TQV_LocalDeviceList list(0);
        list.Add(new CountedDevice(&frees, "a"));
        list.Add(new CountedDevice(&frees, "b"));
        // Replacing item 0 frees the old "a", so frees goes from 0 to 1.
        list.SetItem(0, new CountedDevice(&frees, "c"));
        EXPECT_EQ(frees, 1);
        EXPECT_EQ(list.GetItem(0)->FPath, "c");
        // Deleting "b" frees it, so frees becomes 2.
        list.Delete(1);
        EXPECT_EQ(frees, 2);
        // Extract hands out item 0 ("c") without freeing it; from here the unique_ptr owns it.
        std::unique_ptr<TQV_LocalDevice> out(list.Extract(0));
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(frees, 2);
        // Adding it back gives the list ownership again, so leaving the scope frees "c" and frees
        // becomes 3.
        list.Add(std::move(out));
    }
    EXPECT_EQ(frees, 3);

    frees = 0;
    CountedDevice a(&frees, "a"), b(&frees, "b");
    {
        // With false the list only borrows its items: a and b live on the stack, and the check
        // after the scope shows that nothing was freed.
        TQV_LocalDeviceList borrowed(0, false);
        borrowed.Add(&a);
        borrowed.SetItem(0, &b);
        borrowed.Add(&a);
        // The list runs [a], then [b] after SetItem, then [b, a]. Remove takes out that a and
        // reports true; a second Remove finds no a and reports false, which leaves only b.
        EXPECT_TRUE(borrowed.Remove(&a));
        EXPECT_FALSE(borrowed.Remove(&a));
        EXPECT_EQ(borrowed.Count(), 1);
    }
    EXPECT_EQ(frees, 0);
}

TEST(LocalDeviceList, IndexOfDeviceFindsTheSamePhysicalDevice) {
    TQV_LocalDeviceList list(0);
    list.Add(std::make_unique<TQV_SerialDevice>(0, -1, nullptr, true, "/dev/ttyS0", 115200));
    list.Add(std::make_unique<TQV_SerialDevice>(0, -1, nullptr, true, "/dev/ttyUSB0", 115200));
    TQV_UsbDeviceInfo info;
    info.SerialNumber = "12AB_Lab3";
    list.Add(std::make_unique<TQV_UsbDevice>(0, -1, nullptr, true, info));

    // Serial ports match by path alone: a baud of 9600 against 115200 and source id 4 against -1
    // do not matter. USB cards match by serial number alone: sameCard differs in Product and still
    // matches item 2.
    const TQV_SerialDevice samePort(0, 4, nullptr, true, "/dev/ttyUSB0", 9600);
    const TQV_SerialDevice otherPort(0, 4, nullptr, true, "/dev/ttyUSB1", 115200);
    info.Product = "another object";
    const TQV_UsbDevice sameCard(0, 4, nullptr, true, info);
    info.SerialNumber = "12AB_Lab4";
    const TQV_UsbDevice otherCard(0, 4, nullptr, true, info);
    EXPECT_EQ(list.IndexOfDevice(&samePort), 1);
    EXPECT_EQ(list.IndexOfDevice(&otherPort), -1);
    EXPECT_EQ(list.IndexOfDevice(&sameCard), 2);
    EXPECT_EQ(list.IndexOfDevice(&otherCard), -1);
    // An item in the list finds itself at its own index.
    EXPECT_EQ(list.IndexOfDevice(list.GetItem(0)), 0);
    EXPECT_TRUE(list.Contains(&samePort));
    EXPECT_FALSE(list.Contains(&otherCard));
}

TEST(LocalDeviceList, ExtractConnectedTakesOpenOrFilledItemsInReverse) {
    // Tag 7 is checked later to be carried over to the list that ExtractConnected makes.
    TQV_LocalDeviceList list(7);
    std::vector<ListedDevice*> items;
    for (int i = 0; i < 4; ++i) {
        auto d = std::make_unique<ListedDevice>("d" + std::to_string(i));
        items.push_back(d.get());
        list.Add(std::move(d));
    }
    // Nothing connected: nothing moves.
    EXPECT_EQ(list.ExtractConnected(), nullptr);
    EXPECT_EQ(list.Count(), 4);

    std::string text;
    items[1]->OpenPort(text);  // port open
    items[3]->Feed("x");       // received data waiting
    // Item 1 has its port open and item 3 has a byte waiting, so both count as connected. They
    // move to a new owning list in reverse index order (3, then 1), and items 0 and 2 stay behind
    // in their order.
    std::unique_ptr<TQV_LocalDeviceList> connected = list.ExtractConnected();
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->Tag(), 7);
    EXPECT_TRUE(connected->FreeObjects());
    ASSERT_EQ(connected->Count(), 2);
    EXPECT_EQ(connected->GetItem(0), items[3]);
    EXPECT_EQ(connected->GetItem(1), items[1]);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetItem(0), items[0]);
    EXPECT_EQ(list.GetItem(1), items[2]);
}

// ---- USB cards ----

class UsbEnumeration : public ::testing::Test {
protected:
    // Each test starts with an empty fake and logs into its own new file; the enumerations write
    // ignored failures and the library version to that log.
    void SetUp() override {
        ResetFake();
        log_ = CreateLogger();
        ASSERT_TRUE(LogOpen(log_, dir_.File("usb.log")));
    }
    void TearDown() override {
        char text[256] = {0};
        // The fake's leftover count must be zero, with its text printed on failure, and the
        // open-device count must also be back to zero.
        EXPECT_EQ(fake_usb_leftovers(text, sizeof text), 0) << text;
        EXPECT_EQ(LibUsbOpenDevices(), 0);
        ResetFake();
        // The log is printed only when the test failed, to show what the enumeration recorded.
        if (HasFailure()) std::fprintf(stderr, "%s\n", Log().c_str());
        // An empty name closes the logger's file, as the log tests show.
        LogOpen(log_, "");
    }
    std::string Log() { return ReadFile(dir_.File("usb.log")); }

    // Every card gets the same manufacturer so that the read of that string can be checked; the
    // product defaults to "Card".
    static int Add(uint16_t vid, uint16_t pid, int kind, const char* serial, const char* product = "Card") {
        fake_usb_card c = fake_usb_card_of(vid, pid, kind, serial, product);
        c.manufacturer = "Maker";
        return fake_usb_add_card(&c);
    }
    static int AddCdc(const char* serial) { return Add(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, serial); }
    static int AddHid(const char* serial) { return Add(kQvUsbVendorId, kQvHidProductId, FAKE_USB_HID, serial); }

    static std::vector<std::string> Names(const TQV_LocalDeviceList& list) {
        std::vector<std::string> names;
        for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list.GetItem(i)->GetDisplayName());
        return names;
    }

    TempDir dir_;
    int32_t log_ = -1;
};

TEST_F(UsbEnumeration, HidCardsComeFirstInTheOrderOfTheirPairsThenCdcCards) {
    AddCdc("0001_A");
    Add(kQvHidBootVendorId, kQvHidAltProductId, FAKE_USB_HID, "0005_Boot", "Card Bootloader");
    AddCdc("0002_B");
    AddHid("0003_C");
    Add(kQvHidBootVendorId, kQvHidBootProductId, FAKE_USB_HID, "0004");
    std::string error = "stale";
    std::unique_ptr<TQV_LocalDeviceList> list = QV_EnumUSBDevices(log_, error);
    EXPECT_EQ(error, "");
    ASSERT_NE(list, nullptr);
    // HID cards come first by pair: the standard vendor and HID product (C), then the boot pair
    // (0004), then the alt pair (Boot), although Boot was added before 0004. CDC cards A and B
    // follow in the order they were added. Names shown: "0003_C" gives "C", "0004" gives "USB:
    // 0004 (Card)", and "0005_Boot" with its product gives "Boot (Card Bootloader)".
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"C", "USB: 0004 (Card)", "Boot (Card Bootloader)", "A", "B"}));
    auto* hid = dynamic_cast<TQV_UsbDevice*>(list->GetItem(0));
    auto* cdc = dynamic_cast<TQV_UsbDevice*>(list->GetItem(3));
    ASSERT_TRUE(hid && cdc);
    EXPECT_EQ(hid->FDeviceType, QV_HID);
    EXPECT_EQ(hid->FVID, kQvUsbVendorId);
    EXPECT_EQ(hid->FPID, kQvHidProductId);
    EXPECT_EQ(cdc->FDeviceType, QV_CDC);
    EXPECT_EQ(cdc->FSerialNumber, "0001_A");
    EXPECT_EQ(cdc->FProduct, "Card");
    EXPECT_EQ(cdc->FManufacturer, "Maker");
    // An enumerated card has no path, has source -1 and is not connected: the search only reads
    // its descriptors.
    EXPECT_EQ(cdc->FPath, "");
    EXPECT_EQ(cdc->FSourceID, -1);
    EXPECT_FALSE(cdc->IsConnected());
    // No card was left open.
    fake_usb_counters c{};
    // The counters show that every open made during the search was matched by a close.
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
    EXPECT_EQ(c.open_calls, c.close_calls);

    // The kinds on their own.
    EXPECT_EQ(Names(*QV_EnumCDCDevices(log_, error)), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(Names(*QV_EnumHIDDevices(log_, error)),
              (std::vector<std::string>{"C", "USB: 0004 (Card)", "Boot (Card Bootloader)"}));
    // The library version is logged once per process, at its first USB enumeration.
    const std::string log = Log();
    // Earlier tests in the same process may already have logged the version, so the check runs
    // only when the line is present; when it is, it must appear exactly once.
    const size_t first = log.find("LibUsb version: ");
    if (first != std::string::npos) {
        EXPECT_NE(log.find("LibUsb version: 1.0.26.0\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("LibUsb version: ", first + 1), std::string::npos);
    }
}

TEST_F(UsbEnumeration, ACardWhoseStringCannotBeReadIsLeftOutQuietly) {
    AddCdc("0001_A");
    AddCdc("0002_B");
    // The first string read of the search (card A's serial number) fails.
    fake_usb_fail("libusb_get_string_descriptor_ascii", -1, 0, LIBUSB_ERROR_PIPE, 0);
    // The stale text shows that an ignored string failure does not land in error: it is cleared
    // and the failure goes only to the log.
    std::string error = "stale";
    std::unique_ptr<TQV_LocalDeviceList> list = QV_EnumUSBDevices(log_, error);
    // Only card A drops out; B is read normally after the failed read.
    EXPECT_EQ(Names(*list), std::vector<std::string>{"B"});
    EXPECT_EQ(error, "");
    EXPECT_NE(Log().find("ERROR: QV_EnumCDCDevices_Linux ignore ELibUsb: GetString: LIBUSB_ERROR_PIPE"),
              std::string::npos);
}

TEST_F(UsbEnumeration, OtherFailuresOfACardAreCollectedPerKind) {
    struct Case {
        bool hidFails, cdcFails;
        std::string text;
    };
    const std::string hid = "QV_EnumHIDDevices_Linux Exception(ELibUsbError) Open: LIBUSB_ERROR_ACCESS";
    const std::string cdc = "QV_EnumCDCDevices_Linux Exception(ELibUsbError) Open: LIBUSB_ERROR_ACCESS";
    // Expected error text: when both kinds fail, each part gets its kind prefix and the parts are
    // joined by "; ". A HID failure alone keeps its "HID: " prefix, while a CDC failure alone has
    // none.
    const Case cases[] = {
        {true, true, "HID: " + hid + "; CDC: " + cdc},
        {true, false, "HID: " + hid},
        {false, true, cdc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResetFake();
        AddHid("0003_C");
        AddCdc("0001_A");
        AddCdc("0002_B");
        // Each card is opened once per string: the HID card's reads are the first three opens.
        if (c.hidFails) fake_usb_fail("libusb_open", -1, 0, LIBUSB_ERROR_ACCESS, 0);
        // With the HID failure armed as well, the CDC failure gets 0 in the third argument;
        // otherwise it gets 3. Either way it lands on card A, which then drops out, as the
        // expected names show.
        if (c.cdcFails) fake_usb_fail("libusb_open", -1, c.hidFails ? 0 : 3, LIBUSB_ERROR_ACCESS, 0);
        std::string error;
        std::unique_ptr<TQV_LocalDeviceList> list = QV_EnumUSBDevices(log_, error);
        EXPECT_EQ(error, c.text);
        std::vector<std::string> names;
        if (!c.hidFails) names.push_back("C");
        if (!c.cdcFails) names.push_back("A");
        names.push_back("B");
        EXPECT_EQ(Names(*list), names);
        if (c.cdcFails) {
            EXPECT_NE(Log().find("ERROR: " + cdc + "\r\n"), std::string::npos);
        }
        fake_usb_clear_failures();
    }
    // Two failures of one kind are joined.
    ResetFake();
    AddCdc("0001_A");
    AddCdc("0002_B");
    // Two armed open failures: ACCESS hits card A and BUSY hits card B, so no card is listed.
    fake_usb_fail("libusb_open", -1, 0, LIBUSB_ERROR_ACCESS, 0);
    fake_usb_fail("libusb_open", -1, 0, LIBUSB_ERROR_BUSY, 0);
    std::string error;
    // The CDC-only enumeration joins its two failures in order with "; " and gives no kind prefix.
    EXPECT_EQ(QV_EnumCDCDevices(log_, error)->Count(), 0);
    EXPECT_EQ(error, cdc + "; QV_EnumCDCDevices_Linux Exception(ELibUsbError) Open: LIBUSB_ERROR_BUSY");
}

TEST_F(UsbEnumeration, AFailedDeviceSearchEndsTheEnumerationWithItsException) {
    AddCdc("0001_A");
    // A failure of the device search itself is not collected into error: it leaves
    // QV_EnumUSBDevices as an ELibUsbError.
    fake_usb_fail("libusb_get_device_list", -1, 0, LIBUSB_ERROR_IO, 0);
    std::string error;
    try {
        QV_EnumUSBDevices(log_, error);
        ADD_FAILURE() << "no exception";
    } catch (const ELibUsbError& e) {
        EXPECT_STREQ(e.what(), "GetDeviceList: LIBUSB_ERROR_IO");
    }
    // The next enumeration finds the card again.
    EXPECT_EQ(QV_EnumUSBDevices(log_, error)->Count(), 1);
}

}  // namespace
