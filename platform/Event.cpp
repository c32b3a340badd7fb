#include "platform/Event.h"

#include <algorithm>
#include <chrono>

namespace platform {

// ---- Interrupter ----

void Interrupter::Raise() {
    std::lock_guard<std::mutex> g(m_);
    if (raised_.fetch_add(1, std::memory_order_acq_rel) == 0) wake_.Signal();
    // Under m_: a wait that registered before this sees the wake-up, one that registers after
    // sees the raised state.
    for (Wakeable* w : waiting_) w->WakeWaiters();
    cv_.notify_all();
}

void Interrupter::Lower() {
    std::lock_guard<std::mutex> g(m_);
    if (raised_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        wake_.Consume();
        cv_.notify_all();  // WaitLowered
    }
}

bool Interrupter::Attach(Wakeable* w) {
    std::lock_guard<std::mutex> g(m_);
    if (Raised()) return false;
    waiting_.push_back(w);
    return true;
}

void Interrupter::Detach(Wakeable* w) {
    std::lock_guard<std::mutex> g(m_);
    const auto it = std::find(waiting_.begin(), waiting_.end(), w);
    if (it != waiting_.end()) waiting_.erase(it);
}

bool Interrupter::SleepMs(uint64_t ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return Raised(); });
}

void Interrupter::WaitLowered(uint64_t ms) {
    if (!Raised()) return;
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return !Raised(); });
}

// ---- AutoEvent ----

void AutoEvent::Set() {
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
    }
    cv_.notify_one();
}

void AutoEvent::Reset() {
    std::lock_guard<std::mutex> g(m_);
    set_ = false;
}

void AutoEvent::WakeWaiters() {
    // Taking the lock orders the wake-up after a waiter's check of the interrupter.
    { std::lock_guard<std::mutex> g(m_); }
    cv_.notify_all();
}

bool AutoEvent::Wait(uint32_t timeoutMs, Interrupter* interrupter) {
    if (interrupter && !interrupter->Attach(this)) return false;
    bool signalled = false;
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                     [&] { return set_ || (interrupter && interrupter->Raised()); });
        // An interrupted wait takes nothing: a Set it did not wait for stays for the next waiter.
        if (!(interrupter && interrupter->Raised())) {
            signalled = set_;
            set_ = false;
        }
    }
    if (interrupter) interrupter->Detach(this);
    return signalled;
}

bool AutoEvent::IsSet() {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

// ---- ManualEvent ----

void ManualEvent::Set() {
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
    }
    cv_.notify_all();
}

void ManualEvent::Reset() {
    std::lock_guard<std::mutex> g(m_);
    set_ = false;
}

bool ManualEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}

bool ManualEvent::Wait(uint32_t timeoutMs, Interrupter* interrupter) {
    if (!interrupter) return Wait(timeoutMs);
    if (!interrupter->Attach(this)) return IsSet();
    bool set;
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return set_ || interrupter->Raised(); });
        set = set_;
    }
    interrupter->Detach(this);
    return set;
}

void ManualEvent::WakeWaiters() {
    // Taking the lock orders the wake-up after a waiter's check of the interrupter.
    { std::lock_guard<std::mutex> g(m_); }
    cv_.notify_all();
}

void ManualEvent::WaitForever() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return set_; });
}

bool ManualEvent::IsSet() {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

}  // namespace platform
