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
#include <string>
#include <thread>

#include "platform/Poll.h"
#include "platform/TcpClient.h"
#include "platform/UniqueFd.h"

namespace tcptest {

constexpr int kWaitMs = 5000;  // "surely there by now" on a loaded machine
const platform::Ipv4Address kLoopback = {127, 0, 0, 1};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
public:
    Listener() {
        fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

}  // namespace tcptest
