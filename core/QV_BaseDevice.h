// interface complete
//
// The abstract device: the one object through which the rest of the library talks to a card,
// whatever the transport. It owns the receive ring and the tools ring with the receive event,
// keeps the error state that reader threads leave for the application's thread, the card
// identity learned from version answers, the raw-data save file and the process-wide
// next-command delay. Transports derive from it and replace what they do differently.
//
// Threads: the application's thread creates and destroys the device, opens and closes the port
// and reads, peeks and confirms. Reader threads of the transports write into the rings and call
// the error setters, SetCFUserID, CheckTimeStampBytes, SetUserConnected, WriteBinaryData and the
// next-command delay. Fields that both sides touch are atomics or sit behind a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/CircularBuffer.h"
#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"
#include "core/QV_LockOrder.h"
#include "platform/CacheLine.h"
#include "platform/CriticalSection.h"
#include "platform/Files.h"
#include "platform/Turn.h"
#include "platform/UniqueFd.h"

class TQV_ReportDevice;

// How a read of the application's thread that finds nothing waits for the card when the device
// reads blocking. The source's fetch chooses it for one production, under the source lock.
enum class TQV_WaitMode : uint8_t {
    // The read waits where it is, once: calls made directly on the device and the checks of an
    // opening, which hold their source's lock anyway.
    Inline,
    // The read notes what it would wait for (TakeDeferredWait) and returns nothing: the fetch
    // lets go of its source's lock, waits, takes the lock again and produces once more.
    Defer,
    // The read returns nothing at once: the fetch's last try once its time is up.
    NoWait,
};

// A wait that a read noted instead of making it (TQV_WaitMode::Defer). Noted under the source
// lock, waited on without it (WaitForCard); the source keeps the device, its event and its line
// alive until no such wait is left.
struct TQV_DeferredWait {
    // Recovery: the device's link must be checked or made again by waiting for its peer (a silent
    // network card's reopen, its daily renewal); the fetch runs RecoverDeferred without the lock
    // and then produces again. Once noted, no other wait replaces it.
    enum class Kind : uint8_t { None, ReceiveEvent, Deadline, Readable, Recovery };
    Kind kind = Kind::None;
    TQV_Event* event = nullptr;  // ReceiveEvent: the device's receive event (not owned)
    platform::UniqueFd fd;       // Readable: a second descriptor of the line
    uint32_t timeoutMs = 0;      // ReceiveEvent, Readable: the longest the read would have waited
    uint64_t untilTick = 0;      // Deadline: the tick (GetTickMs) at which the wait is over
};

enum class TQV_CardWait : uint8_t {
    Ready,        // the event was set, the line became readable, or the deadline has passed
    TimedOut,     // the bound came first
    Interrupted,  // the interrupter was raised
};

// Waits for what a deferred read would have waited for, at most until the tick deadlineTick
// (GetTickMs), and cut short at once by the interrupter (nullptr: never). A pacing deadline after
// deadlineTick is not waited for (TimedOut). Takes no lock; the caller keeps the device alive.
TQV_CardWait WaitForCard(const TQV_DeferredWait& wait, uint64_t deadlineTick, platform::Interrupter* interrupter);

// One step of a report reader on the receive ring, run by TQV_BaseDevice::LookAtReceived.
class TRingLook {
public:
    // Runs with the ring locked. True when the bytes the step needs were there (it may then have
    // removed what it took); false when they were not, having removed nothing.
    virtual bool Look(TRingView& ring) = 0;

protected:
    ~TRingLook() = default;
};

template <typename F>
class TRingLookOf final : public TRingLook {
public:
    explicit TRingLookOf(F& f) : f_(f) {}
    bool Look(TRingView& ring) override { return f_(ring); }

private:
    F& f_;
};

// What a command write brought, handed to the one who wrote it rather than left in the error
// state, where a fetch of another thread could take a command's failure for its own.
struct TQV_WriteOutcome {
    bool ok = false;
    TQV_Result code = QV_No_Err;  // when not ok: why (QV_No_Err: the device recorded nothing)
    std::string text;
};

