// HID cards on the libusb fake: the framing of input reports into the receive ring, the report
// thread's commands, stream restarts, self-suspension and wake-up, closing during a read, tool
// context, and the closed-device check with its recovery.
#include <chrono>

#include "local_devices/QV_HidThread.h"
#include "usb_test_support.h"

namespace {

using usbtest::Bytes;
using usbtest::ControlLog;
using usbtest::HidReport;
using usbtest::HidSpanningReports;
using usbtest::OutReport;
using usbtest::PushHidReport;
using usbtest::UsbTest;
using usbtest::WaitFor;

class UsbHid : public UsbTest {
protected:
    // Opens a HID device and waits until its open command reached the card.
    TQV_UsbDevice* OpenHid(int card, bool toolContext = false) {
        TQV_UsbDevice* d = MakeHidDevice(toolContext);
        EXPECT_TRUE(Open(d)) << lastOpenText_;
        EXPECT_TRUE(WaitFor([&] { return fake_usb_control_count(card) >= 1; }));
        return d;
    }

    static int Submitted() {
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        return c.submitted_transfers;
    }

    // The ring ends with the marker payload: every report before it has been handled.
    static bool WaitMarker(TQV_UsbDevice* d, const std::string& marker) {
        return WaitFor([&] {
            const std::string ring = RingText(d);
            return ring.size() >= marker.size() && ring.compare(ring.size() - marker.size(), marker.size(), marker) == 0;
        });
    }
};

TEST_F(UsbHid, InputReportsIntoTheRing) {
    const std::string twelve = "ABCDEFGHIJKL";
    const std::string full(118, 'F');
    std::string long192;
    for (int i = 0; i < 192; ++i) long192 += static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        std::vector<std::string> reports;
        bool shortReport;   // a 5-byte report whose second transfer times out
        std::string ring;   // before the marker
        bool cleared;
    };
    const std::vector<Case> cases = {
        {"12-byte payload", {HidReport(twelve, 0x100)}, false, "old" + twelve, false},
        {"118-byte payload", {HidReport(full, 0x100)}, false, "old" + full, false},
        {"empty payload clears the ring", {HidReport("", 0x100)}, false, "", true},
        {"all-zero payload clears the ring", {HidReport(std::string(4, '\0'), 0x100)}, false, "", true},
        {"spanning payload", HidSpanningReports(long192, 0x100), false, "old" + long192, false},
        {"length byte below 8 is dropped", {HidReport("xyz", 0x100, 0x1000, 5)}, false, "old", false},
        {"report below 10 bytes is dropped", {}, true, "old", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int card = AddHidCard();
        TQV_UsbDevice* d = OpenHid(card);
        ASSERT_TRUE(WaitFor([] { return Submitted() == 1; }));  // the thread reads
        d->ReceiveBuffer()->WriteAnsiStringAll("old");
        if (c.shortReport) {
            fake_usb_fail("libusb_submit_transfer", kQvHidInterruptIn, 0, LIBUSB_ERROR_TIMEOUT, 0);
            fake_usb_push_in(card, kQvHidInterruptIn, "\x0C\x01\x02\x03\x04", 5);
        }
        for (const std::string& r : c.reports) PushHidReport(card, r);
        PushHidReport(card, HidReport("MARK", 0x200));
        // A cleared ring shows nothing until its mark is taken: wait for the bytes, then look.
        ASSERT_TRUE(WaitFor([&] {
            return fake_usb_in_pending(card, kQvHidInterruptIn) == 0 && d->ReceiveBuffer()->GetCount() == c.ring.size() + 4;
        })) << d->ReceiveBuffer()->GetCount();
        EXPECT_EQ(d->ReceiveBuffer()->TakeBufferCleared(), c.cleared);
        EXPECT_EQ(RingText(d), c.ring + "MARK");
        Free(d);
        fake_usb_clear_failures();
        fake_usb_unplug(card);
    }
}

TEST_F(UsbHid, ReadPointerAdvancesByThePayload) {
    logtest::TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("log.txt")));
    const int card = AddHidCard();
    TQV_UsbDevice* d = MakeHidDevice(false, HidInfo(), log);
    d->SetLowLevelLog(true);
    ASSERT_TRUE(Open(d));
    PushHidReport(card, HidReport("ABCDEFGHIJKL", 0x00010100));
    PushHidReport(card, HidReport("abcdefghijkl", 0x0001010C));  // 12 above: as expected
    PushHidReport(card, HidReport("MARK", 0x00020200));          // not 4 above
    ASSERT_TRUE(WaitMarker(d, "MARK"));
    d->ClosePort();  // the counter is read once no read holds the card
    EXPECT_EQ(d->LastReadCounter(), 0x0200);
    Free(d);
    LogOpen(log, "");
    const std::string text = logtest::ReadFile(dir.File("log.txt"));
    EXPECT_EQ(text.find("unexpected counter! old=0100"), std::string::npos);
    EXPECT_NE(text.find("################### unexpected counter! old=010C neu=00020200 #####################"),
              std::string::npos);
    EXPECT_NE(text.find("####   HIDReadReport: Schreibzeiger/Lesezeiger: 00001000 0001010C"), std::string::npos);
}

