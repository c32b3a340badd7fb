// Two HID cards through the exports at once: the shipped library, loaded with dlopen, runs on the
// libusb fake. Both cards' readers share the process-wide libusb context, so whichever handles
// its events completes the other's transfers too; neither may miss its own completion (the fake
// lets a reader that does wait as long as libusb would: up to a minute).
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_usb_test.h"
#include "local_devices/QV_UsbIds.h"
#include "tests/fakes/hid_reports.h"

namespace {

class UsbHidExports : public FakeUsbTest {
protected:
    static int AddHidCard(const char* serial) {
        fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvHidProductId, FAKE_USB_HID, serial, "HidCard");
        c.manufacturer = "Maker";
        return fake_usb_add_card(&c);
    }

    // The card sends one time stamp after the other (from first on, its read pointer advancing by
    // each payload), a report every 2 ms, until stop is set: it is never silent for long, as a
    // card that measures.
    static void Stream(int card, uint32_t first, const std::atomic<bool>& stop) {
        uint32_t pointer = 0x100;
        for (uint32_t n = first; !stop.load() && n < first + kMaxReports; ++n) {
            const std::string payload = cdc_blocks::SecondsReport(n);
            const std::string report = hid_reports::HidReport(payload, pointer);
            pointer += static_cast<uint32_t>(payload.size());
            fake_usb_push_in_stream(card, kQvHidInterruptIn, report.data(), static_cast<int>(report.size()), 64);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    static constexpr uint32_t kMaxReports = 20000;

    // The time stamps the source delivers, until count came or the time is up.
    static std::vector<uint32_t> FetchSeconds(int32_t id, size_t count) {
        std::vector<uint32_t> seconds;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seconds.size() < count && std::chrono::steady_clock::now() < end) {
            GuardedBuffer buf;
            const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
            EXPECT_TRUE(buf.CanaryIntact());
            if (r != 1) {
                ADD_FAILURE() << "result " << r << ": " << buf.Text();
                break;
            }
            const std::string line = buf.Text();
            if (line.rfind("7015;", 0) == 0) seconds.push_back(static_cast<uint32_t>(std::stoul(line.substr(5))));
        }
        return seconds;
    }
};

TEST_F(UsbHidExports, TwoCardsStreamAtOnceAndCloseAtOnce) {
    ASSERT_EQ(fake_usb_is_fake(), 1);
    constexpr uint32_t kReports = 300;
    const uint32_t first[2] = {1001, 5001};
    const int cards[2] = {AddHidCard("12AC_Hid1"), AddHidCard("12AC_Hid2")};
    // The library looks its cards up in the list of its last enumeration.
    GuardedBuffer names;
    QV(Multi_EnumerateDevices)(names.bytes, 2);
    ASSERT_EQ(names.Text(), "Hid1,Hid2");
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    // Ends the cards' streams however the test leaves.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop.store(true);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{stop, streams};
    for (int i = 0; i < 2; ++i) streams.emplace_back([&, i] { Stream(cards[i], first[i], stop); });
    TempDir logs;
    int32_t ids[2] = {-1, -1};
    struct Closer {
        int32_t* ids;
        ~Closer() {
            for (int i = 0; i < 2; ++i) QV(Multi_CloseConnection)(ids[i]);
        }
    } closer{ids};
    for (int i = 0; i < 2; ++i) {
        ids[i] = NewSource();
        QV(Multi_SetOutputPath)(ids[i], (logs.Path() + "/").c_str());
        QV(Multi_Debug)(ids[i], 1, i == 0 ? "hid1" : "hid2");
        GuardedBuffer name(std::string(i == 0 ? "Hid1" : "Hid2"));
        ASSERT_EQ(QV(Multi_OpenConnection)(ids[i], name.bytes, 1), 1) << name.Text();
    }
    // Each source fetches on its own thread while both cards stream.
    std::vector<uint32_t> got[2];
    std::vector<std::thread> fetchers;
    for (int i = 0; i < 2; ++i) fetchers.emplace_back([&, i] { got[i] = FetchSeconds(ids[i], kReports); });
    for (auto& t : fetchers) t.join();
    stop.store(true);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].size(), kReports);
        for (uint32_t n = 0; n < kReports; ++n) ASSERT_EQ(got[i][n], first[i] + n);
    }

    // Both readers wait for their cards again; each close ends its reader at once, not when some
    // later event of the shared context would have woken it.
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        QV(Multi_CloseConnection)(ids[i]);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << i;
    }
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
    EXPECT_GE(c.event_interrupts, 2);  // each stopping reader interrupted the event handling
    // Whichever reader's wait an interrupt cut short took it for what it is, not for a fault.
    for (const char* name : {"hid1", "hid2"}) {
        std::ifstream in(logs.Path() + "/QV_DLL_LOG_" + name + ".txt");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("Log file opened"), std::string::npos) << name;
        EXPECT_EQ(text.find("ERROR: libusb_handle_events"), std::string::npos) << name;
    }
}

}  // namespace
