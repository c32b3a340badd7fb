// The device of a card reached over TCP. The library talks to such a card over two kinds of
// connection: short management requests to the card's port 1024 (CONNECT, DISCONN, TRYBABY and
// the commands, each on a connection of its own), and one long data connection from the card to a
// TCP server inside the device, over which the card streams CDC blocks (first generation) or
// second-generation frames. A silent card is checked with TRY requests and reopened; a port open
// for more than a day is reopened once a day.
//
// Threads:
// - the application's thread opens, closes, writes and reads (with the silence checks); it passes
//   the source's cancel token to every wait, so a close from another thread ends them at once.
//   A command write may run on another application's thread meanwhile (its source writes without
//   its lock): writes take the device's request turn, one at a time, and touch only what the
//   device's locks guard;
// - the data server's connection threads run the handlers (connect, execute, disconnect) and the
//   DISCONN of an unexpected loss; a stop from a handler's own thread never joins that thread;
// - one worker thread at a time runs the TRY request; the destructor cancels it and joins it;
// - after a recovery whose reopen failed, one thread sends the DISCONN the reopen owes; the
//   device's close and open, and the destructor, wait for it.
// Locks, outermost first: the request turn (one command at a time, held while the card answers;
// its wait is cut short by the cancel token), FDataLock (one received piece is processed at a
// time), the device lock
// (the base's error lock: error fields, TRY results, the data connection and the recovery flags),
// a ring's lock; FAddressLock and the pending-disconnect lock are leaves.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_BaseDevice.h"
#include "core/QV_CDCBlockData.h"
#include "platform/CriticalSection.h"
#include "platform/Event.h"
#include "platform/TcpClient.h"
#include "platform/TcpRequest.h"
#include "platform/TcpServer.h"
#include "platform/ThreadSafety.h"
#include "network/TCPThread.h"

enum TTryState : uint8_t { tryCleared = 0, tryRunning = 1, tryFinished = 2 };

// ---- the process-wide list of pending disconnects ----
// An entry is "UserID=" + user + "Port=" + the data-server port as 4 uppercase hex digits, kept
// with the address of the card it belongs to. Made by the first device, freed at unloading.
struct TMissingDisconnect {
    std::string text;
    std::string host;
};
void AddMissingDisconnect(const std::string& text, const std::string& host);
std::vector<TMissingDisconnect> MissingDisconnectsSnapshot();
void ClearMissingDisconnects();
// Makes the list when it does not exist yet (every device's constructor).
void EnsureMissingDisconnects();
// Frees the list (unloading, after every device is gone).
void FinalizeNetworkDeviceUnit();

class TQV_NetworkDevice : public TQV_BaseDevice {
public:
    static constexpr uint16_t kManagementPort = 1024;
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kReplyTimeoutMs = 10000;
    static constexpr int kConnectReplyMs = 100;
    static constexpr int kDataReadTimeoutMs = 1000;
    static constexpr size_t kMaxReplyBytes = 4096;
    // A CDC block larger than this is no block of a card: its header counts as bad.
    static constexpr uint32_t kMaxBlockSize = 1u << 20;
    static constexpr uint64_t kSilenceMs = 10000;
    static constexpr uint64_t kDailyReopenMs = 86400000;

