// Fixture of the black-box tests of USB cards: the shipped library runs on the libusb fake. Each
// test starts with an empty fake and fails on anything the library left behind (handles,
// references, claims, transfers, calls in progress, the libusb context).
#pragma once
#include "fake_libusb.h"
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
        EXPECT_EQ(c.live_contexts, 0) << "the libusb context outlived the cards";
        fake_usb_reset();
    }
};