TEST_F(UsbHid, StreamRestartIgnoresDataUntilAnEmptyReport) {
    const int card = AddHidCard();
    TQV_UsbDevice* d = OpenHid(card);
    EXPECT_EQ(ControlLog(card), std::vector<std::string>{OutReport(Bytes({0x01}))});
    fake_usb_control head{};
    char buf[256];
    ASSERT_EQ(fake_usb_control_get(card, 0, &head, buf, sizeof buf), 128);
    EXPECT_EQ(head.request_type, 0x21);
    EXPECT_EQ(head.request, 9);
    EXPECT_EQ(head.value, 0x0200);  // report id 0, not sent on the wire

    d->ReceiveBuffer()->WriteAnsiStringAll("old");
    ASSERT_TRUE(d->DeviceWrite(Bytes({0x81})));
    // The command goes out after the read in flight ends (at most the transfer's time-out).
    // The thread raises the flag, writes the report and clears the ring: wait for all three.
    const std::string restart = Bytes({0x01, 0x81}) + std::string(126, '\0');
    ASSERT_TRUE(WaitFor([&] {
        return d->HIDThread()->IgnoreDataUntilStreamInterrupted() && ControlLog(card).back() == restart &&
               d->ReceiveBuffer()->GetCount() == 0;
    }));
    d->ReceiveBuffer()->TakeBufferCleared();

    PushHidReport(card, HidReport("DROP", 0x100));
    ASSERT_TRUE(WaitFor([&] { return d->ReceiveBuffer()->TakeBufferCleared(); }));  // dropped, loss marked
    PushHidReport(card, HidReport("", 0x108));
    PushHidReport(card, HidReport("GOOD", 0x10C));
    ASSERT_TRUE(WaitMarker(d, "GOOD"));
    EXPECT_EQ(RingText(d), "GOOD");
    EXPECT_FALSE(d->HIDThread()->IgnoreDataUntilStreamInterrupted());
}

TEST_F(UsbHid, SilentCardSuspendsTheThreadAndACommandWakesIt) {
    const int card = AddHidCard();
    // The first read brings nothing at once.
    fake_usb_fail("libusb_submit_transfer", kQvHidInterruptIn, 0, LIBUSB_ERROR_TIMEOUT, 0);
    TQV_UsbDevice* d = OpenHid(card);
    ASSERT_TRUE(WaitFor([&] { return d->HIDThread()->SuspendedItself(); }));
    EXPECT_EQ(Submitted(), 0);
    ASSERT_TRUE(d->DeviceWrite(Bytes({0x10})));
    ASSERT_TRUE(WaitFor([&] { return fake_usb_control_count(card) == 2; }));
    EXPECT_EQ(ControlLog(card)[1], OutReport(Bytes({0x10})));
    ASSERT_TRUE(WaitFor([] { return Submitted() == 1; }));  // reading again
    EXPECT_FALSE(d->HIDThread()->SuspendedItself());
    PushHidReport(card, HidReport("DATA", 0x100));
    ASSERT_TRUE(WaitMarker(d, "DATA"));
    EXPECT_EQ(d->GetPendingCmdsCount(), 0);
}

