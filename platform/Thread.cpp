#include "platform/Thread.h"

namespace platform {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

Thread::Thread(bool createSuspended) : suspended_(createSuspended) {}

Thread::~Thread() { WaitFor(); }

bool Thread::Start() {
    if (started_) return true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    const int rc = pthread_create(&handle_, &attr, &Thread::Entry, this);
    pthread_attr_destroy(&attr);
    started_ = rc == 0;
    return started_;
}

void* Thread::Entry(void* self) {
    auto* t = static_cast<Thread*>(self);
    t->threadId_.store(CurrentThreadId());
    {
        std::unique_lock<std::mutex> g(t->m_);
        t->cv_.wait(g, [t] { return !t->suspended_ || t->terminated_.load(); });
    }
    if (!t->terminated_.load()) t->Execute();
    t->finished_.store(true);
    return nullptr;
}

void Thread::Resume() {
    {
        std::lock_guard<std::mutex> g(m_);
        suspended_ = false;
    }
    cv_.notify_all();
}

void Thread::SuspendSelf() {
    std::unique_lock<std::mutex> g(m_);
    suspended_ = true;
    cv_.wait(g, [this] { return !suspended_ || terminated_.load(); });
}

bool Thread::Suspended() {
    std::lock_guard<std::mutex> g(m_);
    return suspended_;
}

bool Thread::IsCurrent() const { return started_ && pthread_equal(handle_, pthread_self()); }

void Thread::WaitFor() {
    if (!started_ || joined_ || IsCurrent()) return;
    pthread_join(handle_, nullptr);
    joined_ = true;
}

}  // namespace platform
