// The one-shot worker thread: runs one request of its owner once, so that the application's
// thread does not wait for a request that may take over 10 s. The owner holds the worker and
// joins it (destructor) before freeing what the request uses; the request keeps alive what it
// needs on its own (shared ownership) when it may outlive a part of its owner.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Thread.h"

// true = the request succeeded. It catches its own exceptions and publishes its results through
// its owner's fields, with a state value set last.
using TTCPThreadRequestFunction = std::function<bool()>;

class TTCPThread {
public:
    // Starts at once (4 MiB stack); logs "TTCPThread.Created" to logID.
    TTCPThread(int32_t logID, TTCPThreadRequestFunction request);
    // Joins the thread (waits for the request to end).
    ~TTCPThread();
    TTCPThread(const TTCPThread&) = delete;
    TTCPThread& operator=(const TTCPThread&) = delete;

    bool Started() const { return FThread.Started(); }
    // The request has ended (the thread is about to end or has ended).
    bool Finished() const { return FThread.Finished(); }
    // Waits for the end (never from the worker itself, never while holding a lock the request takes).
    void Join() { FThread.Join(); }

private:
    void Execute(platform::Thread& self);

    const int32_t FLogID;
    const TTCPThreadRequestFunction FRequest;
    platform::Thread FThread;
};
