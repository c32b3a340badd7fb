// The USB device object on the libusb fake: identity texts, opening and closing with their
// commands, refusals, the closed-device check after the thread ended.
#include "test_output.h"
#include "usb_test_support.h"

namespace {

using usbtest::Bytes;
using usbtest::OutLog;
using usbtest::UsbTest;
using usbtest::WaitFor;

// The fixture adds nothing to UsbTest; the TEST_F cases below rely on its helpers and on
// lastOpenText_, which holds the text of the last refused open.
class UsbDevice : public UsbTest {};

// A plain TEST with no fixture: these devices are built from an info record and never opened, so
// no fake card is needed. The cases show the serial split: "12AB_Lab3" parses the hex before the
// underscore to 0x12AB and displays "Lab3"; an empty or non-hex part gives -1 and the "USB: "
// form; "00C0FFEE", with no underscore, is parsed whole but still displayed with the "USB: "
// prefix.
TEST(UsbDeviceIdentity, NamesAndSerialNumberValues) {
    struct {
        const char* serial;
        const char* display;
        int32_t value;
    } cases[] = {
        {"12AB_Lab3", "Lab3", 0x12AB},
        {"_Lab3", "USB: _Lab3", -1},
        {"V1.0", "USB: V1.0", -1},
        {"XYZ", "USB: XYZ", -1},
        {"00C0FFEE", "USB: 00C0FFEE", 0x00C0FFEE},
    };
    for (const auto& c : cases) {
        TQV_UsbDeviceInfo info;
        info.Kind = QV_CDC;
        info.VID = kQvUsbVendorId;
        info.PID = kQvCdcProductId;
        info.SerialNumber = c.serial;
        TQV_UsbDevice d(0, -1, nullptr, true, info);
        EXPECT_EQ(d.GetDisplayName(), c.display) << c.serial;
        EXPECT_EQ(d.GetSerialNumberValue(), c.value) << c.serial;
        // Every case here uses the CDC vendor and product pair, and each one reports ptColdfire.
        EXPECT_EQ(d.FPeerType.load(), ptColdfire);
    }
    TQV_UsbDeviceInfo info;
    info.Kind = QV_CDC;
    info.VID = kQvUsbVendorId;
    info.PID = kQvCdcProductId;
    info.SerialNumber = "12AB";
    TQV_UsbDevice d(0, -1, nullptr, true, info);
    // The device never got a user, so user and CF both print as 255; VID and PID print as four
    // uppercase hex digits.
    EXPECT_EQ(d.ToString(), "QV_CDC: User/CF=255/255, VID=3A5C, PID=0C01, Serialnumber=12AB, Path=, PeerType=Coldfire");
    EXPECT_EQ(d.GetStatusText(), "USB: 12AB: User/CF=255/255, MultiUSB=False, TooManyUsers=False");
    // The copy takes source id 3 while d keeps 0, yet IsSameDevice still matches them.
    auto copy = TQV_UsbDevice::CreateFromDevice(0, 3, nullptr, true, d);
    EXPECT_TRUE(copy->IsSameDevice(&d));
    EXPECT_EQ(copy->FSourceID, 3);
    EXPECT_TRUE(d.IsPortClosed());
    EXPECT_TRUE(d.HasSerialNumber());

    // The boot vendor id paired with the alternate product id counts as a bootloader; the display
    // name adds the product in brackets because the serial "77" has no underscore part to show.
    TQV_UsbDeviceInfo boot;
    boot.Kind = QV_HID;
    boot.VID = kQvHidBootVendorId;
    boot.PID = kQvHidAltProductId;
    boot.SerialNumber = "77";
    boot.Product = "Card Bootloader";
    TQV_UsbDevice b(0, -1, nullptr, true, boot);
    EXPECT_TRUE(b.IsBootloader());
    EXPECT_EQ(b.GetDisplayName(), "USB: 77 (Card Bootloader)");
}

// Each case adds a fresh card and unplugs it at the end, so the next AddCdcCard starts without
// leftovers.
TEST_F(UsbDevice, OpenAndStopCommandsByKind) {
    struct {
        const char* name;
        uint8_t user;
        bool tool;
        std::vector<std::string> open;
        std::vector<std::string> stop;
    } cases[] = {
        // The stop always selects its user first: the card's id once a block named it, else the
        // requested one.
        {"no user", 255, false, {Bytes({1, 0xBE})}, {Bytes({2, 0x85, 0x28}), Bytes({2, 0x85, 0x60})}},
        {"user 3", 3, false, {Bytes({2, 0xBE, 2})}, {Bytes({2, 0x85, 0x2A}), Bytes({2, 0x85, 0x60})}},
        {"tool context",
         2,
         true,
         {Bytes({2, 0x85, 0x10})},
         {Bytes({2, 0x85, 0x11}), Bytes({2, 0x85, 0x29}), Bytes({2, 0x85, 0x60})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int card = AddCdcCard("12AB_Lab3");
        TQV_UsbDevice* d = MakeDevice(c.user, c.tool);
        ASSERT_TRUE(Open(d)) << lastOpenText_;
        // This waits up to 3000 ms for one out transfer, so the thread has written the open
        // command before the log is compared.
        ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
        EXPECT_EQ(OutLog(card), c.open);
        // Only the no-user case pushes a block; WaitRing confirms the block reached the ring
        // before the close starts.
        if (c.user == 255) {
            PushBlock(card, cdc_blocks::SecondsReport(3), User(1));
            ASSERT_TRUE(WaitRing(d, 1));
        }
        // Clearing the log drops the open command, so the comparison sees only what ClosePort
        // sent.
        fake_usb_clear_logs(card);
        d->ClosePort();
        EXPECT_EQ(OutLog(card), c.stop);
        EXPECT_TRUE(d->IsPortClosed());
        // A count of zero shows that ClosePort ended and removed the device's thread before it
        // returned.
        EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
        Free(d);
        fake_usb_unplug(card);
    }
}

// Passing an empty name to LogOpen closes the file, so ReadFile sees every line written during the
// close.
TEST_F(UsbDevice, ClosingWaitsForTheSilenceAfterTheStop) {
    const int card = AddCdcCard();
    logtest::TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("log.txt")));
    TQV_UsbDevice* d = MakeDevice(1, false, 200, "12AB_Lab3", log);
    ASSERT_TRUE(Open(d, false));
    PushBlock(card, cdc_blocks::SecondsReport(3), User(1));
    ASSERT_TRUE(WaitRing(d, 1));
    d->ClosePort();
    // These are checked right after ClosePort with no wait: the flag and the thread pointer are
    // already cleared when it returns.
    EXPECT_FALSE(d->FPortIsOpened.load());
    EXPECT_EQ(d->UsbThread(), nullptr);
    LogOpen(log, "");
    const std::string text = logtest::ReadFile(dir.File("log.txt"));
    // The stop was sent, so the ending empty read is no error.
    EXPECT_NE(text.find("QV_UsbThread: ReadCDCBlock: nothing received, terminate Thread"), std::string::npos);
    EXPECT_EQ(text.find("ERROR: QV_UsbThread: ReadCDCBlock: nothing received"), std::string::npos);
    EXPECT_NE(text.find("QV_UsbThread.SendCommandIntern: Stop/Reset gesendet"), std::string::npos);
    EXPECT_NE(text.find("### Device opened QV_CDC: User/CF=1/255, Friendly=Lab3, PortIsOpened ###"), std::string::npos);
}

// The order matters: both refusals happen while first is open, and first is closed before the
// missing card is tried, so that last refusal comes from the search rather than from the in-use
// check.
TEST_F(UsbDevice, RefusalsReachTheCallerWithTheirTexts) {
    testoutput::ExpectExceptionLog();  // the card that is not there
    expectNoContext_ = false;  // the search for the missing card leaves the context in place
    const int card = AddCdcCard();
    TQV_UsbDevice* first = MakeDevice(1);
    ASSERT_TRUE(Open(first));

    // A second user before the card reported that it serves several.
    TQV_UsbDevice* second = MakeDevice(2);
    EXPECT_FALSE(Open(second));
    EXPECT_EQ(second->GetLastErrorCode(), QV_TooManyUser);
    EXPECT_EQ(lastOpenText_, "Error open Quorvel device \"Lab3\": USB device is already in use");

    // Tool context while any CDC connection exists.
    TQV_UsbDevice* tool = MakeDevice(1, true);
    EXPECT_FALSE(Open(tool));
    EXPECT_EQ(tool->GetLastErrorCode(), QV_DLL_internalError);
    EXPECT_EQ(lastOpenText_, "No other USB connection allowed");
    (void)card;

    // A card that is not there: system error 6 and the in-use text.
    TQV_UsbDevice* missing = MakeDevice(1, false, 200, "99_None");
    first->ClosePort();
    EXPECT_FALSE(Open(missing));
    // An absent card gives the same in-use text as a busy one; only the system error code 6
    // differs.
    EXPECT_EQ(missing->GetSystemErrorCode(), 6);
    EXPECT_EQ(lastOpenText_, "Error open Quorvel device \"None\": USB device is already in use");
    EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
}

// The reset fails with LIBUSB_ERROR_IO; the open then reports system error 6, as a missing card
// does, and leaves no thread.
TEST_F(UsbDevice, OpenFailsWhenTheCardCannotBeReset) {
    testoutput::ExpectExceptionLog();  // the failed reset
    AddCdcCard();
    fake_usb_fail("libusb_reset_device", -1, 0, LIBUSB_ERROR_IO, 0);
    TQV_UsbDevice* d = MakeDevice(1);
    EXPECT_FALSE(Open(d));
    EXPECT_EQ(d->GetSystemErrorCode(), 6);
    EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
}

// The limit is 5 and the thread ends on the 6th empty read. CheckDeviceClosed turns the thread's
// timeout into QV_WriteError with a "timeout" text and drops the thread.
TEST_F(UsbDevice, EmptyReadLimitEndsTheThread) {
    AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1, false, 5);
    ASSERT_TRUE(Open(d, false));
    auto thread = d->UsbThread();
    ASSERT_TRUE(thread->WaitEnded(5000));
    EXPECT_EQ(thread->ErrorCode(), kUsbThreadTimeout);
    EXPECT_EQ(thread->EmptyReads(), 6);  // the count must pass 5
    // The test's own reference is released before the check; afterwards neither the device nor the
    // thread list holds the ended thread.
    thread.reset();
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->GetLastErrorCode(), QV_WriteError);
    EXPECT_EQ(d->GetLastErrorText(), "Writing to USB device failed: timeout");
    EXPECT_EQ(d->UsbThread(), nullptr);
    EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
}

