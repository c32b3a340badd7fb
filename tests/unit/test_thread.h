// A library thread that runs one function, for tests that need a second thread.
#pragma once
#include <functional>

#include "platform/Thread.h"

class FnThread {
public:
    explicit FnThread(std::function<void()> fn) : thread_("test", [f = std::move(fn)](platform::Thread&) { f(); }) {
        thread_.Start();
    }
    // Waits for the function to finish: it always runs, even when the object goes out of scope
    // at once (the thread's own destructor would stop a thread that has not begun yet).
    ~FnThread() { thread_.Join(); }
    void WaitFor() { thread_.Join(); }
    bool Finished() const { return thread_.Finished(); }

private:
    platform::Thread thread_;
};
