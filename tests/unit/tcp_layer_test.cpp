// The TCP layer of platform/ against loopback peers: connecting, line and block reads with their
// time-outs, partial reads and writes, a peer that resets, the send time-out, and a listener
// stopped with connections open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "tcp_test_support.h"
#include "test_thread.h"

namespace {

using platform::NetStatus;
using platform::TcpClient;
using tcptest::Eventually;
using tcptest::kLoopback;
using tcptest::kWaitMs;

int64_t MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A connected pair: client (ours) and server side (the peer).
struct Pair {
    tcptest::Listener listener;
    TcpClient client, peer;
    Pair() {
        EXPECT_TRUE(client.Connect(kLoopback, listener.Port(), kWaitMs).Ok());
        EXPECT_TRUE(listener.Accept(peer));
    }
};

TEST(TcpClient, ConnectsReportsAddressesAndClosesOnExec) {
    Pair p;
    EXPECT_TRUE(p.client.Connected());
    EXPECT_TRUE(CloseOnExec(p.client.Fd()));
    EXPECT_EQ(p.client.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(p.client.PeerPort(), p.listener.Port());
    EXPECT_EQ(p.client.LocalAddress(), "127.0.0.1");
    EXPECT_EQ(p.peer.PeerPort(), p.client.LocalPort());
    EXPECT_EQ(p.peer.PeerIpv4(), kLoopback);
}

TEST(TcpClient, ConnectToAClosedPortIsASocketError) {
    uint16_t port;
    {
        tcptest::Listener l;
        port = l.Port();
    }
    TcpClient c;
    const platform::NetResult r = c.Connect(kLoopback, port, kWaitMs);
    EXPECT_EQ(r.Status(), NetStatus::SocketError);
    EXPECT_EQ(r.Error(), ECONNREFUSED);
    EXPECT_FALSE(r.Text().empty());
    EXPECT_FALSE(c.Connected());
}

TEST(TcpClient, ReadsLinesThatArriveInPieces) {
    Pair p;
    ASSERT_TRUE(p.peer.Write("fir").Ok());
    FnThread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)p.peer.Write("st\r\nsecond\nthi");
    });
    std::string line;
    ASSERT_TRUE(p.client.ReadLine(line, 100, kWaitMs).Ok());
    EXPECT_EQ(line, "first");
    ASSERT_TRUE(p.client.ReadLine(line, 100, kWaitMs).Ok());
    EXPECT_EQ(line, "second");
    late.WaitFor();
    // "thi" stays buffered; the read times out without losing it.
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(p.client.ReadLine(line, 100, 50).Status(), NetStatus::TimedOut);
    EXPECT_GE(MsSince(t), 40);
    ASSERT_TRUE(p.peer.WriteLine("rd").Ok());
    ASSERT_TRUE(p.client.ReadLine(line, 100, kWaitMs).Ok());
    EXPECT_EQ(line, "third");
}

TEST(TcpClient, LineLimitAndBlockReads) {
    Pair p;
    ASSERT_TRUE(p.peer.Write(std::string(10, 'x') + "\r\n" + std::string(20, 'y') + "\n").Ok());
    std::string line;
    ASSERT_TRUE(p.client.ReadLine(line, 10, kWaitMs).Ok()) << "a line of exactly the limit";
    EXPECT_EQ(line, std::string(10, 'x'));
    EXPECT_EQ(p.client.ReadLine(line, 10, kWaitMs).Status(), NetStatus::LineTooLong);

    std::string block;
    ASSERT_TRUE(p.client.ReadExact(block, 5, kWaitMs).Ok());
    EXPECT_EQ(block, "yyyyy");
    FnThread late([&] { (void)p.peer.Write(std::string("\x01\x02\x03", 3)); });
    ASSERT_TRUE(p.client.ReadExact(block, 18, kWaitMs).Ok());
    EXPECT_EQ(block.substr(5), std::string(15, 'y') + "\n\x01\x02");
    late.WaitFor();
    std::string some;
    ASSERT_TRUE(p.client.ReadSome(some, 100, kWaitMs).Ok());
    EXPECT_EQ(some, "\x03");
}

