// Time seam of the library: every monotonic tick and every wall-clock reading goes
// through here so that tests can replace both with a manual clock.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds since an arbitrary fixed point.
    virtual uint64_t TickMs() = 0;
    // Local wall clock as a date-time Double (days since 1899-12-30, fraction = time of day).
    virtual double Now() = 0;
    // Microseconds since 1970-01-01 00:00:00 UTC (the system's time of day unless replaced).
    virtual int64_t UnixMicros();
};

uint64_t TickMs();
double Now();
int64_t UnixMicros();

// True while a clock other than the system clock is installed (a test's): waits that end at a
// tick of the seam then look at it now and then instead of sleeping through in one go.
bool ClockReplaced();

// Installs a clock for the whole process; nullptr restores the system clock.
// Returns the previously installed clock (nullptr for the system clock).
Clock* SetClock(Clock* clock);

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t tickMs = 1000, double now = 45000.5)
        : tick_(tickMs), nowMs_(static_cast<int64_t>(now * 86400000.0 + 0.5)) {}
    uint64_t TickMs() override { return tick_.load(); }
    double Now() override { return static_cast<double>(nowMs_.load()) / 86400000.0; }
    // Moves ticks and wall clock forward together.
    void Advance(uint64_t ms) {
        tick_ += ms;
        nowMs_ += static_cast<int64_t>(ms);
    }
    void SetTick(uint64_t t) { tick_ = t; }
    void SetNow(double now) { nowMs_ = static_cast<int64_t>(now * 86400000.0 + 0.5); }

private:
    std::atomic<uint64_t> tick_;
    std::atomic<int64_t> nowMs_;  // wall clock in whole milliseconds
};

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock* c) : previous_(SetClock(c)) {}
    ~ScopedClock() { SetClock(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

}  // namespace platform
