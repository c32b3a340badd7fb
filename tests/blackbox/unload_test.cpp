// The library unloads cleanly when its host exits with every kind of source still open: a fresh
// process loads it with dlopen, opens each kind (served simulated card with subscribers and the
// archive, TCP:, a log stream, ARCHIVE:, a replay, a network card, USB CDC and HID cards of the
// libusb fake, a serial card) and calls exit(). The unloading runs after exit() has destroyed the
// process's static objects and while the library's threads still run; under the sanitizers any
// use of a destroyed object is a report and a failed exit status. A host may also exit while
// another of its threads is still inside the library: the unloading then waits for that call.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox/qv_loader.h"
#include "blackbox/remote_server_peer.h"
#include "tests/fakes/network_card.h"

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

// Runs the child with args; whileRunning (when given) runs meanwhile with this end of the
// child's standard input (a socket: send with MSG_NOSIGNAL to a child that has ended), which is
// closed after it in every case.
ChildRun RunUnloadChild(const std::vector<std::string>& args, const std::function<void(int input)>& whileRunning = {}) {
    ChildRun run;
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{QV_UNLOAD_CHILD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, QV_UNLOAD_CHILD_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc == 0 && whileRunning) whileRunning(in[1]);
    ::close(in[1]);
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

void ExpectNoSanitizerReport(const ChildRun& run) {
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"})
        EXPECT_EQ(run.errors.find(report), std::string::npos) << run.errors;
}

// The messages of a log file of the library, without their time prefix.
std::vector<std::string> LogMessages(const std::string& file) {
    std::vector<std::string> messages;
    std::istringstream log(ReadFile(file));
    for (std::string line; std::getline(log, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 30) messages.push_back(line.substr(30));
    }
    return messages;
}

// The unloading ran to its end: the sources went, and the default logger's last message came.
void ExpectUnloadRanToItsEnd(const std::string& folder) {
    const std::vector<std::string> messages = LogMessages(folder + "/ZR_DLL_LOG_3.txt");
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [](const std::string& m) { return m.rfind("TMultiList.Destroy, count=", 0) == 0; }),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "LogUnit.finalization"), messages.end());
}

TEST(Unloading, AHostExitingWithEverySourceOpenEndsCleanly) {
    TempDir dir;
    const ChildRun run = RunUnloadChild({dir.Path(), QV_SAMPLE_RECORDING});
    ExpectNoSanitizerReport(run);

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
    ExpectUnloadRanToItsEnd(dir.Path());
}

// A host that exits while another of its threads is still inside the library: that thread's open
// of a network card failed after the card took its CONNECT, and the device's close at the end of
// the open waits for the answer to the DISCONN it owes when the unloading begins. The unloading
// frees that source only once the open has left it, and the card gets its DISCONN once. The card
// plays in this process, so that what it received is known after the child has ended.
TEST(Unloading, AHostExitingWhileAFailedOpenSendsItsOwedDisconnEndsCleanly) {
    // Longer than the way from the card's receipt of the DISCONN to the child's exit(), also on a
    // loaded machine, and shorter than the library's reply time-out: the unloading surely begins
    // while the open waits for this answer.
    constexpr int kDisconnHoldMs = 2000;
    fakecard::FakePing ping;  // first on the PATH the child inherits
    fakecard::FakeCard card;
    ASSERT_TRUE(card.Ok());
    ping.Answer(card.Host());
    // Past the CONNECT's reply window: the open fails ("CONNECT-Request timed out") although the
    // card took the subscription, and owes the card its DISCONN.
    fakecard::Reply late = fakecard::Line("ok", 400);
    late.connectBack = false;
    card.Queue("CONNECT", late);
    card.Queue("DISCONN", fakecard::Line("ok", kDisconnHoldMs));

    TempDir dir;
    bool disconnReceived = false;
    const ChildRun run = RunUnloadChild({"owed-disconnect", dir.Path(), card.Host()}, [&](int input) {
        disconnReceived = card.WaitRequests("DISCONN", 1, 20000);
        const char go = 1;
        EXPECT_EQ(::send(input, &go, 1, MSG_NOSIGNAL), 1);
    });
    EXPECT_TRUE(disconnReceived) << "the failed open sent no DISCONN:\n" << run.output << run.errors;
    ExpectNoSanitizerReport(run);
    EXPECT_EQ(run.output, "opening\nexit\nopen 0 CONNECT-Request timed out\n");
    ExpectUnloadRanToItsEnd(dir.Path());

    // One CONNECT, taken by the card, and one DISCONN, of that subscription.
    const std::vector<fakecard::Request> requests = card.Requests();
    card.Stop();
    ASSERT_EQ(card.AcceptedPorts().size(), 1u);
    const uint16_t port = card.AcceptedPorts().front();
    size_t connects = 0, disconns = 0;
    for (const fakecard::Request& r : requests) {
        connects += r.kind == "CONNECT";
        disconns += r.kind == "DISCONN";
        if (r.kind == "DISCONN") {
            EXPECT_EQ(r.port(), port) << "a DISCONN of another subscription";
        }
    }
    EXPECT_EQ(connects, 1u);
    EXPECT_EQ(disconns, 1u);
}

