// The library's own TCP data server of one source. Remote receivers send one-line management
// requests (CONNECT, DISCONN, TRYBABY, ARCHIVE, GETDATA, APPDATA) naming their own data server;
// for CONNECT and ARCHIVE the server connects back and keeps a subscriber (TTcpDataClient) that
// writes through its own thread. The source hands over every fetched report line and every log
// line of the application; the server keeps the last FRAM block reports for late subscribers,
// saved log lines per key and a queue of application data for the application.
//
// Threads: the request handlers run on the listener's connection threads, several at once; the
// hand-over, the saved lines, the application-data queue and start/stop run on application
// threads. Every public operation may be called from any thread; none waits for a socket while
// holding a lock, and no lock is held while a thread is waited for.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_DllCommon.h"
#include "core/QV_LockOrder.h"
#include "network/QV_ArchiveStore.h"
#include "network/QV_TcpDataClient.h"
#include "platform/CriticalSection.h"
#include "platform/TcpServer.h"

// A saved log line; its key is (mode, code, subCode), mode = 16 + log type.
class TSaveLogItem {
public:
    TSaveLogItem(int32_t aMode, int32_t aCode, int32_t aSubCode, std::string aText)
        : FMode(aMode), FCode(aCode), FSubCode(aSubCode), FText(std::move(aText)) {}
    int32_t FMode;
    int32_t FCode;
    int32_t FSubCode;
    std::string FText;
};

// The application-data handler: the received text and the reply to fill; true when it handled
// the text, false to leave it to the server's own queue. Runs on a connection thread.
using TAppDataHandler = std::function<bool(const std::string& text, std::string& reply)>;

class TQV_TcpServer {
public:
    // Management connections served at once. A new one beyond them closes the one idle longest
    // (waiting for its next request); only while every one is answering a request is the new
    // one closed at once.
    static constexpr size_t kMaxManagementConnections = 64;

    explicit TQV_TcpServer(int32_t logID);
    // Stops the server (joins every thread) and frees everything.
    ~TQV_TcpServer();
    TQV_TcpServer(const TQV_TcpServer&) = delete;
    TQV_TcpServer& operator=(const TQV_TcpServer&) = delete;

    // Listens on port (0: chosen by the system) and opens the archive store. An active server
    // asked for port 0 or its own port stays as it is; another port moves it.
    bool StartServer(uint16_t port);
    // Removes every subscriber, stops the listener (joining its threads) and closes the store
    // (its writer writes what is queued and the state first). False when stopping failed.
    bool StopServer();
    bool Active();
    uint16_t Port();

    TQV_Result LastError();
    std::string LastErrorText();
    void SetVerbose(bool on) { FVerbose.store(on); }

    // nullptr/empty restores the default handling (the server's own queue).
    void SetOnAppData(TAppDataHandler handler);
    // The oldest queued application-data text, removed; false when none.
    bool GetAppData(std::string& text);

    void SetStorageEnabled(bool on);
    void SetArchivePath(std::string& message, const std::string& path);
    // One archive item (a length byte and a report frame) for the store, when one is open; the
    // reports of its source become lines through decoder. Never waits: when the store's writer
    // is behind, the store comes back, and the caller waits for room (WaitForRoom) once it
    // holds no lock; else nullptr.
    void StoreArchiveData(const std::string& item) { StoreArchiveData(item, TArchiveDecoder::None); }
    std::shared_ptr<TQV_ArchiveStore> StoreArchiveData(const std::string& item, TArchiveDecoder decoder);
    // For tests: waits up to ms until the store has written everything handed to it so far.
    bool FlushArchive(uint32_t ms);

    // Hand-over of every fetched report line / one log line (application's thread).
    void TakeDllData(const std::string& line);
    void TakeLogData(const std::string& text, int32_t logType);
    void SaveLogData(const std::string& text, int32_t logType, int32_t code, int32_t subCode);
    void ClearLogData(int32_t logType, int32_t code, int32_t subCode);

    int32_t GetClientCount();
    std::string GetClientsPendingText();
    std::string GetClientsWriteTimeText();

    // ---- seams (tests, and the archive when it exists) ----
    // How the archive store is made on start (default: CreateArchiveStore).
    void SetArchiveStoreFactory(TArchiveStoreFactory factory);
    // The address the listener binds (default: every local IPv4 address).
    void SetBindAddress(std::string address);
    // A management connection that sends nothing for this long is closed.
    void SetIdleTimeoutMs(int ms) { FIdleTimeoutMs.store(ms); }
    // The longest a CONNECT or ARCHIVE waits for the subscriber's data server to accept.
    void SetConnectTimeoutMs(int ms) { FConnectTimeoutMs.store(ms); }

private:
    // Shared: an archive request sends its blocks without the list lock, holding its subscriber
    // while a DISCONN or a failed hand-over may unlink it.
    using ClientPtr = std::shared_ptr<TTcpDataClient>;