TEST_F(UsbHid, CloseDuringAReadCancelsItAndSendsTheStop) {
    const int card = AddHidCard();
    TQV_UsbDevice* d = OpenHid(card);
    ASSERT_TRUE(WaitFor([] { return Submitted() == 1; }));  // a read waits for the card
    const auto start = std::chrono::steady_clock::now();
    d->ClosePort();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(700));  // not the transfer's full second
    EXPECT_EQ(d->HIDThread(), nullptr);
    EXPECT_TRUE(d->IsPortClosed());
    EXPECT_EQ(ControlLog(card), (std::vector<std::string>{OutReport(Bytes({0x01})), OutReport(Bytes({0x85, 0x60}))}));
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.live_transfers, 0);
    EXPECT_EQ(c.submitted_transfers, 0);
    // A closing read says nothing about the card.
    EXPECT_EQ(d->GetLastErrorCode(), QV_No_Err);
}

TEST_F(UsbHid, ToolContextReadsAndWritesDirectly) {
    const int card = AddHidCard();
    TQV_UsbDevice* d = OpenHid(card, true);
    EXPECT_EQ(d->HIDThread(), nullptr);
    EXPECT_FALSE(d->FWriteDirect);
    EXPECT_EQ(ControlLog(card), std::vector<std::string>{OutReport(Bytes({0x85, 0x10}))});

    PushHidReport(card, HidReport("ABCDEFGHIJKL", 0x100));
    EXPECT_EQ(d->DeviceRead(5), "ABCDE");
    EXPECT_EQ(d->ToolsRead(7), "FGHIJKL");  // the rest of the report is kept for the next read
    EXPECT_EQ(Submitted(), 0);

    // A command longer than one report takes two.
    std::string longCommand(130, 'x');
    ASSERT_TRUE(d->DeviceWrite(longCommand));
    const auto log = ControlLog(card);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], std::string(1, '\x82') + longCommand.substr(0, 127));
    EXPECT_EQ(log[2], longCommand.substr(127) + std::string(125, '\0'));

    fake_usb_fail("libusb_control_transfer", -1, 0, LIBUSB_ERROR_PIPE, 0);
    EXPECT_FALSE(d->DeviceWrite(Bytes({0x10})));
    EXPECT_EQ(d->GetSystemErrorCode(), 9);
    EXPECT_NE(d->GetLastErrorText().find("HIDWriteReport: Write(0110"), std::string::npos);

    fake_usb_clear_logs(card);
    d->ClosePort();
    EXPECT_EQ(ControlLog(card), (std::vector<std::string>{OutReport(Bytes({0x85, 0x11})), OutReport(Bytes({0x85, 0x60}))}));
}

TEST_F(UsbHid, SilenceBeforeTheFirstTimeStampIsAHardwareFault) {
    const int card = AddHidCard();
    fake_usb_fail("libusb_submit_transfer", kQvHidInterruptIn, 0, LIBUSB_ERROR_TIMEOUT, 0);
    TQV_UsbDevice* d = OpenHid(card);
    ASSERT_TRUE(WaitFor([&] { return d->HIDThread()->SuspendedItself(); }));
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->GetLastErrorCode(), QV_HardwareFault);
    EXPECT_EQ(d->GetLastErrorText(), "UsbDevice does not send measurement data: Please check measurement hardware!");
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.resets, 1);  // no recovery: the card was reset once, when it opened
    EXPECT_EQ(fake_usb_control_count(card), 1);
}

