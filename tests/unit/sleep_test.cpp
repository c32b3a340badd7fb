// Sleeping through the time seam: a manual clock that moves on ends a sleep at once, a clock
// that stands still never makes it longer than asked, and an installed sleeper replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/Sleep.h"

namespace {

TEST(SleepTest, MovingTheManualClockEndsALongSleep) {
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        platform::SleepMs(600000);
        done.store(true);
    });
    // Moved on until the sleeper noticed, however late it began to sleep.
    for (int i = 0; i < 20000 && !done.load(); ++i) {
        clock.Advance(600000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST(SleepTest, AStillClockDoesNotMakeTheSleepLonger) {
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    const auto start = std::chrono::steady_clock::now();
    platform::SleepMs(20);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(20));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(SleepTest, AnInstalledSleeperReplacesTheSleep) {
    struct Recorder : platform::Sleeper {
        void Sleep(uint64_t ms) override { total += ms; }
        uint64_t total = 0;
    } recorder;
    {
        platform::ScopedSleeper scoped(&recorder);
        platform::SleepMs(3600000);
        platform::SleepMs(0);  // no sleep at all
    }
    EXPECT_EQ(recorder.total, 3600000u);
}

}  // namespace
