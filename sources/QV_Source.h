// One source: a connection the application opened (or may open) with its settings, its
// logger, the decode state of its reports and at most one device with its report reader.
// Every operation runs on an application's thread under the source's own lock (TSourceAccess),
// which is never held while a fetch waits for the card: the fetch produces what is there under
// the lock, and when nothing is and the device would wait (receive event, pacing deadline, a
// serial line becoming readable), it lets go of the lock, waits, takes it again and produces
// once more, until its time is up. Queries and commands just take the lock. Only a close or an
// open that replaces the device raises the source's interrupter, which ends such a wait at once.
// A request that waits for a peer's answer (a network card's command, application data for a
// remote data server, a log subscription's requests) is made the same way: what it needs is
// decided under the lock, the device or receiver is kept alive, the lock is let go while the
// peer answers and taken again for the result, which counts only while the source still has
// that device. A close or reopen cuts such a request short through the same interrupter; the log
// subscription has an interrupter of its own, raised by its next change. A network card's link
// recovery that waits for the card (a reopen, the daily renewal) is left by the read to its fetch,
// which makes it the same way. A close takes the device out of the source under the lock (the
// source is closed from then on) and makes the device's own close, which may wait for the peer,
// without it; an open waits until that close has ended.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/QV_ArchiveDecoder.h"
#include "core/QV_CommonTypes.h"
#include "core/QV_DecodeState.h"
#include "core/QV_DllCommon.h"
#include "core/QV_Report.h"
#include "core/QV_ReportProcessing.h"
#include "platform/CacheLine.h"
#include "platform/CriticalSection.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Turn.h"
#include "qv_library.h"
#include "sources/MultiSourceLock.h"

struct TGetReportItem;
class TQV_BaseDevice;
class TQV_TcpServer;
class TQV_ArchiveStore;
class TQV_TcpReceiver;
enum class TQV_WaitMode : uint8_t;
enum class TQV_CardWait : uint8_t;
struct TQV_DeferredWait;
struct TQV_WriteOutcome;

class alignas(platform::kNoFalseSharing) TSourceItem final : public TReportSourceLink, public TReportLineSaver {
public:
    TSourceItem(int32_t id, TQV_Event* receiveEvent, bool eventFlag);
    ~TSourceItem() override;
    TSourceItem(const TSourceItem&) = delete;
    TSourceItem& operator=(const TSourceItem&) = delete;

    int32_t ID() const { return FID; }
    int32_t LoggerID() const { return FLogID; }
    const std::string& Name() const { return FName; }

    // The source's own lock: held by every export that touches the device, and by a report fetch
    // while it produces (never while it waits for the card). It is taken without the table lock
    // held (the table lock may be taken inside it). Take it through TSourceAccess.
    platform::Mutex& SourceLock() RETURN_CAPABILITY(FSourceLock) { return FSourceLock; }
    // Before a query, a command or a fetch takes the lock: a close or an open that waits for it
    // (its interrupter raised) goes first. A mutex is no queue: a thread that takes the lock
    // again and again (a tight loop of fetches) could otherwise keep it from the close for
    // seconds on a busy machine. Bounded, in case the raise is long.
    void YieldToClose() EXCLUDES(FSourceLock) { FInterrupt.WaitLowered(kYieldToCloseMs); }
    static constexpr uint64_t kYieldToCloseMs = 1000;
    // Raised only by what must end a fetch's wait for the card: a close or an open that replaces
    // the device (TSourceAccess with kEndsWaits, and the source itself before it closes or frees
    // its device). The device holds it too: it cuts short the waits of opening and recovery, and
    // its CancelFd() is the cancel token of the application's waits on descriptors.
    platform::Interrupter& Interrupt() { return FInterrupt; }
    // The turn of the changes of the log subscription (level 0 of the lock order).
    platform::Turn& TcpLogTurn() RETURN_CAPABILITY(FTcpLogTurn) { return FTcpLogTurn; }
    // The slot of the source's report order in the order table, 0 = none, kPlacingOrder while a
    // fetch places it (the table sets it): at most one order per source.
    std::atomic<int32_t>& OrderSlot() { return FOrderSlot; }
    static constexpr int32_t kPlacingOrder = -1;
    // The slot of the source's last order, tried first by its next one (0 = none). Read and
    // written only by the fetch that holds the source's order mark (OrderSlot).
    int32_t FOrderHint = 0;

