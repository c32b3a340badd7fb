// A network card on loopback for tests and benchmarks, and a fake "ping" first on PATH.
//
// The card listens on its management port 1024 at an address 127.a.b.c of its own (chosen at
// random, another one when it is taken), answers every request from a script per request kind
// (segments, delays, no line end, an endless line, a close), records each request with its time,
// connects back from its own address after an answered CONNECT to the address and port the
// request names, streams what the test gives it on that data link, drops the link on request or
// after an answered DISCONN of its subscription (the port the DISCONN names: a late answer to the
// DISCONN of an earlier subscription leaves a newer link alone), and counts management
// connections the library left open.
//
// Self-contained (POSIX and the C++ library only): black-box tests use it without the library.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fakecard {

using Clock = std::chrono::steady_clock;

// One reply of the card.
struct Reply {
    std::vector<std::string> segments;  // written one after the other
    int delayMs = 0;                    // before the first segment
    int gapMs = 0;                      // between two segments
    bool close = false;                 // the card closes at once after the reply
    bool endless = false;               // after the segments, bytes without a line end until closed
    bool connectBack = true;            // CONNECT "ok…": the card opens its data link
};

inline Reply Say(const std::string& text, int delayMs = 0) {
    Reply r;
    r.segments = {text};
    r.delayMs = delayMs;
    return r;
}
inline Reply Line(const std::string& text, int delayMs = 0) { return Say(text + "\r\n", delayMs); }
inline Reply Silent() { return Reply(); }
inline Reply CloseAtOnce() {
    Reply r;
    r.close = true;
    return r;
}
// "ab" with the card's user table: four slots of four bytes (users 1..4).
inline Reply AbWithTable(const std::string& table16) { return Say(std::string("ab\r\n") + table16); }

struct Request {
    std::string kind;  // "CONNECT", "DISCONN", "TRYBABY", "CMD", or what came when it was none
    std::string bytes;
    Clock::time_point at;
    uint8_t user() const { return bytes.size() > 7 ? static_cast<uint8_t>(bytes[7]) : 0; }
    // CMD: the command bytes.
    std::string command() const { return bytes.size() > 17 ? bytes.substr(17) : std::string(); }
    uint16_t port() const {
        return bytes.size() >= 15 ? static_cast<uint16_t>((static_cast<uint8_t>(bytes[13]) << 8) | static_cast<uint8_t>(bytes[14]))
                                  : 0;
    }
};

namespace detail {

inline bool WaitFd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Reads exactly n bytes within ms; what came when it ran out.
inline std::string ReadN(int fd, size_t n, int ms) {
    std::string out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0 || !WaitFd(fd, POLLIN, left)) break;
        char buf[512];
        const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (k <= 0) break;
        out.append(buf, static_cast<size_t>(k));
    }
    return out;
}

inline bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd, POLLOUT, 5000)) continue;
            return false;
        }
        done += static_cast<size_t>(k);
    }
    return true;
}

// True when the peer closed within ms (its remaining bytes are read and dropped).
inline bool PeerClosesWithin(int fd, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0 || !WaitFd(fd, POLLIN, left)) return false;
        char buf[512];
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k == 0) return true;
        if (k < 0) return errno == ECONNRESET;
    }
}

}  // namespace detail

// A card is a machine of its own: how soon it answers does not depend on how busy the host is,
// and the library gives the answer to a CONNECT only 100 ms. So every thread that answers for
// the card runs real-time (FIFO, the lowest priority) where the system allows it, ahead of
// whatever else keeps the host's CPUs busy; where it is refused (no right to it) the thread keeps
// the normal policy. Such a thread must never spin: each of them blocks in poll, recv, send,
// connect or a lock between its steps, and a card that streams is held back by the reader.
inline void AnswerLikeACardOfItsOwn() {
    sched_param p{};
    p.sched_priority = 1;
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
}

// Accepts connections on listener until stopFd becomes readable (or polling fails), handing each
// accepted descriptor to onAccepted: the accept loop of a peer that serves each connection on a
// thread of its own. A failed accept (no descriptor left, say) waits a little before the next
// try instead of spinning on the waiting connection.
template <typename F>
void AcceptUntilStopped(int listener, int stopFd, F&& onAccepted) {
    while (listener >= 0) {
        pollfd p[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            onAccepted(fd);
        else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && detail::WaitFd(stopFd, POLLIN, 10))
            return;
    }
}

