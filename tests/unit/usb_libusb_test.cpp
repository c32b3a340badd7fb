// The libusb classes against the fake: the process-wide context and its users, the device
// search, string readers, the CDC and HID card objects.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "usb_test_support.h"

namespace {

using usbtest::Bytes;
using usbtest::UsbTest;

class LibUsbClasses : public UsbTest {};

TEST_F(LibUsbClasses, RunsOnTheFake) {
    // The program and the library bind to the fake, not to the system's libusb.
    EXPECT_EQ(fake_usb_is_fake(), 1);
    EXPECT_STREQ(libusb_get_version()->rc, "-fake");
}

TEST_F(LibUsbClasses, ContextLivesWhileCardsAreOpenOrSearchesRun) {
    AddCdcCard();
    fake_usb_counters c{};
    {
        TLibUsbContextUse search(TLibUsbContextUse::Search);
        auto card = std::make_unique<TQV_LibUsbDeviceCDC>(0, kQvUsbVendorId, kQvCdcProductId, "12AB_Lab3");
        EXPECT_EQ(LibUsbOpenDevices(), 1);
        card.reset();  // the last card closes while a search runs: the context waits for it
        EXPECT_TRUE(LibUsbContextExists());
    }
    EXPECT_FALSE(LibUsbContextExists());
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.init_calls, 1);
    EXPECT_EQ(c.exit_calls, 1);

    // A search alone leaves the context in place; the next card's close frees it.
    {
        TLibUsbContextUse search(TLibUsbContextUse::Search);
        EXPECT_EQ(FindUsbDevices(search.Get(), kQvUsbVendorId, kQvCdcProductId, 0).size(), 1u);
    }
    EXPECT_TRUE(LibUsbContextExists());
    { TQV_LibUsbDeviceCDC card(0, kQvUsbVendorId, kQvCdcProductId, "12AB_Lab3"); }
    EXPECT_FALSE(LibUsbContextExists());
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.init_calls, 2);
    EXPECT_EQ(c.exit_calls, 2);
}

// The host exits while another thread enumerates: the unloading leaves the context to the search,
// which still holds its devices, and the search's end frees it.
TEST_F(LibUsbClasses, TheUnloadingLeavesTheContextToASearchThatStillRuns) {
    AddCdcCard();
    {
        TLibUsbContextUse search(TLibUsbContextUse::Search);
        const TUsbDeviceList found = FindUsbDevices(search.Get(), kQvUsbVendorId, kQvCdcProductId, 0);
        ASSERT_EQ(found.size(), 1u);
        FreeLibUsbContext();
        EXPECT_TRUE(LibUsbContextExists());
        EXPECT_EQ(FindUsbDevices(search.Get(), kQvUsbVendorId, kQvCdcProductId, 0).size(), 1u);
    }
    EXPECT_FALSE(LibUsbContextExists());
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.init_calls, 1);
    EXPECT_EQ(c.exit_calls, 1);
}

TEST_F(LibUsbClasses, SearchFailuresOpenNothingAndKeepNoReference) {
    expectNoContext_ = false;  // searches alone leave the context in place
    AddCdcCard("A1");
    AddCdcCard("DUP");
    AddCdcCard("DUP");
    struct {
        const char* serial;
        const char* message;
    } cases[] = {
        {"NOPE", "LibUsb: QV_USB device not found."},
        {"dup", "LibUsb: QV_USB device not found."},  // the serial number compares exactly
        {"DUP", "LibUsb: More than one QV_USB device found."},
    };
    for (const auto& c : cases) {
        try {
            TQV_LibUsbDeviceCDC card(0, kQvUsbVendorId, kQvCdcProductId, c.serial);
            ADD_FAILURE() << c.serial << " opened";
        } catch (const EQVException& e) {
            EXPECT_STREQ(e.what(), c.message) << c.serial;
        }
        char text[256];
        EXPECT_EQ(fake_usb_leftovers(text, sizeof text), 0) << c.serial << ": " << text;
    }
    fake_usb_counters counters{};
    fake_usb_get_counters(&counters);
    EXPECT_EQ(counters.device_lists, 0);
    EXPECT_EQ(counters.open_calls, 3 * 3);  // one pass per search: three serial numbers read each
}