    // ---- settings ----
    void SetDecimalSeparator(char c) REQUIRES(FSourceLock);
    char GetDecimalSeparator() const REQUIRES(FSourceLock) { return FDecode.FFormatSettings.DecimalSeparator; }
    const TFormatSettings& FormatSettings() const REQUIRES(FSourceLock) { return FDecode.FFormatSettings; }
    void SetWLTMode(int32_t mode) REQUIRES(FSourceLock);
    int32_t WLTMode() const REQUIRES(FSourceLock) { return FDecode.FWLTMode; }
    void SetReportLog(bool on) REQUIRES(FSourceLock);
    bool ReportLog() const REQUIRES(FSourceLock) { return FDecode.FReportLog; }
    void SetLowLevelLog(bool on) REQUIRES(FSourceLock);
    bool LowLevelLog() const REQUIRES(FSourceLock) { return FLowLevelLog; }
    void SetCalibFactorFloatToInt(int32_t value) REQUIRES(FSourceLock);
    int32_t CalibFactorFloatToInt() const REQUIRES(FSourceLock) { return FDecode.FCalibFactorFloatToInt; }
    void SetSend7016(bool on) REQUIRES(FSourceLock) { FDecode.FSend7016 = on; }
    void SetDebugDeleteNoError(bool on) REQUIRES(FSourceLock);
    void SetLogLimit(uint8_t limitType, uint32_t size) REQUIRES(FSourceLock);
    std::string GetDebugFileName() const;
    int32_t FCommandLimit = 0;

    // ---- connection ----
    // Splits into user id, name and parameter; QV_Err_BadFormat for a name that is empty
    // before its ':'. Sets the prefix and replay options of the source.
    TQV_Result SplitConnectionString(const std::string& text, uint8_t& userID, std::string& name,
                                     std::string& parameter) REQUIRES(FSourceLock);
    bool HostPrefix() const REQUIRES(FSourceLock) { return FHostPrefix; }
    bool LoopForEver() const override REQUIRES(FSourceLock) { return FLoopForEver; }
    bool WaitInterval() const REQUIRES(FSourceLock) { return FWaitInterval; }
    // Opens the named device; on failure ErrorText() says why and no device stays installed.
    TQV_Result OpenConnection(uint8_t userID, const std::string& name, const std::string& parameter, bool blockingIO,
                              bool contextTool) REQUIRES(FSourceLock);
    const std::string& ErrorText() const REQUIRES(FSourceLock) { return FErrorText; }
    TQV_Result CheckTooManyUsers() REQUIRES(FSourceLock);
    // Installs a device (owned from now on) with a new report reader, or none.
    void SetActualDevice(std::unique_ptr<TQV_BaseDevice> device, bool freeOld) REQUIRES(FSourceLock);
    // Closes the connection. The source counts as closed at once (its device is taken out under
    // the lock); the device's close, which may wait for its peer (a network card's stop command
    // and DISCONN, a remote data server's DISCONN, within their time-outs), runs without the lock,
    // so that queries, fetches and commands of other threads answer as for a closed source
    // meanwhile. Returns once that close, and every other close of this source still running,
    // has ended: an open that follows finds the peer released. Called and returns with the lock
    // held.
    void CloseConnection() REQUIRES(FSourceLock);
    // The close an open makes first: also closes (without the lock) a device that another open
    // installed while this one waited for a running close, until the source has none and no
    // close of it runs. Called and returns with the lock held.
    void CloseBeforeOpen() REQUIRES(FSourceLock);
    // The first half of a close, for a fetch that met a fatal result: the device is taken out
    // (the source is closed from now on) and waits for its close, which the fetch makes without
    // the lock before it returns (or the next CloseConnection, if none does).
    void DetachDevice() REQUIRES(FSourceLock);
    TQV_ReportDevice* ActualDevice() const REQUIRES(FSourceLock) { return FActualDevice.get(); }
    TQV_BaseDevice* Device() const REQUIRES(FSourceLock) { return FDevice.get(); }
    bool HasDevice() const REQUIRES(FSourceLock) { return FDevice != nullptr; }

