// The subscriber side of the TCP data service: a subscription to a remote data server (normally
// this library on another host) that hands every received line to its owner. The receiver runs a
// data server of its own, to which the remote server connects back; it sends each management
// request (CONNECT, ARCHIVE, DISCONN, TRYBABY, GETDATA, APPDATA) on a short connection of its own;
// it reads the data connection as lines (live) or as archive record blocks (archive), and, polled
// by a device, asks for the archive hour by hour and recovers after 10 s of silence.
//
// Two owners use it: a source's log subscription (a log type, optionally with a time prefix) and
// the remote data server device (all reports, or the archive between two times).
//
// Threads: the owner's (application's) thread opens, closes, sends application data and polls
// CheckDataTransferInterrupted; the receiver's data-server threads read the data connection and
// call the owner's callback; one-shot workers run the TRY and GET requests. The destructor joins
// the workers and the data-server threads before anything they use goes. The receiver's lock is
// never held while a socket, a sleep or a thread is waited for, nor while the callback runs.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"
#include "core/QV_LockOrder.h"
#include "network/TCPThread.h"
#include "platform/CriticalSection.h"
#include "platform/Event.h"
#include "platform/TcpRequest.h"
#include "platform/TcpServer.h"

class TQV_BaseDevice;

// The owner's callback, on a data-server thread: each received line (live) or piece of archive
// data (archive). Empty data: an error was recorded (LastError), e.g. the remote server closed
// the data connection.
using TQV_TcpReceivedObject = std::function<void(const std::string& data)>;

enum TRequestState : uint8_t { reqCleared, reqRunning, reqFinished };

// The result of the last TRY or GET request.
struct TRequestResults {
    std::string ErrorText;
    TQV_Result Error = QV_No_Err;
    bool Ok = false;
    TRequestState State = reqCleared;
};

// A report line of the FPGA kind travels as the hex text of its bytes (fourth character '1', not a
// 7901 report): it is turned into its report line, the header word's lowest bit cleared. Only a
// line made wholly of hexadecimal digits (at least two bytes) is converted; true when it was.
bool ConvertFpgaLine(std::string& line, const TFormatSettings& fs);

class TQV_TcpReceiver {
public:
    // A data line longer than the feed's six length digits can state is dropped.
    static constexpr size_t kMaxLineLength = 999999;
    // Archive data enter the device's ring in pieces of at most this many bytes while it is
    // nearly full, and the reader pauses kArchivePauseMs while less than this is free.
    static constexpr uint32_t kArchivePieceBytes = 10240;
    static constexpr int kArchivePauseMs = 100;
    // Silence after which a device subscription is checked (monotonic ticks).
    static constexpr uint64_t kSilenceMs = 10000;
    // Connections its own data server serves at once (the remote server needs one). A new one
    // beyond them closes the connection idle longest that has not authenticated, so that idle
    // connections never keep the remote server's connection out.
    static constexpr size_t kMaxDataServerConnections = 16;
    // A connection to its own data server that has not sent the authentication line this long
    // after it came is closed.
    static constexpr int kAuthTimeoutMs = 5000;
    // A close waits this long for the remote server to drop the data connection.
    static constexpr uint32_t kDataCloseWaitMs = 200;

    // host: the remote data server's IPv4 address as text (validated by the caller), port its
    // management port. Logs its creation; starts nothing.
    TQV_TcpReceiver(int32_t logID, std::string host, uint16_t port, TQV_TcpReceivedObject onReceived);
    // Joins the workers, stops the data server (sending DISCONN when the subscription is
    // started) and joins its threads. A DISCONN still owed then (a failed open's, or one the
    // owner's token cut before it left) goes without the token. Bounded: every request has its
    // time-outs.
    ~TQV_TcpReceiver();
    TQV_TcpReceiver(const TQV_TcpReceiver&) = delete;
    TQV_TcpReceiver& operator=(const TQV_TcpReceiver&) = delete;

