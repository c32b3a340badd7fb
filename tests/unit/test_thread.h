// A library thread that runs one function, for tests that need a second thread.
#pragma once
#include <functional>

#include "platform/Thread.h"

class FnThread {
public:
    explicit FnThread(std::function<void()> fn) : thread_("test", [f = std::move(fn)](platform::Thread&) { f(); }) {
        thread_.Start();
    }
    // Going out of scope waits for the function to end (it is never cut short).
    ~FnThread() { thread_.Join(); }
    void WaitFor() { thread_.Join(); }
    bool Finished() const { return thread_.Finished(); }

private:
    platform::Thread thread_;
};
