#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Poll.h"
#include "platform/TcpClient.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace platform {

namespace {

// Waits for the child; EINTR restarts.
pid_t WaitChild(pid_t pid, int& status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, int limitMs,
                         const WakeFd* cancel) {
    ProcessResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child starts with default signal handling and no blocked signals, whatever the host set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    writeEnd.Reset();
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    result.started = true;

    // Collect the output until the program closes it, within the limit.
    const int64_t deadline = DeadlineAfter(limitMs);
    char buf[4096];
    for (;;) {
        pollfd p{readEnd.Get(), POLLIN, 0};
        const PollResult r = PollWait(&p, 1, cancel, MsLeft(deadline));
        if (r == PollResult::TimedOut || r == PollResult::Woken) {
            ::kill(pid, SIGKILL);
            result.killed = true;
            break;
        }
        if (r == PollResult::Failed) break;
        const ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.output.size() < (1u << 20)) result.output.append(buf, static_cast<size_t>(n));
    }
    readEnd.Reset();

    // A program that closed its output may still run: it gets what is left of the limit.
    int status = 0;
    pid_t reaped = 0;
    while (!result.killed && deadline >= 0) {
        reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped != 0) break;
        if (MsLeft(deadline) == 0 || (cancel && cancel->Signalled())) {
            ::kill(pid, SIGKILL);
            result.killed = true;
            break;
        }
        PollWait(nullptr, 0, cancel, 5);
    }
    if (reaped == 0) reaped = WaitChild(pid, status);
    if (reaped != pid) {
        // With SIGCHLD ignored the system reaps the child itself and waitpid reports ECHILD once
        // it has ended: the program ran, but its exit status is gone.
        result.error = errno;
        result.statusLost = errno == ECHILD;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace platform
