// The receive event between the receiving threads and the reader, and the millisecond ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/QV_CommonTypes.h"
#include "platform/Clock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

TEST(ReceiveEvent, SetBeforeTheWaitIsTakenOnceAndCleared) {
    TQV_Event event(nullptr, true, true, "BaseReceiveEvent");  // the arguments are ignored: starts not set
    EXPECT_EQ(event.WaitFor(0), 1);

    event.SetEvent();
    event.SetEvent();  // several sets before one wait count as one
    EXPECT_EQ(event.WaitFor(10000), 0);

    const auto start = SteadyClock::now();
    EXPECT_EQ(event.WaitFor(30), 1);
    EXPECT_GE(MsSince(start), 25);  // the full time-out was waited
    EXPECT_EQ(event.WaitFor(0), 1);
}

TEST(ReceiveEvent, ResetClearsASetEvent) {
    TQV_Event event;
    event.SetEvent();
    event.ResetEvent();
    EXPECT_EQ(event.WaitFor(0), 1);
    event.ResetEvent();  // on a cleared event: no effect
    event.SetEvent();
    EXPECT_EQ(event.WaitFor(0), 0);
}

TEST(ReceiveEvent, SetOnAnotherThreadWakesTheWaiter) {
    TQV_Event event;
    std::atomic<bool> waiting{false};
    std::thread setter([&] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        event.SetEvent();
    });
    waiting.store(true);
    const int32_t result = event.WaitFor(10000);  // returns on the set, long before the time-out
    setter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(event.WaitFor(0), 1);
}

TEST(ReceiveEvent, NoWriteIsLeftWithoutAWakeUp) {
    // Two writers each publish data and then set the event; the reader waits only while it has
    // seen everything published. A lost set would leave it waiting out a time-out with data there.
    TQV_Event event;
    std::atomic<int> published{0};
    constexpr int kWritesPerWriter = 1000;
    constexpr int kTotal = 2 * kWritesPerWriter;
    std::thread writers[2];
    for (auto& w : writers)
        w = std::thread([&] {
            for (int i = 0; i < kWritesPerWriter; ++i) {
                published.fetch_add(1);
                event.SetEvent();
            }
        });
    int consumed = 0;
    int timeouts = 0;
    while (consumed < kTotal && timeouts == 0) {
        if (published.load() == consumed && event.WaitFor(5000) != 0) ++timeouts;
        consumed = published.load();
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(consumed, kTotal);
}

TEST(Ticks, TickDiffWrapsAt32Bits) {
    struct Case {
        uint64_t a, b, diff;
    };
    const Case cases[] = {
        {5, 10, 5},
        {10, 10, 0},
        {10, 5, 0x100000000ull - 5},
        {0xFFFFFF00ull, 0x10ull, 0x110ull},  // a 32-bit counter that wrapped
        {0x100000000ull, 0x1000000FAull, 250},
    };
    for (const Case& c : cases) EXPECT_EQ(TickDiff(c.a, c.b), c.diff) << c.a << " " << c.b;
}

TEST(Ticks, TicksSinceReadsTheInstalledClock) {
    platform::ManualClock clock(1000);
    platform::ScopedClock scoped(&clock);
    EXPECT_EQ(GetTickMs(), 1000u);

    uint64_t start = GetTickMs();
    clock.Advance(250);
    EXPECT_EQ(TicksSince(start), 250u);

    // Running longer than 2^32 ms changes nothing: the ticks are 64-bit.
    clock.SetTick(0x100000000ull * 3 + 0xFFFFFFF0ull);
    start = GetTickMs();
    clock.Advance(250);
    EXPECT_EQ(GetTickMs(), 0x100000000ull * 4 + 0xEAull);
    EXPECT_EQ(TicksSince(start), 250u);
}

TEST(Ticks, SystemClockIsMonotonic) {
    const uint64_t a = GetTickMs();
    const uint64_t b = GetTickMs();
    EXPECT_GE(b, a);
    EXPECT_LT(TicksSince(a), 60000u);
}

}  // namespace
