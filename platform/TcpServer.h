// A TCP listener with one thread per accepted connection. Each connection thread runs
// onConnect, then onExecute again and again while the connection stands and the server runs,
// then onDisconnect. Stopping closes the listener, shuts every connection down and joins every
// thread; no lock is held while a thread is waited for.
//
// A flood costs bounded threads and descriptors: a connection that ended is joined and freed at
// once (its thread wakes the listener), connections beyond the limit are closed as soon as they
// are accepted (or, where the owner asks for it, make room by closing the connection idle
// longest, so that idle connections never lock out a new one), and a failed accept (no
// descriptors left, and the like) is retried after a pause that grows while it keeps failing,
// never ending the listener.
//
// Threads: Start and the destructor belong to the owner; Stop may also run on one of the server's
// own connection threads, also while the owner stops or frees the server (that thread is joined
// by the next Start, Stop or the destructor). The handlers run on the connection threads,
// several at once.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/CriticalSection.h"
#include "platform/Poll.h"
#include "platform/TcpClient.h"
#include "platform/Thread.h"
#include "platform/ThreadSafety.h"

namespace platform {

class TcpServer;

// One accepted connection, handed to the handlers on its own thread.
class TcpConnection {
public:
    TcpClient& Client() { return client_; }
    // Signalled when the server stops: give it to reads and connects that must end with the server.
    const WakeFd& StopWake() const { return stop_; }
    bool StopRequested() const { return stop_.Signalled(); }
    // Ends the connection: the execute loop stops after the running handler returns.
    void Disconnect() { client_.Shutdown(); }
    // Idle: waiting for its peer (for a request, for a first line), and so a connection the
    // server may close to make room for a new one (TcpServerHandlers::onEvicted); busy: doing
    // work the peer waits for, never closed for room. A connection is idle from its accept; the
    // handlers switch it on the connection's own thread. Going idle again starts its idle time anew.
    void SetIdle(bool idle);
    // "Peer=" + address + ":" + port + ", Local=" + address + ":" + port, taken at accept.
    const std::string& BindingText() const { return binding_; }
    // When it was accepted, on the monotonic clock of the waits (MonotonicNowMs), so that a
    // handler can bound its wait for a first line by the connection's age.
    int64_t AcceptedMs() const { return acceptedMs_; }

private:
    friend class TcpServer;
    TcpClient client_;
    WakeFd stop_;
    std::string binding_;
    int64_t acceptedMs_ = 0;
    std::unique_ptr<Thread> thread_;
    // Set by the connection's thread when its handlers are done: the listener may join it.
    std::atomic<bool> done_{false};
    // Its thread runs the server's Stop (under the server's lock): another connection thread's
    // Stop leaves it to be joined later instead of waiting for it, as it may wait for that one.
    bool inStop_ = false;
    // Tick (Clock) since which it is idle; kBusy while busy.
    static constexpr int64_t kBusy = -1;
    std::atomic<int64_t> idleSince_{kBusy};
    // Closed by the listener to make room (under the server's lock): it no longer counts as served.
    bool evicted_ = false;
};

// "Peer=" + address + ":" + port + ", Local=" + address + ":" + port of a connected socket.
std::string BindingTextOf(const TcpClient& client);

struct TcpServerHandlers {
    std::function<void(TcpConnection&)> onConnect;
    // Called again and again while the connection stands; it should wait (read with a time-out)
    // rather than return at once.
    std::function<void(TcpConnection&)> onExecute;
    std::function<void(TcpConnection&)> onDisconnect;
    // An exception that left a handler (e nullptr: not a std::exception); the connection then ends.
    std::function<void(TcpConnection&, const std::exception* e)> onException;
    // On the listener's thread. A connection beyond the limit, closed at once (its binding text).
    std::function<void(const std::string& binding, size_t limit)> onRefused;
    // Set: at the limit the connection idle longest is closed to admit the new one, and this is
    // called on the listener's thread with its binding text and how long it was idle. Only when
    // no connection is idle is the new one refused. Unset: the new one is refused.
    std::function<void(const std::string& binding, size_t limit, uint64_t idleMs)> onEvicted;
    // The first failed accept of a run (no descriptors or threads left, ...): the listener waits
    // retryMs (or until a connection ends) and tries again.
    std::function<void(const NetResult& error, int retryMs)> onAcceptFailed;
    // An accept worked again after failures accepts had failed.
    std::function<void(unsigned failures)> onAcceptResumed;
};

class TcpServer {
public:
    // name: prefix of the thread names. maxConnections: connections served at once (0: no limit).
    TcpServer(std::string name, TcpServerHandlers handlers, size_t maxConnections = 0);
    // Stops; must not run on one of the server's own threads.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on port (0: one the system chooses) on bindAddress ("" = every local IPv4 address).
    // Fails when already active.
    NetResult Start(uint16_t port, const std::string& bindAddress = std::string()) EXCLUDES(lock_);
    bool Active() EXCLUDES(lock_);
    // The port listened on (0 while not active).
    uint16_t Port() EXCLUDES(lock_);
    // Closes the listener, shuts every connection down and joins every thread but the caller's
    // (on a connection thread, also but those of other connection threads stopping it too).
    void Stop() EXCLUDES(lock_);
    // Shuts every connection down without waiting for its thread.
    void DisconnectAll() EXCLUDES(lock_);
    size_t ConnectionCount() EXCLUDES(lock_);
    // The caller runs on one of this server's connection threads (it must then not free the server).
    bool IsOwnThread() EXCLUDES(lock_);
    // Nothing of the server runs any more: no accept or connection thread is running and no Stop
    // is under way, so freeing it waits for no one.
    bool Idle() EXCLUDES(lock_);

    // Pauses of the listener after a failed accept: the first, and the longest as it keeps failing.
    static constexpr int kAcceptRetryMs = 100;
    static constexpr int kAcceptRetryMaxMs = 1600;

private:
    void AcceptLoop(Thread& self, int listener);
    // Takes one pending connection. false with error set when the accept failed for a lack of
    // resources (the caller pauses); true otherwise, also when nothing was pending.
    bool AcceptOne(int listener, NetResult& error);
    void RunConnection(TcpConnection& c);
    // Joins and frees connections whose handlers are done (never the caller's own).
    void Reap() EXCLUDES(lock_);
    // Connections served: those not closed for room.
    size_t Served() REQUIRES(lock_);
    // The connection idle longest that may be closed for room; nullptr when none may.
    TcpConnection* IdlestToEvict() REQUIRES(lock_);

    const std::string name_;
    const TcpServerHandlers handlers_;
    const size_t maxConnections_;
    // Signalled by a connection's thread when it is done, so that the listener frees it at once.
    WakeFd ended_;

    Mutex lock_;  // guards the listener, the port, the accept thread, the list of connections and
                  // the count of stops under way
    // Stops running now (one may run on a connection thread while the owner stops or frees);
    // stopEnded_ is notified when one ends.
    int stopping_ GUARDED_BY(lock_) = 0;
    std::condition_variable stopEnded_;
    // The accept thread polls the listener's descriptor without the lock: the descriptor is
    // closed only after that thread was joined.
    UniqueFd listener_ GUARDED_BY(lock_);
    uint16_t port_ GUARDED_BY(lock_) = 0;
    std::unique_ptr<Thread> acceptor_ GUARDED_BY(lock_);
    std::vector<std::unique_ptr<TcpConnection>> connections_ GUARDED_BY(lock_);
};

}  // namespace platform
