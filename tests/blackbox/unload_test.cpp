// The library unloads cleanly when its host exits with every kind of source still open: a fresh
// process loads it with dlopen, opens each kind (served simulated card with subscribers and the
// archive, TCP:, a log stream, ARCHIVE:, a replay, a network card, USB CDC and HID cards of the
// libusb fake, a serial card) and calls exit(). The unloading runs after exit() has destroyed the
// process's static objects and while the library's threads still run; under the sanitizers any
// use of a destroyed object is a report and a failed exit status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox/qv_loader.h"

extern char** environ;

namespace {

struct ChildRun {
    int status = -1;  // exit status, -1 when the process did not exit
    std::string output, errors;
};

// Reads both pipes until both end (a long sanitizer report must not block the child).
void ReadBoth(int outFd, int errFd, std::string& output, std::string& errors) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* texts[2] = {&output, &errors};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                texts[i]->append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;
        }
    }
}

ChildRun RunUnloadChild(const std::string& folder) {
    ChildRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args{QV_UNLOAD_CHILD_PATH, folder, QV_SAMPLE_RECORDING};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, QV_UNLOAD_CHILD_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc == 0) {
        ReadBoth(out[0], err[0], run.output, run.errors);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

TEST(Unloading, AHostExitingWithEverySourceOpenEndsCleanly) {
    TempDir dir;
    const ChildRun run = RunUnloadChild(dir.Path());
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"})
        EXPECT_EQ(run.errors.find(report), std::string::npos) << run.errors;

    // Every kind was open and had delivered when the host exited.
    std::istringstream lines(run.output);
    std::vector<std::string> opened;
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        const std::string kind = line.substr(0, blank);
        if (kind == "serial" && line.rfind("serial skipped", 0) == 0) {
            std::cout << "[  NOTE    ] " << line << " (no private /dev here)\n";
            continue;
        }
        if (kind == "exit" || kind == "server") continue;
        EXPECT_EQ(line.substr(blank + 1, 2), "1 ") << line;
        EXPECT_GT(line.size(), blank + 3) << "no line fetched: " << line;
        opened.push_back(kind);
    }
    const std::vector<std::string> kinds{"demo", "tcp", "log", "archive", "replay", "network", "cdc", "hid"};
    for (const std::string& kind : kinds)
        EXPECT_NE(std::find(opened.begin(), opened.end(), kind), opened.end()) << kind << " missing:\n" << run.output;
    EXPECT_NE(run.output.find("exit\n"), std::string::npos) << run.output;

    // The unloading ran to its end: the default logger's last message.
    std::vector<std::string> messages;
    std::istringstream log(ReadFile(dir.Path() + "/ZR_DLL_LOG_3.txt"));
    for (std::string line; std::getline(log, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 30) messages.push_back(line.substr(30));
    }
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [](const std::string& m) { return m.rfind("TMultiList.Destroy, count=", 0) == 0; }),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "LogUnit.finalization"), messages.end());
}

}  // namespace
