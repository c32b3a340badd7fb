// A flood of management connections against the data server: in a process of its own with few
// descriptors (tests/helpers/data_server_child.cpp), where running out of them must neither end
// nor wedge the listener, and in this process, where a connection beyond the bound closes the one
// idle longest, so that idle connections never lock out a request. Afterwards the server answers
// again and its descriptors are back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "log_test_support.h"
#include "network/QV_TcpServer.h"
#include "tcp_test_support.h"

extern char** environ;

namespace {

using logtest::ReadFile;
using logtest::TempDir;
using platform::TcpClient;
using tcptest::Eventually;
using tcptest::kLoopback;
using tcptest::kWaitMs;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// One request on a connection of its own: the reply, or "" when none came within ms.
std::string Ask(uint16_t port, const std::string& line, int ms) {
    TcpClient c;
    if (!c.Connect(kLoopback, port, ms).Ok() || !c.WriteLine(line).Ok()) return std::string();
    std::string reply;
    return c.ReadLine(reply, 1000, ms).Ok() ? reply : std::string();
}

// Asks again until a reply comes: right after a flood the listener may still be in its pause.
std::string AskUntilAnswered(uint16_t port, const std::string& line) {
    std::string reply;
    Eventually([&] { return !(reply = Ask(port, line, 1000)).empty(); }, 3 * kWaitMs);
    return reply;
}

// The data server child: started with pipes to its standard input and output.
class Child {
public:
    Child(const std::string& log, int fdLimit) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string limit = std::to_string(fdLimit);
        char* argv[] = {const_cast<char*>(QV_DATA_SERVER_CHILD), const_cast<char*>(log.c_str()),
                        const_cast<char*>(limit.c_str()), nullptr};
        if (posix_spawn(&pid_, QV_DATA_SERVER_CHILD, &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_.Reset(in[1]);
        from_.Reset(out[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            to_.Reset();
            if (!Exited(kWaitMs)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
    }
    bool Started() const { return pid_ > 0; }
    // One line of the child's output (without LF); "" when none came in time.
    std::string ReadLine() {
        for (;;) {
            const size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            pollfd p{from_.Get(), POLLIN, 0};
            if (platform::PollWait(&p, 1, nullptr, 3 * kWaitMs) != platform::PollResult::Ready) return std::string();
            char buf[256];
            const ssize_t n = ::read(from_.Get(), buf, sizeof buf);
            if (n <= 0) return std::string();
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string Ask(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(to_.Get(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::string();
        return ReadLine();
    }
    // Ends its input; true when it then exited with status 0 within ms.
    bool EndsCleanly(int ms) {
        to_.Reset();
        const bool exited = Exited(ms);
        return exited && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }

private:
    bool Exited(int ms) {
        const bool done = Eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, ms);
        if (done) pid_ = -1;
        return done;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    platform::UniqueFd to_, from_;
    std::string buffer_;
};

// Descriptors open in the child, and whether it could open a file, from its "FDS" reply.
struct Fds {
    int open = -1;
    bool fileOpens = false;
};
Fds ParseFds(const std::string& reply) {
    Fds f;
    int ok = 0;
    if (std::sscanf(reply.c_str(), "FDS %d %d", &f.open, &ok) == 2) f.fileOpens = ok == 1;
    return f;
}

TEST(DataServerFlood, RunningOutOfDescriptorsNeitherEndsNorWedgesTheListener) {
    TempDir dir;
    const std::string log = dir.File("child.log");
    // Far fewer descriptors than the 64 connections served at once need (three each).
    Child child(log, 64);
    ASSERT_TRUE(child.Started());
    const std::string first = child.ReadLine();
    ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
    const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(5)));
    const std::string unknown = "TRYBABY 127.0.0.1:1";
    ASSERT_EQ(Ask(port, unknown, kWaitMs), "Unknown client: 127.0.0.1:1");
    const Fds before = ParseFds(child.Ask("FDS"));
    ASSERT_GT(before.open, 0);

    // 400 connections at once, held open until the child has run out of descriptors.
    std::vector<std::unique_ptr<TcpClient>> flood;
    for (int i = 0; i < 400; ++i) {
        flood.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(flood.back()->Connect(kLoopback, port, kWaitMs).Ok()) << i;
    }
    EXPECT_TRUE(Eventually([&] { return ReadFile(log).find("Socket Error # 24 ") != std::string::npos; }))
        << "the child never ran out of descriptors";
    for (size_t i = 0; i < flood.size(); i += 2) (void)flood[i]->WriteLine(unknown);
    flood.clear();

    EXPECT_EQ(AskUntilAnswered(port, unknown), "Unknown client: 127.0.0.1:1");
    // Every connection of the flood ends and is freed, without waiting for another to come.
    Fds after;
    const bool freed = Eventually([&] {
        after = ParseFds(child.Ask("FDS"));
        return after.open >= 0 && after.open <= before.open;
    });
    EXPECT_TRUE(freed) << "open descriptors: " << before.open << " before, " << after.open << " after";
    EXPECT_TRUE(after.fileOpens);
    const std::string text = ReadFile(log);
    EXPECT_NE(
        text.find("TCP-Server.ServerAccept.SocketException: Socket Error # 24 Too many open files, retry in 100 ms"),
        std::string::npos);
    EXPECT_NE(text.find("TCP-Server.ServerAccept: accepting again after "), std::string::npos);
    EXPECT_TRUE(child.EndsCleanly(kWaitMs));
}

TEST(DataServerFlood, ConnectionsBeyondTheBoundCloseTheIdlestOnes) {
    TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("server.log")));
    {
        TQV_TcpServer server(log);
        server.SetBindAddress("127.0.0.1");
        ASSERT_TRUE(server.StartServer(0));
        const size_t bound = TQV_TcpServer::kMaxManagementConnections;
        std::vector<std::unique_ptr<TcpClient>> held;
        for (size_t i = 0; i < bound + 6; ++i) {
            held.push_back(std::make_unique<TcpClient>());
            ASSERT_TRUE(held.back()->Connect(kLoopback, server.Port(), kWaitMs).Ok()) << i;
        }
        // The six that waited longest for a request made room, each with its line.
        const std::string evicted =
            "ERROR: TCP-Server.ServerConnect: too many connections (64), close the connection idle longest (";
        EXPECT_TRUE(Eventually([&] { return Count(ReadFile(dir.File("server.log")), evicted) == 6; }))
            << ReadFile(dir.File("server.log"));
        const std::string text = ReadFile(dir.File("server.log"));
        for (size_t i = 0; i < 6; ++i) {
            std::string line;
            EXPECT_EQ(held[i]->ReadLine(line, 10, kWaitMs).Status(), platform::NetStatus::ClosedByPeer) << i;
            EXPECT_NE(text.find(" ms): Peer=127.0.0.1:" + std::to_string(held[i]->LocalPort()) + ","),
                      std::string::npos)
                << i;
        }
        // The others are served.
        for (size_t i : {size_t{6}, bound + 5}) {
            ASSERT_TRUE(held[i]->WriteLine("TRYBABY 127.0.0.1:1").Ok());
            EXPECT_EQ(tcptest::ReadLineOrError(*held[i]), "Unknown client: 127.0.0.1:1") << i;
        }
        held.clear();
        EXPECT_EQ(AskUntilAnswered(server.Port(), "TRYBABY 127.0.0.1:2"), "Unknown client: 127.0.0.1:2");
    }
    LogOpen(log, "");
}

// Idle management connections held open by the hundred never lock out a request: a request on a
// new connection is answered at once, and a long run of short request connections afterwards
// is answered every time. (The idle ones used to take every place until their idle time-out.)
TEST(DataServerFlood, HundredsOfIdleConnectionsLockOutNoRequest) {
    // The held connections, the server's side of its own and the short ones: more descriptors
    // than a default soft limit may give.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit raised = saved;
    raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur < 2048) GTEST_SKIP() << "the hard limit of descriptors is " << saved.rlim_max;
    TempDir dir;
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir.File("server.log")));
    {
        TQV_TcpServer server(log);
        server.SetBindAddress("127.0.0.1");
        ASSERT_TRUE(server.StartServer(0));
        std::vector<std::unique_ptr<TcpClient>> idle;
        for (int i = 0; i < 500; ++i) {
            idle.push_back(std::make_unique<TcpClient>());
            ASSERT_TRUE(idle.back()->Connect(kLoopback, server.Port(), kWaitMs).Ok()) << i;
        }
        // Once the listener has taken the flood in (each connection beyond the bound made room,
        // or was closed while those that made room were still ending) and those that made room
        // have ended, a request is answered within the usual bound of a request, far below the
        // idle time-out of 60 s that used to free a place. The bound starts there: how fast a
        // loaded machine starts and ends 500 connection threads is not what is measured.
        const size_t beyond = 500 - TQV_TcpServer::kMaxManagementConnections;
        size_t closed = 0, madeRoom = 0, ended = 0;
        EXPECT_TRUE(Eventually(
            [&] {
                const std::string text = ReadFile(dir.File("server.log"));
                closed = Count(text, "TCP-Server.ServerConnect: too many connections (64), close");
                madeRoom = Count(text, "), close the connection idle longest (");
                ended = Count(text, "TCP-Server.ServerDisconnect: Disconnect Client-Connection ok");
                return closed >= beyond && ended >= madeRoom;
            },
            6 * kWaitMs))
            << closed << " of " << beyond << " closed, " << ended << " of " << madeRoom << " ended";
        EXPECT_EQ(Ask(server.Port(), "TRYBABY 127.0.0.1:1", kWaitMs), "Unknown client: 127.0.0.1:1");
        int answered = 0;
        for (int i = 0; i < 2000; ++i)
            if (Ask(server.Port(), "TRYBABY 127.0.0.1:" + std::to_string(2 + i), kWaitMs) ==
                "Unknown client: 127.0.0.1:" + std::to_string(2 + i))
                ++answered;
        EXPECT_EQ(answered, 2000);
        idle.clear();
    }
    LogOpen(log, "");
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
