// Loopback peers for the TCP tests: a listening socket the test accepts on (a subscriber's data
// server), and a management client that sends one request line and reads its reply. Every wait
// is bounded; everything closes with its object.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Poll.h"
#include "platform/TcpClient.h"
#include "platform/UniqueFd.h"
#include "test_thread.h"

namespace tcptest {

constexpr int kWaitMs = 5000;  // "surely there by now" on a loaded machine
const platform::Ipv4Address kLoopback = {127, 0, 0, 1};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
public:
    // receiveBuffer > 0: SO_RCVBUF of the listening socket, set before it listens. The connections
    // it accepts inherit it, and a fixed SO_RCVBUF turns the kernel's autotuning off: what such a
    // connection holds unread stays small on any kernel (where autotuning may grow it to tens of
    // megabytes), for tests whose premise is a reader that lets the sender's data back up.
    explicit Listener(int receiveBuffer = 0) {
        fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receiveBuffer > 0 &&
            ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
            return;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_.Get(), 16) != 0) return;
        socklen_t len = sizeof sa;
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    uint16_t Port() const { return port_; }
    // Accepts one connection within ms into client; false when none came (or wake was signalled).
    bool Accept(platform::TcpClient& client, int ms = kWaitMs, const platform::WakeFd* wake = nullptr) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (platform::PollWait(&p, 1, wake, ms) != platform::PollResult::Ready) return false;
        platform::UniqueFd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) return false;
        client.Adopt(std::move(c));
        return true;
    }
    void Close() { fd_.Reset(); }

private:
    platform::UniqueFd fd_;
    uint16_t port_ = 0;
};

// A connection to 127.0.0.1:port made from another loopback address (127.0.0.2: a host other
// than the one a receiver subscribed to).
inline bool ConnectFrom(platform::TcpClient& client, const char* localAddress, uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, localAddress, &local.sin_addr) != 1) return false;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return false;
    client.Adopt(std::move(fd));
    return true;
}

// A port on 127.0.0.1 that nothing listens on (one the system gave out and took back).
inline uint16_t ClosedPort() {
    Listener l;
    const uint16_t port = l.Port();
    l.Close();
    return port;
}

// The receive buffer the kernel gave a connection (SO_RCVBUF; -1 when it cannot be read).
inline int ReceiveBufferOf(const platform::TcpClient& c) {
    int size = 0;
    socklen_t len = sizeof size;
    return ::getsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : -1;
}

// The most a TCP connection's send buffer may grow to by autotuning on this machine (the last
// figure of net.ipv4.tcp_wmem); where that cannot be read, a figure above any usual setting.
inline size_t TcpSendBufferLimit() {
    constexpr size_t kUnknown = 64u << 20;
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t min = 0, def = 0, max = 0;
    return in >> min >> def >> max && max > 0 ? max : kUnknown;
}

inline std::string ReadLineOrError(platform::TcpClient& c, int ms = kWaitMs) {
    std::string line;
    const platform::NetResult r = c.ReadLine(line, 1 << 20, ms);
    return r.Ok() ? line : "<" + r.Text() + ">";
}

// Waits until pred holds, at most ms; false when it never did.
template <typename Pred>
bool Eventually(Pred pred, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Ends a connection with a reset (RST) instead of an orderly close.
inline void Reset(platform::TcpClient& c) {
    linger l{1, 0};
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.Close();
}

// One exchange of a scripted request peer: the bytes it expects, then after delayMs the reply it
// sends; with close it closes at once, else it waits (bounded) for the client to close.
struct Exchange {
    std::string expected;
    std::string reply;
    int delayMs = 0;
    bool close = true;
};

// A peer on 127.0.0.1 that serves one connection per exchange of its script, in order, and keeps
// what it received. Joined (every wait bounded) when it goes out of scope.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<Exchange> script)
        : script_(std::move(script)), thread_([this] { Run(); }) {}
    uint16_t Port() const { return listener_.Port(); }
    void Join() { thread_.WaitFor(); }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> g(m_);
        return received_;
    }
    // The client closed every connection (never left one open after its request).
    bool AllClosedByClient() {
        std::lock_guard<std::mutex> g(m_);
        return openLeft_ == 0;
    }

private:
    void Run() {
        for (const Exchange& e : script_) {
            platform::TcpClient c;
            if (!listener_.Accept(c)) return;
            std::string got;
            // What came, even when it is not all the expected bytes (a short or no request).
            (void)c.ReadExact(got, e.expected.size(), e.expected.empty() ? 0 : 1000);
            if (got.empty()) (void)c.ReadSome(got, 1 << 16, 50);
            {
                std::lock_guard<std::mutex> g(m_);
                received_.push_back(got);
            }
            if (e.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(e.delayMs));
            if (!e.reply.empty()) (void)c.Write(e.reply);
            if (e.close) continue;
            std::string rest;
            platform::NetResult r;
            do {
                r = c.ReadSome(rest, 1 << 16, kWaitMs);
            } while (r.Ok());
            const bool reset = r.Status() == platform::NetStatus::SocketError && r.Error() == ECONNRESET;
            if (r.Status() != platform::NetStatus::ClosedByPeer && !reset) {
                std::lock_guard<std::mutex> g(m_);
                ++openLeft_;
            }
        }
    }

    Listener listener_;
    const std::vector<Exchange> script_;
    std::mutex m_;
    std::vector<std::string> received_;
    int openLeft_ = 0;
    FnThread thread_;  // last: starts once everything above exists
};

}  // namespace tcptest
