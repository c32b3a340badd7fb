// Plain-socket peers of the data server on 127.0.0.1, written without the library: a listening
// socket for a subscriber's data server, a management request with its reply line, reads of
// lines and of exact byte counts. Every wait is bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace loopback {

inline constexpr int kWaitMs = 5000;

// A plain descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

inline uint16_t PortOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

inline int Listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

inline int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? fd : -1;
}

inline bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
}

// Reads up to LF (CR LF taken off); "<closed>" at the end of the stream, "<timeout>" without data.
inline std::string ReadLine(int fd, std::string& pending) {
    for (;;) {
        const size_t lf = pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!Readable(fd)) return "<timeout>";
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "<closed>";
        pending.append(buf, static_cast<size_t>(n));
    }
}

inline std::string Ask(uint16_t serverPort, const std::string& request) {
    Fd c(Connect(serverPort));
    if (c.fd < 0) return "<no connection>";
    const std::string line = request + "\n";
    if (::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "<send>";
    std::string pending;
    return ReadLine(c.fd, pending);
}

// Reads exactly n bytes after what is pending; false when the stream ends or stays silent.
inline bool ReadExact(int fd, std::string& pending, size_t n, std::string& out) {
    while (pending.size() < n) {
        if (!Readable(fd)) return false;
        char buf[65536];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        pending.append(buf, static_cast<size_t>(got));
    }
    out = pending.substr(0, n);
    pending.erase(0, n);
    return true;
}

}  // namespace loopback
