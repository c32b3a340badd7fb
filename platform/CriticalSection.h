// Locks of the library, annotated for clang's thread-safety analysis.
//
// CriticalSection is re-entrant, for the few locks whose holders really call back into code that
// takes them again (the source-table lock, a device's error lock). Mutex is the plain lock for
// everything else. Lock<> holds either for a scope.
#pragma once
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
using MutexLock = BasicLock<Mutex>;

}  // namespace platform