    // ---- queries (the neutral value without a device) ----
    TQV_DeviceStartState GetDeviceStartState() const REQUIRES(FSourceLock);
    int32_t GetBufferAmount() const REQUIRES(FSourceLock);
    int32_t GetTransmitBufferAmount() const REQUIRES(FSourceLock);
    int32_t GetUserID() const REQUIRES(FSourceLock);
    int32_t GetDeviceType() const REQUIRES(FSourceLock);  // 255 without a device
    bool IsFileDevice() const REQUIRES(FSourceLock);
    bool IsSerialDevice() const REQUIRES(FSourceLock);
    // A network card's may wait for the card without the lock (called and returns with it held).
    int32_t GetSerialNumber() REQUIRES(FSourceLock);
    int32_t GetHardFeature() const REQUIRES(FSourceLock);
    int32_t GetFirmwareVersion() const REQUIRES(FSourceLock);
    int32_t GetPendingCmdsCount() const REQUIRES(FSourceLock);

    // ---- commands ----
    // QV_CmdIgnored for every refusal, with the refusal text in place of the command bytes. A
    // command that waits for the card's answer (writesWaitForPeer) lets go of the lock meanwhile;
    // called and returns with it held.
    TQV_Result SendCommand(std::string& command) REQUIRES(FSourceLock);
    TQV_Result RemoteLogin(int32_t password, std::string& errorText) REQUIRES(FSourceLock);
    // The card's calibration values and FHR table (the exports' checks passed, a device open):
    // written, or the FHR read's first slice asked for, through the device. A network card's
    // writes wait for the card without the lock (called and return with it held).
    bool WriteCalibrationData(const std::string& text) REQUIRES(FSourceLock);
    bool WriteFHRData(const std::string& text) REQUIRES(FSourceLock);
    bool ReadFHRData() REQUIRES(FSourceLock);

    // ---- reports ----
    // Produces the report of one order on the caller's thread (state 1, then 2). Takes the source
    // lock for each production; waits for the card without it (see the header comment) at most
    // the read time-out, or until a replay's pacing deadline, and answers as a wait that brought
    // nothing when a close or reopen ends the wait.
    void GetReportForOrder(TGetReportItem* order) EXCLUDES(FSourceLock);
    // Makes a wait that a read of the device noted (TQV_WaitMode::Defer) without the source lock,
    // at most until the tick deadlineTick: other threads use the source meanwhile, and a close or
    // a reopen ends it at once (Interrupted; the device stays until the wait has ended). Called
    // and returns with the lock held; the device may have been closed or replaced by then. The
    // wait is spent (emptied, its descriptor closed) before the lock is taken again.
    TQV_CardWait WaitForCardUnlocked(TQV_DeferredWait& wait, uint64_t deadlineTick) REQUIRES(FSourceLock);
    // Runs what a read left for the recovery of the device's link (TQV_DeferredWait::Kind::
    // Recovery: a network card's reopen or daily renewal, which wait for the card) without the
    // source lock, as a request to the peer is made: other threads use the source meanwhile, and
    // a close or a reopen cuts it short. Called and returns with the lock held; the device may
    // have been closed or replaced by then.
    void RecoverUnlocked() REQUIRES(FSourceLock);
    // While such a recovery runs and keeps the port closed (RecoveryClosesPort), the port may
    // read closed although the source is open: a command, the login, the tools data and the
    // record read first wait for the recovery to end, without the lock, counted among the waits
    // that a close or reopen ends at once (the device may be gone or replaced since); a raise of
    // the interrupter that replaces nothing only lets its raiser go first. True when the
    // recovery waited for could not make the link again and no close or open of the application
    // came since (lostText says so; the fetch closes the connection). Called and returns with
    // the lock held.
    bool AwaitRecovery(std::string& lostText) REQUIRES(FSourceLock);
    // Test seam: called without the lock after each device's close that a close or an opening
    // ran without the lock (FinishCloses) has ended.
    void SetCloseEndedHookForTest(std::function<void()> hook) REQUIRES(FSourceLock) {
        FCloseEndedHook = std::move(hook);
    }
    // Test seam: called at the start of AwaitRecovery's wait, without the lock.
    void SetRecoveryWaitHookForTest(std::function<void()> hook) REQUIRES(FSourceLock) {
        FRecoveryWaitHook = std::move(hook);
    }
    TQV_Result GetReport(std::string& text, int64_t& deviceMs) REQUIRES(FSourceLock);
    // One raw report with the kept reports, the repeat filter and the synthetic reports.
    TQV_Result ProcessString(std::string& raw) REQUIRES(FSourceLock);
    int32_t GetReportIntervalMs() const REQUIRES(FSourceLock);
    TQV_Result GetToolsData(std::string& text) REQUIRES(FSourceLock);
    TDecodeState& DecodeState() REQUIRES(FSourceLock) { return FDecode; }

