#include "platform/Event.h"

#include <chrono>

namespace platform {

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

bool AutoEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(m_);
    const bool signalled = set_ || cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
    set_ = false;
    return signalled;
}

bool AutoEvent::IsSet() {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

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

void ManualEvent::WaitForever() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return set_; });
}

bool ManualEvent::IsSet() {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

}  // namespace platform