    // host: the card's IPv4 address as dotted text; hostName: the name it was resolved from.
    TQV_NetworkDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool resetEventWhenEmpty,
                      const std::string& host, const std::string& hostName);
    // Closes the port, stops the data server, cancels and joins a running TRY, and joins every
    // connection thread before anything they use goes. Application's thread.
    ~TQV_NetworkDevice() override;

    std::string ToString() const override;

    // ---- virtual operations of the device ----
    // The serial number; while the card has not told it, a step of the flash read (a first-
    // generation card). Its source calls it without its lock: a failed request goes to the
    // caller only (TQV_WriteFailure::ToCaller), never into the error state.
    int32_t GetSerialNumberValue() override;
    bool CheckDeviceClosed() override { return false; }
    void ClosePort() override { Close(); }
    // The reopen and the daily renewal close the port while they wait for the card.
    bool RecoveryClosesPort() const override { return true; }
    // The device's state (FPeerClose) while the port is closed; None while it is open.
    TQV_PeerClose PeerClose() override;
    // Ping, data server, up to four CONNECTs, the wait for the card's data connection and the
    // commands of the tool context. Blocks up to a few seconds per CONNECT; the source's cancel
    // token ends every wait.
    bool OpenPort(std::string& errorText) override;
    std::string DeviceRead(uint8_t n) override;
    // One command as a CMD request, up to four tries while the card is busy; waits for the reply
    // (up to 10 s a try) in the device's request turn (its place taken now). The outcome becomes
    // the error state.
    bool DeviceWrite(const std::string& cmd) override;
    // The same for a source that writes without its lock: the place is taken under the lock, the
    // turn waited for without it (the cancel token ends that wait), and the outcome comes back
    // to the writer and stays out of the error state.
    platform::Turn::Place TakeWritePlace() override { return FRequestTurn.TakePlace(); }
    TQV_WriteOutcome WriteInPlace(platform::Turn::Place& place, const std::string& cmd) override;
    std::string ToolsRead(uint8_t n) override;
    bool ConfirmPeekedData(int32_t n) override;
    bool PeekInto(std::string& out, int32_t n) override;
    bool PeekChar(uint8_t& b) override;
    std::string PeekData(int32_t n) override;
    // A report reader's step on the receive ring, with the checks of a read: the silence checks
    // when nothing is there, the reset of the silence count when something is, and the daily
    // reopen.
    bool LookAtReceived(TRingLook& look) override;

    // ClosePort with its result: false when the card was unreachable (a pending disconnect is
    // recorded) or the server could not be stopped; the port is closed in both cases. With the
    // port closed, only the DISCONN the device owes (PeerClose), if any, once a failed
    // recovery's own sending of it has ended.
    bool Close();
    void SetServerPort(uint16_t port);
    uint16_t ServerPort() const { return FServerPort.load(); }
    const std::string& Host() const { return FHost; }
    const std::string& DeviceName() const { return FDeviceName; }

    // ---- management requests (each one short connection to port 1024) ----
    bool StartData();          // CONNECT, application's thread
    // DISCONN when one is due or the card's data connection is up; application's thread or a
    // server thread. Its outcome becomes the error state and what the device owes.
    bool StopData();
    bool TestDataConnected();  // TRYBABY, on the TRY worker; writes only the TRY fields
    // CMD, any application's thread (the request turn is the caller's); its outcome becomes the
    // error state.
    bool SendServerCmd(const std::string& cmd);
    virtual void BuildManagementRequest(const std::string& name, std::string& bytes, std::string& logText);
    virtual void BuildBlockRequest(int32_t length, int32_t target, bool encrypted, std::string& bytes,
                                   std::string& logText);
    virtual void BuildCommandRequest(const std::string& cmd, std::string& bytes, std::string& logText);
    void SetServerIP(const std::string& ip);
    std::string SocketError(int32_t code, const std::string& message);

    // What a reply (or its failure) of each request does to the device: results, texts, flags.
    // Pure of any socket, so that every reply can be tried without a card.
    bool EvaluateConnectReply(const platform::TcpRequestResult& r, const std::string& logText);
    bool EvaluateDisconnectReply(const platform::TcpRequestResult& r, const std::string& logText);

    // What became of one DISCONN request.
    struct TDisconnOutcome {
        bool connected = false;  // the connection to the card's management port was made
        bool notSent = false;    // cut short before the card had it: the subscription stays
        bool repeat = false;     // the card asked for the request again ("fe…")
        bool ok = false;         // answered "ok"
        bool expected = true;    // the card's close of the data connection counts as expected
        TQV_Result code = QV_No_Err;  // the failure, with its text
        std::string text;
        // The card had it: the subscription is over (also after an answer other than "ok").
        bool Done() const { return connected && !notSent && !repeat; }
    };
    // The outcome of a DISCONN reply (or of its failure), logged as the request's; pure of the
    // device's state.
    TDisconnOutcome DisconnectOutcome(const platform::TcpRequestResult& r, const std::string& logText);
    bool EvaluateTryReply(const platform::TcpRequestResult& r, const std::string& logText);
    bool EvaluateCommandReply(const platform::TcpRequestResult& r, const std::string& cmd, const std::string& logText,
                              TQV_WriteOutcome& out);

    // ---- data connection ----
    bool StartServer();
    // DISCONN when due, wait for the card's connection to end, stop and free the server. From a
    // connection thread it joins the other threads only; the server is freed later.
    bool StopServer();
    void CheckPeer(const std::string& data) REQUIRES(FDataLock);
    virtual void ProcessColdfireData(std::string data) REQUIRES(FDataLock);
    virtual void ProcessESPData(std::string data) REQUIRES(FDataLock);
    // One received piece as the execute handler processes it: the kept rest in front, the peer
    // detection, then the blocks or frames. Takes FDataLock.
    void ProcessReceivedData(std::string data) EXCLUDES(FDataLock);

    // ---- silence recovery (application's thread, inside the reads) ----
    bool ReceiveTimeExceeded();
    bool RecoverFromTCPError();
    // The daily renewal when it is due (noted for the fetch outside the inline wait mode).
    void CheckReconnect();
    bool ReconnectDue() const;

    // ---- state for the report reader's side, tests and the TRY ----
    TTryState TryState() const { return FTryState.load(std::memory_order_acquire); }
    bool TryResult();
    TQV_Result TryError();
    std::string TryErrorText();
    bool DeviceDisconnectNeccessary();
    bool ExpectedDisconnect();
    std::string MissingDisconnect();
    bool PingNeeded() const { return FPingNeeded.load(); }
    bool IgnoreDataUntilStreamInterrupted();
    uint8_t ErrorFlags();
    uint32_t ErrorCount() const { return FErrorCount.load(); }
    uint64_t LastReceiveTick();
    // The silence starts anew now (a CONNECT answered, a recovery check).
    void SetLastReceiveNow() EXCLUDES(FErrorLock);
    uint64_t OpenTick() const { return FOpenTick.load(); }
    uint8_t ReconnectUserID() const { return FReconnectUserID.load(); }
    // Marks the next CDC block as the first after a reopen (requested: the daily one), so that its
    // stream address is tested against the last one before the break.
    void SetReconnectMark(bool requested, bool on) EXCLUDES(FErrorLock);
    bool AfterReconnect();
    bool RequestedReconnect();
    bool HasDataConnection();
    std::string ServerIP() const;
    std::string RemainingData() EXCLUDES(FDataLock);
    platform::Mutex& DataLock() RETURN_CAPABILITY(FDataLock) { return FDataLock; }
    // Seams: the time-outs of the management requests (tests).
    void SetRequestTimeouts(int connectMs, int replyMs) {
        FConnectTimeoutMs.store(connectMs);
        FReplyTimeoutMs.store(replyMs);
    }