    // ---- connection threads (QV_TcpServerRequests.cpp) ----
    void ServerConnect(platform::TcpConnection& c);
    void ServerExecute(platform::TcpConnection& c);
    void ServerDisconnect(platform::TcpConnection& c);
    void ServerException(platform::TcpConnection& c, const std::exception* e);
    std::string DoRequest(const std::string& line, platform::TcpConnection& c);
    std::string DoConnect(const TTcpRequest& r, platform::TcpConnection& c);
    std::string DoDisconnect(const TTcpRequest& r);
    std::string DoTry(const TTcpRequest& r);
    // The checks ARCHIVE and GETDATA share: an archive, a valid start time, its hour file.
    // False with the reply (logged) when one fails.
    bool ArchiveStart(const TTcpRequest& r, const char* op, bool logUtc, double& start, std::string& reply);
    std::string DoArchive(const TTcpRequest& r, platform::TcpConnection& c);
    std::string DoGet(const TTcpRequest& r, platform::TcpConnection& c);
    std::string DoAppData(const TTcpRequest& r);
    bool DefaultAppData(const std::string& text, std::string& reply);
    // Connects a new subscriber and lists it; the reply of its start.
    std::string StartData(ClientPtr client, platform::TcpConnection& c);
    TQV_Result SendArchive(const TTcpRequest& r, double start, std::string& errorText, platform::TcpConnection& c);
    ClientPtr FindArchiveClientLocked(const TTcpRequest& r) REQUIRES(FClientsLock);
    std::shared_ptr<TQV_ArchiveStore> Store();

    // ---- hand-over (QV_TcpServer.cpp) ----
    // One line handed to subscribers: the shared copy they queue is made once, when the first
    // subscriber needs it; a second one carries the time for subscribers with a time prefix (so
    // that the clock is read only when one of them takes the line). log: the log is open (each
    // send is logged).
    struct TOutLine {
        TOutLine(const std::string& t, bool l) : text(t), log(l) {}
        const std::string& text;
        const bool log;
        TLineRef plain, timed;
    };
    TQV_Result SendDataLocked(TTcpDataClient& client, TOutLine& out) REQUIRES(FClientsLock);
    void CheckSavedDataLocked(bool log) REQUIRES(FClientsLock);
    // Unlinks failed subscribers (logging prefix + ToString), retires them, and collects the
    // retired ones whose writers ended into done.
    void RemoveFailedLocked(const std::string& prefix, std::vector<ClientPtr>& done) REQUIRES(FClientsLock);
    void SetError(TQV_Result code, const std::string& text);
    void SetErrorCode(TQV_Result code);
    bool CreateServer();
    // Takes out the listeners stopped from their own threads once those threads have ended; the
    // caller frees them after letting go of the lock.
    std::vector<std::unique_ptr<platform::TcpServer>> TakeEndedServersLocked() REQUIRES(FControlLock);

    const int32_t FLogID;
    std::atomic<bool> FVerbose{false};
    std::atomic<int> FIdleTimeoutMs{60000};
    std::atomic<int> FConnectTimeoutMs{5000};
    // Log types with a line since the last change of report kind (bit n = log type n); read by
    // CONNECT on connection threads.
    std::atomic<uint8_t> FLogTypesAvailable{0};

    platform::Mutex FControlLock QV_OBJECT_LOCK;  // guards the listener, the port, the store and the archive settings
    std::unique_ptr<platform::TcpServer> FServer GUARDED_BY(FControlLock);
    // Listeners stopped from one of their own threads: freed at a later start or stop once their
    // threads have ended, else by the destructor.
    std::vector<std::unique_ptr<platform::TcpServer>> FStoppedServers GUARDED_BY(FControlLock);
    uint16_t FPort GUARDED_BY(FControlLock) = 0;
    std::string FBindAddress GUARDED_BY(FControlLock);
    std::shared_ptr<TQV_ArchiveStore> FStore GUARDED_BY(FControlLock);
    TArchiveStoreFactory FStoreFactory GUARDED_BY(FControlLock);
    bool FStorageEnabled GUARDED_BY(FControlLock) = false;
    std::string FArchiveBase GUARDED_BY(FControlLock);
    std::string FArchiveRoot GUARDED_BY(FControlLock);

    platform::Mutex FClientsLock QV_OBJECT_LOCK;  // guards the subscribers (with their delivered lists and flags),
                                                  // the saved lines and the kept reports
    std::vector<ClientPtr> FClients GUARDED_BY(FClientsLock);
    // Failed subscribers whose writers are ending; joined once they have ended.
    std::vector<ClientPtr> FRetired GUARDED_BY(FClientsLock);
    std::vector<std::unique_ptr<TSaveLogItem>> FSavedLogs GUARDED_BY(FClientsLock);
    std::string FLast7901 GUARDED_BY(FClientsLock);
    std::string FLast7902 GUARDED_BY(FClientsLock);
    uint8_t FLastReportKind GUARDED_BY(FClientsLock) = 0;

    platform::Mutex FAppDataLock QV_OBJECT_LOCK;  // guards the application-data queue and the handler
    std::deque<std::string> FAppData GUARDED_BY(FAppDataLock);
    TAppDataHandler FOnAppData GUARDED_BY(FAppDataLock);

    platform::Mutex FErrorLock QV_OBJECT_LOCK;  // guards the last error
    TQV_Result FLastError GUARDED_BY(FErrorLock) = QV_No_Err;
    std::string FLastErrorText GUARDED_BY(FErrorLock);
};
