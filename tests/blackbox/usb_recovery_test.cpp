// A USB CDC card that is unplugged and plugged in again while an application fetches its
// reports through the exports, and a close from another thread while a fetch is recovering the
// card. The shipped library runs on the libusb fake.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fake_usb_test.h"
#include "local_devices/QV_UsbIds.h"
#include "tests/fakes/cdc_blocks.h"

namespace {

std::atomic<uint32_t> gSeconds{3};

// The card answers its user's open command ($BE) and a restart ($85 $72..$77) with a block
// holding a seconds report.
void AnswerStart(void*, int card, unsigned char, const unsigned char* data, int length) {
    const bool open = length >= 2 && data[1] == 0xBE;
    const bool restart = length >= 3 && data[1] == 0x85 && data[2] >= 0x72 && data[2] <= 0x77;
    if (!open && !restart) return;
    cdc_blocks::BlockSpec spec;
    spec.user = 1;
    const std::string block = cdc_blocks::Block(cdc_blocks::SecondsReport(gSeconds.load()), spec);
    fake_usb_push_in_stream(card, kQvCdcBulkIn, block.data(), static_cast<int>(block.size()), kQvUsbPacketSize);
}

class UsbRecoveryExports : public FakeCdcCardTest {
protected:
    UsbRecoveryExports() : FakeCdcCardTest(&AnswerStart) { contextMayStay_ = true; }  // recoveries search
    void SetUp() override {
        gSeconds.store(3);
        FakeCdcCardTest::SetUp();
        id_ = NewSource();
        GuardedBuffer name(std::string("USERID=1 Lab3"));
        ASSERT_EQ(QV(Multi_OpenConnection)(id_, name.bytes, 1), 1) << name.Text();
        int32_t r = 0;
        ASSERT_EQ(FetchUntil("7015; 3", r), "7015; 3");
    }
    void TearDown() override {
        QV(Multi_CloseConnection)(id_);
        FakeCdcCardTest::TearDown();
    }

    // Fetches until the line comes or tries run out; the last line and result.
    std::string FetchUntil(const std::string& want, int32_t& result, int tries = 100) {
        std::string line;
        for (int i = 0; i < tries; ++i) {
            GuardedBuffer buf;
            result = QV(Multi_GetReport)(id_, buf.bytes);
            EXPECT_TRUE(buf.CanaryIntact());
            line = buf.Text();
            if (line == want) break;
        }
        return line;
    }

    int32_t id_ = -1;
};

TEST_F(UsbRecoveryExports, UnplugAndReplug) {
    ExpectExceptionLog();  // reopens while the card is away
    fake_usb_unplug(card_);
    int32_t r = 0;
    EXPECT_EQ(FetchUntil("No connection to USB device. Please check connector", r),
              "No connection to USB device. Please check connector");
    EXPECT_EQ(r, 7);
    // The connection stays open and every fetch tries the card again.
    for (int i = 0; i < 3; ++i) {
        GuardedBuffer buf;
        EXPECT_EQ(QV(Multi_GetReport)(id_, buf.bytes), 1);
        EXPECT_EQ(buf.Text(), "");
    }
    gSeconds.store(4);
    fake_usb_clear_logs(card_);
    fake_usb_replug(card_);
    EXPECT_EQ(FetchUntil("7015; 4", r), "7015; 4");
    EXPECT_EQ(r, 1);
    // The restart resumed the stream at the last time stamp.
    EXPECT_EQ(FakeUsbOut(card_, 0), std::string("\x03\x85\x72\x03", 4));
}

TEST_F(UsbRecoveryExports, CloseWhileAFetchRecoversTheCard) {
    ExpectExceptionLog();  // reopens while the card is away
    fake_usb_unplug(card_);
    std::atomic<bool> stop{false};
    std::atomic<int> fetches{0};
    std::thread fetcher([&] {
        while (!stop.load()) {
            GuardedBuffer buf;
            QV(Multi_GetReport)(id_, buf.bytes);
            fetches.fetch_add(1);
        }
    });
    // Let a few fetches run their recovery, then close from this thread.
    while (fetches.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    QV(Multi_CloseConnection)(id_);
    const auto took = std::chrono::steady_clock::now() - start;
    stop.store(true);
    fetcher.join();
    // The recovery's pauses give way to the close.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    GuardedBuffer buf;
    EXPECT_EQ(QV(Multi_GetReport)(id_, buf.bytes), 1);
    EXPECT_EQ(buf.Text(), "");
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
}

}  // namespace