// In tool context the thread object exists but never starts, so the test drives it with StepRead
// on its own thread. The limit reads 150 although 1 was passed, and 150 empty steps succeed before
// the 151st ends the thread.
TEST_F(UsbDevice, ToolContextRunsTheStepsOnTheCallersThread) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1, true, 1);
    ASSERT_TRUE(Open(d, false));
    auto thread = d->UsbThread();
    ASSERT_TRUE(thread);
    EXPECT_FALSE(thread->Started());
    EXPECT_EQ(thread->EmptyReadLimit(), 150);
    EXPECT_EQ(OutLog(card), std::vector<std::string>{Bytes({2, 0x85, 0x10})});

    PushBlock(card, cdc_blocks::SecondsReport(3), User(1));
    EXPECT_EQ(d->DeviceRead(3), cdc_blocks::SecondsReport(3).substr(0, 3));
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(thread->StepRead()) << i;
    EXPECT_FALSE(thread->StepRead());  // the 151st empty read ends it
    EXPECT_EQ(thread->ErrorCode(), kUsbThreadTimeout);
    thread.reset();
    d->ClosePort();
}

// The timeout is injected after the open command has gone out, so only the written 0x10 fails. The
// text shows it framed with its length first: 01 10, two bytes requested.
TEST_F(UsbDevice, WriteTimeoutEndsTheThreadAndTheDeviceReportsIt) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
    fake_usb_fail("libusb_bulk_transfer", kQvCdcBulkOut, 0, LIBUSB_ERROR_TIMEOUT, 0);
    ASSERT_TRUE(d->DeviceWrite(std::string("\x10", 1)));
    auto thread = d->UsbThread();
    ASSERT_TRUE(thread->WaitEnded(3000));
    EXPECT_EQ(thread->ErrorCode(), kUsbThreadTimeout);
    EXPECT_EQ(thread->ErrorText(), "Sending command Timeout, requested=2, written=0, data=0110");
    thread.reset();
    // The log is cleared once the thread has ended, so only the stop that CheckDeviceClosed sends
    // is compared.
    fake_usb_clear_logs(card);
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->GetLastErrorCode(), QV_WriteError);
    // The stop goes out on the caller's thread before the card is closed.
    EXPECT_EQ(OutLog(card), (std::vector<std::string>{Bytes({2, 0x85, 0x28}), Bytes({2, 0x85, 0x60})}));
}