    // The owner's cancel token (not owned; outlives the receiver): the waits of the owner's thread
    // (connect, reply, the close's wait for the data connection) end at once while it is raised,
    // except those of a DISCONN the destruction owes.
    void SetInterrupter(platform::Interrupter* interrupter) { FInterrupter.store(interrupter); }
    void SetLowLevelLog(bool on) { FLowLevelLog.store(on); }

    // ---- the owner's thread ----
    // Live subscription (CONNECT); true when already open. Blocks up to the request time-outs.
    bool OpenPort(const std::string& modeText, bool utc, const std::string& pattern);
    // Archive subscription (ARCHIVE, then GETDATA per hour) from start to end (0 = open end).
    // device: the owning device, whose receive ring's free space paces the reading.
    bool OpenArchive(TQV_BaseDevice* device, double start, double end);
    // DISCONN and stop of the own data server; true when not open (after the DISCONN a failed
    // open owes, if any).
    bool ClosePort();
    // What the subscription owes the remote server while the receiver is not open: Owed after an
    // open whose CONNECT or ARCHIVE the server may have taken (written, and not refused) failed or
    // was cut, and after a DISCONN cut short before it was written; the next ClosePort (or the
    // destruction) sends it. None otherwise, also while open (its close sends the DISCONN).
    TQV_PeerClose PeerClose() EXCLUDES(FLock);
    // APPDATA: the reply (any non-empty one) comes back in text. The last error stays unchanged.
    TQV_Result SendAppData(std::string& text);
    // GETDATA scheduling, end of archive, silence and recovery; true = the subscription is lost
    // or the archive ended (the reason is the last error). A data connection that the remote
    // server closed ends the subscription at once: nothing can come on it any more.
    // With deferReopen, a recovery that must close the subscription and open it again (which
    // waits for the remote server) leaves that to the owner: ReopenDue() tells, and the poll
    // reports nothing until the owner has called Reopen().
    bool CheckDataTransferInterrupted(bool deferReopen = false);
    bool ReopenDue() const { return FReopenDue.load(); }
    // The recovery's close and new open of the subscription; false when the new one failed (the
    // last error then says so).
    bool Reopen();
    // Refused while open (error "TcpReceiver: DataPort kann im laufenden Betrieb nicht geändert werden").
    void SetDataPort(uint16_t port);

    // ---- any thread ----
    void ClearError() EXCLUDES(FLock);
    TQV_Result LastError() EXCLUDES(FLock);
    std::string LastErrorText() EXCLUDES(FLock);
    void GetLastError(TQV_Result& code, std::string& text) EXCLUDES(FLock);
    uint16_t DataPort() EXCLUDES(FLock);
    // The own data server as the requests name it: local address + ":" + port.
    std::string DataAddress() EXCLUDES(FLock);
    std::string ToString() EXCLUDES(FLock);
    bool IsOpen() const { return FOpen.load(); }
    // The remote server closed the data connection (or reading it failed) while the subscription
    // was open: what has come is all that will.
    bool DataConnectionLost() EXCLUDES(FLock);