    // ---- output folder, debug log and data files ----
    void SetOutputPath(std::string& errorText, const std::string& path) REQUIRES(FSourceLock);
    std::string GetOutputPath() const REQUIRES(FSourceLock) { return FOutputPath; }
    void SetDebugLog(std::string& errorText, bool enable, const std::string& name) REQUIRES(FSourceLock);
    // False when saving does not start (no device, a kind without raw data, a file error).
    bool StartSaveBinaryData(const std::string& name) REQUIRES(FSourceLock);
    bool StopSaveBinaryData() REQUIRES(FSourceLock);
    bool StartSaveReportData(const std::string& name) REQUIRES(FSourceLock);
    bool StopSaveReportData() REQUIRES(FSourceLock);
    bool IsSavingReportData() const REQUIRES(FSourceLock) { return FReportFile.IsOpen(); }
    void SaveReportLine(const std::string& line) override REQUIRES(FSourceLock);

    // ---- data server (QV_SourceServer.cpp) ----
    // Creates the server on first use (logger, verbose flag, archive settings) and returns it;
    // the caller starts it without the source lock (its threads may call back into exports).
    std::shared_ptr<TQV_TcpServer> PrepareTcpServer() REQUIRES(FSourceLock);
    // The server, or none.
    std::shared_ptr<TQV_TcpServer> TcpServer() const REQUIRES(FSourceLock) { return FTcpServer; }
    // Starts the server (0 = any free port, written back). Joins no thread unless the port changes.
    bool StartTcpServer(uint16_t& port) REQUIRES(FSourceLock);
    // True when a server exists and stopping it failed.
    bool StopTcpServer() REQUIRES(FSourceLock);
    std::string GetTcpServerError() const REQUIRES(FSourceLock);
    void EnableArchive(bool on) REQUIRES(FSourceLock);
    // The message is empty unless the server refuses a new path while its archive is open.
    void SetupArchive(std::string& message, const std::string& path) REQUIRES(FSourceLock);
    // nullptr restores the default handling; QV_Err_ServerDown without a server.
    TQV_Result SetTcpAppDataCallback(TQV_OnAppData callback, void* userData) REQUIRES(FSourceLock);
    void TcpReportLog(const std::string& text, int32_t logType) REQUIRES(FSourceLock);
    void TcpSaveLogData(const std::string& text, int32_t logType, int32_t code, int32_t subCode)
        REQUIRES(FSourceLock);
    void TcpClearLogData(int32_t logType, int32_t code, int32_t subCode) REQUIRES(FSourceLock);

