// A /dev of the test's own, for tests that name serial ports as the library enumerates them: the
// test body runs in a child process with a private mount namespace whose /dev is a tmpfs holding
// only what a test needs (pseudo-terminals, null, zero, random, urandom, tty, shm) and the
// serial/by-path links the test makes. The machine's own /dev stays untouched. Needs root (or
// the right to make mount namespaces); where that is refused the test is skipped with the reason.
//
// The child loads the library itself and ends with exit(), so the library's unloading runs
// there too; its expectations (an unexpected exception log among them) are printed as they fail
// and decide its exit code.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "test_output.h"

namespace privatedev {

constexpr int kSkipped = 77;
constexpr unsigned kChildTimeLimitS = 90;

inline std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

inline bool BindFile(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return true;  // the machine has none: nothing to offer
    const int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// In the child: a private mount namespace with a tmpfs on /dev. false with the reason; skip
// tells whether the system refused namespaces or mounts (the test is then skipped).
inline bool EnterPrivateDev(std::string& why, bool& skip) {
    skip = true;
    if (::unshare(CLONE_NEWNS) != 0) {
        why = Errno("unshare(CLONE_NEWNS)");
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = Errno("making the mounts private");
        return false;
    }
    char tmpl[] = "/tmp/qv_olddev_XXXXXX";
    if (!::mkdtemp(tmpl)) {
        why = Errno("mkdtemp");
        skip = false;
        return false;
    }
    const std::string old = tmpl;
    if (::mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        why = Errno("keeping the old /dev");
        ::rmdir(old.c_str());
        return false;
    }
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
        why = Errno("mounting a tmpfs on /dev");
        ::umount2(old.c_str(), MNT_DETACH);
        ::rmdir(old.c_str());
        return false;
    }
    skip = false;
    bool ok = ::mkdir("/dev/pts", 0755) == 0 &&
              ::mount((old + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr) == 0;
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"})
        ok = ok && BindFile(old + "/" + node, std::string("/dev/") + node);
    // The multiplexer finds its pseudo-terminals in the "pts" folder beside it: the one of the
    // bound devpts, not a bound copy of the old node (whose folder would be the old /dev's).
    ok = ok && ::symlink("pts/ptmx", "/dev/ptmx") == 0;
    if (ok && ::access((old + "/shm").c_str(), F_OK) == 0)
        ok = ::mkdir("/dev/shm", 01777) == 0 &&
             ::mount((old + "/shm").c_str(), "/dev/shm", nullptr, MS_BIND | MS_REC, nullptr) == 0;
    ok = ok && ::symlink("/proc/self/fd", "/dev/fd") == 0 && ::symlink("/proc/self/fd/0", "/dev/stdin") == 0 &&
         ::symlink("/proc/self/fd/1", "/dev/stdout") == 0 && ::symlink("/proc/self/fd/2", "/dev/stderr") == 0 &&
         ::mkdir("/dev/serial", 0755) == 0 && ::mkdir("/dev/serial/by-path", 0755) == 0;
    if (!ok) why = Errno("filling the private /dev");
    ::umount2(old.c_str(), MNT_DETACH);
    ::rmdir(old.c_str());
    return ok;
}

// The outcome of a body run in the child.
struct Outcome {
    bool skipped = false;
    bool passed = false;
    std::string message;
};

inline Outcome Run(const std::function<void()>& body) {
    Outcome outcome;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.message = Errno("pipe");
        return outcome;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome.message = Errno("fork");
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return outcome;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::alarm(kChildTimeLimitS);  // a child that hangs dies and fails the test
        std::string why;
        bool skip = false;
        if (!EnterPrivateDev(why, skip)) {
            const ssize_t w = ::write(pipeFds[1], why.data(), why.size());
            (void)w;
            ::_exit(skip ? kSkipped : 2);
        }
        ::close(pipeFds[1]);
        body();
        testoutput::CheckExceptionLogs();
        testoutput::RemoveDir();
        std::fflush(stdout);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(pipeFds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) outcome.message.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
        outcome.skipped = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.passed = true;
    } else if (outcome.message.empty()) {
        outcome.message = WIFSIGNALED(status) ? "the child died of signal " + std::to_string(WTERMSIG(status))
                                              : "the child's expectations failed (see above)";
    }
    return outcome;
}

}  // namespace privatedev

// Runs body (a function) in a child with a private /dev; skips the test where that is refused.
#define WITH_PRIVATE_DEV(body)                                                              \
    do {                                                                                    \
        const privatedev::Outcome outcome_ = privatedev::Run(body);                         \
        if (outcome_.skipped) GTEST_SKIP() << "no private /dev here: " << outcome_.message; \
        EXPECT_TRUE(outcome_.passed) << outcome_.message;                                   \
    } while (0)
