// Fixture of the black-box tests of USB cards: the shipped library runs on the libusb fake. Each
// test starts with an empty fake and fails on anything the library left behind (handles,
// references, claims, transfers, calls in progress, the libusb context).
#pragma once
#include <string>

#include "fake_libusb.h"
#include "local_devices/QV_UsbIds.h"
#include "qv_loader.h"

class FakeUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
        fake_usb_reset();
    }
    void TearDown() override {
        char text[256] = {0};
        EXPECT_EQ(fake_usb_leftovers(text, sizeof text), 0) << text;
        fake_usb_counters c{};
        fake_usb_get_counters(&c);
        if (!contextMayStay_) {
            EXPECT_EQ(c.live_contexts, 0) << "the libusb context outlived the cards";
        }
        fake_usb_reset();
    }
    // A search for a card that is away leaves the context for the next one (only the close of a
    // card ends it).
    bool contextMayStay_ = false;
};

// The fixture of the tests of one USB CDC card: the card "12AB_Lab3" (display name "Lab3"), whose
// out transfers go to the handler given.
class FakeCdcCardTest : public FakeUsbTest {
protected:
    explicit FakeCdcCardTest(fake_usb_out_handler answer) : answer_(answer) {}
    void SetUp() override {
        FakeUsbTest::SetUp();
        if (HasFatalFailure()) return;
        fake_usb_card c = fake_usb_card_of(kQvUsbVendorId, kQvCdcProductId, FAKE_USB_CDC, "12AB_Lab3", "Card");
        c.manufacturer = "Maker";
        card_ = fake_usb_add_card(&c);
        fake_usb_set_out_handler(card_, answer_, nullptr);
        // The library looks cards up in the list of its last enumeration, which an earlier test
        // of this process may have left without this card.
        QV(Multi_EnumerateDevices)(nullptr, 2);
    }

    fake_usb_out_handler answer_;
    int card_ = 0;
};

// The index-th transfer the library sent out to a card of the fake ("<none>" when there is none).
inline std::string FakeUsbOut(int card, int index) {
    char buf[256];
    const int n = fake_usb_out_get(card, index, nullptr, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}
