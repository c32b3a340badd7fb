// Sleeping of the library's own threads for a given number of milliseconds, through the time
// seam: a sleep ends when the installed clock (platform/Clock.h) or the real monotonic clock has
// moved on by that much, whichever comes first. A test that moves a manual clock forward thus
// ends a sleep at once, and a clock that stands still never makes a sleep last longer than asked.
// With the system clock a sleep is one wait, without wake-ups in between (an idle thread costs
// nothing); with a test's clock it looks at that clock every few milliseconds.
// A test may also replace the sleep itself (ScopedSleeper), e.g. by one that moves its manual
// clock forward and returns without waiting.
#pragma once
#include <cstdint>

namespace platform {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void Sleep(uint64_t ms) = 0;
};

class Interrupter;

// Sleeps ms milliseconds (0: returns at once) through the installed sleeper, else as above.
void SleepMs(uint64_t ms);
// The same, cut short when the interrupter is raised; true when it was (then at once).
bool SleepMs(uint64_t ms, Interrupter* interrupter);

// Installs a sleeper for the whole process; nullptr restores the default. Returns the previous one.
Sleeper* SetSleeper(Sleeper* sleeper);

// Installs a sleeper for the lifetime of the guard (tests).
class ScopedSleeper {
public:
    explicit ScopedSleeper(Sleeper* s) : previous_(SetSleeper(s)) {}
    ~ScopedSleeper() { SetSleeper(previous_); }
    ScopedSleeper(const ScopedSleeper&) = delete;
    ScopedSleeper& operator=(const ScopedSleeper&) = delete;

private:
    Sleeper* previous_;
};

}  // namespace platform
