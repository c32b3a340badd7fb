#include "platform/Sleep.h"

#include <atomic>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Event.h"

namespace platform {
namespace {

// Longest single real sleep while a test's clock is installed: how soon a sleep notices that the
// test moved its clock on. With the system clock a sleep is one wait.
constexpr uint64_t kStepMs = 5;

std::atomic<Sleeper*> g_sleeper{nullptr};

uint64_t RealNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Returns true when the interrupter was raised.
bool SteppedSleep(uint64_t ms, Interrupter* interrupter) {
    const uint64_t seamStart = TickMs();
    const uint64_t realStart = RealNs();
    const uint64_t wantNs = ms * 1000000u;
    for (;;) {
        const uint64_t seamMs = TickMs();
        const uint64_t realNs = RealNs() - realStart;
        // A clock set back counts as no time passed.
        const uint64_t seamNs = seamMs >= seamStart ? (seamMs - seamStart) * 1000000u : 0;
        const uint64_t passed = seamNs > realNs ? seamNs : realNs;
        if (passed >= wantNs) return false;
        const uint64_t maxStepNs = ClockReplaced() ? kStepMs * 1000000u : wantNs;
        const uint64_t step = wantNs - passed < maxStepNs ? wantNs - passed : maxStepNs;
        if (interrupter) {
            if (interrupter->SleepMs((step + 999999u) / 1000000u)) return true;
            continue;
        }
        timespec ts{static_cast<time_t>(step / 1000000000u), static_cast<long>(step % 1000000000u)};
        nanosleep(&ts, nullptr);  // a signal only shortens one step
    }
}

}  // namespace

void SleepMs(uint64_t ms) { SleepMs(ms, nullptr); }

bool SleepMs(uint64_t ms, Interrupter* interrupter) {
    if (interrupter && interrupter->Raised()) return true;
    if (ms == 0) return false;
    Sleeper* s = g_sleeper.load(std::memory_order_acquire);
    if (!s) return SteppedSleep(ms, interrupter);
    s->Sleep(ms);
    return interrupter && interrupter->Raised();
}

Sleeper* SetSleeper(Sleeper* sleeper) { return g_sleeper.exchange(sleeper, std::memory_order_acq_rel); }

}  // namespace platform