TEST_F(UsbHid, SilenceAfterATimeStampRecovers) {
    usbtest::NoSleep noSleep;
    platform::ScopedSleeper sleeper(&noSleep);
    const int card = AddHidCard();
    // The read fails with an input/output error: the card counts as gone until it is reopened.
    fake_usb_fail("libusb_handle_events_timeout_completed", -1, 0, LIBUSB_ERROR_IO, 0);
    TQV_UsbDevice* d = MakeHidDevice();
    d->SetReceivedSec(0x0103);
    ASSERT_TRUE(Open(d));
    ASSERT_TRUE(WaitFor([&] { return d->HIDThread()->SuspendedItself(); }));
    EXPECT_EQ(d->GetLastErrorCode(), QV_DeviceNotConnected);
    EXPECT_EQ(d->GetSystemErrorCode(), 6);

    EXPECT_FALSE(d->CheckDeviceClosed());  // reopened
    EXPECT_EQ(d->GetLastErrorCode(), QV_No_Err);
    EXPECT_TRUE(d->FReconnected.load());
    ASSERT_TRUE(WaitFor([&] { return fake_usb_control_count(card) == 2; }));
    EXPECT_EQ(ControlLog(card), (std::vector<std::string>{OutReport(Bytes({0x01})), OutReport(Bytes({0x85, 0x72, 0x03}))}));
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.resets, 2);  // reset again when it reopened
    PushHidReport(card, HidReport("DATA", 0x100));
    ASSERT_TRUE(WaitMarker(d, "DATA"));
    EXPECT_FALSE(d->FReconnected.load());  // the card confirmed the reconnection
}

TEST_F(UsbHid, UnpluggedCardIsTriedAgainUntilItComesBack) {
    usbtest::NoSleep noSleep;
    platform::ScopedSleeper sleeper(&noSleep);
    const int card = AddHidCard();
    TQV_UsbDevice* d = MakeHidDevice();
    d->SetReceivedSec(0x0103);
    ASSERT_TRUE(Open(d));
    ASSERT_TRUE(WaitFor([] { return Submitted() == 1; }));
    fake_usb_unplug(card);
    ASSERT_TRUE(WaitFor([&] { return d->HIDThread()->SuspendedItself(); }));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(d->CheckDeviceClosed());
        EXPECT_EQ(d->GetLastErrorCode(), QV_DeviceNotConnected);
        EXPECT_EQ(d->GetLastErrorText(), "Hid1: (6)=No such device or address");
        EXPECT_TRUE(d->RecoverPending());
    }
    fake_usb_replug(card);
    EXPECT_FALSE(d->CheckDeviceClosed());
    EXPECT_FALSE(d->RecoverPending());
    ASSERT_TRUE(WaitFor([&] { return fake_usb_control_count(card) == 2; }));
    EXPECT_EQ(ControlLog(card)[1], OutReport(Bytes({0x85, 0x72, 0x03})));
    PushHidReport(card, HidReport("BACK", 0x100));
    ASSERT_TRUE(WaitMarker(d, "BACK"));
}

TEST_F(UsbHid, BootLoaderGetsNoOpenOrStopCommand) {
    const int card = AddHidCard("77", kQvHidBootVendorId, kQvHidBootProductId, "Loader");
    TQV_UsbDevice* d = MakeHidDevice(false, HidInfo("77", kQvHidBootVendorId, kQvHidBootProductId, "Loader"));
    ASSERT_TRUE(Open(d));
    EXPECT_FALSE(d->HIDThread()->Started() && !d->HIDThread()->Suspended());
    EXPECT_FALSE(d->CheckDeviceClosed());  // made suspended, not silent
    d->ClosePort();
    EXPECT_EQ(fake_usb_control_count(card), 0);
}

}  // namespace
