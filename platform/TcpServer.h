// A TCP listener with one thread per accepted connection. Each connection thread runs
// onConnect, then onExecute again and again while the connection stands and the server runs,
// then onDisconnect. Stopping closes the listener, shuts every connection down and joins every
// thread; no lock is held while a thread is waited for.
//
// Threads: Start and the destructor belong to the owner; Stop may also run on one of the server's
// own connection threads, also while the owner stops or frees the server (that thread is joined
// by the next Start, Stop or the destructor). The handlers run on the connection threads,
// several at once.
#pragma once
#include <atomic>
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
    // "Peer=" + address + ":" + port + ", Local=" + address + ":" + port, taken at accept.
    const std::string& BindingText() const { return binding_; }

private:
    friend class TcpServer;
    TcpClient client_;
    WakeFd stop_;
    std::string binding_;
    std::unique_ptr<Thread> thread_;
};

struct TcpServerHandlers {
    std::function<void(TcpConnection&)> onConnect;
    // Called again and again while the connection stands; it should wait (read with a time-out)
    // rather than return at once.
    std::function<void(TcpConnection&)> onExecute;
    std::function<void(TcpConnection&)> onDisconnect;
    // An exception that left a handler (e nullptr: not a std::exception); the connection then ends.
    std::function<void(TcpConnection&, const std::exception* e)> onException;
};

class TcpServer {
public:
    // name: prefix of the thread names.
    TcpServer(std::string name, TcpServerHandlers handlers);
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
    // Closes the listener, shuts every connection down and joins every thread but the caller's.
    void Stop() EXCLUDES(lock_);
    // Shuts every connection down without waiting for its thread.
    void DisconnectAll() EXCLUDES(lock_);
    size_t ConnectionCount() EXCLUDES(lock_);
    // The caller runs on one of this server's connection threads (it must then not free the server).
    bool IsOwnThread() EXCLUDES(lock_);
    // Nothing of the server runs any more: no accept or connection thread is running and no Stop
    // is under way, so freeing it waits for no one.
    bool Idle() EXCLUDES(lock_);

private:
    void AcceptLoop(Thread& self, int listener);
    void RunConnection(TcpConnection& c);
    // Joins and frees connections whose threads ended (never the caller's own).
    void Reap() EXCLUDES(lock_);

    const std::string name_;
    const TcpServerHandlers handlers_;
    // Stops running now (one may run on a connection thread while the owner stops or frees).
    std::atomic<int> stopping_{0};

    Mutex lock_;  // guards the listener, the port, the accept thread and the list of connections
    // The accept thread polls the listener's descriptor without the lock: the descriptor is
    // closed only after that thread was joined.
    UniqueFd listener_ GUARDED_BY(lock_);
    uint16_t port_ GUARDED_BY(lock_) = 0;
    std::unique_ptr<Thread> acceptor_ GUARDED_BY(lock_);
    std::vector<std::unique_ptr<TcpConnection>> connections_ GUARDED_BY(lock_);
};

}  // namespace platform
