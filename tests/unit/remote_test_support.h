// A remote data server played by the test, for the receiving side: every management request
// comes on a connection of its own, as the receiver sends them, and is answered by the test's
// function on the fake's thread; the data connection back to the receiver is the test's too.
// Everything is on 127.0.0.1 with ports the system chooses; every wait is bounded.
#pragma once
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/QV_TcpProtocol.h"
#include "platform/Poll.h"
#include "platform/TcpClient.h"
#include "tcp_test_support.h"

namespace remotetest {

using tcptest::kWaitMs;

class FakeRemote {
public:
    // The reply line to a request (without CR LF), or one of these.
    static constexpr const char* kClose = "<close>";    // the connection ends without a reply
    static constexpr const char* kSilent = "<silent>";  // no reply: the requester's time-out decides
    using Answer = std::function<std::string(const std::string& request)>;

    explicit FakeRemote(Answer answer) : answer_(std::move(answer)), thread_([this] { Serve(); }) {}
    ~FakeRemote() {
        stop_.Signal();
        nudge_.Signal();
        thread_.join();
    }
    FakeRemote(const FakeRemote&) = delete;
    FakeRemote& operator=(const FakeRemote&) = delete;

    uint16_t Port() const { return port_; }
    // Request i as it came on the wire, CR LF included ("" when it did not come in time).
    std::string Raw(size_t i, int ms = kWaitMs) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return raw_.size() > i; });
        return raw_.size() > i ? raw_[i] : std::string();
    }
    // Request i without its line end.
    std::string Request(size_t i, int ms = kWaitMs) {
        std::string r = Raw(i, ms);
        while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
        return r;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_);
        return raw_.size();
    }
    // From now on nobody listens on the port: connections are refused.
    void StopListening() {
        std::unique_lock<std::mutex> g(m_);
        quiet_ = true;
        nudge_.Signal();
        cv_.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return closed_; });
    }

private:
    void Serve() {
        while (!stop_.Signalled()) {
            platform::TcpClient c;
            if (!listener_.Accept(c, -1, &nudge_)) {
                bool closed = false;
                {
                    std::lock_guard<std::mutex> g(m_);
                    if (quiet_ && !closed_) {
                        listener_.Close();
                        closed_ = true;
                        cv_.notify_all();
                    }
                    closed = closed_;
                }
                if (closed) platform::PollWait(nullptr, 0, &stop_, -1);
                continue;
            }
            std::string raw;
            while (raw.find('\n') == std::string::npos)
                if (!c.ReadSome(raw, 1, kWaitMs, &stop_).Ok()) break;
            {
                std::lock_guard<std::mutex> g(m_);
                raw_.push_back(raw);
            }
            cv_.notify_all();
            std::string line = raw;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            const std::string reply = answer_ ? answer_(line) : std::string("OK");
            if (reply == kClose) continue;
            if (reply != kSilent) (void)c.WriteLine(reply);
            // The requester closes after reading its reply (or after its own time-out).
            std::string rest;
            while (c.ReadSome(rest, 4096, -1, &stop_).Ok()) rest.clear();
        }
    }

    tcptest::Listener listener_;
    const uint16_t port_ = listener_.Port();
    platform::WakeFd stop_;
    platform::WakeFd nudge_;
    bool quiet_ = false;   // under m_
    bool closed_ = false;  // under m_
    Answer answer_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> raw_;
    std::thread thread_;  // last: starts after everything it uses
};

// The data port a request names ("CMD a.b.c.d:port ...").
inline uint16_t DataPortOf(const std::string& request) {
    const size_t colon = request.find(':');
    if (colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoul(request.substr(colon + 1)));
}

// The data connection of the remote server: connects back and authenticates, as the server does
// before it answers CONNECT or ARCHIVE.
inline bool ConnectBack(platform::TcpClient& data, const std::string& request) {
    return data.Connect(tcptest::kLoopback, DataPortOf(request), kWaitMs).Ok() &&
           data.WriteLine(kTcpDataAuthLine).Ok();
}

// One archive block as the data server writes it.
inline std::string Block(double start, double end, const std::string& data) {
    TStoreDataRecord r;
    r.StartTime = start;
    r.EndTime = end;
    r.Data = data;
    return ArchiveBlockHeader(r) + data;
}

// What a receiver hands its owner, in order; empty items are its error signals.
class Sink {
public:
    void operator()(const std::string& data) {
        {
            std::lock_guard<std::mutex> g(m_);
            items_.push_back(data);
        }
        cv_.notify_all();
    }
    bool WaitCount(size_t n, int ms = kWaitMs) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return items_.size() >= n; });
    }
    std::vector<std::string> Items() {
        std::lock_guard<std::mutex> g(m_);
        return items_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

}  // namespace remotetest