class FakeCard {
public:
    explicit FakeCard(uint16_t port = 1024) {
        std::random_device rd;
        std::mt19937 gen(rd());
        std::uniform_int_distribution<int> part(2, 253);
        for (int attempt = 0; attempt < 200 && listener_ < 0; ++attempt) {
            const std::string host = "127." + std::to_string(part(gen)) + "." + std::to_string(part(gen)) + "." +
                                     std::to_string(part(gen));
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 32) == 0) {
                listener_ = fd;
                host_ = host;
            } else {
                ::close(fd);  // taken by another test run: another address
            }
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~FakeCard() { Stop(); }
    FakeCard(const FakeCard&) = delete;
    FakeCard& operator=(const FakeCard&) = delete;

    bool Ok() const { return listener_ >= 0; }
    const std::string& Host() const { return host_; }

    // Replies of the next requests of a kind, in order; then the kind's default.
    void Queue(const std::string& kind, Reply r) {
        std::lock_guard<std::mutex> g(m_);
        queued_[kind].push_back(std::move(r));
    }
    void SetDefault(const std::string& kind, Reply r) {
        std::lock_guard<std::mutex> g(m_);
        defaults_[kind] = std::move(r);
    }
    void SetCloseLinkOnDisconnect(bool on) { closeLinkOnDisconn_ = on; }
    // The card serves one management connection at a time, as the real one does: the next is
    // read only once the one before has been answered and closed.
    void SetOneAtATime(bool on) { oneAtATime_ = on; }
    // The data link is opened from this address instead of the card's own (a stranger).
    void SetLinkSource(const std::string& address) {
        std::lock_guard<std::mutex> g(m_);
        linkSource_ = address;
    }

    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    size_t Count(const std::string& kind) {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const Request& r : requests_) n += r.kind == kind;
        return n;
    }
    // Waits until at least n requests of the kind came.
    bool WaitRequests(const std::string& kind, size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            size_t k = 0;
            for (const Request& r : requests_) k += r.kind == kind;
            return k >= n;
        });
    }
    void ClearRequests() {
        std::lock_guard<std::mutex> g(m_);
        requests_.clear();
    }

    // ---- the data link ----
    bool WaitLink(int ms = 5000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return link_ >= 0; });
    }
    bool LinkUp() {
        std::lock_guard<std::mutex> g(m_);
        return link_ >= 0;
    }
    int LinksOpened() {
        std::lock_guard<std::mutex> g(m_);
        return linksOpened_;
    }
    int ConnectBacks() {
        std::lock_guard<std::mutex> g(m_);
        return connectBacks_;
    }
    // Waits until the card has tried to open its data link n times (after answered CONNECTs),
    // whether the library took the link or not.
    bool WaitConnectBacks(int n, int ms = 5000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return connectBacks_ >= n; });
    }
    // Writes on the data link; false without one or when it failed.
    bool Send(const std::string& bytes) {
        int fd;
        {
            std::lock_guard<std::mutex> g(m_);
            fd = link_;
        }
        return fd >= 0 && detail::WriteAll(fd, bytes);
    }
    // The card closes its data link.
    void DropLink() {
        std::lock_guard<std::mutex> g(m_);
        CloseLinkLocked();
    }
    // The library closed the data link (it reads as closed within ms).
    bool LinkClosedByLibrary(int ms = 5000) {
        int fd;
        {
            std::lock_guard<std::mutex> g(m_);
            fd = link_;
        }
        return fd < 0 || detail::PeerClosesWithin(fd, ms);
    }
    // Opens an extra data link as the card would after a CONNECT (a second link, or a stranger's
    // when from is not the card's address) to address:port; its descriptor, kept until Stop.
    int ConnectFrom(const std::string& from, const std::string& address, uint16_t port) {
        const int fd = Dial(from, address, port);
        if (fd >= 0) {
            std::lock_guard<std::mutex> g(m_);
            extra_.push_back(fd);
        }
        return fd;
    }
    std::string ServerAddress() {
        std::lock_guard<std::mutex> g(m_);
        return serverAddress_;
    }
    uint16_t ServerPort() {
        std::lock_guard<std::mutex> g(m_);
        return serverPort_;
    }

    // The data-server ports of the CONNECTs the card answered "ok" (took the subscription), in
    // order, whether the library still read the answer or not.
    std::vector<uint16_t> AcceptedPorts() {
        std::lock_guard<std::mutex> g(m_);
        return accepted_;
    }
    // The ports the DISCONNs named, in order.
    std::vector<uint16_t> DisconnectedPorts() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<uint16_t> ports;
        for (const Request& r : requests_)
            if (r.kind == "DISCONN") ports.push_back(r.port());
        return ports;
    }

    // Management connections the library did not close after the reply.
    int LeftOpen() {
        JoinHandlers();
        std::lock_guard<std::mutex> g(m_);
        return leftOpen_;
    }

    void Stop() {
        if (stop_[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] const ssize_t k = ::write(stop_[1], &b, 1);
        }
        if (acceptor_.joinable()) acceptor_.join();
        JoinHandlers();
        std::lock_guard<std::mutex> g(m_);
        CloseLinkLocked();
        for (int fd : extra_) ::close(fd);
        extra_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        for (int& fd : stop_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

private:
    void JoinHandlers() {
        std::vector<std::thread> handlers;
        {
            std::lock_guard<std::mutex> g(m_);
            handlers.swap(handlers_);
        }
        for (auto& t : handlers) t.join();
    }

    // Ends the data link. Its descriptor is closed only at Stop: a Send of another thread may
    // still use it, and a number given out again must never receive that Send's bytes.
    void CloseLinkLocked() {
        if (link_ >= 0) {
            ::shutdown(link_, SHUT_RDWR);
            extra_.push_back(link_);
        }
        link_ = -1;
        cv_.notify_all();
    }

    bool Stopping() const { return stop_[0] >= 0 && detail::WaitFd(stop_[0], POLLIN, 0); }

    void AcceptLoop() {
        AnswerLikeACardOfItsOwn();
        AcceptUntilStopped(listener_, stop_[0], [this](int fd) {
            std::lock_guard<std::mutex> g(m_);
            handlers_.emplace_back([this, fd] {
                AnswerLikeACardOfItsOwn();
                Serve(fd);
            });
        });
    }

    static std::string KindOf(const std::string& head) {
        for (const char* k : {"CONNECT", "DISCONN", "TRYBABY"})
            if (head.compare(0, 7, k) == 0) return k;
        if (head.compare(0, 8, "CMD.... ") == 0) return "CMD";
        return "?";
    }

    void Serve(int fd) {
        std::unique_lock<std::mutex> turn(serving_, std::defer_lock);
        if (oneAtATime_) turn.lock();
        Request req;
        req.bytes = detail::ReadN(fd, 17, 3000);
        req.at = Clock::now();
        req.kind = KindOf(req.bytes);
        if (req.kind == "CMD" && req.bytes.size() == 17)
            req.bytes += detail::ReadN(fd, static_cast<uint8_t>(req.bytes[16]), 3000);
        Reply reply;
        {
            std::lock_guard<std::mutex> g(m_);
            auto& q = queued_[req.kind];
            if (!q.empty()) {
                reply = q.front();
                q.pop_front();
            } else if (defaults_.count(req.kind)) {
                reply = defaults_[req.kind];
            } else {
                reply = req.kind == "?" ? CloseAtOnce() : Line("ok");
            }
            requests_.push_back(req);
            cv_.notify_all();
        }
        if (reply.delayMs > 0 && Sleep(reply.delayMs)) return Finish(fd, false);
        for (size_t i = 0; i < reply.segments.size(); ++i) {
            if (i > 0 && reply.gapMs > 0 && Sleep(reply.gapMs)) return Finish(fd, false);
            detail::WriteAll(fd, reply.segments[i]);
        }
        std::string said;
        for (const auto& s : reply.segments) said += s;
        if (req.kind == "CONNECT" && said.compare(0, 2, "ok") == 0) {
            std::lock_guard<std::mutex> g(m_);
            accepted_.push_back(req.port());
            cv_.notify_all();
        }
        if (req.kind == "CONNECT" && said.compare(0, 2, "ok") == 0 && reply.connectBack && req.bytes.size() >= 15) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, req.bytes.data() + 8, text, sizeof text);
            std::string from;
            {
                std::lock_guard<std::mutex> g(m_);
                serverAddress_ = text;
                serverPort_ = req.port();
                from = linkSource_.empty() ? host_ : linkSource_;
            }
            const int link = Dial(from, text, req.port());
            std::lock_guard<std::mutex> g(m_);
            if (link >= 0) {
                CloseLinkLocked();
                link_ = link;
                linkPort_ = req.port();
                ++linksOpened_;
            }
            ++connectBacks_;
            cv_.notify_all();
        }
        if (req.kind == "DISCONN" && said.compare(0, 2, "ok") == 0 && closeLinkOnDisconn_) {
            std::lock_guard<std::mutex> g(m_);
            if (link_ >= 0 && req.port() == linkPort_) CloseLinkLocked();
        }
        if (reply.endless) {
            const std::string chunk(1024, 'x');
            while (!Stopping() && detail::WriteAll(fd, chunk)) {
            }
            return Finish(fd, true);
        }
        Finish(fd, reply.close);
    }

    // Waits for the library to close (unless the card closes itself), then closes.
    void Finish(int fd, bool cardCloses) {
        if (!cardCloses && !detail::PeerClosesWithin(fd, 15000)) {
            std::lock_guard<std::mutex> g(m_);
            ++leftOpen_;
        }
        ::close(fd);
    }

    // Sleeps ms unless the card stops; true when it stops.
    bool Sleep(int ms) { return stop_[0] >= 0 && detail::WaitFd(stop_[0], POLLIN, ms); }

    static int Dial(const std::string& from, const std::string& address, uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

    int listener_ = -1;
    std::string host_;
    int stop_[2] = {-1, -1};
    std::atomic<bool> closeLinkOnDisconn_{true};
    std::atomic<bool> oneAtATime_{false};
    std::mutex serving_;  // held for a whole connection while the card serves one at a time
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<Reply>> queued_;
    std::map<std::string, Reply> defaults_;
    std::vector<Request> requests_;
    std::vector<uint16_t> accepted_;
    std::vector<std::thread> handlers_;
    std::vector<int> extra_;
    int link_ = -1;
    uint16_t linkPort_ = 0;  // the data-server port of the subscription link_ belongs to
    int linksOpened_ = 0;
    int connectBacks_ = 0;
    int leftOpen_ = 0;
    std::string linkSource_;
    std::string serverAddress_;
    uint16_t serverPort_ = 0;
    std::thread acceptor_;  // last: starts once everything above exists
};