// Where a calibration, FHR or flash-read write leaves its failure, chosen by its caller.
enum class TQV_WriteFailure : uint8_t {
    // DeviceWrite: a failure stays in the error state, where the source's next fetch takes it.
    // Writes made under the source's lock (and the USB CDC thread's steps of a flash read).
    ToErrorState,
    // The write waits for its place in the device's request turn (WriteInPlace) and its outcome
    // goes back to its caller only (and into the log): writes that a source of a kind whose
    // writes wait for the peer makes without its lock, while a fetch of another thread may take
    // whatever the error state holds for its own result.
    ToCaller,
};

// Read and write routines a USB device selects when it opens (HID or CDC path).
using TQV_Read = std::function<std::string(uint8_t length)>;
using TQV_Write = std::function<bool(const std::string& data)>;

class alignas(platform::kNoFalseSharing) TQV_BaseDevice {
public:
    // event: the receive event to use (not owned) or nullptr for one of the device's own.
    // resetEventWhenEmpty is copied into both rings.
    TQV_BaseDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool resetEventWhenEmpty);
    // Stops raw-data saving, ends a next-command delay this device started, frees the rings and
    // an own event. A descendant closes its port and joins its threads in its own destructor,
    // before this one frees the rings they write into.
    virtual ~TQV_BaseDevice();
    TQV_BaseDevice(const TQV_BaseDevice&) = delete;
    TQV_BaseDevice& operator=(const TQV_BaseDevice&) = delete;

    // Text of the device in log lines; the base gives the class name.
    virtual std::string ToString() const;

    // ---- virtual operations (in the order of their slots) ----
    virtual int32_t GetBufferAmount();
    virtual int32_t GetMaxBufferAmount();
    virtual void SetDeviceStartState(TQV_DeviceStartState state);
    virtual void SetReceivedSec(int32_t value);
    virtual void SetReferenceClockError(bool on);
    virtual int32_t GetSerialNumberValue();
    virtual void SetLowLevelLog(bool on);
    // Detects a stopped or lost device, tries recovery where the kind has one; true when the
    // device is closed or failed.
    virtual bool CheckDeviceClosed() = 0;
    virtual int32_t GetPendingCmdsCount();
    // Takes effect only while the port is closed.
    virtual void SetBlockingIO(bool on);
    virtual void SetReadTimeoutMs(uint32_t ms);
    virtual void ResetDevice();
    // Paces the next read: it waits until ms have passed from now (replays; others ignore it).
    virtual void SetWaitMs(uint32_t ms);
    // Called with the error lock held when the report reader takes the error state.
    virtual void ClearLastError();
    virtual void ClosePort() = 0;
    // On failure the error state holds the error; errorText gets its text.
    virtual bool OpenPort(std::string& errorText) = 0;
    // n bytes from the receive ring, all or nothing; with blocking I/O one wait for data.
    virtual std::string DeviceRead(uint8_t n);
    virtual std::string DeviceReadRaw(uint8_t n);
    // Writes one command; false on failure with the error in the error state.
    virtual bool DeviceWrite(const std::string& data) = 0;
    // n bytes from the tools ring, no wait.
    virtual std::string ToolsRead(uint8_t n);
    // Removes n bytes from the front of the receive ring; false when fewer are stored.
    virtual bool ConfirmPeekedData(int32_t n);
    // The first n bytes without removing them (empty: fewer are there); with blocking I/O one
    // wait for data. Implemented through PeekInto: a kind that peeks differently overrides that.
    std::string PeekAnsi(int32_t n);
    // The same into out, reusing its storage (the report readers' way, no allocation per frame);
    // false with out empty when the bytes are not there.
    virtual bool PeekInto(std::string& out, int32_t n);
    virtual bool PeekChar(uint8_t& b);
    virtual std::string PeekData(int32_t n);
    // One step of a report reader: look sees the receive ring in one locked view, peeks what it
    // needs and removes what it took (one lock per report instead of one per peek). When it finds
    // too little, the device does what a peek that found nothing does (PeekInto): it lets the kind
    // notice a lost device and, with blocking I/O, waits for data (or notes that wait, by the wait
    // mode) and looks again, each peek of the look waited for at most once. A kind that peeks
    // differently overrides this as it overrides PeekInto.
    virtual bool LookAtReceived(TRingLook& look);
    // The same with a callable bool(TRingView&).
    template <typename F>
    bool ViewReceived(F&& look) {
        TRingLookOf<F> step(look);
        return LookAtReceived(step);
    }
    virtual void GetBufferAmounts(int32_t& count, int32_t& maxCount);
    virtual bool IsSameDevice(const TQV_BaseDevice* other);
    // A lost card whose recovery is still pending: its connection stays open meanwhile (USB).
    virtual bool RecoverPending() { return false; }
    // How long a reconnected card may stay silent before it is recovered again (USB CDC).
    virtual void SetReconnectTimeoutMs(uint32_t ms) { (void)ms; }
    // Application data for the data server the device reads from (kinds whose row says
    // sendsAppData); the server's reply comes back in text. Other kinds have no such server.
    virtual TQV_Result SendAppData(std::string& text) {
        text = "No TCP-Server connection";
        return QV_Err_ServerDown;
    }
    // ---- command writes that wait for the peer's answer (kinds whose row says writesWaitForPeer) ----
    // A command's place among the requests of the device, taken where the order of commands is
    // decided (under the owning source's lock); it never waits. Kinds without a request turn
    // give an empty place.
    virtual platform::Turn::Place TakeWritePlace() { return {}; }
    // Writes one command in its place: waits for the device's request turn (without any lock;
    // the cancel token ends that wait) and for the peer's answer, and hands the outcome back.
    // The device must stay alive until it returns. The base: DeviceWrite, its error taken.
    virtual TQV_WriteOutcome WriteInPlace(platform::Turn::Place& place, const std::string& cmd);

    // ---- identity and state setters ----
    void SetUserID(uint8_t id);  // 1..4, else 255
    uint8_t GetCFUserID() const { return FCFUserID.load(); }
    void SetCFUserID(uint8_t id);
    void SetHardFeature(uint16_t bits);
    void SetSerialNumberValue(uint32_t value);
    void SetFirmwareVersionNumber(int32_t n);
    void SetESPFirmwareVersion(int32_t major, int32_t minor);
    void SetFFPGAVersion(const std::string& text);
    std::string GetFFPGAVersion() const;
    void SetDemoData(bool on);
    bool ContextTool() const { return FContextTool.load(); }
    // Closes an open port around the change and opens it again.
    void SetContextTool(bool value);
    // The card's user table: exactly 16 bytes, four 4-byte slots.
    void SetUserConnected(const std::string& table);
    std::string GetUserConnected() const;
    void IncReceivedFrameCount() { FReceivedFrameCount.fetch_add(1); }

    // ---- reading helpers ----
    bool IsConnected();
    bool TakeBufferCleared();
    // Everything in the tools ring, through ToolsRead in pieces of at most 255 bytes.
    std::string GetToolsData();
    // Waits up to the read time-out on the receive event; true when it was signalled. The wait
    // ends at once while the interrupter is raised.
    bool WaitReceiveEvent();
    // The owner's interrupter (not owned; it outlives the device): raised only by what must end
    // the application's waits for this device (its source's close or reopen). Its CancelFd() is
    // the cancel token for waits on descriptors (TcpClient, PollWait, RunProgram, Ping) that the
    // application's thread makes for the device. nullptr: waits are never cut short.
    // While a claimed recovery runs (RecoverDeferred), its waits take the recovery's own token
    // instead (see CutRecovery). Atomic: a command of another application's thread, written
    // without its source's lock, reads it beside the recovery.
    void SetInterrupter(platform::Interrupter* interrupter) { FInterrupter.store(interrupter); }
    platform::Interrupter* Interrupter() const { return FInterrupter.load(); }
    // The cancel token of the application's waits on descriptors; nullptr without an interrupter.
    const platform::WakeFd* CancelFd() const {
        platform::Interrupter* i = FInterrupter.load();
        return i ? &i->CancelFd() : nullptr;
    }

    // ---- waits of the application's thread (its source's lock held) ----
    // Also forgets a wait noted before.
    void SetWaitMode(TQV_WaitMode mode) {
        FWaitMode = mode;
        FDeferredWait = TQV_DeferredWait();
    }
    TQV_WaitMode WaitMode() const { return FWaitMode; }
    // Moves the wait the last deferring read noted into wait (and forgets it); false when none.
    bool TakeDeferredWait(TQV_DeferredWait& wait);
    // What a read left for a recovery (TQV_DeferredWait::Kind::Recovery): the blocking steps of the
    // kind's link recovery (RunDeferredRecovery), made by a fetch without its source's lock (the
    // source keeps the device meanwhile; a close or reopen ends the waits through the
    // interrupter). One at a time: the fetch claims it under its source's lock before it lets go
    // (false: one runs already, and a read of another thread under the lock may have noted the
    // same recovery), and RecoverDeferred runs the claimed recovery and ends the claim.
    bool ClaimRecovery();
    // Runs the claimed recovery. Its waits end only when the device is taken out of its source
    // (CutRecovery), not at every raise of the source's interrupter: an open that replaces
    // nothing (a malformed name) leaves a running recovery alone.
    void RecoverDeferred();
    // The device leaves its source (a close, or an open that replaces it): a recovery running
    // now or later is cut short. For good; a device taken out is only closed and freed.
    void CutRecovery() { FRecoveryCut.Raise(); }
    // A claimed recovery has not ended: the port may read closed meanwhile although the link is
    // being made again. Those who would find it closed (a command) wait for its end instead,
    // where the kind's recovery closes the port (RecoveryClosesPort).
    bool RecoveryRunning();
    // The kind's claimed recovery closes the port and opens it again (a network card's reopen
    // and daily renewal): the other calls of its source wait for it. Others keep their port
    // open meanwhile (a remote data server's new subscription): nothing waits for them.
    virtual bool RecoveryClosesPort() const { return false; }
    // What the device owes its peer while its port is closed (TQV_PeerClose); None while the
    // port is open, and always for a kind whose peer holds no subscription. Any thread; the
    // source reads it when an open failed (Owed: the device goes to its closes) and when it finds
    // the port closed (NoteDueClose).
    virtual TQV_PeerClose PeerClose() { return TQV_PeerClose::None; }
    // Waits until no claimed recovery runs; false when the interrupter ended the wait first.
    // Takes no lock of the source's; the caller keeps the device alive.
    bool WaitRecoveryEnded(platform::Interrupter* interrupter);
    // A link the kind's own recovery could not make again (a network card whose reopen failed):
    // the port stays closed and nothing of the device opens it again, so its source closes the
    // connection with this text. Marked by the recovery, cleared by an open that succeeds.
    void MarkLinkLost(const std::string& text) EXCLUDES(FErrorLock);
    void ClearLinkLost() EXCLUDES(FErrorLock);
    bool LinkLost() const { return FLinkLost.load(); }
    // The same with the text.
    bool LinkLost(std::string& text) EXCLUDES(FErrorLock);
    // A DISCONN due while the port is closed (TQV_PeerClose::Due), which the step that found it
    // due did not get to send (a remote data server's subscription whose end a fetch found
    // without getting to its recovery; a network card that kept asking for a repeat): outside
    // the inline wait mode noted as a recovery, which the fetch makes without its source's lock
    // (the kind's RunDeferredRecovery sends it). A source calls it when it finds the connection
    // closed, since it then reads the device no more; in the inline mode the close sends it.
    void NoteDueClose() {
        if (PeerClose() == TQV_PeerClose::Due) DeferRecovery();
    }
    // A read noted a wait (TQV_WaitMode::Defer): what it found missing may still come, and the
    // fetch produces again after the wait. A reader judges bytes missing only when none is noted,
    // as a blocking read judges them only after its wait.
    bool DeferredWaitNoted() const { return FDeferredWait.kind != TQV_DeferredWait::Kind::None; }
    std::string GetComPortName() const;
    TCircularBuffer* ReceiveBuffer() const { return FReceiveBuffer.get(); }
    TCircularBuffer* ToolsBuffer() const { return FToolsBuffer.get(); }
    TQV_Event* ReceiveEvent() const { return FReceiveEvent; }

    // ---- error state (under the error lock) ----
    void SetSystemErrorMsg(int32_t number, const std::string& tag, const std::string& message);
    // The same with the operating system's text for that number.
    void SetSystemError(int32_t number, const std::string& tag);
    // Records an error of the transport; a newer error replaces one not yet taken.
    void SetLastError(TQV_Result code, const std::string& text);
    void SetLastError(TQV_Result code, int32_t systemErrorCode, const std::string& text);
    // Takes code and text and clears them (ClearLastError) in one locked step; QV_No_Err and
    // text unchanged when no error is recorded.
    TQV_Result TakeLastError(std::string& text);
    TQV_Result GetLastErrorCode();
    std::string GetLastErrorText();
    int32_t GetSystemErrorCode();
    platform::CriticalSection& ErrorLock() RETURN_CAPABILITY(FErrorLock) { return FErrorLock; }
    platform::Turn& RequestTurn() RETURN_CAPABILITY(FRequestTurn) { return FRequestTurn; }

    // ---- process-wide next-command delay ----
    // ms > 0 starts the delay (this device becomes its owner), 0 ends it. True when a delay was
    // running before.
    bool SetDelayNextCmdTicks(uint64_t ms);
    // 0 = no delay; else the milliseconds still to wait, or 1 once the time has run out.
    uint64_t GetDelayNextCmdTicks();
    // The delay this device started, when it still runs: started anew with ms > 0, or ended
    // with 0. False (nothing changed) when no delay runs or another device started it.
    bool RenewOwnNextCmdDelay(uint64_t ms);

    // ---- start state ----
    // Looks for the first 7016 time-stamp report in received bytes (cold or warm start).
    void CheckTimeStampBytes(const std::string& data);

    // ---- raw-data save file ----
    // Starts saving into a new, empty file; false for kinds that save no raw data. Throws
    // EQVException when the file cannot be created or opened.
    bool SaveBinaryData(const std::string& fileName);
    bool StopSaveBinaryData();
    // Appends to the save file when one is open. A failing write closes the file with one error
    // line and saving stops; it never throws.
    void WriteBinaryData(const void* buffer, int32_t length);
    void WriteBinaryData(const std::string& bytes) {
        WriteBinaryData(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    bool IsSavingBinaryData();
    bool SaveRawData() const { return FSaveRawData.load(); }

    // ---- calibration, flash and FHR commands (QV_BaseDeviceFlash.cpp) ----
    // Commands are written by the device itself, not through the report reader's queue (may
    // block as long as the kind's write). They run on the application's thread, under the owning
    // source's lock or, for kinds whose writes wait for the peer, without it (failure:
    // TQV_WriteFailure::ToCaller); ReadFlash also on the USB CDC thread. A failed write is
    // logged with its command.

    // A factor of 0 or less is refused (error line) and the stored one stays.
    void SetCalibFactorFloatToInt(int32_t factor);
    // Writes the 24 calibration values, each times the factor rounded half to even, as signed
    // 32-bit integers. A value whose product does not fit sends nothing (error line).
    void SetCalibrationData(const TCalibrationData& values, TQV_WriteFailure failure = TQV_WriteFailure::ToErrorState);
    // Parses up to 24 values separated by ';' ('.' or ',' as decimal separator; missing values
    // are 0) and writes them. False, with an error line per bad field and nothing sent, for
    // more than 24 fields, a field that is no finite number or one whose product does not fit.
    // A failing write does not change the answer.
    bool SetCalibrationDataString(const std::string& text);
    // The same with the number format given: a caller that writes without its source's lock
    // passes the source's format, which FFormatSettings copies under that lock, and
    // TQV_WriteFailure::ToCaller.
    bool SetCalibrationDataString(const std::string& text, const TFormatSettings& formatSettings,
                                  TQV_WriteFailure failure);
    // Writes the four 128-byte blocks of the table's flash image; stops at the first failed write.
    void SetFHRData(const TFHRSettings& settings, TQV_WriteFailure failure = TQV_WriteFailure::ToErrorState);
    // Parses the FHR text and writes it; false (error line, nothing sent) when it does not parse.
    // A failing write does not change the answer.
    bool SetFHRDataString(const std::string& text);
    bool SetFHRDataString(const std::string& text, const TFormatSettings& formatSettings, TQV_WriteFailure failure);
    // Asks for FHR slice FFHRReadCount + 1 through the reader (which may queue the command) and
    // keeps the reader (not owned) for the next slices. True when the reader took the command.
    bool ReadFHRData(TQV_ReportDevice* reader);
    // Turns the bytes of a 7902 answer after its report code into a report line (empty while
    // the slices of an FHR read continue) and asks for the next slice. Ends the next-command delay.
    std::string Check7902Report(const std::string& data);
    // One step of the flash read of a first-generation USB CDC or network card (76 bytes into the
    // tools ring). Runs on the application's thread and on the USB CDC thread; the steps take
    // FFlashLock, which is not held while the request is written. failure: where a failed request
    // leaves its failure (its log line names the failure's code either way).
    void ReadFlash(TQV_WriteFailure failure = TQV_WriteFailure::ToErrorState);
    // The report reader goes away: a multi-slice FHR read no longer continues through it.
    void ForgetFHRReportDevice(const TQV_ReportDevice* reader);

    // Bytes a flash read asks for, and how long a step waits for them before asking again.
    static constexpr uint8_t kFlashReadLength = 76;
    static constexpr uint64_t kFlashReadWaitMs = 1000;

    // ---- fields (names as the device model has them), grouped by what guards them ----

    // Set when the device is made; constant while it is open.
    const int32_t FLogID;
    const int32_t FSourceID;
    std::string FPath;  // set by the descendant's constructor
    TQV_DeviceType FDeviceType = QV_Serial;
    bool FWriteDirect = false;
    TQV_Read FRead;
    TQV_Write FWrite;

    // Shared by the application's thread and the reader threads: each one whole, no lock.
    std::atomic<int32_t> FCalibFactorFloatToInt{0};
    std::atomic<TQV_DeviceStartState> FDeviceStartState{ds_unknown};
    std::atomic<bool> FReferenceClockError{false};
    std::atomic<uint8_t> FUserID{255};
    std::atomic<int32_t> FESPFirmwareMajor{-1};
    std::atomic<int32_t> FESPFirmwareMinor{-1};
    std::atomic<int32_t> FFirmwareVersionNumber{0};
    std::atomic<uint16_t> FHardFeature{0};  // bit 14: the card has FRAM
    std::atomic<bool> FDemoData{false};
    std::atomic<bool> FLowLevelLog{false};
    std::atomic<TQV_FPGAType> FFPGAType{ft_unknown};
    std::atomic<int32_t> FReceivedSec{0};
    std::atomic<bool> FSerialNumberValid{false};
    std::atomic<int32_t> FCFBufferAmount{0};
    std::atomic<uint8_t> FCFUserID{255};
    std::atomic<uint32_t> FRepeatAddr{0};
    std::atomic<TQV_PeerType> FPeerType{ptUnknown};
    std::atomic<int32_t> FReceivedFrameCount{0};
    std::atomic<uint32_t> FSerialNumberValue{0xFFFFFFFFu};
    std::atomic<bool> FPortIsOpened{false};
    std::atomic<bool> FForcedClose{false};
    std::atomic<uint32_t> FReadTimeoutMs{200};

    // The application's thread only, under the owning source's lock.
    TQV_ReportDevice* FFHRReportDevice = nullptr;  // not owned; cleared when that reader goes
    int32_t FFHRReadCount = 0;
    int32_t FLastFHRReadCount = -1;
    TFHRSettings FFHRSettings;
    TFormatSettings FFormatSettings;

    // The flash read: steps on the application's thread and on the USB CDC thread.
    platform::Mutex FFlashLock QV_OBJECT_LOCK;
    uint8_t FReadFlashLength GUARDED_BY(FFlashLock) = 0;
    int32_t FReadFlashStatus GUARDED_BY(FFlashLock) = 0;  // 0 start, 1 request written, 2 waiting, 3 done
    uint64_t FReadFlashStartTicks GUARDED_BY(FFlashLock) = 0;
    // Counts requests, so a write that returns late knows whether it is still the current one.
    uint32_t FReadFlashRequest GUARDED_BY(FFlashLock) = 0;
    std::string FFlashData GUARDED_BY(FFlashLock);

protected:
    std::atomic<bool> FContextTool{false};
    std::atomic<bool> FBlockingIO{false};
    std::atomic<bool> FSaveRawData{false};

    // Owned by the device (the event only when no one was supplied); set when it is made.
    bool FResetEventWhenEmpty;
    bool FOwnsReceiveEvent = false;
    std::unique_ptr<TQV_Event> FOwnReceiveEvent;
    TQV_Event* FReceiveEvent = nullptr;
    std::atomic<platform::Interrupter*> FInterrupter{nullptr};  // not owned
    // The recovery's own cancel token, raised once the device leaves its source.
    platform::Interrupter FRecoveryCut;
    // One request to the peer at a time, in the order their places were taken (kinds whose
    // writes wait for the peer's answer). Held across that wait; see platform/Turn.h.
    platform::Turn FRequestTurn QV_REQUEST_TURN;
    std::unique_ptr<TCircularBuffer> FReceiveBuffer;
    std::unique_ptr<TCircularBuffer> FToolsBuffer;

    // The error state: recorded by the transports' threads, taken and cleared in one step by the
    // report reader. Re-entrant: the kinds' ClearLastError runs inside it.
    platform::CriticalSection FErrorLock QV_OBJECT_LOCK;
    std::string FLastErrorText GUARDED_BY(FErrorLock);
    TQV_Result FLastErrorCode GUARDED_BY(FErrorLock) = QV_No_Err;
    int32_t FSystemErrorCode GUARDED_BY(FErrorLock) = 0;
    std::atomic<bool> FLinkLost{false};  // set and cleared under the error lock, with its text
    std::string FLinkLostText GUARDED_BY(FErrorLock);

    // Texts that reader threads write.
    mutable platform::Mutex FFieldLock QV_OBJECT_LOCK;
    std::string FUserConnected GUARDED_BY(FFieldLock);
    std::string FFPGAVersion GUARDED_BY(FFieldLock);

    // The raw-data save file: opened and closed by the application, written by reader threads.
    platform::Mutex FSaveLock QV_OBJECT_LOCK;
    platform::File FBinaryDataFile GUARDED_BY(FSaveLock);  // closed = not saving
    std::string FBinaryDataFileName GUARDED_BY(FSaveLock);

public:
    bool BlockingIO() const { return FBlockingIO.load(); }
    bool ResetEventWhenEmpty() const { return FResetEventWhenEmpty; }
    bool OwnsReceiveEvent() const { return FOwnsReceiveEvent; }

protected:
    // Marks the port open or closed. Closing ends a next-command delay that this device
    // started, so a card that went away does not hold every source's commands; every ClosePort
    // should mark the port closed through here.
    void SetPortOpened(bool opened);
    // Ends the next-command delay when this device started it.
    void ReleaseNextCmdDelay();
    // Steps of ReadFlash, with FFlashLock held (the request step lets it go around the write).
    void ReadFlashRequest(TQV_WriteFailure failure) REQUIRES(FFlashLock);
    // One calibration, FHR or flash-read command, its failure left where failure says; the
    // outcome's code is the failure's in both cases.
    TQV_WriteOutcome WriteFlashCommand(const std::string& cmd, TQV_WriteFailure failure);
    void ReadFlashAnswer() REQUIRES(FFlashLock);
    // Shared step of the base reads and peeks: takes bytes through fetch; when nothing came,
    // lets the kind notice a lost device and, with blocking I/O and no error, waits once for the
    // receive event (or notes that wait, by the wait mode).
    std::string ReadWithWait(uint32_t n, bool remove);
    template <typename Take>
    bool TakeWithWait(Take&& take) {
        return take() || (WaitAfterMiss() && take());
    }
    // What a read or peek that found nothing does before it gives up: lets the kind notice a lost
    // device and, with blocking I/O and no error, waits once for the receive event (true when it
    // was signalled: try again) or notes that wait (TQV_WaitMode::Defer).
    bool WaitAfterMiss();
    // Notes a wait of a read in TQV_WaitMode::Defer (a later one replaces it, but not a recovery).
    void DeferReceiveEventWait();
    void DeferDeadline(uint64_t untilTick);
    void DeferReadable(int fd, uint32_t timeoutMs);
    // Outside TQV_WaitMode::Inline: notes that the link must be recovered (RunDeferredRecovery)
    // and answers true; the read then returns nothing. Inline: false, the caller recovers at once.
    bool DeferRecovery();
    // The kind's recovery steps for RecoverDeferred; they run no read. The base has none.
    virtual void RunDeferredRecovery() {}
    // The waits of the application's thread are being cut short: in a recovery that a fetch
    // runs, only because the device leaves its source; elsewhere by the source's interrupter.
    // A step that failed so says nothing about the peer.
    bool WaitsCut() const {
        platform::Interrupter* i = FInterrupter.load();
        return i && i->Raised();
    }

private:
    // The claimed recovery: set and ended under FRecoveryLock, FRecoveryIdle set while none runs.
    std::mutex FRecoveryLock;
    bool FRecoveryClaimed = false;  // guarded by FRecoveryLock
    platform::ManualEvent FRecoveryIdle{true};
    // The application's thread only, under the owning source's lock.
    TQV_WaitMode FWaitMode = TQV_WaitMode::Inline;
    TQV_DeferredWait FDeferredWait;

};