    // ---- a remote data server's log stream (QV_SourceTcpLog.cpp) ----
    // Lines a subscription keeps until the application takes them, and the bytes of their texts:
    // of a line only what Multi_GetTcpLog can hand out (its buffer of 1024 bytes with the NUL) and
    // whether it was longer.
    static constexpr size_t kTcpLogLines = 10000;
    static constexpr size_t kTcpLogLineBytes = 1023;
    static constexpr size_t kTcpLogBytes = 8u << 20;
    // text: "<IP>:<Port>" in, the error text out. Subscribes to log type mode (with a time prefix
    // in timeFormat when utc is set), after the subscription that was has ended. Blocks up to the
    // request time-outs without the lock (called and returns with it held), in the log stream's
    // turn; the next change of the subscription cuts it short.
    TQV_Result OpenTcpLog(std::string& text, const std::string& mode, bool utc, const std::string& timeFormat)
        REQUIRES(FSourceLock);
    // Ends the subscription (its threads joined, DISCONN sent) and empties the ring; cuts short a
    // change or application data of the log stream that is running. Waits without the lock as
    // OpenTcpLog does.
    void CloseTcpLog() REQUIRES(FSourceLock);
    // The oldest received line (at most kTcpLogLineBytes; *longer tells whether the line was cut);
    // QV_Err_ReceiveBufferOverflow once after lines were dropped; with an empty ring the
    // receiver's error (its text as the line).
    TQV_Result GetTcpLog(std::string& line, bool* longer = nullptr) REQUIRES(FSourceLock);
    // The receiver's line callback, on its data-server thread: takes only the ring's lock.
    void TcpLogReceived(const std::string& line) EXCLUDES(FTcpLogLock);
    // Application data to the remote data server (of the log stream, else of a "TCP:" device);
    // its reply comes back in text. Waits for the reply without the lock (called and returns
    // with it held).
    TQV_Result TcpAppData(std::string& text) REQUIRES(FSourceLock);

    // ---- what the report reader asks of its source ----
    int32_t ReportSourceID() const override { return FID; }
    int32_t ReportLoggerID() const override { return FLogID; }
    bool ReportLogEnabled() const override REQUIRES(FSourceLock) { return FDecode.FReportLog; }

    // Test seam: when set, report production calls this instead of the device.
    using ReportHook = std::function<TQV_Result(std::string& text, int64_t& deviceMs)>;
    void SetReportHookForTest(ReportHook hook) REQUIRES(FSourceLock) { FReportHook = std::move(hook); }

private:
    // Counts the waits a fetch makes without the source lock. Whoever closes or frees the device
    // they wait on first ends them (EndUnlockedWaits): a wait begins only under the source lock,
    // so none begins while the closer holds it.
    class TUnlockedWaits {
    public:
        void Enter();
        void Leave();
        // Raises the interrupter until no wait is left.
        void End(platform::Interrupter& interrupter);
        // Waits until none is left, without raising anything (no lock may be held).
        void WaitEnded();
        bool Idle();

    private:
        std::mutex m_;
        std::condition_variable ended_;
        int32_t count_ = 0;  // guarded by m_
    };