// A fake "ping" first on PATH for the lifetime of the object: it records its arguments (one
// line per call) and answers for the hosts listed in its control file, after an optional delay.
class FakePing {
public:
    FakePing() {
        char tmpl[] = "/tmp/qv_fakeping_XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        dir_ = d ? d : "";
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        const std::string script = dir_ + "/ping";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "d=$(dirname \"$0\")\n"
                                 "echo \"$*\" >> \"$d/calls.txt\"\n"
                                 "for h in \"$@\"; do host=\"$h\"; done\n"
                                 "s=$(cat \"$d/delay.txt\" 2>/dev/null); [ -n \"$s\" ] && sleep \"$s\"\n"
                                 "if grep -qx \"$host\" \"$d/hosts.txt\" 2>/dev/null; then\n"
                                 "  echo \"PING $host 56 data bytes\"\n"
                                 "  echo \"64 bytes from $host: icmp_seq=1 ttl=64 time=0.05 ms\"\n"
                                 "  exit 0\n"
                                 "fi\n"
                                 "echo \"PING $host 56 data bytes\"\n"
                                 "exit 1\n";
        ::chmod(script.c_str(), 0755);
        std::ofstream(dir_ + "/hosts.txt");
        ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    }
    ~FakePing() {
        ::setenv("PATH", oldPath_.c_str(), 1);
        for (const char* f : {"/ping", "/hosts.txt", "/calls.txt", "/delay.txt"}) ::unlink((dir_ + f).c_str());
        ::rmdir(dir_.c_str());
    }
    FakePing(const FakePing&) = delete;
    FakePing& operator=(const FakePing&) = delete;

    void Answer(const std::string& host, bool yes = true) {
        std::vector<std::string> hosts;
        std::ifstream in(dir_ + "/hosts.txt");
        for (std::string line; std::getline(in, line);)
            if (line != host) hosts.push_back(line);
        if (yes) hosts.push_back(host);
        std::ofstream out(dir_ + "/hosts.txt");
        for (const auto& h : hosts) out << h << "\n";
    }
    void SetDelaySeconds(int s) {
        if (s <= 0)
            ::unlink((dir_ + "/delay.txt").c_str());
        else
            std::ofstream(dir_ + "/delay.txt") << s;
    }
    // One line per call with its arguments.
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        std::ifstream in(dir_ + "/calls.txt");
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }

private:
    std::string dir_;
    std::string oldPath_;
};

}  // namespace fakecard
