/*
 * Implements one TCP connection over a POSIX socket: Connect bounds and cancels the handshake with
 * a poll on a non-blocking socket, then switches to blocking mode. Every read goes through Fill,
 * which waits with WaitReadable and appends one recv into in_; ReadLine, SkipLine, ReadExact and
 * ReadSome then hand out and erase bytes from that buffer. Writes gather up to two pieces with
 * sendmsg. fd_ and shut_ are atomics shared with Shutdown on any thread, while in_ and peerClosed_
 * belong to the reading thread.
 */
#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/Files.h"

namespace platform {

NetResult NetResult::FromErrno(int err) {
    // A blocking send whose SO_SNDTIMEO passes fails with EAGAIN or EWOULDBLOCK, so both count as
    // a time-out rather than a socket error.
    if (err == EAGAIN || err == EWOULDBLOCK) return Of(NetStatus::TimedOut, err, "Send timed out");
    return Of(NetStatus::SocketError, err, ErrorText(err));
}

bool ParseIpv4(const std::string& text, Ipv4Address& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(address.data(), &a.s_addr, 4);
    return true;
}

std::string Ipv4ToString(const Ipv4Address& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

namespace {

sockaddr_in ToSockaddr(const Ipv4Address& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr.s_addr, address.data(), 4);
    return sa;
}

bool Name(int fd, bool peer, sockaddr_in& sa) {
    socklen_t len = sizeof sa;
    auto* p = reinterpret_cast<sockaddr*>(&sa);
    // False for a closed descriptor, a failing call or a non-IPv4 family; the callers then return
    // an empty text, port 0 or an all-zero address.
    return fd >= 0 && (peer ? ::getpeername(fd, p, &len) : ::getsockname(fd, p, &len)) == 0 && sa.sin_family == AF_INET;
}

std::string AddressText(int fd, bool peer) {
    sockaddr_in sa{};
    if (!Name(fd, peer, sa)) return std::string();
    char buf[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf) ? std::string(buf) : std::string();
}

uint16_t PortOf(int fd, bool peer) {
    sockaddr_in sa{};
    return Name(fd, peer, sa) ? ntohs(sa.sin_port) : 0;
}

}  // namespace

void TcpClient::Adopt(UniqueFd socket) {
    Close();
    // The release store pairs with the acquire load in Fd, so another thread that sees the new
    // descriptor also sees it fully set up.
    fd_.store(socket.Release(), std::memory_order_release);
    shut_.store(false);
    peerClosed_ = false;
}

NetResult TcpClient::Connect(const Ipv4Address& address, uint16_t port, int timeoutMs, const WakeFd* cancel) {
    Close();
    if (cancel && cancel->Signalled()) return NetResult::Of(NetStatus::Cancelled, 0, "Connect cancelled");
    // Non-blocking so connect returns EINPROGRESS and the wait can be bounded by timeoutMs and
    // ended by cancel.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) return NetResult::FromErrno(errno);
    const sockaddr_in sa = ToSockaddr(address, port);
    if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return NetResult::Of(NetStatus::SocketError, errno, ErrorText(errno));
        pollfd p{s.Get(), POLLOUT, 0};
        int perr = 0;
        const PollResult r = PollWait(&p, 1, cancel, timeoutMs, &perr);
        if (r == PollResult::Woken) return NetResult::Of(NetStatus::Cancelled, 0, "Connect cancelled");
        if (r == PollResult::TimedOut) return NetResult::Of(NetStatus::TimedOut, ETIMEDOUT, ErrorText(ETIMEDOUT));
        if (r == PollResult::Failed) return NetResult::Of(NetStatus::SocketError, perr, ErrorText(perr));
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // A writable socket only means the handshake finished; SO_ERROR tells whether it
        // succeeded.
        if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        if (soErr != 0) return NetResult::Of(NetStatus::SocketError, soErr, ErrorText(soErr));
    }
    // Blocking from here on: reads wait in poll with their own time-outs, writes block up to the
    // send time-out.
    const int fl = ::fcntl(s.Get(), F_GETFL);
    if (fl >= 0) ::fcntl(s.Get(), F_SETFL, fl & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Adopt(std::move(s));
    return NetResult::Success();
}

NetResult TcpClient::SetSendTimeout(int ms) {
    // A negative value becomes 0, which SO_SNDTIMEO treats as no limit; 2500 ms gives 2 s and
    // 500000 µs.
    if (ms < 0) ms = 0;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return NetResult::Of(NetStatus::SocketError, errno, ErrorText(errno));
    return NetResult::Success();
}

NetResult TcpClient::SetKeepAlive(int idleS, int intervalS, int probes) {
    const int fd = Fd();
    const int on = 1;
    // Stops at the first failing option, whose errno is reported; options set before it stay set.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return NetResult::Of(NetStatus::SocketError, errno, ErrorText(errno));
    return NetResult::Success();
}

NetResult TcpClient::WaitReadable(int64_t deadline, const WakeFd* cancel) {
    // Cleared at the start of every wait, so Heard is true only between a wait that found bytes
    // and the next wait.
    heard_.store(false);
    pollfd p{Fd(), POLLIN, 0};
    int err = 0;
    switch (PollWait(&p, 1, cancel, MsLeft(deadline), &err)) {
        case PollResult::Ready:
            // Before the recv takes the bytes off the socket: no moment between the two where
            // the connection looks silent to its server.
            heard_.store(true);
            return NetResult::Success();
        case PollResult::Woken:
            return NetResult::Of(NetStatus::Cancelled, 0, "Read cancelled");
        case PollResult::TimedOut:
            return NetResult::Of(NetStatus::TimedOut, 0, "Read timed out");
        case PollResult::Failed:
            break;
    }
    return NetResult::Of(NetStatus::SocketError, err, ErrorText(err));
}

NetResult TcpClient::Fill(int64_t deadline, const WakeFd* cancel) {
    // A closed client fails with EBADF without polling.
    if (Fd() < 0) return NetResult::Of(NetStatus::SocketError, EBADF, ErrorText(EBADF));
    NetResult w = WaitReadable(deadline, cancel);
    if (!w.Ok()) return w;
    char buf[16384];
    for (;;) {
        // One recv of at most 16384 bytes per Fill; EINTR retries the recv without waiting again.
        const ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            return NetResult::Success();
        }
        if (n == 0) {
            // Setting shut_ makes Connected false, so loops that test it stop after the peer's
            // close.
            shut_.store(true);
            peerClosed_ = true;
            return NetResult::Of(NetStatus::ClosedByPeer, 0, "Connection closed gracefully");
        }
        if (errno == EINTR) continue;
        // A reset marks the peer closed but leaves shut_ alone.
        if (errno == ECONNRESET) peerClosed_ = true;
        return NetResult::Of(NetStatus::SocketError, errno, ErrorText(errno));
    }
}