    // Ends the fetch's waits and the device's requests without the lock before the device is
    // closed or replaced.
    void EndUnlockedWaits() REQUIRES(FSourceLock) { FUnlockedWaits.End(FInterrupt); }
    // Takes the device and its report reader out of the source (the requests without the lock
    // ended first); the reader is freed, the device handed to the caller.
    std::shared_ptr<TQV_BaseDevice> TakeOutDevice() REQUIRES(FSourceLock);
    // Takes the device (there is one) out into FDetached, where its close waits for whoever
    // closes without the lock (FinishCloses, or the fetch that detached it).
    void RetireDevice() REQUIRES(FSourceLock);
    // The devices taken out and not yet closed, each counted among the running closes.
    std::vector<std::shared_ptr<TQV_BaseDevice>> TakeDetached() REQUIRES(FSourceLock);
    // The same, appended to devices (nothing when there are none).
    void TakeDetachedInto(std::vector<std::shared_ptr<TQV_BaseDevice>>& devices) REQUIRES(FSourceLock);
    // Closes and frees devices taken out (without the lock: a close may wait for the peer);
    // closed, when given, is called after each.
    void RunCloses(std::vector<std::shared_ptr<TQV_BaseDevice>> devices,
                   const std::function<void()>* closed = nullptr) noexcept EXCLUDES(FSourceLock);
    // Runs the closes waiting in FDetached and waits for those other threads run, without the
    // lock; called and returns with it held.
    void FinishCloses() REQUIRES(FSourceLock);
    // Ends the application data sent through the log subscription before it changes.
    void EndTcpLogRequests() REQUIRES(FSourceLock) { FTcpLogRequests.End(FTcpLogInterrupt); }
    // Runs request on what keep holds without the source lock, counted in waits (whoever ends
    // those raises their interrupter until the request has left). keep is let go before the
    // request leaves the count, so that what it holds is freed only by its owner, under the lock.
    // Called and returns with the lock held (also when request throws).
    template <typename R, typename T, typename F>
    R RunUnlocked(TUnlockedWaits& waits, std::shared_ptr<T> keep, F&& request) REQUIRES(FSourceLock) {
        waits.Enter();
        FSourceLock.unlock();
        try {
            R result = request(*keep);
            keep.reset();
            waits.Leave();
            FSourceLock.lock();
            return result;
        } catch (...) {
            keep.reset();
            waits.Leave();
            FSourceLock.lock();
            throw;
        }
    }
    // A command of a kind whose writes wait for the card: its place among the device's requests
    // taken now, written without the lock. sameDevice: the source still has the device (and its
    // reader) it was written to.
    TQV_WriteOutcome WriteCommandUnlocked(const std::string& cmd, bool& sameDevice) REQUIRES(FSourceLock);
    // Empties the ring of received log lines and lets go of its storage.
    void ClearTcpLogRing() EXCLUDES(FTcpLogLock);
    // A change of the log subscription, in place's turn (taken under the lock): waits for the
    // turn without the lock, ends the application data of the subscription, and returns with the
    // subscription's receiver taken out of the source and the lock released. EndTcpLogChange
    // takes the lock again and ends the turn.
    std::shared_ptr<TQV_TcpReceiver> BeginTcpLogChange(platform::Turn::Place& place) RELEASE(FSourceLock)
        ACQUIRE(FTcpLogTurn);
    void EndTcpLogChange(platform::Turn::Place& place) ACQUIRE(FSourceLock) RELEASE(FTcpLogTurn);
    // One production of a fetch with the device's reads in the given wait mode; a wait a read
    // noted (TQV_WaitMode::Defer) comes back in wait when the production brought nothing.
    TQV_Result Produce(TGetReportItem* order, int64_t& deviceMs, TQV_WaitMode mode, TQV_DeferredWait& wait)
        REQUIRES(FSourceLock);
    std::string DataFileName(const std::string& name, const char* suffix) const REQUIRES(FSourceLock);
    TQV_Result FetchReport(std::string& text) REQUIRES(FSourceLock);
    // The fetch's table of the reader's results for binary kinds: the text the application gets,
    // and the closing of the connection on a fatal result.
    void ApplyResultTable(TQV_Result result, std::string& raw) REQUIRES(FSourceLock);
    void StoreArchiveData(const std::string& report) REQUIRES(FSourceLock);
    // ---- archive (QV_SourceArchive.cpp) ----
    // The decoder this source's binary reports are decoded with, as the archive names it.
    TArchiveDecoder ArchiveDecoder() const REQUIRES(FSourceLock);
    // A report of an "ARCHIVE:" device into its line, with the decoder the archive last named; a
    // decoder report switches to its decoder and gives no line.
    void DecodeArchivedReport(const std::string& raw, std::string& line) REQUIRES(FSourceLock);
    // True when raw is a decoder report ($7F60), whose decoder the source then uses (an unknown
    // one is logged and the decoder kept); false for any other report, which is left alone.
    bool TakeArchiveDecoderReport(const std::string& raw) REQUIRES(FSourceLock);
    // The store whose writer the fetch waits for (the archive's queue was over its bound when a
    // report was handed to it), taken out; nullptr when none.
    std::shared_ptr<TQV_ArchiveStore> TakeArchiveRoomWait() REQUIRES(FSourceLock);
    void TakeDllData(const std::string& line) REQUIRES(FSourceLock);
    bool ConnectionClosed() const REQUIRES(FSourceLock);
    // The device's own recovery could not make its link again and its ring holds no more whole
    // report: the connection is closed with the device's text as the line, QV_Err_Disconnected.
    TQV_Result CloseLostLink(std::string& line) REQUIRES(FSourceLock);
    TQV_Result OpenDevice(std::unique_ptr<TQV_BaseDevice> device, bool blockingIO, bool contextTool, uint8_t userID,
                          bool setUserID) REQUIRES(FSourceLock);

    // Set when the source is made; constant until unloading.
    const int32_t FID;
    TQV_Event* const FReceiveEvent;
    const bool FEventFlag;
    const int32_t FLogID;
    const std::string FName;

