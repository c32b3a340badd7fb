#include "platform/Thread.h"

#include <pthread.h>

namespace platform {

namespace {

std::mutex& DefaultHandlerLock() {
    static std::mutex m;  // trivially destructible in practice; outlives every thread
    return m;
}

Thread::ExceptionHandler& DefaultHandler() {
    static Thread::ExceptionHandler* h = new Thread::ExceptionHandler();  // never freed: used by late threads
    return *h;
}

}  // namespace

uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

void Thread::SetDefaultExceptionHandler(ExceptionHandler handler) {
    std::lock_guard<std::mutex> g(DefaultHandlerLock());
    DefaultHandler() = std::move(handler);
}

Thread::Thread(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}

Thread::~Thread() { Stop(); }

bool Thread::Start(bool suspended) {
    if (started_) return true;
    {
        std::lock_guard<std::mutex> g(m_);
        suspended_ = suspended;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    const int rc = pthread_create(&handle_, &attr, &Thread::Entry, this);
    pthread_attr_destroy(&attr);
    started_ = rc == 0;
    if (started_) {
        const std::string shortName = name_.substr(0, 15);
        pthread_setname_np(handle_, shortName.c_str());
    }
    return started_;
}

void* Thread::Entry(void* self) {
    static_cast<Thread*>(self)->Run();
    return nullptr;
}

void Thread::Run() {
    running_.store(pthread_self(), std::memory_order_relaxed);
    // A thread stopped before it was resumed never begins its body. One started running always
    // does, also when a stop came first: bodies see the terminate flag themselves, and some
    // (a writer that sends what was queued before its stop) have work to finish then.
    bool neverResumed;
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !suspended_ || Terminated(); });
        neverResumed = suspended_;  // still suspended: woken by a stop, not by Resume
    }
    try {
        if (!neverResumed && body_) body_(*this);
    } catch (const std::exception& e) {
        ReportException(&e);
    } catch (...) {
        ReportException(nullptr);
    }
    finished_.store(true, std::memory_order_release);
}

void Thread::ReportException(const std::exception* e) {
    ExceptionHandler handler = handler_;
    if (!handler) {
        std::lock_guard<std::mutex> g(DefaultHandlerLock());
        handler = DefaultHandler();
    }
    try {
        if (handler) handler(*this, e);
    } catch (...) {
        // A failing handler must not end the host program either.
    }
}

void Thread::Resume() {
    {
        std::lock_guard<std::mutex> g(m_);
        suspended_ = false;
    }
    cv_.notify_all();
}

void Thread::Terminate() {
    terminated_.store(true, std::memory_order_release);
    wake_.Signal();
    // Lets a suspended thread end; it was not resumed, so its body will not begin.
    { std::lock_guard<std::mutex> g(m_); }
    cv_.notify_all();
}

bool Thread::Suspended() {
    std::lock_guard<std::mutex> g(m_);
    return suspended_;
}

bool Thread::WaitWake(uint64_t ms) {
    if (Terminated()) return true;
    const int timeout = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
    const PollResult r = PollWait(nullptr, 0, &wake_, timeout);
    if (r != PollResult::Woken) return Terminated();
    if (!Terminated()) {
        wake_.Consume();  // a stop request stays visible to later polls:
        // one that came between the check and the read had its signal taken with the wake-up.
        if (Terminated()) wake_.Signal();
    }
    return true;
}

bool Thread::IsCurrent() const { return pthread_equal(running_.load(std::memory_order_relaxed), pthread_self()) != 0; }

void Thread::Join() {
    if (!started_ || joined_ || IsCurrent()) return;
    pthread_join(handle_, nullptr);
    joined_ = true;
}

}  // namespace platform