    // ---- test seams ----
    void SetRequestLimitsForTest(const platform::TcpRequestLimits& limits) { FLimits = limits; }
    void SetAuthTimeoutMsForTest(int ms) { FAuthTimeoutMs.store(ms); }
    // Reads c as if it had authenticated as the data connection of a live subscription (or, with
    // archiveDevice, of an archive one ending at archiveEnd), without server or requests.
    void AdoptDataConnectionForTest(platform::TcpConnection& c, TQV_BaseDevice* archiveDevice, double archiveEnd)
        EXCLUDES(FLock);
    // One execute step of the data server on c.
    void ExecuteForTest(platform::TcpConnection& c) { ServerExecute(c); }
    void DisconnectForTest(platform::TcpConnection& c) { ServerDisconnect(c); }
    TRequestResults TryResultForTest() EXCLUDES(FLock) {
        platform::MutexLock g(FLock);
        return FTryResult;
    }
    TRequestResults GetResultForTest() EXCLUDES(FLock) {
        platform::MutexLock g(FLock);
        return FGetResult;
    }

private:
    // ---- own data server (QV_TcpReceiver.cpp) ----
    bool StartServer();
    // disconnect false: the server stops without a DISCONN (which a failed open leaves owed).
    bool StopServer(bool disconnect = true);
    bool Open();  // steps shared by OpenPort and OpenArchive
    bool StartData();
    bool StopData();
    // ---- requests ----
    enum class TRequestStyle : uint8_t { ErrorLines, ExceptionLines, StopLines };
    struct TRequestOutcome {
        bool replied = false;   // a reply came (reply empty after a time-out or an empty line)
        bool timedOut = false;  // no reply line within the time-out
        std::string request;
        std::string reply;
        uint16_t localPort = 0;  // of the request's connection
        // The request may have reached the server: written (perhaps in part), not cut short
        // before it left.
        bool written = false;
        bool cancelled = false;  // the request's cancel token ended it
        TQV_Result code = QV_No_Err;  // when no reply came
        std::string text;
    };
    // Connects, sends the line makeLine gives and reads the reply, logging as the requests do.
    // limits: the request's own (nullptr: the receiver's).
    TRequestOutcome Exchange(const char* name, TRequestStyle style, const char* closedText,
                             const std::function<std::string(const std::string& localAddress)>& makeLine,
                             const platform::WakeFd* cancel, const platform::TcpRequestLimits* limits = nullptr)
        EXCLUDES(FLock);
    // A request answered "OK" or refused: QV_No_Err for "OK"; any other reply is refused (the
    // text names the request and the reply), none timed out (timeoutText); a failure keeps its
    // code and text. Logs "<name> successful" or the error line "<name> " + text.
    TQV_Result Judge(const char* name, const TRequestOutcome& out, const std::string& timeoutText, std::string& text);
    bool TestDataConnected() EXCLUDES(FLock);
    bool GetArchiveData() EXCLUDES(FLock);
    std::string SocketError(const platform::NetResult& r);
    const platform::WakeFd* OwnerCancel() const;
    void SetError(TQV_Result code, const std::string& text) EXCLUDES(FLock);
    std::string DataAddressLocked() const REQUIRES(FLock);
    std::string ToStringLocked() const REQUIRES(FLock);

    // ---- data connections (QV_TcpReceiverData.cpp), on the data-server threads ----
    void ServerConnect(platform::TcpConnection& c);
    void ServerExecute(platform::TcpConnection& c) EXCLUDES(FLock);
    void ServerExecuteLine(platform::TcpConnection& c) EXCLUDES(FLock);
    void ServerExecuteArchive(platform::TcpConnection& c) EXCLUDES(FLock);
    void ServerDisconnect(platform::TcpConnection& c) EXCLUDES(FLock);
    void ServerException(platform::TcpConnection& c, const std::exception* e) EXCLUDES(FLock);
    // A failed read of the data connection: logged, the error recorded and the owner told.
    void ReadFailed(platform::TcpConnection& c, const platform::NetResult& r, const char* where) EXCLUDES(FLock);
    bool CheckPeer(platform::TcpConnection& c) const;
    // Free space of the archive device's ring (0 without a device).
    uint32_t FreeSpace() EXCLUDES(FLock);
    bool IsDataConnection(const platform::TcpConnection& c) EXCLUDES(FLock);
    void Received(const std::string& data);

    // ---- recovery and workers (QV_TcpReceiverRecovery.cpp), the owner's thread ----
    bool ReceiveTimeExceeded() EXCLUDES(FLock);
    // FArchiveNext := 0 and the last error "End of archive data".
    void EndOfArchiveLocked() REQUIRES(FLock);
    bool RecoverFromTCPError(bool deferReopen) EXCLUDES(FLock);
    void StartWorker(std::unique_ptr<TTCPThread>& slot, TTCPThreadRequestFunction request);
    void JoinWorkers();