    // The source's own lock: everything below it. Exports take it through TSourceAccess; a fetch
    // takes it in GetReportForOrder. Taken before the table lock, never the other way round.
    platform::Mutex FSourceLock ACQUIRED_BEFORE(MultiSourceTableLock);
    ReportHook FReportHook GUARDED_BY(FSourceLock);
    std::function<void()> FRecoveryWaitHook GUARDED_BY(FSourceLock);
    std::function<void()> FCloseEndedHook GUARDED_BY(FSourceLock);
    std::string FOutputPath GUARDED_BY(FSourceLock);
    // Owned: the device and its report reader (the reader goes first). Shared only with a
    // request that waits for the device's peer without the lock (RunUnlocked), which lets go of
    // it before it leaves the count a close waits for, and with the close, which takes it out
    // and frees it without the lock (RunCloses).
    std::shared_ptr<TQV_BaseDevice> FDevice GUARDED_BY(FSourceLock);
    std::unique_ptr<TQV_ReportDevice> FActualDevice GUARDED_BY(FSourceLock);
    // Devices taken out of the source whose close has not begun yet (DetachDevice).
    std::vector<std::shared_ptr<TQV_BaseDevice>> FDetached GUARDED_BY(FSourceLock);
    // Counts the devices taken out whose close has not ended: an open waits until none is left.
    TUnlockedWaits FCloses;
    // Counts the devices installed and removed: a request made without the lock applies its
    // result only when it has not changed.
    uint64_t FDeviceGeneration GUARDED_BY(FSourceLock) = 0;
    // The generation from which on the source is closed because its device lost its link (the
    // fetch that closed it set it); 0 = none.
    uint64_t FLostLinkGeneration GUARDED_BY(FSourceLock) = 0;
    bool FHostPrefix GUARDED_BY(FSourceLock) = false;
    bool FDebugDeleteNoError GUARDED_BY(FSourceLock) = false;
    bool FLowLevelLog GUARDED_BY(FSourceLock) = false;
    std::string FErrorText GUARDED_BY(FSourceLock);
    TGetReportItem* FCurrentOrder GUARDED_BY(FSourceLock) = nullptr;
    // Binary reports held back, oldest first (a cleared buffer can hold back one while the
    // check for too many users keeps another).
    std::deque<std::string> FKeptBinaryReports GUARDED_BY(FSourceLock);
    std::string FKeptTextReport GUARDED_BY(FSourceLock);
    std::string FLastErrorText GUARDED_BY(FSourceLock);
    std::string FRawReport GUARDED_BY(FSourceLock);  // the report being decoded, kept from fetch to fetch
    TDecodeState FDecode GUARDED_BY(FSourceLock);
    bool FArchiveEnabled GUARDED_BY(FSourceLock) = false;
    std::string FArchivePath GUARDED_BY(FSourceLock);
    // Set by a hand-over to an archive whose writer is behind: the fetch waits for it once it
    // has let go of the lock.
    std::shared_ptr<TQV_ArchiveStore> FArchiveRoomWait GUARDED_BY(FSourceLock);
    // The decoder the "ARCHIVE:" device's archive named last; None (first generation) until one
    // does, again at every opening.
    TArchiveDecoder FArchiveDecoder GUARDED_BY(FSourceLock) = TArchiveDecoder::None;
    // The data server, created on first start and kept until the source goes. Shared so that an
    // export can stop it after letting go of the source lock.
    std::shared_ptr<TQV_TcpServer> FTcpServer GUARDED_BY(FSourceLock);
    // The subscription to a remote data server's log stream, or none. Set when it has opened;
    // shared only with application data sent through it without the lock (RunUnlocked).
    std::shared_ptr<TQV_TcpReceiver> FTcpReceiver GUARDED_BY(FSourceLock);
    // Changes of the subscription (OpenTcpLog, CloseTcpLog) that have taken their place in
    // FTcpLogTurn and not ended yet.
    int32_t FTcpLogChanges GUARDED_BY(FSourceLock) = 0;
    platform::File FReportFile GUARDED_BY(FSourceLock);
    std::string FReportLineBuffer GUARDED_BY(FSourceLock);  // the line with its CR LF, reused
    bool FLoopForEver GUARDED_BY(FSourceLock) = false;
    bool FWaitInterval GUARDED_BY(FSourceLock) = false;

