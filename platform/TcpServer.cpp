#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace platform {

TcpServer::TcpServer(std::string name, TcpServerHandlers handlers, size_t maxConnections)
    : name_(std::move(name)), handlers_(std::move(handlers)), maxConnections_(maxConnections) {}

TcpServer::~TcpServer() {
    Stop();
    // A Stop running on one of the connection threads may still be joining the others, and its
    // own connection comes back into the list: wait for it to end, then join what is left.
    for (;;) {
        std::vector<std::unique_ptr<TcpConnection>> left;
        {
            MutexLock g(lock_);
            std::unique_lock<std::mutex> native(lock_.Native(), std::adopt_lock);
            stopEnded_.wait(native,
                            [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ == 0 || !connections_.empty(); });
            native.release();
            if (connections_.empty()) break;
            left.swap(connections_);
        }
        for (auto& c : left) {
            c->stop_.Signal();
            c->client_.Shutdown();
        }
        for (auto& c : left) c->thread_->Join();
    }
}

std::string BindingTextOf(const TcpClient& client) {
    return "Peer=" + client.PeerAddress() + ":" + std::to_string(client.PeerPort()) +
           ", Local=" + client.LocalAddress() + ":" + std::to_string(client.LocalPort());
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

namespace {

// Accept failures that say nothing about the listener: the connection went away before it was
// taken, or another wake-up took it.
bool TransientAcceptError(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR || err == EPROTO ||
           err == EPERM || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
           err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

}  // namespace

void TcpServer::AcceptLoop(Thread& self, int listener) {
    unsigned failures = 0;
    int retryMs = 0;
    while (!self.Terminated()) {
        // The listener, and the wake-up of a connection that ended (its thread is joined and its
        // descriptors closed at once, not at the next accept).
        pollfd p[2] = {{listener, POLLIN, 0}, {ended_.Fd(), POLLIN, 0}};
        // After a failed accept only the end of a connection (which frees descriptors) or the
        // pause ends the wait: the pending connection would make the listener ready at once.
        const PollResult r =
            retryMs > 0 ? PollWait(p + 1, 1, &self.WakeUp(), retryMs) : PollWait(p, 2, &self.WakeUp(), -1);
        if (r == PollResult::Woken) {
            self.WaitWake(0);  // a stop (the loop ends); anything else is consumed, not spun on
            continue;
        }
        if (r == PollResult::Failed) {
            self.WaitWake(100);  // should not happen; do not spin
            continue;
        }
        if (ended_.Consume()) Reap();
        if (r == PollResult::Ready && retryMs == 0 && (p[0].revents & POLLIN) == 0) continue;
        NetResult error;
        if (AcceptOne(listener, error)) {
            if (failures > 0 && handlers_.onAcceptResumed) handlers_.onAcceptResumed(failures);
            failures = 0;
            retryMs = 0;
            continue;
        }
        if (failures++ == 0) {
            retryMs = kAcceptRetryMs;
            if (handlers_.onAcceptFailed) handlers_.onAcceptFailed(error, retryMs);
        } else {
            retryMs = retryMs * 2 > kAcceptRetryMaxMs ? kAcceptRetryMaxMs : retryMs * 2;
        }
    }
}

bool TcpServer::AcceptOne(int listener, NetResult& error) {
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.Valid()) {
        const int err = errno;
        if (TransientAcceptError(err)) return true;
        // No descriptors, memory or buffers left (EMFILE, ENFILE, ENOBUFS, ENOMEM), or worse:
        // free what ended and try again after a pause.
        error = NetResult::Of(NetStatus::SocketError, err, ErrorText(err));
        Reap();
        return false;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Reap();
    auto c = std::make_unique<TcpConnection>();
    c->idleSince_.store(static_cast<int64_t>(TickMs()));  // nothing asked yet
    c->acceptedMs_ = MonotonicNowMs();
    c->client_.Adopt(std::move(fd));
    c->binding_ = BindingTextOf(c->client_);
    bool full = false;
    std::string evicted;
    uint64_t evictedIdleMs = 0;
    {
        MutexLock g(lock_);
        full = maxConnections_ > 0 && Served() >= maxConnections_;
        if (full && handlers_.onEvicted) {
            if (TcpConnection* idlest = IdlestToEvict()) {
                idlest->evicted_ = true;
                idlest->client_.Shutdown();  // its thread ends at once and wakes the listener
                evicted = idlest->binding_;
                const uint64_t since = static_cast<uint64_t>(idlest->idleSince_.load());
                const uint64_t now = TickMs();
                evictedIdleMs = now > since ? now - since : 0;
                full = false;
            }
        }
    }
    if (!evicted.empty()) handlers_.onEvicted(evicted, maxConnections_, evictedIdleMs);
    if (full) {
        c->client_.Close();
        if (handlers_.onRefused) handlers_.onRefused(c->binding_, maxConnections_);
        return true;
    }
    TcpConnection* raw = c.get();
    c->thread_ = std::make_unique<Thread>(name_ + "Conn", [this, raw](Thread&) { RunConnection(*raw); });
    // Without its wake-ups (no descriptors left for them) the connection could not be stopped.
    if (!c->stop_.Valid() || !c->thread_->WakeUp().Valid()) {
        error = NetResult::Of(NetStatus::SocketError, EMFILE, ErrorText(EMFILE));
        return false;
    }
    {
        MutexLock g(lock_);
        connections_.push_back(std::move(c));
    }
    if (raw->thread_->Start()) return true;
    std::unique_ptr<TcpConnection> unstarted;
    {
        MutexLock g(lock_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->get() == raw) {
                unstarted = std::move(*it);  // never started: nothing to join
                connections_.erase(it);
                break;
            }
        }
    }
    error = NetResult::Of(NetStatus::SocketError, EAGAIN, "No thread for the connection");
    return false;
}

void TcpConnection::SetIdle(bool idle) {
    if (!idle) {
        idleSince_.store(kBusy);
    } else if (idleSince_.load() == kBusy) {
        idleSince_.store(static_cast<int64_t>(TickMs()));
    }
}

size_t TcpServer::Served() {
    size_t n = 0;
    for (auto& c : connections_)
        if (!c->evicted_) ++n;
    return n;
}

TcpConnection* TcpServer::IdlestToEvict() {
    // Connections closed for room still end (at once: nothing they wait for holds them); they
    // count against a bound of their own, so that a flood faster than they end cannot pile up
    // threads and descriptors.
    if (connections_.size() >= 2 * maxConnections_) return nullptr;
    // A connection whose peer has spoken but whose thread has not handled it yet (it is about to
    // turn busy: a request, the connect-back's authentication line) is passed over while one
    // that has said nothing is there; a listener full of connections that all hold unread bytes
    // still makes room.
    TcpConnection* idlest = nullptr;
    TcpConnection* idlestSilent = nullptr;
    int64_t oldest = 0, oldestSilent = 0;
    for (auto& c : connections_) {
        if (c->evicted_ || c->done_.load(std::memory_order_acquire)) continue;
        const int64_t since = c->idleSince_.load();
        if (since == TcpConnection::kBusy) continue;
        // The earlier in the list among equal ticks: accepted (or idle) first.
        if (!idlest || since < oldest) {
            idlest = c.get();
            oldest = since;
        }
        int unread = 0;
        if (::ioctl(c->client_.Fd(), FIONREAD, &unread) == 0 && unread > 0) continue;
        // Bytes its thread has taken off the socket but not yet handled (a line read, the
        // handler not yet busy). Asked after the socket: the thread marks them heard before its
        // recv, so bytes gone from the socket are seen here as heard.
        if (c->client_.Heard()) continue;
        if (!idlestSilent || since < oldestSilent) {
            idlestSilent = c.get();
            oldestSilent = since;
        }
    }
    return idlestSilent ? idlestSilent : idlest;
}

namespace {

// The connection whose handlers run on this thread, and its server.
struct CurrentConnection {
    const TcpServer* server = nullptr;
    TcpConnection* connection = nullptr;
};
thread_local CurrentConnection tCurrent;

}  // namespace

void TcpServer::RunConnection(TcpConnection& c) {
    tCurrent = {this, &c};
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
    c.done_.store(true, std::memory_order_release);
    ended_.Signal();
}

void TcpServer::Reap() {
    std::vector<std::unique_ptr<TcpConnection>> done;
    {
        MutexLock g(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done_.load(std::memory_order_acquire) && !(*it)->thread_->IsCurrent()) {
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
    // Two connection threads stopping at once must not join each other: each marks its own
    // connection first and joins only connections not marked yet, so joins go from an earlier
    // mark to a later one and never round in a circle.
    TcpConnection* own = tCurrent.server == this ? tCurrent.connection : nullptr;
    {
        MutexLock g(lock_);
        ++stopping_;
        if (own) own->inStop_ = true;
    }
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
        {
            // Stopped from this connection's own thread, or from another connection thread while
            // this one stops the server too: it is joined later (Reap, Stop, destructor).
            MutexLock g(lock_);
            if (c->thread_->IsCurrent() || (own && c->inStop_)) {
                connections_.push_back(std::move(c));
                continue;
            }
        }
        c->thread_->Join();
    }
    // Notified under the lock: a destructor waiting for this stop frees the server as soon as it
    // may take the lock again.
    MutexLock g(lock_);
    if (own) own->inStop_ = false;
    --stopping_;
    stopEnded_.notify_all();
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
    MutexLock g(lock_);
    if (stopping_ != 0 || acceptor_) return false;
    for (auto& c : connections_)
        if (!c->thread_->Finished()) return false;
    return true;
}

}  // namespace platform
