// Locks of the library, annotated for clang's thread-safety analysis.
//
// CriticalSection is re-entrant, for the few locks whose holders really call back into code that
// takes them again (a device's error lock, a logger's lock). StaticCriticalSection is the same for
// the process-wide locks that exist before anything runs and are never destroyed (the source
// table's, the logger list's): a global variable, so that other locks can name it in their place
// in the lock order. Mutex is the plain lock for everything else. Lock<> holds any for a scope.
#pragma once
#include <pthread.h>

#include <mutex>

#include "platform/ThreadSafety.h"

namespace platform {

class CAPABILITY("mutex") CriticalSection {
public:
    void Enter() ACQUIRE() { m_.lock(); }
    void Leave() RELEASE() { m_.unlock(); }
    bool TryEnter() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // For std::lock_guard / std::unique_lock.
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

class CAPABILITY("mutex") StaticCriticalSection {
public:
    // Constant-initialised, with nothing to do at its end: it may be taken at any time of the
    // process, also while other globals are made or torn down.
    constexpr StaticCriticalSection() = default;
    void Enter() ACQUIRE() { pthread_mutex_lock(&m_); }
    void Leave() RELEASE() { pthread_mutex_unlock(&m_); }
    void lock() ACQUIRE() { pthread_mutex_lock(&m_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // The underlying mutex, for condition variables (std::condition_variable needs it).
    std::mutex& Native() { return m_; }

private:
    std::mutex m_;
};

template <typename M>
class SCOPED_CAPABILITY BasicLock {
public:
    explicit BasicLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~BasicLock() RELEASE() { m_.unlock(); }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

private:
    M& m_;
};

using Lock = BasicLock<CriticalSection>;
using StaticLock = BasicLock<StaticCriticalSection>;
using MutexLock = BasicLock<Mutex>;

}  // namespace platform
