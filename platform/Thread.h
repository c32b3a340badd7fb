// Threads of the library: a pthread with a 4 MiB stack and a name, running a body handed to it
// (so no half-destroyed object ever runs), stopped by a terminate flag plus a wake-up, and
// joined by its owner. Nothing is killed or detached.
//
// A body that throws ends its thread: the exception goes to the thread's handler (or the
// process-wide one the log service installs), never to the host program.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "platform/Poll.h"

namespace platform {

uint64_t CurrentThreadId();

class Thread {
public:
    static constexpr size_t kStackSize = 4u * 1024u * 1024u;

    using Body = std::function<void(Thread& self)>;
    // e is nullptr for something thrown that is no std::exception.
    using ExceptionHandler = std::function<void(const Thread& thread, const std::exception* e)>;

    // name: shown by debuggers (the first 15 characters). The thread starts with Start.
    Thread(std::string name, Body body);
    // Stops and joins the thread if its owner did not (a last guard; owners call Stop first).
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the pthread; with suspended the body begins only on Resume (and never when the
    // thread is stopped first). A thread started running always runs its body, even when
    // Terminate came before it began. False when the system refused the thread.
    bool Start(bool suspended = false);
    // Lets a thread started suspended begin its body.
    void Resume();
    // Sets the terminate flag and wakes the thread wherever it waits through this object.
    void Terminate();
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    // Waits for the thread to end (no-op when it never started or was joined). Never call it
    // from the thread itself, nor while holding a lock the thread may need.
    void Join();
    // Terminate + Join.
    void Stop() {
        Terminate();
        Join();
    }
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    bool Started() const { return started_; }
    bool IsCurrent() const;
    bool Suspended();
    const std::string& Name() const { return name_; }
    // Set before Start; replaces the process-wide handler for this thread.
    void SetExceptionHandler(ExceptionHandler handler) { handler_ = std::move(handler); }

    // ---- for the body, on its own thread ----
    // Sleeps up to ms; true when woken early (Wake or Terminate). A wake-up is consumed.
    bool WaitWake(uint64_t ms);
    // Wakes WaitWake and polls that include WakeFd (any thread).
    void Wake() { wake_.Signal(); }
    // For PollWait: readable after Wake or Terminate.
    const WakeFd& WakeUp() const { return wake_; }

    // Handler for threads without their own (the log service installs one at loading).
    static void SetDefaultExceptionHandler(ExceptionHandler handler);

private:
    static void* Entry(void* self);
    void Run();
    void ReportException(const std::exception* e);

    const std::string name_;
    Body body_;
    ExceptionHandler handler_;
    pthread_t handle_{};
    // Set by the thread itself before its body: IsCurrent is right on the thread from its first
    // instruction, whether or not Start has returned on the starting thread.
    std::atomic<pthread_t> running_{};
    bool started_ = false;
    bool joined_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    WakeFd wake_;
    std::mutex m_;  // guards suspended_
    std::condition_variable cv_;
    bool suspended_ = false;
};

}  // namespace platform
