// A USB CDC card through the exports: the shipped library, loaded with dlopen, runs on the libusb
// fake that this program found first on its library path. The card answers its user's open
// command with a block holding a seconds report.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fake_usb_test.h"
#include "local_devices/QV_UsbIds.h"
#include "tests/fakes/cdc_blocks.h"

namespace {

void AnswerOpen(void*, int card, unsigned char, const unsigned char* data, int length) {
    if (length >= 2 && data[1] == 0xBE) {
        cdc_blocks::BlockSpec spec;
        spec.user = 1;
        const std::string block = cdc_blocks::Block(cdc_blocks::SecondsReport(3), spec);
        fake_usb_push_in_stream(card, kQvCdcBulkIn, block.data(), static_cast<int>(block.size()), kQvUsbPacketSize);
    }
}

// The card refuses the user its open command names: a "too many users" report.
void AnswerTooManyUsers(void*, int card, unsigned char, const unsigned char* data, int length) {
    if (length >= 3 && data[1] == 0xBE) {
        cdc_blocks::BlockSpec spec;
        spec.user = static_cast<uint8_t>(data[2] + 1);
        const std::string block =
            cdc_blocks::Block(card_frames::EscapedFrame(std::string("\x7F\xFA", 2) + "Too Many Users!"), spec);
        fake_usb_push_in_stream(card, kQvCdcBulkIn, block.data(), static_cast<int>(block.size()), kQvUsbPacketSize);
    }
}

class UsbCdcExports : public FakeCdcCardTest {
protected:
    UsbCdcExports() : FakeCdcCardTest(&AnswerOpen) {}
};

TEST_F(UsbCdcExports, OpenFetchCommandClose) {
    ASSERT_EQ(fake_usb_is_fake(), 1);
    const int32_t id = NewSource();
    GuardedBuffer name(std::string("USERID=1 Lab3"));
    ASSERT_EQ(QV(Multi_OpenConnection)(id, name.bytes, 1), 1) << name.Text();
    EXPECT_EQ(FakeUsbOut(card_, 0), std::string("\x02\xBE\x00", 3));

    std::string line;
    for (int i = 0; i < 50 && line.empty(); ++i) {
        GuardedBuffer buf;
        ASSERT_EQ(QV(Multi_GetReport)(id, buf.bytes), 1) << buf.Text();
        line = buf.Text();
        EXPECT_TRUE(buf.CanaryIntact());
    }
    EXPECT_EQ(line, "7015; 3");

    GuardedBuffer cmd(std::string("\x01"));
    ASSERT_EQ(QV(Multi_SendCommand)(id, cmd.bytes, 1), 1);
    ASSERT_EQ(fake_usb_wait_out(card_, 2, 3000), 1);
    EXPECT_EQ(FakeUsbOut(card_, 1), std::string("\x01\x01", 2));

    QV(Multi_CloseConnection)(id);
    // The stop selects the user first and goes out before the card is closed.
    const int n = fake_usb_out_count(card_);
    ASSERT_GE(n, 4);
    EXPECT_EQ(FakeUsbOut(card_, n - 2), std::string("\x02\x85\x28", 3));
    EXPECT_EQ(FakeUsbOut(card_, n - 1), std::string("\x02\x85\x60", 3));
}

TEST_F(UsbCdcExports, ACardThatRefusesTheUserIsNotOpenedWhileAnotherThreadPolls) {
    // The opening waits for the card's first answer; a thread that polls the source meanwhile
    // waits for the opening instead of cutting that wait short.
    fake_usb_set_out_handler(card_, &AnswerTooManyUsers, nullptr);
    GuardedBuffer names;  // the card is found whatever an earlier lookup of this process saw
    ASSERT_EQ(QV(Multi_EnumerateDevices)(names.bytes, 2), 0);
    const int32_t id = NewSource();
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            QV(Multi_GetBufferAmount)(id);
            QV(Multi_GetPendingCmdsCount)(id);
        }
    });
    for (int i = 0; i < 3; ++i) {
        GuardedBuffer name(std::string("USERID=2 Lab3"));
        EXPECT_EQ(QV(Multi_OpenConnection)(id, name.bytes, 1), 0);
        EXPECT_EQ(name.Text(), "7FFA: UserID 2 already in use");
        EXPECT_EQ(QV(Multi_GetActualDevice)(id), nullptr);
    }
    stop = true;
    poller.join();
}

TEST_F(UsbCdcExports, UnknownNameIsNoCard) {
    const int32_t id = NewSource();
    GuardedBuffer name(std::string("Lab4"));
    EXPECT_EQ(QV(Multi_OpenConnection)(id, name.bytes, 1), 0);
    // The card is listed (and so may be a serial port of the machine), but not under this name.
    EXPECT_EQ(name.Text(), "Quorvel Device Lab4 not found");
    fake_usb_counters c{};
    fake_usb_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
    // The enumeration left the context for the next use; the card opens by its name and its
    // close ends the context.
    GuardedBuffer again(std::string("Lab3"));
    ASSERT_EQ(QV(Multi_OpenConnection)(id, again.bytes, 1), 1) << again.Text();
    QV(Multi_CloseConnection)(id);
}

TEST_F(UsbCdcExports, ACardWithoutFriendlyNameOpensByItsUsbName) {
    fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, "34CD", "Card");
    const int other = fake_usb_add_card(&c);
    fake_usb_set_out_handler(other, &AnswerOpen, nullptr);
    GuardedBuffer names;
    EXPECT_EQ(QV(Multi_EnumerateDevices)(names.bytes, 2), 0);
    EXPECT_EQ(names.Text(), "Lab3,USB: 34CD");
    // The name holds a ':', which the connection string's split takes for its parameter's.
    const int32_t id = NewSource();
    GuardedBuffer name(std::string("USERID=1 USB: 34CD"));
    ASSERT_EQ(QV(Multi_OpenConnection)(id, name.bytes, 1), 1) << name.Text();
    EXPECT_EQ(FakeUsbOut(other, 0), std::string("\x02\xBE\x00", 3));
    EXPECT_EQ(fake_usb_out_count(card_), 0);
    QV(Multi_CloseConnection)(id);
}

}  // namespace
