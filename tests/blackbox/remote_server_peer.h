// A remote data server played on 127.0.0.1 by a test, written without the library.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/loopback_peer.h"
#include "fakes/network_card.h"

// A remote data server on 127.0.0.1 as the library's receiving side meets it: each management
// request is one line on a connection of its own; CONNECT (and ARCHIVE) is answered by connecting
// back to the address it names, sending the authentication line there and then "OK"; DISCONN
// ends that data connection; GETDATA finds no archive data. Requests the test marks silent are
// never answered: their connection stays until the library closes it; requests it holds are
// answered late, or never once the test releases them.
class RemoteServerPeer {
public:
    RemoteServerPeer() {
        listener_ = loopback::Listen();
        port_ = loopback::PortOf(listener_);
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~RemoteServerPeer() { Stop(); }
    RemoteServerPeer(const RemoteServerPeer&) = delete;
    RemoteServerPeer& operator=(const RemoteServerPeer&) = delete;

    bool Ok() const { return listener_ >= 0 && stop_[0] >= 0; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Requests whose line this says true for stay unanswered; ofLog: the request is a log
    // subscription's (a CONNECT with a log type, or a request naming such a subscription).
    void SetSilent(std::function<bool(const std::string& line, bool ofLog)> silent) {
        std::lock_guard<std::mutex> g(m_);
        silent_ = std::move(silent);
    }
    // Requests beginning with prefix are answered only after ms.
    void Hold(const std::string& prefix, int ms) {
        std::lock_guard<std::mutex> g(m_);
        holdPrefix_ = prefix;
        holdMs_ = ms;
    }
    // A CONNECT or ARCHIVE beginning with prefix connects back at once (the subscription is
    // taken) and is answered only after ms.
    void HoldAnswer(const std::string& prefix, int ms) {
        std::lock_guard<std::mutex> g(m_);
        holdAnswerPrefix_ = prefix;
        holdAnswerMs_ = ms;
    }
    // The requests held now are answered no more (as by a server that forgot them); a CONNECT
    // whose answer is held keeps the data connection it made. Later requests are held as Hold and
    // HoldAnswer say.
    void ReleaseHolds() {
        {
            std::lock_guard<std::mutex> g(m_);
            ++releases_;
        }
        cv_.notify_all();
    }
    // The data addresses of the subscriptions taken (connected back), in order.
    std::vector<std::string> Subscribed() {
        std::lock_guard<std::mutex> g(m_);
        return subscribed_;
    }
    // Waits until n subscriptions were taken.
    bool WaitSubscribed(size_t n = 1, int ms = 5000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return subscribed_.size() >= n; });
    }
    // The requests so far, in the order they came.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    // When each of them came.
    std::vector<std::chrono::steady_clock::time_point> RequestTimes() {
        std::lock_guard<std::mutex> g(m_);
        return times_;
    }
    // Waits until n requests beginning with prefix came.
    bool WaitRequests(const std::string& prefix, size_t n = 1, int ms = 5000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return CountLocked(prefix) >= n; });
    }
    size_t Count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_);
        return CountLocked(prefix);
    }
    // A line on the data connection of the subscription to all reports (a "TCP:" device).
    bool SendLine(const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        return SendLocked(reportsLink_, line);
    }
    // A line on the data connection of the subscription whose CONNECT named address.
    bool SendLineTo(const std::string& address, const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        return SendLocked(address, line);
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (stop_[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] const ssize_t k = ::write(stop_[1], &b, 1);
        }
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> handlers;
        {
            std::lock_guard<std::mutex> g(m_);
            handlers.swap(handlers_);
        }
        for (std::thread& t : handlers) t.join();
        std::lock_guard<std::mutex> g(m_);
        for (auto& link : links_) ::close(link.second);
        links_.clear();
        for (int fd : ended_) ::close(fd);
        ended_.clear();
        for (int* fd : {&listener_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    bool SendLocked(const std::string& address, const std::string& line) {
        const auto it = links_.find(address);
        const std::string bytes = line + "\r\n";
        return it != links_.end() &&
               ::send(it->second, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Waits ms; false when the peer stops or the test releases the holds meanwhile.
    bool HoldFor(int ms) {
        std::unique_lock<std::mutex> g(m_);
        const uint64_t releases = releases_;
        return !cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopping_ || releases_ != releases; });
    }

    size_t CountLocked(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& r : requests_) n += r.rfind(prefix, 0) == 0;
        return n;
    }

    void Accept() {
        fakecard::AcceptUntilStopped(listener_, stop_[0], [this](int fd) {
            std::lock_guard<std::mutex> g(m_);
            handlers_.emplace_back([this, fd] { Serve(fd); });
        });
    }

    // Until the library closes the connection or the peer stops.
    void WaitClosed(int fd) {
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }

    void Serve(int fd) {
        std::string pending;
        const std::string line = loopback::ReadLine(fd, pending);
        bool silent;
        int holdMs = 0;
        int holdAnswerMs = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!holdPrefix_.empty() && line.rfind(holdPrefix_, 0) == 0) holdMs = holdMs_;
            if (!holdAnswerPrefix_.empty() && line.rfind(holdAnswerPrefix_, 0) == 0) holdAnswerMs = holdAnswerMs_;
            requests_.push_back(line);
            times_.push_back(std::chrono::steady_clock::now());
            const size_t blank = line.find(' ');
            const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
            const bool ofLog = line.find("MODE=") != std::string::npos ||
                               (links_.count(rest.substr(0, rest.find(' '))) != 0 && rest.substr(0, rest.find(' ')) != reportsLink_);
            silent = silent_ && silent_(line, ofLog);
        }
        cv_.notify_all();
        if (holdMs > 0 && !HoldFor(holdMs)) silent = true;  // stopping, or released
        if (!silent) {
            std::string reply = "OK";
            bool answer = true;
            if (line.rfind("CONNECT ", 0) == 0 || line.rfind("ARCHIVE ", 0) == 0) {
                const std::string rest = line.substr(8);
                const std::string address = rest.substr(0, rest.find(' '));
                const int link = loopback::Connect(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
                const std::string auth = "QV-DATASERVER-AUTH\r\n";
                if (link >= 0 && ::send(link, auth.data(), auth.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(auth.size())) {
                    {
                        std::lock_guard<std::mutex> g(m_);
                        links_[address] = link;
                        subscribed_.push_back(address);
                        if (rest.find("MODE=") == std::string::npos && line[0] == 'C') reportsLink_ = address;
                    }
                    cv_.notify_all();
                    if (holdAnswerMs > 0) answer = HoldFor(holdAnswerMs);
                } else {
                    if (link >= 0) ::close(link);
                    reply = "ERR no data connection";
                }
            } else if (line.rfind("GETDATA ", 0) == 0) {
                reply = "ERR no archive data";
            } else if (line.rfind("DISCONN ", 0) == 0) {
                std::lock_guard<std::mutex> g(m_);
                const auto it = links_.find(line.substr(8));
                if (it != links_.end()) {
                    ::shutdown(it->second, SHUT_RDWR);
                    ended_.push_back(it->second);
                    links_.erase(it);
                }
            }
            reply += "\r\n";
            if (answer) {
                [[maybe_unused]] const ssize_t k = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        WaitClosed(fd);
        ::close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    std::mutex m_;
    std::condition_variable cv_;
    std::function<bool(const std::string&, bool)> silent_;
    std::string holdPrefix_;
    int holdMs_ = 0;
    std::string holdAnswerPrefix_;
    int holdAnswerMs_ = 0;
    uint64_t releases_ = 0;  // ReleaseHolds calls
    bool stopping_ = false;
    std::vector<std::string> subscribed_;
    std::vector<std::string> requests_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::vector<std::thread> handlers_;
    std::map<std::string, int> links_;  // data connections by the address the CONNECT named
    std::vector<int> ended_;            // shut down, closed at Stop
    std::string reportsLink_;
    std::thread acceptor_;  // last: starts once everything above exists
};