// A 60000-tick delay keeps all three writes queued. ClosePort discards them: the out count stays
// at 1, which is the open command, and the delay drops to 0.
TEST_F(UsbDevice, CloseWithCommandsQueuedLeavesNothing) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
    d->SetDelayNextCmdTicks(60000);  // holds every command
    for (int i = 0; i < 3; ++i) d->DeviceWrite(std::string("\x10", 1));
    EXPECT_GE(d->GetPendingCmdsCount(), 3);
    d->ClosePort();
    EXPECT_EQ(d->GetDelayNextCmdTicks(), 0u);  // a closed device ends its delay
    EXPECT_EQ(fake_usb_out_count(card), 1);
}

TEST_F(UsbDevice, UnplugEndsTheThreadWithCardGone) {
    const int card = AddCdcCard();
    TQV_UsbDevice* d = MakeDevice(1);
    ASSERT_TRUE(Open(d));
    ASSERT_EQ(fake_usb_wait_out(card, 1, 3000), 1);
    auto thread = d->UsbThread();
    // Unplugging ends the running thread with kUsbThreadCardGone, not with a timeout.
    fake_usb_unplug(card);
    ASSERT_TRUE(thread->WaitEnded(3000));
    EXPECT_EQ(thread->ErrorCode(), kUsbThreadCardGone);
    thread.reset();
    EXPECT_TRUE(d->CheckDeviceClosed());
    // No time stamp ever came: the card is taken for a hardware fault.
    EXPECT_EQ(d->GetLastErrorCode(), QV_HardwareFault);
    EXPECT_EQ(TQV_UsbThreadList::Count(), 0);
}

}  // namespace
