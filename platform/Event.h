// Events of the run-time library, rebuilt on a mutex and a condition variable.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Auto-clearing event: Set wakes one waiter; every Wait clears the flag before it returns,
// whether it was signalled or timed out.
class AutoEvent {
public:
    void Set();
    void Reset();
    // true = the flag was set (signalled), false = timed out.
    bool Wait(uint32_t timeoutMs);
    bool IsSet();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Manual-reset event: stays set until Reset; Set wakes every waiter.
class ManualEvent {
public:
    explicit ManualEvent(bool initial = false) : set_(initial) {}
    void Set();
    void Reset();
    bool Wait(uint32_t timeoutMs);
    void WaitForever();
    bool IsSet();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_;
};

}  // namespace platform
