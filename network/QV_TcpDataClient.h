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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/QV_DllCommon.h"
#include "core/QV_LockOrder.h"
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

// One line or archive block as queued for subscribers, with the time it was handed over (a
// line's time prefix, a block's start time): immutable, one allocation, so that one copy serves
// every subscriber's queue. A TLineRef holds one reference; the last one frees it.
class TLineRef {
public:
    TLineRef() = default;
    // A new copy of first followed by second.
    static TLineRef Make(std::string_view first, double time, std::string_view second = std::string_view());
    TLineRef(TLineRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    TLineRef& operator=(TLineRef&& o) noexcept {
        if (this != &o) {
            Drop();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    TLineRef(const TLineRef&) = delete;
    TLineRef& operator=(const TLineRef&) = delete;
    ~TLineRef() { Drop(); }
    // Another reference to the same copy.
    TLineRef Share() const;
    explicit operator bool() const { return p_ != nullptr; }
    std::string_view Bytes() const;
    double Time() const;

private:
    struct Header;
    explicit TLineRef(Header* p) : p_(p) {}
    void Drop();
    Header* p_ = nullptr;
};

// The writer of one subscriber. Queueing appends to its list under a short lock and wakes the
// writer only when it is idle; the writer takes everything queued at once and sends it in large
// writes (lines copied back to back, with the subscriber's time prefix and CR LF), in order.
//
// A writer that has sent a batch and finds nothing new waits kGatherMs and looks again, and goes
// idle only after kIdleAfterGathers such waits found nothing: under a steady stream it gathers
// lines by itself, and the queueing thread makes no system call even when it is not scheduled
// for a few milliseconds; a line after a quiet spell wakes the writer at once.
//
// The writer of a live subscriber gives up on a reader that takes nothing for the send time-out;
// the writer of an archive subscriber is flow-controlled: it waits for a slow reader as long as
// the connection lives (keep-alive notices a peer that is gone), and a stop ends that wait at once.
class TClientThread {
public:
    // A subscriber that cannot keep up is failed once this many bytes wait for it (its lines, their
    // line ends and its own bookkeeping): a stalled reader costs bounded memory, however long or
    // short its lines. Archive blocks wait for room instead. The lines are shared: subscribers
    // lagging together hold them once. A replay at full speed hands over some 250 MB of lines a
    // second, so this is also how long a reader or writer may go unscheduled (some 60 ms there)
    // on a loaded machine before its subscriber is dropped.
    static constexpr size_t kMaxPendingBytes = 16u * 1024u * 1024u;
    static constexpr uint64_t kGatherMs = 1;
    static constexpr uint32_t kIdleAfterGathers = 10;
    // Lines are copied into writes of about this size.
    static constexpr size_t kSendBufferBytes = 256u * 1024u;

    // client: the subscriber's connection (not owned; outlives the thread). prefix: lines get
    // the time of their queueing formatted with pattern, and a blank, before them. flowControlled:
    // a write waits for the reader without a time limit, until the stop. Starts at once.
    TClientThread(int32_t logID, platform::TcpClient* client, std::string peer, bool prefix = false,
                  std::string pattern = std::string(), bool flowControlled = false);
    // Stops and joins.
    ~TClientThread();
    TClientThread(const TClientThread&) = delete;
    TClientThread& operator=(const TClientThread&) = delete;

    // Queue one line, written with the time prefix (its time: NowMs at the hand-over) and CR LF;
    // never blocks. Returns the writer's last error: QV_No_Err, or QV_WriteError for good after
    // the first failed write (or once more than kMaxPendingBytes wait).
    TQV_Result Send(TLineRef line) EXCLUDES(FLock);
    // The same without a time prefix (the authentication line).
    TQV_Result SendPlain(std::string line) EXCLUDES(FLock);
    // Queue one archive record. While more than kMaxPendingBytes wait it blocks until the writer
    // has made room, has failed or stopped, or cancel is signalled (then cancelled is set and
    // nothing is queued). For request threads only, never with a lock held.
    TQV_Result Send(const TStoreDataRecord& record, const platform::WakeFd* cancel, bool& cancelled) EXCLUDES(FLock);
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
    enum class Kind : uint8_t { Line, PlainLine, Block };
    struct Entry {
        TLineRef line;  // the line (without CR LF), or the whole archive block
        Kind kind = Kind::Line;
    };
    static size_t Bytes(const Entry& e) {
        return sizeof(Entry) + e.line.Bytes().size() + (e.kind == Kind::Block ? 0 : 2);
    }
    // cancel given: wait while the queue is full (archive records) instead of failing the subscriber.
    TQV_Result Queue(Entry&& entry, const platform::WakeFd* cancel = nullptr, bool* cancelled = nullptr)
        EXCLUDES(FLock);
    void LogIgnored(const Entry& entry);
    void Execute(platform::Thread& self);
    // Writes a batch in large writes; after a failure entry by entry (each then fails at once).
    void WriteBatch(const std::vector<Entry>& batch);
    void WriteEntry(const Entry& e);
    // One write of first and second back to back; written as for TcpClient::Write2. A
    // flow-controlled one waits for the reader until the stop (Cancelled).
    platform::NetResult Put(std::string_view first, std::string_view second, size_t* written = nullptr);
    // The log text and error of a failed write of entry e.
    void WriteFailed(const Entry& e, const platform::NetResult& r);
    const std::string& Prefix(double time);
    void SetError(const std::string& text) EXCLUDES(FErrorLock);

    const int32_t FLogID;
    platform::TcpClient* const FClient;
    const std::string FPeer;
    const bool FUtcPrefix;
    const std::string FTimeFormat;
    const bool FFlowControlled;

    platform::Mutex FLock QV_OBJECT_LOCK;  // guards the pending list, its size and the writer's idle flag
    std::vector<Entry> FPending GUARDED_BY(FLock);
    size_t FPendingBytes GUARDED_BY(FLock) = 0;
    bool FOverfull GUARDED_BY(FLock) = false;
    // The writer waits for a wake-up: the next entry queued wakes it.
    bool FIdle GUARDED_BY(FLock) = false;
    // Records waiting for room: the writer signals FRoom when it has taken the pending entries.
    int FRoomWaiters GUARDED_BY(FLock) = 0;
    platform::WakeFd FRoom;

    std::atomic<TQV_Result> FLastError{QV_No_Err};
    platform::Mutex FErrorLock QV_OBJECT_LOCK;  // guards FLastErrorText (written by the writer, read by the server)
    std::string FLastErrorText GUARDED_BY(FErrorLock);
    // Statistics: written by the writer only.
    std::atomic<int64_t> FWrittenCount{0};
    std::atomic<double> FWriteTimeUs{0};
    std::atomic<double> FWriteTimePerLine{0};

    // The writer's own (its thread only): the batch buffer, the last prefix made, and whether a
    // write has failed (every later entry is then written, and fails, on its own).
    std::string FBuffer;
    std::vector<size_t> FEnds;
    std::string FPrefix;
    double FPrefixTime = -1;
    bool FBroken = false;
    // A stop ended a write that waited for the reader: the rest of the batch is dropped.
    bool FCutByStop = false;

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

    // Connects (at most connectTimeoutMs, cut short by cancel), sets the send time-out (not for an
    // archive subscriber, whose writer waits for its reader) and the keep-alive, and queues the
    // authentication line. Runs on the request's connection thread before the subscriber is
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

    // Queue one line (with the time prefix when asked for, from the line's time); never blocks.
    // Under the server's list lock.
    TQV_Result SendData(const TLineRef& line);
    bool HasTimePrefix() const { return FUtcPrefix; }
    // Queue one archive block, in order with the subscriber's other traffic. On a request's
    // connection thread, without the server's list lock: while the subscriber's queue is full it
    // waits until the writer has made room, failed or stopped, or cancel is signalled (the
    // request's stop; the result is then QV_Err_RequestFailed).
    TQV_Result SendArchiv(const TStoreDataRecord& record, const platform::WakeFd* cancel);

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

    // Set by the server under its list lock.
    bool FSent7901 = false;
    bool FSent7902 = false;
    // Lines queued without error (SendData, under the server's list lock).
    int32_t FSentCount = 0;

    // A send found the writer failed: the server removes the subscriber.
    bool Failed() const { return FFailed.load(); }
    std::string LastErrorText() EXCLUDES(FErrorLock);

private:
    void SetErrorText(const std::string& text) EXCLUDES(FErrorLock);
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
    // Written by line sends (application's thread) and archive sends (request threads).
    std::atomic<bool> FFailed{false};
    platform::Mutex FErrorLock QV_OBJECT_LOCK;  // guards FLastErrorText
    std::string FLastErrorText GUARDED_BY(FErrorLock);
    platform::TcpClient FClient;  // before the writer: it outlives it
    TClientThread FThread;
};
