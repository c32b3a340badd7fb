// Thread of the library: a pthread with a 4 MiB stack, started suspended or running, with
// a terminate flag that Execute polls, self-suspension and resumption, and a join.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

uint64_t CurrentThreadId();

class Thread {
public:
    static constexpr size_t kStackSize = 4u * 1024u * 1024u;

    explicit Thread(bool createSuspended = true);
    // The owner must call Terminate and WaitFor (or Join) before a derived object goes;
    // the base destructor only joins a thread that still runs, as a last guard.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the pthread; a thread created suspended begins Execute only on Resume.
    bool Start();
    // Lets a suspended thread go on (first start, or after SuspendSelf).
    void Resume();
    void Terminate() {
        terminated_.store(true);
        Resume();
    }
    bool Terminated() const { return terminated_.load(); }
    // Joins the thread (no-op when it never started or was joined); never call from itself.
    void WaitFor();
    bool Finished() const { return finished_.load(); }
    bool Started() const { return started_; }
    bool IsCurrent() const;
    uint64_t ThreadID() const { return threadId_.load(); }
    bool Suspended();

protected:
    virtual void Execute() = 0;
    // Called on the thread itself: blocks until Resume or Terminate.
    void SuspendSelf();

private:
    static void* Entry(void* self);

    pthread_t handle_{};
    bool started_ = false;
    bool joined_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> threadId_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool suspended_;
};

}  // namespace platform