protected:
    // The silence recovery and the daily renewal that a read left to its fetch.
    void RunDeferredRecovery() override;

private:
    // One TRY: its worker, its client and its own cancel token.
    struct TTryJob {
        explicit TTryJob(uint32_t g) : generation(g) {}
        const uint32_t generation;
        platform::WakeFd cancel;  // signalled to end the TRY at once (a reopen, the destructor)
        std::unique_ptr<TTCPThread> thread;  // made last: it starts at once
    };
    struct TTryOutcome {
        bool result = false;
        TQV_Result error = QV_No_Err;
        std::string text;
        bool clearDisconnect = false;
    };
    TTryOutcome TryOutcome(const platform::TcpRequestResult& r, const std::string& logText);
    // Publishes a TRY's results when it is still the current one; the state goes last.
    bool PublishTry(const TTryOutcome& o, uint32_t generation) EXCLUDES(FErrorLock);

    // One CMD with its outcome, which is not written into the error state.
    bool CommandRequest(const std::string& cmd, TQV_WriteOutcome& out);
    // After a command went through: its own earlier failures (a busy card asked for a repeat) are
    // over; what the data connection recorded meanwhile (a lost link, lost data) stays.
    void ClearCommandErrors() EXCLUDES(FErrorLock);
    // DeviceWrite's steps in the turn: the stream restart, the tries, the login's text.
    TQV_WriteOutcome WriteCommand(const std::string& cmd);
    // The frame of every request: connect, build, write, read, close.
    platform::TcpRequestResult Request(const char* method, bool burst, const platform::WakeFd* cancel,
                                       const std::function<std::string(const platform::TcpClient&)>& build);
    // Takes the management connection; true when another thread's request uses it, so that this
    // request goes on a temporary connection of its own.
    bool AcquireManagementConnection() EXCLUDES(FErrorLock);
    void ReleaseManagementConnection(bool temporary) EXCLUDES(FErrorLock);
    bool StopDataOn(const platform::WakeFd* cancel);
    // One DISCONN request on the management port, cut short by cancel (nullptr: only its own
    // time-outs bound it). Touches neither the error state nor what the device owes: each caller
    // does, for its own step.
    TDisconnOutcome DisconnectRequest(const platform::WakeFd* cancel);
    // The text of a failed connect (a socket error's own text), logged with method.
    std::string ConnectFailText(const platform::NetResult& connect, const char* method);
    // The card cleared its buffer: the ring is emptied and marked, a stream restart ends.
    void CardClearedBuffer(const char* line) EXCLUDES(FErrorLock);
    // disconnect false: no DISCONN and no wait for the card to close (a failed open that owes its
    // DISCONN to the close); a data connection still up is closed as an expected one.
    bool StopServerOn(const platform::WakeFd* cancel, bool onServerThread, bool disconnect = true);
    // The end of an open that failed: the server goes; when the card may hold the subscription
    // asked for (the state is owed), without a DISCONN, which is left to the device's close.
    void EndFailedOpen();
    // Applies a DISCONN's outcome to the error state and to what the device owes (StopData's).
    void TakeDisconnOutcome(const TDisconnOutcome& o) EXCLUDES(FErrorLock);
    // The DISCONN the device still owes its card while the port is closed (PeerClose: Due or
    // Owed), if any, up to four tries while the card asks for a repeat, cut short by cancel:
    // Close's part for a port that is not open, the fetch's for one a step left due, and the
    // sender's after a failed recovery. Its failure leaves the error state as it was; a card it
    // cannot reach (or that keeps asking for a repeat) gets a pending-disconnect entry; cut short
    // before it left, it stays owed. The device's owner calls it, one at a time.
    bool FinishPeerClose(const platform::WakeFd* cancel);
    // The end of a reopen or renewal that failed (unless the device is leaving its source): the
    // link is lost, and the DISCONN the reopen owes goes at once (SendOwedDisconnectNow).
    void LoseLink() EXCLUDES(FErrorLock);
    // The DISCONN a failed reopen owes, on a thread of the device, so that it neither waits for
    // a close the application may never make nor holds up the calls waiting for the recovery.
    // Nothing cuts it but its own time-outs.
    void SendOwedDisconnectNow() EXCLUDES(FErrorLock);
    // Waits until that sending has ended (a no-op when none runs): before the device's close
    // looks at what it owes, before its next CONNECT, and before it is freed. Takes no lock of
    // the device while it waits, and no token: nothing reopens or recovers a device whose link
    // is lost, so only its close (made without the source's lock, the device taken out of its
    // source, as every close) and its destructor ever find a sending running.
    void AwaitOwedDisconnect() EXCLUDES(FErrorLock);
    // That sending runs now (started and not ended). No wait.
    bool OwedDisconnectSending();
    bool TestDataConnectedJob(TTryJob& job);
    void TakeConnectAbReply(const platform::TcpRequestResult& r, uint8_t requestedUser);
    // Sends DISCONN when due and waits for the card to close the data connection.
    bool OpenPortSteps(std::string& errorText);
    // Waits up to slices x sliceMs for the data connection to come (want true) or go.
    bool WaitDataConnection(bool want, int slices, int sliceMs, const char* logPrefix);
    bool CloseAndReopen();
    // The daily renewal: close, then open again. forSource: made by a source's fetch, which opens
    // again also after a failed close (its source reads no closed port); a failed open marks the
    // link lost.
    void Reconnect(bool forSource);
    // An open that succeeded drops the errors of its own tries; a loss that the card's first block
    // after a reopen showed while the open still ran stays for the report reader.
    void ClearOpenErrors() EXCLUDES(FErrorLock);
    void StartTry();
    void CancelTry();
    // Disconnects the data connection (expected), under the device lock.
    bool DisconnectDataConnectionLocked() REQUIRES(FErrorLock);
    // Frees the servers stopped from their own threads whose threads have ended (all: waits for
    // every one; the destructor only).
    void FreeStoppedServers(bool all = false);
    // The read operations' common path: the ring, then the silence checks.
    template <typename Take>
    bool ReadOrRecover(const char* what, Take&& take);
    void ShutdownServer();
    // The cancel token of the application's waits (the source's interrupter), or none.
    const platform::WakeFd* AppCancel() const;
    std::string ServerText() const;
    std::string CmdHex(const std::string& cmd) const;
    void Overflowing(TCircularBuffer& ring, const std::function<bool()>& write);
    // Data came: the recovery flags are reset and the silence starts anew.
    void MarkReceived() EXCLUDES(FErrorLock);
    void ResetErrorCountAfterData();

    // Handlers of the data server (connection threads).
    void ServerConnect(platform::TcpConnection& c);
    void ServerExecute(platform::TcpConnection& c);
    void ServerDisconnect(platform::TcpConnection& c);
    void ServerException(platform::TcpConnection& c, const std::exception* e);
    bool IsCurrentLink(const platform::TcpConnection& c) EXCLUDES(FErrorLock);
    void ProcessLocked(std::string& data) REQUIRES(FDataLock);

    // ---- constant after construction ----
    const std::string FHostName;
    const std::string FHost;
    platform::Ipv4Address FHostAddress{};
    bool FHostValid = true;
    const uint16_t FManagementPort = kManagementPort;
    const std::string FDeviceName;
    std::string FCryptPassword;  // nothing sets it: the login step of an open never runs

    std::atomic<int> FConnectTimeoutMs{kConnectTimeoutMs};
    std::atomic<int> FReplyTimeoutMs{kReplyTimeoutMs};

    // ---- the application's thread only ----
    std::atomic<uint8_t> FReconnectUserID{255};
    std::atomic<uint64_t> FOpenTick{0};
    // The recovery's count of failed checks; also reset by a read that finds data, which a read of
    // another thread under the source's lock may make while a fetch recovers without it.
    std::atomic<uint32_t> FErrorCount{0};
    std::string FLastConnectReply;  // the reply of the last CONNECT ("sv" makes a failed open's text)
    std::unique_ptr<TTryJob> FTryJob;  // the last TRY worker started
    // The sending of a failed recovery's DISCONN (SendOwedDisconnectNow), until someone waited
    // for its end.
    platform::Mutex FOwedDisconnectLock;  // a leaf: guards the pointer only, never held while joining
    std::unique_ptr<TTCPThread> FOwedDisconnectJob GUARDED_BY(FOwedDisconnectLock);

    std::atomic<bool> FPingNeeded{false};
    std::string FPingError;  // opening's ping (commands and the TRY keep their own)
    std::atomic<uint16_t> FServerPort{0};
    std::atomic<TTryState> FTryState{tryCleared};  // written last, after the TRY results

    // ---- under the device lock (the base's error lock) ----
    // The management connection is in use by a request: one request at a time on it; a busy one
    // is never shared.
    bool FManagementBusy GUARDED_BY(FErrorLock) = false;
    // What the card's subscription still asks of this device, and who sends its DISCONN
    // (TQV_PeerClose):
    // - Due (the card's "DeviceDisconnectNeccessary"): a DISCONN must be sent although no data
    //   connection is up (the card still knew a subscription, a stale one of this library holds
    //   the user slot, the tool context changed, the card dropped the link), by the step that
    //   runs: the open's next try, StopData, StopServer; one the card kept asking to repeat is
    //   sent by the source's next fetch (RunDeferredRecovery);
    // - Owed: from the moment a CONNECT may have reached the card (written and not refused: an
    //   "ok", no answer in time, an answer cut short or lost) until the open has succeeded, and
    //   after a DISCONN (or a close's ping) cut short before it left: an open that fails leaves
    //   it to the device's close (FinishPeerClose); a recovery whose reopen failed sends it
    //   at once on a thread of its own (SendOwedDisconnectNow);
    // - None once a DISCONN reached the card (unless it asked for a repeat) or the open succeeded.
    TQV_PeerClose FPeerClose GUARDED_BY(FErrorLock) = TQV_PeerClose::None;
    bool FExpectedDisconnect GUARDED_BY(FErrorLock) = false;
    std::string FMissingDisconnect GUARDED_BY(FErrorLock);
    bool FTryResult GUARDED_BY(FErrorLock) = false;
    TQV_Result FTryError GUARDED_BY(FErrorLock) = QV_No_Err;
    std::string FTryErrorText GUARDED_BY(FErrorLock);
    uint32_t FTryGeneration GUARDED_BY(FErrorLock) = 0;  // results of an older TRY are dropped
    uint64_t FLastReceiveTime GUARDED_BY(FErrorLock) = 0;  // monotonic tick of the last data, 0 = none
    uint8_t FErrorFlags GUARDED_BY(FErrorLock) = 0;
    bool FIgnoreDataUntilStreamInterrupted GUARDED_BY(FErrorLock) = false;
    bool FAfterReconnect GUARDED_BY(FErrorLock) = false;
    bool FRequestedReconnect GUARDED_BY(FErrorLock) = false;
    // The data server and its card connection (valid while its thread runs: the disconnect
    // handler clears it before that thread ends).
    std::unique_ptr<platform::TcpServer> FServer GUARDED_BY(FErrorLock);
    bool FServerStopping GUARDED_BY(FErrorLock) = false;
    platform::TcpConnection* FDeviceDataConnection GUARDED_BY(FErrorLock) = nullptr;
    // Accepted card connections whose disconnect handler has not run yet.
    std::vector<platform::TcpConnection*> FLinks GUARDED_BY(FErrorLock);
    // Servers stopped from one of their own threads: freed once those threads have ended.
    std::vector<std::unique_ptr<platform::TcpServer>> FStoppedServers GUARDED_BY(FErrorLock);
    // Set whenever the data connection comes or goes, and when a stop ends.
    platform::AutoEvent FLinkChanged;
    std::atomic<bool> FServerExists{false};
    std::atomic<bool> FServerActive{false};

    // ---- the data server's side: one piece at a time ----
    platform::Mutex FDataLock ACQUIRED_BEFORE(FErrorLock);
    std::string FRemainingData GUARDED_BY(FDataLock);
    std::string FLastBlockHeader GUARDED_BY(FDataLock);

    mutable platform::Mutex FAddressLock;  // guards the data server's address as the card reaches it
    std::string FServerIP GUARDED_BY(FAddressLock);
    std::string FServerIPBytes GUARDED_BY(FAddressLock);
};
