#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Files.h"

namespace platform {

TcpServer::TcpServer(std::string name, TcpServerHandlers handlers)
    : name_(std::move(name)), handlers_(std::move(handlers)) {}

TcpServer::~TcpServer() {
    Stop();
    // A Stop running on one of the connection threads may still be joining the others, and its
    // own connection comes back into the list: wait for it, then join what is left.
    for (;;) {
        std::vector<std::unique_ptr<TcpConnection>> left;
        {
            MutexLock g(lock_);
            left.swap(connections_);
        }
        for (auto& c : left) {
            c->stop_.Signal();
            c->client_.Shutdown();
        }
        for (auto& c : left) c->thread_->Join();
        if (left.empty() && stopping_.load() == 0) break;
        if (left.empty()) ::usleep(1000);
    }
}

bool TcpServer::Active() {
    MutexLock g(lock_);
    return listener_.Valid();
}

uint16_t TcpServer::Port() {
    MutexLock g(lock_);
    return port_;
}

NetResult TcpServer::Start(uint16_t port, const std::string& bindAddress) {
    if (Active()) return NetResult::Of(NetStatus::SocketError, EISCONN, "The server is already active");
    Reap();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!bindAddress.empty()) {
        Ipv4Address a{};
        if (!ParseIpv4(bindAddress, a)) return NetResult::Of(NetStatus::SocketError, EINVAL, ErrorText(EINVAL));
        std::memcpy(&sa.sin_addr.s_addr, a.data(), 4);
    }
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) return NetResult::FromErrno(errno);
    const int one = 1;
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s.Get(), SOMAXCONN) != 0)
        return NetResult::Of(NetStatus::SocketError, errno, ErrorText(errno));
    socklen_t len = sizeof sa;
    if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return NetResult::Of(NetStatus::SocketError, errno, ErrorText(errno));
    const int fd = s.Get();
    auto acceptor = std::make_unique<Thread>(name_ + "Accept", [this, fd](Thread& self) { AcceptLoop(self, fd); });
    MutexLock g(lock_);
    if (listener_.Valid()) return NetResult::Of(NetStatus::SocketError, EISCONN, "The server is already active");
    if (!acceptor->Start()) return NetResult::Of(NetStatus::SocketError, EAGAIN, "No thread for the listener");
    listener_ = std::move(s);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::move(acceptor);
    return NetResult::Success();
}

void TcpServer::AcceptLoop(Thread& self, int listener) {
    while (!self.Terminated()) {
        pollfd p{listener, POLLIN, 0};
        const PollResult r = PollWait(&p, 1, &self.WakeUp(), -1);
        if (r != PollResult::Ready) {
            if (r == PollResult::Failed) self.WaitWake(100);  // should not happen; do not spin
            continue;
        }
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.Valid()) {
            // EAGAIN (another wake-up took it), ECONNABORTED, or no descriptors left: wait a little
            // so that a lack of descriptors does not spin the thread.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) self.WaitWake(100);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Reap();
        auto c = std::make_unique<TcpConnection>();
        c->client_.Adopt(std::move(fd));
        c->binding_ = "Peer=" + c->client_.PeerAddress() + ":" + std::to_string(c->client_.PeerPort()) +
                      ", Local=" + c->client_.LocalAddress() + ":" + std::to_string(c->client_.LocalPort());
        TcpConnection* raw = c.get();
        c->thread_ = std::make_unique<Thread>(name_ + "Conn", [this, raw](Thread&) { RunConnection(*raw); });
        {
            MutexLock g(lock_);
            connections_.push_back(std::move(c));
        }
        if (!raw->thread_->Start()) {
            MutexLock g(lock_);
            for (auto it = connections_.begin(); it != connections_.end(); ++it) {
                if (it->get() == raw) {
                    connections_.erase(it);  // never started: nothing to join
                    break;
                }
            }
        }
    }
}

void TcpServer::RunConnection(TcpConnection& c) {
    try {
        if (handlers_.onConnect) handlers_.onConnect(c);
        while (!c.StopRequested() && c.client_.Connected()) {
            if (!handlers_.onExecute) break;
            handlers_.onExecute(c);
        }
    } catch (const std::exception& e) {
        if (handlers_.onException) handlers_.onException(c, &e);
    } catch (...) {
        if (handlers_.onException) handlers_.onException(c, nullptr);
    }
    try {
        if (handlers_.onDisconnect) handlers_.onDisconnect(c);
    } catch (const std::exception& e) {
        if (handlers_.onException) handlers_.onException(c, &e);
    } catch (...) {
        if (handlers_.onException) handlers_.onException(c, nullptr);
    }
    // The descriptor is closed when the connection is freed, after its thread was joined, so
    // that no other thread ever shuts down a descriptor number that was given out again.
    c.client_.Shutdown();
}

void TcpServer::Reap() {
    std::vector<std::unique_ptr<TcpConnection>> done;
    {
        MutexLock g(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->thread_->Finished() && !(*it)->thread_->IsCurrent()) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) c->thread_->Join();
}

void TcpServer::Stop() {
    ++stopping_;
    std::unique_ptr<Thread> acceptor;
    {
        MutexLock g(lock_);
        acceptor = std::move(acceptor_);
    }
    if (acceptor) {
        acceptor->Stop();  // joined: nothing polls the listener any more
        MutexLock g(lock_);
        listener_.Reset();
        port_ = 0;
    }
    std::vector<std::unique_ptr<TcpConnection>> all;
    {
        MutexLock g(lock_);
        all.swap(connections_);
    }
    for (auto& c : all) {
        c->stop_.Signal();
        c->client_.Shutdown();
    }
    for (auto& c : all) {
        if (c->thread_->IsCurrent()) {
            // Stopped from this connection's own thread: it is joined later (Reap, Stop, destructor).
            MutexLock g(lock_);
            connections_.push_back(std::move(c));
            continue;
        }
        c->thread_->Join();
    }
    --stopping_;
}

void TcpServer::DisconnectAll() {
    MutexLock g(lock_);
    for (auto& c : connections_) c->client_.Shutdown();
}

size_t TcpServer::ConnectionCount() {
    MutexLock g(lock_);
    return connections_.size();
}

}  // namespace platform

namespace platform {

bool TcpServer::IsOwnThread() {
    MutexLock g(lock_);
    for (auto& c : connections_)
        if (c->thread_->IsCurrent()) return true;
    return false;
}

bool TcpServer::Idle() {
    if (stopping_.load() != 0) return false;
    MutexLock g(lock_);
    if (acceptor_) return false;
    for (auto& c : connections_)
        if (!c->thread_->Finished()) return false;
    return true;
}

}  // namespace platform