// A host that exits while other threads keep calling the library, as an application's worker
// threads may: one sets source 0's output path and its debug log, one enumerates the USB cards.
// The unloading frees nothing those calls still use (the strings kept beside source 0, the
// table's result buffer, the libusb context a search still holds devices of), and their calls
// after it find nothing to act on.
TEST(Unloading, AHostExitingWhileOtherThreadsKeepCallingEndsCleanly) {
    TempDir dir;
    const ChildRun run = RunUnloadChild({"calls-during-exit", dir.Path()});
    ExpectNoSanitizerReport(run);
    EXPECT_EQ(run.errors.find("fake libusb: misuse"), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "exit\n");
}

// The time the unloading took, as the child says it ("unloaded <ms>"); -1 when it did not say.
long UnloadMs(const ChildRun& run) {
    const char* said = "\nunloaded ";
    const size_t at = run.output.find(said);
    return at == std::string::npos ? -1 : std::atol(run.output.c_str() + at + std::strlen(said));
}

// A host that exits while another of its threads opens a log subscription whose CONNECT the
// remote data server took and has not answered: the unloading cuts that wait as it cuts those of
// the sources, and the DISCONN the cut open owes still goes out, within its own time-outs. The
// server plays in this process, so that what it received is known after the child has ended.
TEST(Unloading, AHostExitingWhileALogOpenWaitsForTheServerCutsItsWait) {
    // Far below the library's 10 s wait for a CONNECT's answer, and above what the unloading
    // takes on a loaded machine.
    constexpr long kCutMs = 5000;
    constexpr int kDisconnHoldMs = 2000;
    const struct {
        const char* name;
        int disconnHoldMs;  // the server's answer to the DISCONN comes so late
    } cases[] = {
        {"the DISCONN answered at once", 0},
        {"the DISCONN answered late", kDisconnHoldMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteServerPeer server;
        ASSERT_TRUE(server.Ok());
        server.HoldAnswer("CONNECT ", 60000);  // connects back, answers never
        if (c.disconnHoldMs > 0) server.Hold("DISCONN ", c.disconnHoldMs);
        TempDir dir;
        bool taken = false;
        const ChildRun run = RunUnloadChild({"log-open", dir.Path(), server.Address()}, [&](int input) {
            taken = server.WaitSubscribed(1, 20000);
            const char go = 1;
            EXPECT_EQ(::send(input, &go, 1, MSG_NOSIGNAL), 1);
        });
        ASSERT_TRUE(taken) << "the log open reached no server:\n" << run.output << run.errors;
        ExpectNoSanitizerReport(run);
        const long ms = UnloadMs(run);
        ASSERT_GE(ms, 0) << run.output << run.errors;
        if (c.disconnHoldMs == 0) {
            EXPECT_LT(ms, kCutMs) << "the unloading waited for the server's answer to the CONNECT";
        } else {
            EXPECT_GE(ms, c.disconnHoldMs - 100) << "the DISCONN's answer was not waited for";
            EXPECT_LT(ms, c.disconnHoldMs + kCutMs) << "the unloading waited for the server's answer to the CONNECT";
        }
        EXPECT_EQ(run.output.find("open 1 "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("\nopen 0 "), std::string::npos) << run.output;
        ExpectUnloadRanToItsEnd(dir.Path());

        // One subscription taken, and one DISCONN, of that subscription.
        const std::vector<std::string> requests = server.Requests();
        const std::vector<std::string> subscribed = server.Subscribed();
        server.ReleaseHolds();
        server.Stop();
        ASSERT_EQ(subscribed.size(), 1u);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "DISCONN " + subscribed.front()), 1);
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const std::string& r) { return r.rfind("DISCONN ", 0) == 0; }),
                  1);
    }
}

// A host that exits while many threads call exports of one source in a loop, as a measuring
// application's reader threads do when its main thread ends: the unloading waits only for the
// calls that may have found a source before it took the table out, not for the stream of calls
// that follow, so it ends at once however many threads there are.
TEST(Unloading, AHostExitingWhileManyThreadsLoopOnOneSourceEndsAtOnce) {
    // Above what the unloading takes with one call per thread to wait for, also with all threads
    // on one loaded CPU (where each in-flight call needs its turn, and the unloading contends with
    // them for source 0's lock and the log); far below "as long as the threads go on", which is
    // for ever.
    constexpr long kUnloadMs = 5000;
    for (const char* threads : {"16", "32"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        TempDir dir;
        const ChildRun run = RunUnloadChild({"looping-calls", dir.Path(), threads});
        ExpectNoSanitizerReport(run);
        ASSERT_NE(run.output.find("exit\nunloaded "), std::string::npos) << run.output << run.errors;
        const long ms = UnloadMs(run);
        EXPECT_LT(ms, kUnloadMs) << "the unloading waited for the calls that came after it began";
        ExpectUnloadRanToItsEnd(dir.Path());
    }
}

}  // namespace