bool TcpClient::PeerClosed() {
    if (peerClosed_) return true;
    const int fd = Fd();
    if (fd < 0) return false;
    char b;
    // Peeks without waiting and without taking the byte; data present, or EAGAIN, gives false.
    const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

NetResult TcpClient::ReadLine(std::string& line, size_t maxLength, int timeoutMs, const WakeFd* cancel) {
    line.clear();
    // One deadline for every Fill of this call, so the whole line wait stays within timeoutMs.
    const int64_t deadline = DeadlineAfter(timeoutMs);
    size_t searched = 0;
    for (;;) {
        // searched skips bytes already scanned in earlier rounds.
        const size_t lf = in_.find('\n', searched);
        if (lf != std::string::npos) {
            size_t end = lf;
            if (end > 0 && in_[end - 1] == '\r') --end;
            // With maxLength 5, "hello\r\n" gives end 5 and succeeds, while "hello!\n" gives end 6
            // and fails; the bytes stay in in_.
            if (end > maxLength) return NetResult::Of(NetStatus::LineTooLong, 0, "Line too long");
            line.assign(in_, 0, end);
            in_.erase(0, lf + 1);
            return NetResult::Success();
        }
        // The CR of a CR LF may stand at maxLength.
        if (in_.size() > maxLength + 1) return NetResult::Of(NetStatus::LineTooLong, 0, "Line too long");
        searched = in_.size();
        NetResult r = Fill(deadline, cancel);
        if (!r.Ok()) return r;
    }
}

NetResult TcpClient::SkipLine(int timeoutMs, const WakeFd* cancel) {
    const int64_t deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        const size_t lf = in_.find('\n');
        if (lf != std::string::npos) {
            in_.erase(0, lf + 1);
            return NetResult::Success();
        }
        // Nothing buffered holds a LF here, so it is dropped before each Fill, keeping at most one
        // receive's bytes.
        in_.clear();
        NetResult r = Fill(deadline, cancel);
        if (!r.Ok()) return r;
    }
}