TEST_F(LibUsbClasses, StringsWithoutIndexNeedNoOpen) {
    expectNoContext_ = false;
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, nullptr, "Card");
    fake_usb_add_card(&c);
    TLibUsbContextUse search(TLibUsbContextUse::Search);
    TUsbDeviceList found = FindUsbDevices(search.Get(), kQvUsbVendorId, kQvCdcProductId, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(ReadSerialNumberString(search.Get(), found[0]), "");
    EXPECT_EQ(ReadManufacturerString(search.Get(), found[0]), "");
    fake_usb_counters counters{};
    fake_usb_get_counters(&counters);
    EXPECT_EQ(counters.open_calls, 0);
    EXPECT_EQ(ReadProductString(search.Get(), found[0]), "Card");
    fake_usb_get_counters(&counters);
    EXPECT_EQ(counters.open_calls, 1);
    EXPECT_EQ(counters.open_handles, 0);
    fake_usb_fail("libusb_get_string_descriptor_ascii", -1, 0, LIBUSB_ERROR_PIPE, 0);
    try {
        ReadProductString(search.Get(), found[0]);
        ADD_FAILURE();
    } catch (const ELibUsbError& e) {
        EXPECT_STREQ(e.what(), "GetString: LIBUSB_ERROR_PIPE");
        EXPECT_EQ(e.Code(), LIBUSB_ERROR_PIPE);
    }
}

TEST_F(LibUsbClasses, ClaimDetachesAKernelDriverOnce) {
    AddCdcCard("K1", 1);
    { TQV_LibUsbDeviceCDC card(0, kQvUsbVendorId, kQvCdcProductId, "K1"); }

    AddCdcCard("K2", 1);
    fake_usb_fail("libusb_claim_interface", -1, 1, LIBUSB_ERROR_BUSY, 0);  // the second claim fails too
    try {
        TQV_LibUsbDeviceCDC card(0, kQvUsbVendorId, kQvCdcProductId, "K2");
        ADD_FAILURE();
    } catch (const ELibUsbError& e) {
        EXPECT_STREQ(e.what(), "2nd Claim: LIBUSB_ERROR_BUSY");
    }
    EXPECT_EQ(LibUsbOpenDevices(), 0);  // a failed constructor undoes its open
}

TEST_F(LibUsbClasses, UnconfiguredCardIsConfigured) {
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, "U1", nullptr);
    c.configuration = 0;
    fake_usb_add_card(&c);
    TQV_LibUsbDeviceCDC card(0, kQvUsbVendorId, kQvCdcProductId, "U1");
    int config = -1;
    ASSERT_EQ(libusb_get_configuration(card.Handle(), &config), 0);
    EXPECT_EQ(config, 1);
}

TEST_F(LibUsbClasses, CdcTimeoutsAndErrors) {
    const int id = AddCdcCard("T1");
    logtest::TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("log.txt")));
    {
        TQV_LibUsbDeviceCDC card(log, kQvUsbVendorId, kQvCdcProductId, "T1");
        // Defaults: read 0 x n + 1 ms, write 20 x n + 0 ms; never 0 (libusb would wait for ever).
        EXPECT_EQ(card.GetReadTimeout(64), 1u);
        EXPECT_EQ(card.GetWriteTimeout(3), 60u);
        EXPECT_EQ(card.GetWriteTimeout(0), 1u);
        uint8_t buf[64];
        int32_t n = -1;
        EXPECT_TRUE(card.Read(buf, 64, n));  // a time-out is a successful read of nothing
        EXPECT_EQ(n, 0);
        EXPECT_EQ(card.GetLastError(), 7);
        EXPECT_EQ(card.GetLastErrorText(), "");

        fake_usb_fail("libusb_bulk_transfer", kQvCdcBulkOut, 0, LIBUSB_ERROR_TIMEOUT, 1);
        const uint8_t cmd[3] = {2, 0x85, 0x60};
        EXPECT_TRUE(card.Write(cmd, 3, n));
        EXPECT_EQ(n, 0);  // bytes of a timed-out transfer do not count
        EXPECT_EQ(card.GetLastErrorText(), "LIBUSB_ERROR_TIMEOUT");

        fake_usb_fail("libusb_bulk_transfer", kQvCdcBulkIn, 0, LIBUSB_ERROR_IO, 0);
        EXPECT_FALSE(card.Read(buf, 64, n));
        EXPECT_EQ(card.GetLastError(), 1);

        EXPECT_TRUE(card.Write(cmd, 3, n));
        EXPECT_EQ(n, 3);
        EXPECT_EQ(card.GetLastError(), 0);
        EXPECT_EQ(usbtest::OutEntry(id, 0), Bytes({2, 0x85, 0x60}));

        fake_usb_unplug(id);
        EXPECT_FALSE(card.Read(buf, 64, n));
        EXPECT_EQ(card.GetLastError(), 4);
    }
    LogOpen(log, "");
    const std::string text = logtest::ReadFile(dir.File("log.txt"));
    EXPECT_NE(text.find("ERROR: LibUsbDeviceCDC.WRITE: LIBUSB_ERROR_TIMEOUT"), std::string::npos);
    EXPECT_EQ(text.find("LibUsbDeviceCDC.READ: LIBUSB_ERROR_TIMEOUT"), std::string::npos);
    EXPECT_NE(text.find("ERROR: LibUsbDeviceCDC.READ: LIBUSB_ERROR_IO"), std::string::npos);
    EXPECT_NE(text.find("LTQV_LibUsbDeviceCDC.Create: VID=3A5C, PID=0C01, Serialnumber=T1"), std::string::npos);
    EXPECT_NE(text.find("LibUsb Destroy QV_CDC VID=3A5C, PID=0C01, Serialnumber=T1"), std::string::npos);
}