    // The ring of lines received from a remote log stream: written by the receiver's thread,
    // read by the application's. The list grows to kTcpLogLines, then slots are reused.
    struct TTcpLogLine {
        std::string text;  // at most kTcpLogLineBytes of the line
        bool longer = false;
    };
    platform::Mutex FTcpLogLock ACQUIRED_AFTER(FSourceLock);
    std::vector<TTcpLogLine> FTcpLines GUARDED_BY(FTcpLogLock);
    size_t FTcpBytes GUARDED_BY(FTcpLogLock) = 0;  // the texts kept, at most kTcpLogBytes
    size_t FTcpWriteIndex GUARDED_BY(FTcpLogLock) = 0;
    size_t FTcpReadIndex GUARDED_BY(FTcpLogLock) = 0;
    size_t FTcpLineCount GUARDED_BY(FTcpLogLock) = 0;
    bool FTcpOverflow GUARDED_BY(FTcpLogLock) = false;
    std::atomic<bool> FTcpLogLowLevel{false};  // FLowLevelLog, for the receiver's thread

    // One change of the log subscription at a time (level 0 of the lock order, before the
    // source lock): a change waits for it without the lock, raising FTcpLogInterrupt meanwhile,
    // so that the change that holds it, and the requests of its receiver, end at once.
    platform::Turn FTcpLogTurn ACQUIRED_BEFORE(FSourceLock);
    // The cancel token of the log subscription's requests (its receiver's waits).
    platform::Interrupter FTcpLogInterrupt;
    // Application data sent through the log subscription without the lock.
    TUnlockedWaits FTcpLogRequests;

    // Raised by a close or a reopen, also while it waits for the source lock (no lock of its own
    // to take).
    platform::Interrupter FInterrupt;
    // The fetch's waits for the card and the device's requests made without the lock.
    TUnlockedWaits FUnlockedWaits;
    std::atomic<int32_t> FOrderSlot{0};
};

// Holds a source's lock for a scope. The lock is never held long (a fetch lets go of it while it
// waits for the card), so a query or a command just takes it. A close or an open that replaces
// the device (kEndsWaits) also raises the source's interrupter while it waits for the lock: a
// fetch in production then gives its turn up at once, and waits of an opening or a recovery
// under the lock end.
class SCOPED_CAPABILITY TSourceAccess {
public:
    enum TEndsWaits { kEndsWaits };
    explicit TSourceAccess(TSourceItem& s) ACQUIRE(s.SourceLock()) : s_(s) {
        s_.YieldToClose();
        s_.SourceLock().lock();
    }
    TSourceAccess(TSourceItem& s, TEndsWaits) ACQUIRE(s.SourceLock()) : s_(s) {
        platform::InterruptScope interrupt(s_.Interrupt());
        s_.SourceLock().lock();
    }
    ~TSourceAccess() RELEASE() { s_.SourceLock().unlock(); }
    TSourceAccess(const TSourceAccess&) = delete;
    TSourceAccess& operator=(const TSourceAccess&) = delete;

private:
    TSourceItem& s_;
};

// A source's data server as the exports start and stop it: the server is made (or found) under
// the source's lock and started or stopped without it, since moving it to another port or stopping
// it joins its request threads, which may be in the application's handler calling exports of this
// source. Exceptions are logged to the source's logger.
// Start: true when the server runs; port (nullptr: any) in: the wanted port, 0 = any; out: its port.
bool StartSourceTcpServer(TSourceItem& s, uint16_t* port) EXCLUDES(s.SourceLock());
// Stop: true when it stopped or there is none; false when a server exists and stopping it failed.
bool StopSourceTcpServer(TSourceItem& s) EXCLUDES(s.SourceLock());

// Tells the lock analysis that the caller holds the source's lock (inside WithSource-style
// helpers that took it through TSourceAccess). Does nothing at run time; s may be nullptr.
inline void SourceHeld(TSourceItem* s) ASSERT_CAPABILITY(s->SourceLock()) { (void)s; }