NetResult TcpClient::ReadExact(std::string& out, size_t n, int timeoutMs, const WakeFd* cancel) {
    const int64_t deadline = DeadlineAfter(timeoutMs);
    // On failure out is left unchanged and the bytes received so far stay in in_ for the next
    // read.
    while (in_.size() < n) {
        NetResult r = Fill(deadline, cancel);
        if (!r.Ok()) return r;
    }
    out.append(in_, 0, n);
    in_.erase(0, n);
    return NetResult::Success();
}

NetResult TcpClient::ReadSome(std::string& out, size_t max, int timeoutMs, const WakeFd* cancel) {
    // Buffered bytes are returned without waiting; max 0 appends nothing and still reports Ok.
    if (in_.empty()) {
        NetResult r = Fill(DeadlineAfter(timeoutMs), cancel);
        if (!r.Ok()) return r;
    }
    const size_t n = in_.size() < max ? in_.size() : max;
    out.append(in_, 0, n);
    in_.erase(0, n);
    return NetResult::Success();
}

// No cancel, so sends block and only SO_SNDTIMEO limits a stalled send.
NetResult TcpClient::Write(const void* data, size_t n) { return Write2(std::string_view(static_cast<const char*>(data), n), {}); }

NetResult TcpClient::Write2(std::string_view first, std::string_view second, size_t* written, const WakeFd* cancel) {
    if (written) *written = 0;
    const int fd = Fd();
    if (fd < 0) return NetResult::Of(NetStatus::SocketError, EBADF, ErrorText(EBADF));
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    int index = 0;
    while (index < 2 && iov[index].iov_len == 0) ++index;
    while (index < 2) {
        msghdr msg{};
        msg.msg_iov = iov + index;
        msg.msg_iovlen = static_cast<size_t>(2 - index);
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT only with
        // cancel, so the stall is waited out in a poll that cancel can end.
        const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (cancel ? MSG_DONTWAIT : 0));
        if (w < 0) {
            if (errno == EINTR) continue;
            if (cancel && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The peer's window is full: wait until it takes bytes again (an error or hang-up
                // wakes the poll too, and the next send reports it).
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                // -1: no time limit; only readiness, cancel or a poll failure end this wait.
                const PollResult r = PollWait(&p, 1, cancel, -1, &err);
                if (r == PollResult::Woken) return NetResult::Of(NetStatus::Cancelled, 0, "Write cancelled");
                if (r == PollResult::Failed) return NetResult::Of(NetStatus::SocketError, err, ErrorText(err));
                continue;
            }
            // Without cancel, EAGAIN means the send time-out passed and becomes TimedOut.
            return NetResult::FromErrno(errno);
        }
        if (written) *written += static_cast<size_t>(w);
        size_t left = static_cast<size_t>(w);
        // With pieces of 10 and 4 bytes and w = 12: the first is consumed (left 2), then the
        // second starts 2 bytes in with 2 left.
        while (index < 2 && left >= iov[index].iov_len) {
            left -= iov[index].iov_len;
            ++index;
        }
        if (index < 2) {
            iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + left;
            iov[index].iov_len -= left;
        }
        while (index < 2 && iov[index].iov_len == 0) ++index;
    }
    return NetResult::Success();
}

void TcpClient::Shutdown() {
    const int fd = Fd();
    // shut_ is set first so Connected turns false; the descriptor stays open so its number cannot
    // be reused while other threads still hold it.
    shut_.store(true);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpClient::Close() {
    // The exchange lets only one caller see and close a given descriptor.
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
    shut_.store(false);
    peerClosed_ = false;
    in_.clear();
}

std::string TcpClient::PeerAddress() const { return AddressText(Fd(), true); }
uint16_t TcpClient::PeerPort() const { return PortOf(Fd(), true); }
std::string TcpClient::LocalAddress() const { return AddressText(Fd(), false); }
uint16_t TcpClient::LocalPort() const { return PortOf(Fd(), false); }

Ipv4Address TcpClient::PeerIpv4() const {
    sockaddr_in sa{};
    Ipv4Address a{};
    // An all-zero address when the peer's name cannot be read.
    if (Name(Fd(), true, sa)) std::memcpy(a.data(), &sa.sin_addr.s_addr, 4);
    return a;
}

}  // namespace platform
