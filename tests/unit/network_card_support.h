// A network card device against the fake card on loopback, for the unit tests: the fake "ping"
// answers for the card, the device logs into a temporary folder, the pending disconnects start
// empty, and every device is freed (threads joined) before the card goes.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/LogUnit.h"
#include "fakes/network_card.h"
#include "log_test_support.h"
#include "network/QV_NetworkDevice.h"

namespace nettest {

inline std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class NetCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(card_.Ok());
        ping_.Answer(card_.Host());
        log_ = CreateLogger();
        ASSERT_TRUE(LogOpen(log_, dir_.File("net.log")));
        ClearMissingDisconnects();
    }
    void TearDown() override {
        device_.reset();
        if (HasFailure() && std::getenv("QV_SHOW_LOG")) std::cerr << Log();
        LogOpen(log_, "");
        card_.Stop();
        EXPECT_EQ(card_.LeftOpen(), 0) << "management connections left open";
        ClearMissingDisconnects();
    }

    // The device under test (replaced by each call), with short request time-outs.
    TQV_NetworkDevice& Device(int replyMs = 400) {
        device_.reset();
        device_ = std::make_unique<TQV_NetworkDevice>(log_, 1, nullptr, true, card_.Host(), "");
        device_->SetRequestTimeouts(3000, replyMs);
        return *device_;
    }
    std::string Log() { return logtest::ReadFile(dir_.File("net.log")); }
    bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
    std::string Name() const { return card_.Host() + ":1024"; }

    fakecard::FakePing ping_;
    fakecard::FakeCard card_;
    logtest::TempDir dir_;
    int32_t log_ = 0;
    std::unique_ptr<TQV_NetworkDevice> device_;
};

}  // namespace nettest
