// Events of the library, on a mutex and a condition variable, and the Interrupter that lets one
// thread cut short the waits of another.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Poll.h"

namespace platform {

// Something a waiter sleeps on that an Interrupter can wake without changing its state.
class Wakeable {
public:
    virtual ~Wakeable() = default;
    virtual void WakeWaiters() = 0;
};

// Raised by threads that need a waiting thread to give up its wait (a close that needs the
// source a blocked report fetch holds). Raise and Lower come in pairs; the interrupter stays
// raised while any raise is outstanding. Waits that are given an interrupter return at once while
// it is raised, and a raise wakes every such wait in progress.
//
// It is also the cancel token of waits on descriptors: CancelFd() is signalled while the
// interrupter is raised, so a poll on a socket, a tty or a child's pipe that includes it ends at
// once (platform/Poll.h, TcpClient, RunProgram take it as their cancel argument).
class Interrupter {
public:
    void Raise();
    void Lower();
    bool Raised() const { return raised_.load(std::memory_order_acquire) > 0; }
    // Sleeps up to ms on the real monotonic clock; true when raised (at once if it already is).
    bool SleepMs(uint64_t ms);
    // Waits while it is raised, at most ms on the real monotonic clock: a thread about to take
    // what the raiser is waiting for lets the raiser go first.
    void WaitLowered(uint64_t ms);
    // Readable while raised; never consumed by a waiter (the last Lower clears it).
    const WakeFd& CancelFd() const { return wake_; }

    // Registers a wait in progress for the wake-up of Raise; false (nothing registered) when the
    // interrupter is already raised.
    bool Attach(Wakeable* w);
    void Detach(Wakeable* w);

private:
    std::mutex m_;  // guards waiting_ and orders a raise against a wait that is starting
    std::condition_variable cv_;
    std::vector<Wakeable*> waiting_;
    std::atomic<int32_t> raised_{0};
    WakeFd wake_;  // signalled from the first Raise to the last Lower
};

// Raises an interrupter for a scope.
class InterruptScope {
public:
    explicit InterruptScope(Interrupter& i) : i_(i) { i_.Raise(); }
    ~InterruptScope() { i_.Lower(); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    Interrupter& i_;
};

// Auto-clearing event: Set wakes one waiter; a Wait that was signalled or timed out clears the
// flag before it returns. A Wait cut short by its interrupter leaves the flag as it is: on an
// event that several waiters share, the wake-up may be meant for another of them.
class AutoEvent final : public Wakeable {
public:
    void Set();
    void Reset();
    // true = the flag was set (signalled, and now cleared), false = timed out (cleared) or
    // interrupted (left as it was).
    bool Wait(uint32_t timeoutMs, Interrupter* interrupter = nullptr);
    bool IsSet();
    void WakeWaiters() override;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Manual-reset event: stays set until Reset; Set wakes every waiter.
class ManualEvent final : public Wakeable {
public:
    explicit ManualEvent(bool initial = false) : set_(initial) {}
    void Set();
    void Reset();
    bool Wait(uint32_t timeoutMs);
    // The same, given up at once while the interrupter is raised; true = the event is set.
    bool Wait(uint32_t timeoutMs, Interrupter* interrupter);
    void WaitForever();
    bool IsSet();
    void WakeWaiters() override;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_;
};

}  // namespace platform
