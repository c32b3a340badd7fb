// A slow disk for one file: while held, every write to that file waits inside the write until it
// is let go (through the file layer's write hook), so a test can see who else waits with it.
#pragma once
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/Files.h"

namespace slowdisk {

class SlowDisk final : public platform::WriteHook {
public:
    // Writes to the file of that name wait while Hold() is in force.
    explicit SlowDisk(std::string path) : path_(std::move(path)) { previous_ = platform::SetWriteHook(this); }
    ~SlowDisk() override {
        Release();
        platform::SetWriteHook(previous_);
        // A writer that found the hook before it was taken away may still be inside it.
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return inside_ == 0; });
    }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

    void Hold() {
        std::lock_guard<std::mutex> g(m_);
        held_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> g(m_);
        held_ = false;
        cv_.notify_all();
    }
    // A writer waits in a write to the file; false when none came within ms.
    bool WaitBlocked(int ms = 5000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return blocked_ > 0; });
    }

    void BeforeWrite(int fd) override {
        std::unique_lock<std::mutex> g(m_);
        ++inside_;
        if (held_ && PathOf(fd) == path_) {
            ++blocked_;
            cv_.notify_all();
            cv_.wait(g, [&] { return !held_; });
            --blocked_;
        }
        --inside_;
        cv_.notify_all();
    }

private:
    static std::string PathOf(int fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }

    const std::string path_;
    platform::WriteHook* previous_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    int blocked_ = 0;
    int inside_ = 0;
};

}  // namespace slowdisk