TEST(TcpClient, PeerCloseAndCancelledRead) {
    Pair p;
    platform::WakeFd cancel;
    cancel.Signal();
    std::string line;
    EXPECT_EQ(p.client.ReadLine(line, 10, kWaitMs, &cancel).Status(), NetStatus::Cancelled);
    p.peer.Close();
    EXPECT_EQ(p.client.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    EXPECT_FALSE(p.client.Connected());
}

TEST(TcpClient, WritesToAResetPeerFailWithoutSigpipe) {
    // With SIGPIPE at its default a send without MSG_NOSIGNAL would end this test program.
    struct sigaction old {};
    struct sigaction def {};
    def.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &def, &old);
    Pair p;
    tcptest::Reset(p.peer);
    platform::NetResult r;
    for (int i = 0; i < 100 && r.Ok(); ++i) r = p.client.WriteLine(std::string(1000, 'z'));
    EXPECT_EQ(r.Status(), NetStatus::SocketError);
    EXPECT_TRUE(r.Error() == ECONNRESET || r.Error() == EPIPE) << r.Error();
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(TcpClient, SendTimeOutEndsAStalledWrite) {
    Pair p;
    ASSERT_TRUE(p.client.SetSendTimeout(100).Ok());
    const std::string chunk(1 << 20, 'q');
    const auto t = std::chrono::steady_clock::now();
    platform::NetResult r;
    // The peer never reads: the buffers fill and a write stalls until the time-out.
    for (int i = 0; i < 200 && r.Ok(); ++i) r = p.client.Write(chunk);
    EXPECT_EQ(r.Status(), NetStatus::TimedOut);
    EXPECT_LT(MsSince(t), kWaitMs);
}

TEST(TcpClient, ShutdownFromAnotherThreadEndsABlockedRead) {
    Pair p;
    std::atomic<int> status{-1};
    FnThread reader([&] {
        std::string line;
        status = static_cast<int>(p.client.ReadLine(line, 10, -1).Status());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.client.Shutdown();
    reader.WaitFor();
    EXPECT_EQ(status.load(), static_cast<int>(NetStatus::ClosedByPeer));
}

TEST(TcpClient, TheInterruptersCancelTokenEndsABlockedReadAtOnce) {
    // A close of the source raises its interrupter: a line read of its thread ends, not after
    // its 60 s.
    Pair p;
    platform::Interrupter interrupter;
    std::atomic<int> status{-1};
    const auto t = std::chrono::steady_clock::now();
    FnThread reader([&] {
        std::string line;
        status = static_cast<int>(p.client.ReadLine(line, 10, 60000, &interrupter.CancelFd()).Status());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    interrupter.Raise();
    reader.WaitFor();
    EXPECT_EQ(status.load(), static_cast<int>(NetStatus::Cancelled));
    EXPECT_LT(MsSince(t), kWaitMs);
    // The connection stays usable once the interrupter is lowered.
    interrupter.Lower();
    ASSERT_TRUE(p.peer.WriteLine("after").Ok());
    std::string line;
    EXPECT_TRUE(p.client.ReadLine(line, 10, kWaitMs, &interrupter.CancelFd()).Ok());
    EXPECT_EQ(line, "after");
}

TEST(TcpClient, ParsesOnlyDottedAddresses) {
    platform::Ipv4Address a{};
    EXPECT_TRUE(platform::ParseIpv4("10.1.2.254", a));
    EXPECT_EQ(platform::Ipv4ToString(a), "10.1.2.254");
    for (const char* bad : {"1.2.3", "1.2.3.256", "a.b.c.d", "", "1.2.3.4 "}) EXPECT_FALSE(platform::ParseIpv4(bad, a)) << bad;
}

TEST(TcpClient, KeepAliveOnAQuietConnection) {
    Pair p;
    ASSERT_TRUE(p.client.SetKeepAlive(10, 10, 6).Ok());
    int on = 0, idle = 0, interval = 0, probes = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(::getsockopt(p.client.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ASSERT_EQ(::getsockopt(p.client.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    ASSERT_EQ(::getsockopt(p.client.Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
    ASSERT_EQ(::getsockopt(p.client.Fd(), IPPROTO_TCP, TCP_KEEPCNT, &probes, &len), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(idle, 10);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(probes, 6);
    TcpClient closed;
    EXPECT_FALSE(closed.SetKeepAlive(10, 10, 6).Ok());
}

// An echo server: every line comes back, "quit" ends the connection from the server's side.
struct EchoServer {
    explicit EchoServer(size_t maxConnections = 0) : server("Echo", Handlers(), maxConnections) {}
    std::atomic<int> connects{0}, disconnects{0}, refused{0};
    platform::TcpServer server;
    platform::TcpServerHandlers Handlers() {
        platform::TcpServerHandlers h;
        h.onConnect = [this](platform::TcpConnection& c) {
            ++connects;
            EXPECT_TRUE(CloseOnExec(c.Client().Fd()));
        };
        h.onExecute = [](platform::TcpConnection& c) {
            std::string line;
            const platform::NetResult r = c.Client().ReadLine(line, 1000, -1, &c.StopWake());
            if (!r.Ok() || line == "quit") {
                c.Disconnect();
                return;
            }
            (void)c.Client().WriteLine(line);
        };
        h.onDisconnect = [this](platform::TcpConnection&) { ++disconnects; };
        h.onRefused = [this](const std::string& binding, size_t limit) {
            EXPECT_NE(binding.find("Peer=127.0.0.1:"), std::string::npos) << binding;
            EXPECT_EQ(limit, 3u);
            ++refused;
        };
        return h;
    }
};

TEST(TcpServer, ServesEachConnectionOnItsOwnThreadAndStopsWithConnectionsOpen) {
    EchoServer e;
    ASSERT_TRUE(e.server.Start(0, "127.0.0.1").Ok());
    ASSERT_TRUE(e.server.Active());
    ASSERT_NE(e.server.Port(), 0);
    TcpClient a, b;
    ASSERT_TRUE(a.Connect(kLoopback, e.server.Port(), kWaitMs).Ok());
    ASSERT_TRUE(b.Connect(kLoopback, e.server.Port(), kWaitMs).Ok());
    ASSERT_TRUE(a.WriteLine("one").Ok());
    ASSERT_TRUE(b.WriteLine("two").Ok());
    EXPECT_EQ(tcptest::ReadLineOrError(a), "one");
    EXPECT_EQ(tcptest::ReadLineOrError(b), "two");
    EXPECT_EQ(e.server.ConnectionCount(), 2u);

    e.server.Stop();  // both connections still open on our side
    EXPECT_FALSE(e.server.Active());
    EXPECT_EQ(e.connects.load(), 2);
    EXPECT_EQ(e.disconnects.load(), 2);
    EXPECT_EQ(e.server.ConnectionCount(), 0u);
    std::string line;
    EXPECT_EQ(a.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    TcpClient c;
    EXPECT_FALSE(c.Connect(kLoopback, e.server.Port() == 0 ? 1 : e.server.Port(), kWaitMs).Ok());
}

TEST(TcpServer, EndedConnectionsAreFreedAtOnceAndDisconnectAllDoesNotWait) {
    EchoServer e;
    ASSERT_TRUE(e.server.Start(0, "127.0.0.1").Ok());
    for (int i = 0; i < 5; ++i) {
        TcpClient c;
        ASSERT_TRUE(c.Connect(kLoopback, e.server.Port(), kWaitMs).Ok());
        ASSERT_TRUE(c.WriteLine("quit").Ok());
        std::string line;
        EXPECT_EQ(c.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    }
    // Joined and closed without waiting for another connection to come.
    EXPECT_TRUE(Eventually([&] { return e.server.ConnectionCount() == 0; }));
    TcpClient last;
    ASSERT_TRUE(last.Connect(kLoopback, e.server.Port(), kWaitMs).Ok());
    ASSERT_TRUE(last.WriteLine("x").Ok());
    EXPECT_EQ(tcptest::ReadLineOrError(last), "x");
    e.server.DisconnectAll();
    std::string line;
    EXPECT_EQ(last.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    e.server.Stop();
    EXPECT_EQ(e.disconnects.load(), 6);
}

TEST(TcpServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    EchoServer e(3);
    ASSERT_TRUE(e.server.Start(0, "127.0.0.1").Ok());
    TcpClient served[3], over[2];
    for (TcpClient& c : served) {
        ASSERT_TRUE(c.Connect(kLoopback, e.server.Port(), kWaitMs).Ok());
        ASSERT_TRUE(c.WriteLine("x").Ok());
        EXPECT_EQ(tcptest::ReadLineOrError(c), "x");
    }
    std::string line;
    for (TcpClient& c : over) {
        ASSERT_TRUE(c.Connect(kLoopback, e.server.Port(), kWaitMs).Ok());
        EXPECT_EQ(c.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    }
    EXPECT_TRUE(Eventually([&] { return e.refused.load() == 2; }));  // told after the close
    EXPECT_EQ(e.connects.load(), 3) << "no handler ran for a refused connection";
    // One served connection ends: its place is free for the next.
    ASSERT_TRUE(served[0].WriteLine("quit").Ok());
    EXPECT_EQ(served[0].ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    ASSERT_TRUE(Eventually([&] { return e.server.ConnectionCount() == 2; }));
    TcpClient next;
    ASSERT_TRUE(next.Connect(kLoopback, e.server.Port(), kWaitMs).Ok());
    ASSERT_TRUE(next.WriteLine("y").Ok());
    EXPECT_EQ(tcptest::ReadLineOrError(next), "y");
    ASSERT_TRUE(served[1].WriteLine("z").Ok());
    EXPECT_EQ(tcptest::ReadLineOrError(served[1]), "z");
}

// Handlers held at a gate until the test opens it (the destructor opens it too, so that a failed
// assertion never leaves a connection thread waiting), and the connections closed for room.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> evicted;
    ~Gate() { Open(); }
    void Open() {
        {
            std::lock_guard<std::mutex> g(m);
            open = true;
        }
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return open; });
    }
    void Evicted(const std::string& binding) {
        std::lock_guard<std::mutex> g(m);
        evicted.push_back(binding);
    }
    std::vector<std::string> EvictedList() {
        std::lock_guard<std::mutex> g(m);
        return evicted;
    }
};

std::string PeerOf(const TcpClient& c) { return "Peer=127.0.0.1:" + std::to_string(c.LocalPort()) + ","; }

// a spoke first (heard tells when its line is where the case wants it), b said nothing: the
// newcomer c takes b's place although a is older. The server's limit is 2.
void ExpectTheSilentOneMakesRoom(platform::TcpServer& server, Gate& gate, TcpClient& a, TcpClient& b, TcpClient& c,
                                 const std::function<bool()>& heard) {
    ASSERT_TRUE(a.Connect(kLoopback, server.Port(), kWaitMs).Ok());
    ASSERT_TRUE(a.WriteLine("a").Ok());
    ASSERT_TRUE(Eventually(heard));
    ASSERT_TRUE(b.Connect(kLoopback, server.Port(), kWaitMs).Ok());
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 2; }));
    ASSERT_TRUE(c.Connect(kLoopback, server.Port(), kWaitMs).Ok());
    std::string line;
    EXPECT_EQ(b.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    ASSERT_TRUE(Eventually([&] { return gate.EvictedList().size() == 1; }));
    EXPECT_EQ(gate.EvictedList()[0].rfind(PeerOf(b), 0), 0u) << gate.EvictedList()[0];
}

// At the limit, a server that asks for it closes the connection idle longest to admit a new one;
// a connection busy with a request is never closed for room, and with none idle the new one is
// refused as before. "hold" keeps a connection busy until its next line.
TEST(TcpServer, AtTheLimitTheConnectionIdleLongestMakesRoom) {
    std::mutex m;
    std::vector<std::string> evicted;
    std::atomic<int> refused{0}, holding{0};
    platform::TcpServerHandlers h;
    h.onExecute = [&](platform::TcpConnection& c) {
        std::string line;
        c.SetIdle(true);
        platform::NetResult r = c.Client().ReadLine(line, 1000, -1, &c.StopWake());
        c.SetIdle(false);
        if (r.Ok() && line == "hold") {
            ++holding;
            r = c.Client().ReadLine(line, 1000, -1, &c.StopWake());
            --holding;
        }
        if (!r.Ok()) {
            c.Disconnect();
            return;
        }
        (void)c.Client().WriteLine(line);
    };
    h.onEvicted = [&](const std::string& binding, size_t limit, uint64_t) {
        EXPECT_EQ(limit, 3u);
        std::lock_guard<std::mutex> g(m);
        evicted.push_back(binding);
    };
    h.onRefused = [&](const std::string&, size_t) { ++refused; };
    platform::TcpServer server("Idle", h, 3);
    ASSERT_TRUE(server.Start(0, "127.0.0.1").Ok());
    auto evictedList = [&] {
        std::lock_guard<std::mutex> g(m);
        return evicted;
    };

    // a never asks anything; b and c were answered after it connected.
    TcpClient a, b, c, d, e;
    ASSERT_TRUE(a.Connect(kLoopback, server.Port(), kWaitMs).Ok());
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
    for (TcpClient* k : {&b, &c}) {
        ASSERT_TRUE(k->Connect(kLoopback, server.Port(), kWaitMs).Ok());
        ASSERT_TRUE(k->WriteLine("x").Ok());
        EXPECT_EQ(tcptest::ReadLineOrError(*k), "x");
    }
    ASSERT_TRUE(d.Connect(kLoopback, server.Port(), kWaitMs).Ok());
    std::string line;
    EXPECT_EQ(a.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    ASSERT_TRUE(Eventually([&] { return evictedList().size() == 1; }));  // told after the close
    EXPECT_EQ(evictedList()[0].rfind(PeerOf(a), 0), 0u) << evictedList()[0];
    ASSERT_TRUE(d.WriteLine("y").Ok());
    EXPECT_EQ(tcptest::ReadLineOrError(d), "y");

    // All three busy: nothing may make room, the next one is refused.
    for (TcpClient* k : {&b, &c, &d}) ASSERT_TRUE(k->WriteLine("hold").Ok());
    ASSERT_TRUE(Eventually([&] { return holding.load() == 3; }));
    ASSERT_TRUE(e.Connect(kLoopback, server.Port(), kWaitMs).Ok());
    EXPECT_EQ(e.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    EXPECT_TRUE(Eventually([&] { return refused.load() == 1; }));
    EXPECT_EQ(evictedList().size(), 1u);
    for (TcpClient* k : {&b, &c, &d}) {
        ASSERT_TRUE(k->WriteLine("done").Ok());
        EXPECT_EQ(tcptest::ReadLineOrError(*k), "done");
    }
    server.Stop();
}

// A connection whose peer has spoken but whose thread has not read it yet is about to turn busy
// (a request, a connect-back's authentication line): room is made with one that said nothing,
// even a younger one; only when every idle connection holds unread bytes does the idlest go.
TEST(TcpServer, AtTheLimitAConnectionWithUnreadBytesIsPassedOver) {
    Gate gate;  // the handlers read only once the gate is open
    platform::TcpServerHandlers h;
    h.onExecute = [&](platform::TcpConnection& c) {
        gate.Wait();
        std::string line;
        c.SetIdle(true);
        const platform::NetResult r = c.Client().ReadLine(line, 1000, -1, &c.StopWake());
        c.SetIdle(false);
        if (!r.Ok()) {
            c.Disconnect();
            return;
        }
        (void)c.Client().WriteLine(line);
    };
    h.onEvicted = [&](const std::string& binding, size_t, uint64_t) { gate.Evicted(binding); };
    platform::TcpServer server("Unread", h, 2);
    ASSERT_TRUE(server.Start(0, "127.0.0.1").Ok());
    std::string line;

    TcpClient a, b, c, d;
    ExpectTheSilentOneMakesRoom(server, gate, a, b, c, [&] { return server.ConnectionCount() == 1; });
    if (HasFatalFailure()) return;

    // Both left have spoken: the idlest of them, a, makes room.
    ASSERT_TRUE(c.WriteLine("c").Ok());
    ASSERT_TRUE(d.Connect(kLoopback, server.Port(), kWaitMs).Ok());
    EXPECT_EQ(a.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    ASSERT_TRUE(Eventually([&] { return gate.EvictedList().size() == 2; }));
    EXPECT_EQ(gate.EvictedList()[1].rfind(PeerOf(a), 0), 0u) << gate.EvictedList()[1];

    gate.Open();
    EXPECT_EQ(tcptest::ReadLineOrError(c), "c");
    ASSERT_TRUE(d.WriteLine("d").Ok());
    EXPECT_EQ(tcptest::ReadLineOrError(d), "d");
    server.Stop();
}

// The same once the bytes have left the socket: a line read whose handler has not yet turned
// busy (held here at the gate, as a thread that lost the processor right after its read is) is
// not taken for silence.
TEST(TcpServer, AtTheLimitALineReadButNotYetHandledIsPassedOver) {
    Gate gate;
    std::atomic<int> read{0};
    platform::TcpServerHandlers h;
    h.onExecute = [&](platform::TcpConnection& c) {
        std::string line;
        c.SetIdle(true);
        const platform::NetResult r = c.Client().ReadLine(line, 1000, -1, &c.StopWake());
        if (!r.Ok()) {
            c.Disconnect();
            return;
        }
        ++read;
        gate.Wait();
        c.SetIdle(false);
        (void)c.Client().WriteLine(line);
    };
    h.onEvicted = [&](const std::string& binding, size_t, uint64_t) { gate.Evicted(binding); };
    platform::TcpServer server("Heard", h, 2);
    ASSERT_TRUE(server.Start(0, "127.0.0.1").Ok());

    TcpClient a, b, c;
    ExpectTheSilentOneMakesRoom(server, gate, a, b, c, [&] { return read.load() == 1; });
    if (HasFatalFailure()) return;

    gate.Open();
    EXPECT_EQ(tcptest::ReadLineOrError(a), "a");
    ASSERT_TRUE(c.WriteLine("c").Ok());
    EXPECT_EQ(tcptest::ReadLineOrError(c), "c");
    server.Stop();
}

TEST(TcpServer, StopFromOneOfItsOwnConnectionThreads) {
    std::atomic<bool> stopped{false};
    std::unique_ptr<platform::TcpServer> server;
    platform::TcpServerHandlers h;
    h.onExecute = [&](platform::TcpConnection& c) {
        std::string line;
        if (c.Client().ReadLine(line, 100, kWaitMs, &c.StopWake()).Ok() && line == "stop") {
            server->Stop();
            stopped = true;
        }
        c.Disconnect();
    };
    server = std::make_unique<platform::TcpServer>("Self", h);
    ASSERT_TRUE(server->Start(0, "127.0.0.1").Ok());
    TcpClient c;
    ASSERT_TRUE(c.Connect(kLoopback, server->Port(), kWaitMs).Ok());
    ASSERT_TRUE(c.WriteLine("stop").Ok());
    std::string line;
    EXPECT_EQ(c.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    EXPECT_FALSE(server->Active());
    server.reset();  // waits for the Stop on the connection thread and joins that thread
    EXPECT_TRUE(stopped.load());
}

// Two connection threads stop the server together: neither waits for the other's end.
TEST(TcpServer, TwoConnectionThreadsStoppingAtOnceDoNotWaitForEachOther) {
    std::atomic<int> arrived{0}, stopped{0};
    std::unique_ptr<platform::TcpServer> server;
    platform::TcpServerHandlers h;
    h.onExecute = [&](platform::TcpConnection& c) {
        std::string line;
        if (c.Client().ReadLine(line, 100, kWaitMs, &c.StopWake()).Ok() && line == "stop") {
            ++arrived;
            Eventually([&] { return arrived.load() == 2; });
            server->Stop();
            ++stopped;
        }
        c.Disconnect();
    };
    server = std::make_unique<platform::TcpServer>("Both", h);
    ASSERT_TRUE(server->Start(0, "127.0.0.1").Ok());
    TcpClient a, b;
    ASSERT_TRUE(a.Connect(kLoopback, server->Port(), kWaitMs).Ok());
    ASSERT_TRUE(b.Connect(kLoopback, server->Port(), kWaitMs).Ok());
    ASSERT_TRUE(a.WriteLine("stop").Ok());
    ASSERT_TRUE(b.WriteLine("stop").Ok());
    if (!Eventually([&] { return stopped.load() == 2; })) {
        ADD_FAILURE() << "the two stops wait for each other";
        (void)server.release();  // its threads can never end: freeing it would hang the suite
        return;
    }
    server.reset();
}

// A handler asks at once whether it runs on the server's own thread (before it stops or frees the
// server): the answer may not depend on the listener having got on after starting that thread.
TEST(TcpServer, AConnectionThreadKnowsItIsOneOfTheServersFromItsFirstHandler) {
    std::atomic<int> own{0}, notOwn{0};
    std::unique_ptr<platform::TcpServer> server;
    platform::TcpServerHandlers h;
    h.onConnect = [&](platform::TcpConnection& c) {
        ++(server->IsOwnThread() ? own : notOwn);
        c.Disconnect();
    };
    server = std::make_unique<platform::TcpServer>("Own", h);
    ASSERT_TRUE(server->Start(0, "127.0.0.1").Ok());
    constexpr int kConnections = 20;
    for (int i = 0; i < kConnections; ++i) {
        TcpClient c;
        ASSERT_TRUE(c.Connect(kLoopback, server->Port(), kWaitMs).Ok());
        std::string line;
        EXPECT_EQ(c.ReadLine(line, 10, kWaitMs).Status(), NetStatus::ClosedByPeer);
    }
    EXPECT_TRUE(Eventually([&] { return own.load() + notOwn.load() == kConnections; }));
    EXPECT_EQ(notOwn.load(), 0);
    EXPECT_FALSE(server->IsOwnThread());
    server->Stop();
}

TEST(TcpServer, StartTwiceFailsAndABadBindAddressIsRefused) {
    EchoServer e;
    ASSERT_TRUE(e.server.Start(0, "127.0.0.1").Ok());
    EXPECT_FALSE(e.server.Start(0, "127.0.0.1").Ok());
    e.server.Stop();
    EXPECT_FALSE(e.server.Start(0, "no.address").Ok());
    EXPECT_FALSE(e.server.Active());
}

}  // namespace
