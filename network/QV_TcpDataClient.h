// One subscriber of the library's TCP data server: the outgoing data connection to the
// subscriber's own data server, the writer thread that does every write on it, the subscriber's
// mode, its time-prefix pattern and the saved log lines already delivered to it.
//
// The application's thread (report and log hand-over) and the server's connection threads
// (authentication line, archive records) only queue; the writer writes, so a slow subscriber
// never holds up the application.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/QV_DllCommon.h"
#include "network/QV_TcpProtocol.h"
#include "platform/CriticalSection.h"
#include "platform/Event.h"
#include "platform/TcpClient.h"
#include "platform/Thread.h"

class TSaveLogItem;

// The text of a failed socket operation: 101 "No connection to network", 110 and 113 "No
// connection to data server", any other n "SocketError(" + n + "): " + the system's text. Logs
// the error line "SocketError=" + n + " -> " + text to logID.
std::string SocketError(int32_t logID, const platform::NetResult& r);
// A failure that is a system error (its text from SocketError), or another kind (closed, cancelled).
bool IsSocketFailure(const platform::NetResult& r);
// The class name a failure of another kind is logged with.
const char* NetFailureClass(const platform::NetResult& r);

// The writer of one subscriber: waits for queued entries and writes them, one write per entry.
class TClientThread {
public:
    // A stalled subscriber is failed once this many entries wait for it.
    static constexpr size_t kMaxPending = 100000;

    // client: the subscriber's connection (not owned; outlives the thread). Starts at once.
    TClientThread(int32_t logID, platform::TcpClient* client, std::string peer);
    // Stops and joins.
    ~TClientThread();
    TClientThread(const TClientThread&) = delete;
    TClientThread& operator=(const TClientThread&) = delete;

    // Queue one line (written with CR LF) or one archive record; never blocks on the socket.
    // Return the writer's last error: QV_No_Err, or QV_WriteError for good after the first
    // failed write (or once kMaxPending entries wait).
    TQV_Result Send(std::string line) EXCLUDES(FLock);
    TQV_Result Send(const TStoreDataRecord& record) EXCLUDES(FLock);
    // Terminate flag + wake-up: the writer writes what is pending at that moment and ends.
    void Stop();
    // Waits for the end (no lock held; the writer takes none of the caller's).
    void Join() { FThread.Join(); }
    // Waits at most ms for the end; true when the writer has ended (or never ran).
    bool WaitEnd(uint32_t ms) { return !FThread.Started() || FThread.Finished() || FEnded.Wait(ms); }
    bool Finished() const { return FThread.Finished(); }
    size_t PendingCount() EXCLUDES(FLock);
    TQV_Result LastError() const { return FLastError.load(); }
    std::string LastErrorText() EXCLUDES(FErrorLock);
    double WriteTimePerLine() const { return FWriteTimePerLine.load(); }
    int64_t WrittenCount() const { return FWrittenCount.load(); }

private:
    struct Entry {
        bool record = false;
        std::string text;  // the line, or the record's 20-byte header
        std::string data;  // the record's data
        double start = 0;  // the record's start time (log lines)
    };
    TQV_Result Queue(Entry&& entry) EXCLUDES(FLock);
    void Execute(platform::Thread& self);
    void WriteEntry(const Entry& e);
    void SetError(const std::string& text) EXCLUDES(FErrorLock);

    const int32_t FLogID;
    platform::TcpClient* const FClient;
    const std::string FPeer;

    platform::Mutex FLock;  // guards FPending
    std::vector<Entry> FPending GUARDED_BY(FLock);
    bool FOverfull GUARDED_BY(FLock) = false;

    std::atomic<TQV_Result> FLastError{QV_No_Err};
    platform::Mutex FErrorLock;  // guards FLastErrorText (written by the writer, read by the server)
    std::string FLastErrorText GUARDED_BY(FErrorLock);
    // Statistics: written by the writer only.
    std::atomic<int64_t> FWrittenCount{0};
    std::atomic<double> FWriteTimeUs{0};
    std::atomic<double> FWriteTimePerLine{0};

    platform::ManualEvent FEnded;  // set when Execute ends, also by an exception
    platform::Thread FThread;      // last: starts after every field above exists
};

class TTcpDataClient {
public:
    // host: the address as the request wrote it (the subscriber's key); address: the same four
    // bytes as validated, which the connection goes to. The writer starts at once and waits.
    TTcpDataClient(int32_t logID, std::string host, const platform::Ipv4Address& address, uint16_t port, uint8_t mode,
                   bool utcPrefix, std::string timeFormat);
    // Stops the writer, waits for it, then closes the connection.
    ~TTcpDataClient();
    TTcpDataClient(const TTcpDataClient&) = delete;
    TTcpDataClient& operator=(const TTcpDataClient&) = delete;

    // Connects (at most connectTimeoutMs, cut short by cancel), sets the send time-out and queues
    // the authentication line. Runs on the request's connection thread before the subscriber is
    // listed, so nothing else uses the object meanwhile.
    TQV_Result StartData(std::string& reply, int connectTimeoutMs, const platform::WakeFd* cancel);
    // Stops the writer (it writes what is pending), waits for it and closes the connection. A
    // subscriber that takes the pending data too slowly is cut off after kStopFlushMs.
    TQV_Result StopData(std::string& reply);
    static constexpr uint32_t kStopFlushMs = 1000;
    // For a failed subscriber: stops the writer and shuts the connection down without waiting;
    // what is still queued is dropped. The destructor joins.
    void Retire();
    bool WriterFinished() const { return FThread.Finished(); }

    // Queue one line with the time prefix (when asked for) / one archive record.
    TQV_Result SendData(const std::string& line);
    TQV_Result SendArchiv(const TStoreDataRecord& record);

    // Delivered saved log lines (the server's list lock guards them).
    void AddDelivered(const TSaveLogItem* item) { FDelivered.push_back(item); }
    void RemoveDelivered(const TSaveLogItem* item);
    bool IsDelivered(const TSaveLogItem* item) const;

    size_t PendingCount() { return FThread.PendingCount(); }
    double WriteTimePerLine() const { return FThread.WriteTimePerLine(); }
    // "TcpDataClient: Peer=" + host + ":" + port + ", Mode=" + mode name.
    const std::string& ToString() const { return FText; }

    const std::string& Host() const { return FHost; }
    uint16_t Port() const { return FPort; }
    uint8_t Mode() const { return FMode; }
    bool HasKey(const std::string& host, uint16_t port) const { return host == FHost && port == FPort; }

    // Set by the server (under its list lock) and by SendData/SendArchiv.
    bool FSent7901 = false;
    bool FSent7902 = false;
    // Also set by an archive request, which queues without the server's list lock.
    std::atomic<bool> FFailed{false};
    // Serialises the archive requests of this subscriber (with FLastErrorText they write).
    platform::Mutex FArchiveLock;
    int32_t FSentCount = 0;
    std::string FLastErrorText;

private:
    // count: a line (counted in FSentCount when queued), not an archive record.
    TQV_Result Queued(TQV_Result r, bool count);

    const int32_t FLogID;
    const std::string FHost;
    const platform::Ipv4Address FAddress;
    const uint16_t FPort;
    const uint8_t FMode;
    const bool FUtcPrefix;
    const std::string FTimeFormat;
    const std::string FText;  // ToString, made once: it is logged with every line handed over
    std::vector<const TSaveLogItem*> FDelivered;
    platform::TcpClient FClient;  // before the writer: it outlives it
    TClientThread FThread;
};