TEST_F(LibUsbClasses, HidReportsKeptBytesAndSetReport) {
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvHidProductId, FAKE_USB_HID, "H1", nullptr);
    const int id = fake_usb_add_card(&c);
    {
        TQV_LibUsbDeviceHID hid(0, kQvUsbVendorId, kQvHidProductId, "H1");
        std::string packet(64, '\0');
        for (int i = 0; i < 64; ++i) packet[i] = static_cast<char>(i);
        fake_usb_push_in(id, kQvHidInterruptIn, packet.data(), 64);
        std::string data;
        EXPECT_EQ(hid.hid_read(data, 10), 10);
        EXPECT_EQ(data, packet.substr(0, 10));
        fake_usb_counters before{};
        fake_usb_get_counters(&before);
        EXPECT_EQ(hid.hid_read(data, 50), 50);  // from the kept bytes, no transfer
        EXPECT_EQ(data, packet.substr(10, 50));
        fake_usb_counters after{};
        fake_usb_get_counters(&after);
        EXPECT_EQ(after.submitted_transfers, before.submitted_transfers);

        // A full report: two interrupt transfers of 64 bytes, the report id in front.
        fake_usb_push_in(id, kQvHidInterruptIn, packet.data(), 64);
        fake_usb_push_in(id, kQvHidInterruptIn, packet.data(), 64);
        int32_t received = 0;
        std::string report;
        EXPECT_TRUE(hid.Read(report, 129, received));
        EXPECT_EQ(received, 129);
        EXPECT_EQ(report.substr(0, 1), std::string(1, '\0'));
        EXPECT_EQ(report.substr(1, 4), packet.substr(60, 4));  // the 4 kept bytes come first

        // Report id 0 is not sent: 128 bytes on the wire, 129 written.
        std::string out(129, '\0');
        out[1] = 0x01;
        out[2] = static_cast<char>(0x81);
        int32_t written = 0;
        EXPECT_TRUE(hid.Write(out, 129, written));
        EXPECT_EQ(written, 129);
        fake_usb_control head{};
        char bytes[200];
        EXPECT_EQ(fake_usb_control_get(id, 0, &head, bytes, sizeof bytes), 128);
        EXPECT_EQ(head.request_type, 0x21);
        EXPECT_EQ(head.request, 9);
        EXPECT_EQ(head.value, 0x0200);
        EXPECT_EQ(std::string(bytes, 2), Bytes({0x01, 0x81}));

        // The card is gone: the read fails with nothing received.
        fake_usb_unplug(id);
        EXPECT_FALSE(hid.Read(report, 129, received));
        EXPECT_EQ(received, 0);
    }
}

// A read whose event handling keeps failing gives its transfer up for lost only after it has
// tried to cancel it; the transfer is libusb's until its callback runs. The next read must not
// submit it again (libusb would refuse it as busy, and the reader would then think it free), and
// closing the card must not free it while it is still submitted.
TEST_F(LibUsbClasses, HidTransferLeftInFlightIsNeverResubmittedNorFreed) {
    const int id = AddHidCard("H2");
    {
        TQV_LibUsbDeviceHID hid(0, kQvUsbVendorId, kQvHidProductId, "H2");
        // The read's own event wait fails, and so does every wait of its cancel.
        for (int i = 0; i <= TQV_LibUsbDeviceHID::kCancelDrainLimit; ++i)
            fake_usb_fail("libusb_handle_events_timeout_completed", -1, 0, LIBUSB_ERROR_IO, 0);
        std::string data;
        EXPECT_EQ(hid.hid_read(data, 10), LIBUSB_ERROR_IO);
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        EXPECT_EQ(c.submitted_transfers, 1);  // cancelled, its callback not yet run

        // Events work again: the next read first sees the old transfer end, then reads anew.
        std::string packet(64, 'x');
        fake_usb_push_in(id, kQvHidInterruptIn, packet.data(), 64);
        EXPECT_EQ(hid.hid_read(data, 10), 10);
        EXPECT_EQ(data, packet.substr(0, 10));
        fake_usb_get_counters(&c);
        EXPECT_EQ(c.submitted_transfers, 0);

        // Left in flight once more, the card is closed: its transfer ends before it is freed.
        for (int i = 0; i <= TQV_LibUsbDeviceHID::kCancelDrainLimit; ++i)
            fake_usb_fail("libusb_handle_events_timeout_completed", -1, 0, LIBUSB_ERROR_IO, 0);
        EXPECT_EQ(hid.hid_read(data, 64), LIBUSB_ERROR_IO);
    }
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.submitted_transfers, 0);
    EXPECT_EQ(c.live_transfers, 0);
}

