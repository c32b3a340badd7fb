#include "platform/Sleep.h"

#include <atomic>
#include <ctime>

#include "platform/Clock.h"

namespace platform {
namespace {

// Longest single real sleep: how soon a sleep notices that a test moved its clock on.
constexpr uint64_t kStepMs = 5;

std::atomic<Sleeper*> g_sleeper{nullptr};

uint64_t RealNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void SteppedSleep(uint64_t ms) {
    const uint64_t seamStart = TickMs();
    const uint64_t realStart = RealNs();
    const uint64_t wantNs = ms * 1000000u;
    for (;;) {
        const uint64_t seamMs = TickMs();
        const uint64_t realNs = RealNs() - realStart;
        // A clock set back counts as no time passed.
        const uint64_t seamNs = seamMs >= seamStart ? (seamMs - seamStart) * 1000000u : 0;
        const uint64_t passed = seamNs > realNs ? seamNs : realNs;
        if (passed >= wantNs) return;
        const uint64_t step = wantNs - passed < kStepMs * 1000000u ? wantNs - passed : kStepMs * 1000000u;
        timespec ts{static_cast<time_t>(step / 1000000000u), static_cast<long>(step % 1000000000u)};
        nanosleep(&ts, nullptr);  // an interruption only shortens one step
    }
}

}  // namespace

void SleepMs(uint64_t ms) {
    if (ms == 0) return;
    Sleeper* s = g_sleeper.load(std::memory_order_acquire);
    if (s)
        s->Sleep(ms);
    else
        SteppedSleep(ms);
}

Sleeper* SetSleeper(Sleeper* sleeper) { return g_sleeper.exchange(sleeper, std::memory_order_acq_rel); }

}  // namespace platform