    // Set when made.
    const int32_t FLogID;
    const std::string FHost;
    const uint16_t FPort;
    platform::Ipv4Address FHostAddress{};
    std::string FHostText;  // FHostAddress in dotted decimal, compared with peers' addresses
    const TQV_TcpReceivedObject FOnReceivedObject;
    const TFormatSettings FFormatSettings;  // the process default, for FPGA lines
    platform::TcpRequestLimits FLimits;     // 10 s connect and reply time-outs

    std::atomic<bool> FLowLevelLog{false};
    std::atomic<int> FAuthTimeoutMs{kAuthTimeoutMs};
    // A close (or the destruction) is running: the loss of the data connection is then no error.
    std::atomic<bool> FClosing{false};
    std::atomic<bool> FOpen{false};
    std::atomic<platform::Interrupter*> FInterrupter{nullptr};

    // The owner's thread only.
    int32_t FRecoverCount = 0;
    // The recovery's reopen is left to the owner (deferReopen), which may make it without its
    // source's lock while a read of another thread polls: set until the reopen has ended.
    std::atomic<bool> FReopenDue{false};
    std::unique_ptr<platform::TcpServer> FServer;
    std::unique_ptr<TTCPThread> FTryThread;
    std::unique_ptr<TTCPThread> FGetThread;
    std::vector<std::unique_ptr<TTCPThread>> FRetiredWorkers;  // replaced while still running
    platform::WakeFd FWorkerStop;  // cuts the workers' requests short at destruction

    // Signalled while no data connection is set (the close waits for it).
    platform::ManualEvent FDataGone{true};

    // Guards what the owner's thread, the data-server threads and the workers share.
    mutable platform::Mutex FLock QV_OBJECT_LOCK;
    TQV_Result FLastError GUARDED_BY(FLock) = QV_No_Err;
    std::string FLastErrorText GUARDED_BY(FLock);
    TRequestResults FTryResult GUARDED_BY(FLock);
    TRequestResults FGetResult GUARDED_BY(FLock);
    bool FGetPending GUARDED_BY(FLock) = false;
    // The remote server may hold the subscription: from the moment its CONNECT or ARCHIVE is
    // written until a DISCONN reached the server, a refusal came, or the server dropped the data
    // connection. The receiver's one state of what it owes the server: a DISCONN is due while it
    // is set (sent by ClosePort, or owed to it when the receiver is not open: PeerClose).
    bool FDataStarted GUARDED_BY(FLock) = false;
    // The data connection ended without a close of ours; cleared by the next open.
    bool FDataLost GUARDED_BY(FLock) = false;
    std::string FModeText GUARDED_BY(FLock);
    bool FUtc GUARDED_BY(FLock) = false;
    std::string FTimeFormat GUARDED_BY(FLock);
    bool FArchiveMode GUARDED_BY(FLock) = false;
    std::string FArchiveStartText GUARDED_BY(FLock);
    double FArchiveNext GUARDED_BY(FLock) = 0;  // 0 once a record after the end time arrived
    double FArchiveEnd GUARDED_BY(FLock) = 0;
    // A GETDATA was answered "OK": its records may still be on their way when a later hour is
    // answered "ERR no archive data".
    bool FArchiveRecordsAsked GUARDED_BY(FLock) = false;
    // No hour is left to ask for (the last one is answered): the archive ends at the first
    // silence, once the records asked for have come.
    bool FArchiveEndsAtSilence GUARDED_BY(FLock) = false;
    TQV_BaseDevice* FDevice GUARDED_BY(FLock) = nullptr;  // not owned; the archive's pacing
    bool FServerCreated GUARDED_BY(FLock) = false;
    bool FServerActive GUARDED_BY(FLock) = false;
    std::string FLocalIP GUARDED_BY(FLock);
    uint16_t FDataPort GUARDED_BY(FLock) = 0;
    // The connection whose authentication line came from the remote server; compared, and shut
    // down while set (a connection is freed only after its disconnect handler cleared it here).
    platform::TcpConnection* FDataConnection GUARDED_BY(FLock) = nullptr;
    uint64_t FLastDataTick GUARDED_BY(FLock) = 0;  // monotonic ms of the last data; 0 = none
    bool FWaitAuth GUARDED_BY(FLock) = false;
};