// The fake handles events as libusb does, which the HID readers rely on: one thread at a time
// handles a context's events and completes the transfers of every card on it; a call with the
// transfer's own flag returns at once when another thread's round completed it, while a call
// without one waits for the next event of the context; an interrupt ends the round at once.
TEST_F(LibUsbClasses, EventHandlingIsSharedByTheCardsOfAContext) {
    const int cards[2] = {AddHidCard("E1"), AddHidCard("E2")};
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
    libusb_device_handle* handles[2] = {};
    libusb_transfer* transfers[2] = {};
    unsigned char buffers[2][64];
    int done[2] = {0, 0};  // each transfer's completion flag, set by its callback
    auto callback = [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; };
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(libusb_open(list[i], &handles[i]), 0);
        ASSERT_EQ(libusb_claim_interface(handles[i], 0), 0);
        transfers[i] = libusb_alloc_transfer(0);
        // No time-out: only data, a cancel or an unplug ends these transfers.
        libusb_fill_interrupt_transfer(transfers[i], handles[i], kQvHidInterruptIn, buffers[i], 64, callback, &done[i], 0);
    }
    libusb_free_device_list(list, 1);

    // Card 2's reader handles the context's events until its own transfer has ended.
    ASSERT_EQ(libusb_submit_transfer(transfers[1]), 0);
    std::vector<int> results;  // of the reader's calls; read after it is joined
    std::thread reader([&] {
        // Its callback runs on this thread: only the thread that handles the events runs them.
        while (!done[1]) results.push_back(libusb_handle_events_completed(ctx, &done[1]));
    });
    // Card 2's packet ends the reader however the test leaves.
    struct EndReader {
        std::thread& reader;
        int card;
        void Now() {
            if (!reader.joinable()) return;
            fake_usb_push_in(card, kQvHidInterruptIn, "B", 1);
            reader.join();
        }
        ~EndReader() { Now(); }
    } endReader{reader, cards[1]};
    const auto inside = [] {
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        return c.calls_in_progress == 1;
    };
    ASSERT_TRUE(usbtest::WaitFor(inside));

    // Card 1's packet: the other reader's round completes card 1's transfer.
    ASSERT_EQ(libusb_submit_transfer(transfers[0]), 0);
    fake_usb_push_in(cards[0], kQvHidInterruptIn, "A", 1);
    ASSERT_TRUE(usbtest::WaitFor([] {
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        return c.submitted_transfers == 1;
    }));
    ASSERT_TRUE(usbtest::WaitFor(inside));  // the reader handles events again
    // With its flag, card 1's call returns at once (not after libusb's minute); a plain call
    // waits for an event of the context, here its whole time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_handle_events_completed(ctx, &done[0]), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    start = std::chrono::steady_clock::now();
    timeval tv{0, 200000};
    EXPECT_EQ(libusb_handle_events_timeout(ctx, &tv), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    // An interrupt ends the reader's round at once: it looks at its flag and goes on.
    libusb_interrupt_event_handler(ctx);
    ASSERT_TRUE(usbtest::WaitFor([&] {
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        return c.event_interrupts == 1;
    }));
    endReader.Now();
    EXPECT_EQ(done[1], 1);
    EXPECT_NE(std::find(results.begin(), results.end(), LIBUSB_ERROR_INTERRUPTED), results.end());
    EXPECT_EQ(buffers[0][0], 'A');
    EXPECT_EQ(buffers[1][0], 'B');

    for (int i = 0; i < 2; ++i) {
        libusb_free_transfer(transfers[i]);
        libusb_release_interface(handles[i], 0);
        libusb_close(handles[i]);
    }
    libusb_exit(ctx);
}

}  // namespace
