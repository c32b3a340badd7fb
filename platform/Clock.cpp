/*
 * The readings of time go to the installed clock when one is set, and to the system clock
 * otherwise. The pointer is swapped atomically with acquire/release order, so readers on other
 * threads see a clock installed on one thread in full. A clock that does not override UnixMicros
 * falls back to the system's time of day.
 */
#include "platform/Clock.h"

#include <ctime>

#include "platform/DateTime.h"

namespace platform {
namespace {

uint64_t SystemTickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncated to whole milliseconds: 5 s and 2,500,000 ns give 5002.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

double SystemNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    // The nanoseconds are cut to whole milliseconds, so 999,999,999 ns gives 999.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

std::atomic<Clock*> g_clock{nullptr};

int64_t SystemUnixMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t Clock::UnixMicros() { return SystemUnixMicros(); }

int64_t UnixMicros() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? c->UnixMicros() : SystemUnixMicros();
}

uint64_t TickMs() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? c->TickMs() : SystemTickMs();
}

double Now() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? c->Now() : SystemNow();
}

bool ClockReplaced() { return g_clock.load(std::memory_order_acquire) != nullptr; }

// Returns the clock it replaces so that a guard can put it back.
Clock* SetClock(Clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

}  // namespace platform
