// A library thread that runs one function, for tests that need a second thread.
#pragma once
#include <functional>

#include "platform/Thread.h"

class FnThread : public platform::Thread {
public:
    explicit FnThread(std::function<void()> fn) : platform::Thread(false), fn_(std::move(fn)) { Start(); }
    ~FnThread() override { WaitFor(); }

protected:
    void Execute() override { fn_(); }

private:
    std::function<void()> fn_;
};
