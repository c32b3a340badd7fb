/*
 * Drives a card on a serial port: it opens and configures the port, finds out from the first bytes
 * read which kind of card answers, and reads and writes the line while watching for lost lines and
 * silent cards. DeviceRead and DeviceWrite are the entry points. A first-generation peer is read
 * through FRemainingData and SerialReadAnsi on the caller's thread and written directly. A
 * second-generation peer gets an I/O thread that reads the line and is handed commands with a
 * length byte. A failing read or write calls StartRecovery and closes the port; CheckDeviceClosed
 * later reopens it after a wait. The application's thread must stop and join the I/O thread before
 * it closes, reopens or replaces it.
 */
#include "local_devices/QV_SerialDevice.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_LocalDevice.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Sleep.h"

namespace {

// The error text of the interrupted state; SerialReadAnsi also sets it directly while a reopen
// wait runs.
constexpr const char* kInterruptedText = "Data transfer interrupted. Please check connection cable";
// Reported by ResetErrorDataTransferInterrupted once a first-generation read during a recovery
// brings all the bytes it asked for.
constexpr const char* kRecoveredText = "Data transmission recovered";
// Reported with QV_HardwareFault by the silence check in CheckDeviceClosed.
constexpr const char* kNoDataText = "Serial device does not send measurement data: Please check measurement hardware!";
// Sent once by OpenPort outside tool context; a first-generation card echoes its first byte, which
// CheckPeer strips from the held data.
constexpr const char* kOpenCommand = "\x01\xBE";
// Error numbers of a read or write that needs a new port: access denied (also a transmit buffer
// that stayed full), cancelled, input/output error (a write to a line that hung up).
constexpr int32_t kErrAccessDenied = 13;
constexpr int32_t kErrCanceled = 125;
constexpr int32_t kErrIO = 5;
// Set when a read, write or configure finds no port object; neither recovery check looks for this
// number, so on its own it never starts a recovery.
constexpr int32_t kErrBadHandle = 9;
// The port's own number for a transmit buffer that stayed full, before it is reported as 13.
constexpr int32_t kErrTransmitBufferFull = 10003;

// Differences of platform::Now are compared in days here, so 1000 ms becomes 1000 / 86400000,
// about 1.157e-5.
double MsToDays(int32_t ms) { return static_cast<double>(ms) / 86400000.0; }

}  // namespace

// ---- construction ----

TQV_SerialDevice::TQV_SerialDevice(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag)
    : TQV_LocalDevice(logIndex, sourceID, event, eventFlag) {
    // Every serial device reports QV_Serial; FBaud keeps its initializer kDefaultBaud until the
    // other constructor sets it.
    FDeviceType = QV_Serial;
}

// Delegates so the device type is set in one place, then takes the port path and the rate; the
// rate is stored as given.
TQV_SerialDevice::TQV_SerialDevice(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag,
                                   const std::string& path, int32_t baud)
    : TQV_SerialDevice(logIndex, sourceID, event, eventFlag) {
    FPath = path;
    FBaud = baud;
}

std::unique_ptr<TQV_SerialDevice> TQV_SerialDevice::CreateFromDevice(int32_t logIndex, int32_t sourceID,
                                                                    TQV_Event* event, bool eventFlag,
                                                                    const TQV_SerialDevice& device, int32_t baud) {
    // Only the port path of the enumerated device is taken; the new object's open state, thread
    // and flags start from their defaults.
    return std::make_unique<TQV_SerialDevice>(logIndex, sourceID, event, eventFlag, device.FPath, baud);
}

std::unique_ptr<TQV_LocalDevice> TQV_SerialDevice::CopyForSource(int32_t logID, int32_t sourceID, TQV_Event* event,
                                                                 bool eventFlag, const std::string& parameter,
                                                                 std::string&) const {
    // The refusal text is left untouched because a serial copy is never refused; an unusable
    // parameter falls back to kDefaultBaud.
    return CreateFromDevice(logID, sourceID, event, eventFlag, *this, BaudOf(parameter));
}

int32_t TQV_SerialDevice::BaudOf(const std::string& parameter) {
    const std::string text = Trim(parameter);
    // Ten digits could pass int32_t's maximum of 2147483647, so longer text is refused before any
    // arithmetic; nine digits reach at most 999999999.
    if (text.empty() || text.size() > 9) return kDefaultBaud;
    int32_t baud = 0;
    for (const char c : text) {
        // Any sign, inner space or letter makes the whole parameter fall back: "115k" or "-9600"
        // give 115200, " 57600 " gives 57600, and "0" gives 0.
        if (c < '0' || c > '9') return kDefaultBaud;
        baud = baud * 10 + (c - '0');
    }
    return baud;
}

TQV_SerialDevice::~TQV_SerialDevice() {
    // An exception from ClosePort is logged rather than leaving the destructor, where it would end
    // the program.
    try {
        ClosePort();
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".Destroy: ClosePort failed", e);
    }
    // Whatever happened above, no thread may outlive the rings it writes into.
    StopThread("TQV_SerialDevice.Destroy wait thread terminated");
}

std::string TQV_SerialDevice::ToString() const {
    std::string s = DeviceTypeToStr(QV_Serial) + ": " + ", Path=" + FPath;
    // The rate is shown only when it differs from 115200, so a default device prints only its
    // path.
    if (FBaud != kDefaultBaud) s += ", Baud=" + std::to_string(FBaud);
    if (FPortIsOpened.load()) s += ", PortIsOpened";
    return s;
}

std::string TQV_SerialDevice::GetDisplayName() const {
    constexpr std::string_view kPrefix = "\\\\.\\";
    // rfind at position 0 only tests for the prefix: "\\.\COM12" shows as "COM12", and
    // "/dev/ttyUSB0" stays as it is.
    return FPath.rfind(kPrefix, 0) == 0 ? FPath.substr(kPrefix.size()) : FPath;
}

bool TQV_SerialDevice::IsSameDevice(const TQV_BaseDevice* other) {
    if (other == this) return true;
    // A device of another class, or a null other, never matches, even with an equal path.
    const auto* serial = dynamic_cast<const TQV_SerialDevice*>(other);
    return serial != nullptr && serial->FPath == FPath;
}

void TQV_SerialDevice::SetReceivedSec(int32_t sec) {
    TQV_BaseDevice::SetReceivedSec(sec);
    // Every new setting restarts the frame count; only 0 also moves FLastCheckTime, so the silence
    // check in CheckDeviceClosed measures from now.
    FReceivedFrameCount.store(0);
    if (sec == 0) {
        LogLine(FLogID, "SerialDevice.ReceivedSec = 0");
        FLastCheckTime.store(platform::Now());
    }
}

void TQV_SerialDevice::ClearLastError() {
    TQV_BaseDevice::ClearLastError();
    // Re-arms the one-time log of SerialOpen, so the next failing open is logged again; repeated
    // failures in between stay quiet.
    FOpenFailLogged.store(false);
}

void TQV_SerialDevice::SetBlockingIO(bool on) {
    // An unchanged mode does nothing; otherwise an open port gets its read time-out recomputed at
    // once, and a closed port picks it up in SerialOpen.
    if (FBlockingIO.load() == on) return;
    FBlockingIO.store(on);
    LogLine(FLogID, std::string("TQV_SerialDevice.SetBlockingIO ") + BoolToStr(on));
    if (!IsPortClosed()) {
        LogLine(FLogID, "TQV_SerialDevice.SetBlockingIO -> set timeouts");
        SetTimeouts();
    }
}

// ---- the I/O thread as seen by the device ----

bool TQV_SerialDevice::OnIOThread() const {
    const TQV_SerialThread* current = TQV_SerialThread::Current();
    // Current is per OS thread; comparing the device keeps another device's I/O thread from
    // counting as this one's.
    return current != nullptr && current->Device() == this;
}

TQV_SerialThread* TQV_SerialDevice::CallerThread() const {
    // The I/O thread uses its own object rather than FThread, which only the application's thread
    // sets or frees.
    return OnIOThread() ? TQV_SerialThread::Current() : FThread.get();
}

bool TQV_SerialDevice::ThreadRunning() const {
    const TQV_SerialThread* t = CallerThread();
    return t != nullptr && !t->Terminated();
}

// Only the I/O thread itself can see its stop request here; on the application's thread this is
// always false.
bool TQV_SerialDevice::StopRequested() const { return OnIOThread() && TQV_SerialThread::Current()->Terminated(); }

void TQV_SerialDevice::TellThreadToEnd() {
    // Only marks the end and wakes the thread; StopThread on the application's thread joins it
    // later.
    if (TQV_SerialThread* t = CallerThread()) t->Terminate();
}

void TQV_SerialDevice::Pause(uint64_t ms) {
    // On the I/O thread the sleep ends early on a stop request, so a recovery pause does not hold
    // up a close for its full length.
    if (OnIOThread())
        TQV_SerialThread::Current()->Pause(ms);
    else
        platform::SleepMs(ms);
}

void TQV_SerialDevice::StopThread(const char* waitText) {
    // No thread to stop, as for a first-generation card or after an earlier stop.
    if (!FThread) return;
    FThread->Terminate();
    // The thread ends within one wait of its own (a read, a write, a pause): it is woken by the
    // stop request. The bound only guards against a write that hangs; it is joined in any case.
    uint64_t waited = 0;
    // Counts 1 ms sleeps, so kThreadEndWaitMs of 2000 allows about 2 s; waitText is logged at 100,
    // 200 and so on, never at 0.
    while (!FThread->Finished() && waited < kThreadEndWaitMs) {
        if (waited > 0 && waited % 100 == 0) LogLine(FLogID, waitText);
        platform::SleepMs(1);
        ++waited;
    }
    if (!FThread->Finished())
        LogError(FLogID, FName + ".StopThread: I/O thread still running after " + std::to_string(kThreadEndWaitMs) +
                             " ms, waiting for its end");
    // Joined even after the bound ran out, so the port is never closed and the device never freed
    // under a live thread; this blocks as long as the thread hangs.
    FThread->Join();
    FThread.reset();
}

bool TQV_SerialDevice::StartThread() {
    // Any previous thread is stopped and joined first, which keeps a device at one I/O thread at
    // most.
    StopThread("TQV_SerialDevice.StartThread wait thread terminated");
    // Made first, started afterwards: the thread finds its reference in place.
    FThread = std::make_unique<TQV_SerialThread>(this);
    if (FThread->Start()) return true;
    LogError(FLogID, FName + ".StartThread: the I/O thread could not be started");
    // Cleared on failure, so ThreadRunning reports false and DeviceWrite refuses second-generation
    // commands instead of queueing them for no thread.
    FThread.reset();
    return false;
}

// ---- opening and closing ----

bool TQV_SerialDevice::SerialOpen() {
    // The port goes into a local object first, so FSerial and FHandle only ever hold a port that
    // opened.
    auto port = std::make_unique<platform::SerialPort>();
    int err = 0;
    if (!port->Open(FPath, err)) {
        SetSystemErrorMsg(err, "Error open Serial Device " + GetDisplayName(), platform::ErrorText(err));
        // exchange lets only the first failure after ClearLastError reach the log; the error state
        // is still set on every failure.
        if (!FOpenFailLogged.exchange(true)) LogError(FLogID, FName + ".SerialOpen " + GetLastErrorText());
        return false;
    }
    FSerial = std::move(port);
    // FHandle is the atomic copy that IsPortClosed reads from any thread; it stays -1 until the
    // open has succeeded.
    FHandle.store(FSerial->Fd());
    // A port that opens but cannot be configured is dropped again and counts as closed, with
    // ConfigDCB's error left in place.
    if (!ConfigDCB()) {
        FSerial.reset();
        FHandle.store(-1);
        return false;
    }
    SetTimeouts();
    // A good open resets the error state through the override, which also re-arms the open-failure
    // log.
    ClearLastError();
    return true;
}

bool TQV_SerialDevice::ConfigDCB() {
    int err = 0;
    if (FSerial && FSerial->Configure(static_cast<uint32_t>(FBaud), err)) return true;
    // Without a port object there is no system error number, so kErrBadHandle is reported instead.
    if (!FSerial) err = kErrBadHandle;
    SetSystemErrorMsg(err, "Error Config DCB " + GetDisplayName(), platform::ErrorText(err));
    LogError(FLogID, "### " + GetLastErrorText() + " ###");
    return false;
}

void TQV_SerialDevice::SetTimeouts() {
    // SerialReadAnsi reads FSerialReadTimeoutMs on every call, so a new value takes effect from
    // the next read; non-blocking mode stores 0, the same time-out a direct read passes.
    const int32_t ms = FBlockingIO.load() ? kBlockingReadTimeoutMs : 0;
    FSerialReadTimeoutMs.store(ms);
    LogLine(FLogID, "QV_SerialDevice.SetTimeouts ReadTimeout=" + std::to_string(ms));
}

bool TQV_SerialDevice::CloseSerialPort() {
    // Can be called on a closed port: FHandle ends at -1 either way and the result is always true;
    // the log line appears only while a descriptor was recorded.
    if (FSerial) {
        if (FHandle.load() != -1) LogLine(FLogID, "### CloseSerialPort ###");
        FSerial->Close();
        FSerial.reset();
    }
    FHandle.store(-1);
    return true;
}

bool TQV_SerialDevice::OpenPort(std::string& errorText) {
    // Always starts from a closed port, stopping any old I/O thread first; FCFUserID and
    // FCFBufferAmount are reset before the open.
    ClosePort();
    LogLine(FLogID, FName + ".OpenPort " + ToString() + (FBlockingIO.load() ? " (BlockingIO)" : ""));
    errorText.clear();
    FCFUserID.store(255);
    FCFBufferAmount.store(0);
    const bool opened = SerialOpen();
    // The open state is set either way, so a failed reopen shows the port as closed.
    SetPortOpened(opened);
    if (!opened) {
        errorText = GetLastErrorText();
        return false;
    }
    if (!ContextTool()) {
        LogLine(FLogID, FName + ".OpenPort send openCmd " + StrToHex(kOpenCommand));
        // Written with SerialWrite before any I/O thread starts, so only this thread uses the port
        // here; the answer is read later by CheckPeer.
        SerialWrite(kOpenCommand);
    }
    LogLine(FLogID, FName + ".OpenPort Device opened " + ToString());
    // A port opened again for a card already known as second-generation needs its I/O thread:
    // only the thread reads that card.
    if (FPeerType.load() == ptESP) StartThread();
    if (!FBlockingIO.load()) {
        // Without blocking I/O the first read would return at once, so the card gets 100 ms to
        // answer; the sleep is given Interrupter().
        LogLine(FLogID, FName + ".OpenPort delay first read");
        platform::SleepMs(100, Interrupter());
    }
    // The silence window of CheckDeviceClosed starts at the open.
    FLastCheckTime.store(platform::Now());
    return true;
}

void TQV_SerialDevice::WaitCommandsSent(const char* waitText) {
    // The thread holds commands back while the process-wide next-command delay runs, and sends
    // one before each read: a close waits for them, but not for ever.
    for (uint64_t waited = 0; waited < kStopCommandWaitMs && ThreadRunning() && FThread->CommandCount() > 0;
         waited += 10) {
        // Polls every 10 ms while the thread runs and holds commands, for at most
        // kStopCommandWaitMs of 1000, so about 100 log lines at most; with no thread it returns at
        // once.
        LogLine(FLogID, waitText);
        platform::SleepMs(10);
    }
}

bool TQV_SerialDevice::SendStopCmd() {
    // Outside tool context only the second command is sent. For a second-generation card
    // DeviceWrite queues both, and the waits let the thread send them before it is stopped; with
    // no running thread the first write is followed by a fixed 5 ms gap. The second is skipped
    // when the first failed.
    bool ok = true;
    if (ContextTool()) {
        ok = DeviceWrite(std::string("\x85\x11", 2));
        if (ThreadRunning())
            WaitCommandsSent("TQV_SerialDevice.SendStopCmd wait CmdColdfireDownloadEnd");
        else
            platform::SleepMs(5);
    }
    if (ok) {
        ok = DeviceWrite(std::string("\x85\x60", 2));
        if (ThreadRunning()) WaitCommandsSent("TQV_SerialDevice.SendStopCmd wait CmdColdfireStop");
    }
    return ok;
}

void TQV_SerialDevice::ClosePort() {
    if (IsPortClosed()) {
        // A recovery may have closed the port: its I/O thread still has to be joined.
        StopThread("TQV_SerialDevice.ClosePort wait thread terminated");
        SetPortOpened(false);
        return;
    }
    LogLine(FLogID, "### Close Device " + ToString() + " ###");
    // While set, an empty second-generation read ends the I/O thread instead of starting a
    // recovery, as the card goes quiet after the stop commands.
    FStopSent.store(true);
    if (FPeerType.load() == ptESP) {
        LogLine(FLogID, "TQV_SerialDevice.ClosePort ESP -> send stop cmd");
        SendStopCmd();
    }
    // The I/O thread ends and is joined before the port closes: it never reads or writes a
    // closed port, and no thread outlives the close.
    StopThread("TQV_SerialDevice.ClosePort wait thread terminated");
    CloseSerialPort();
    // Cleared after the close, so a later open starts with normal silence handling.
    FStopSent.store(false);
    SetPortOpened(false);
    LogLine(FLogID, "### Device Closed " + ToString() + " ###");
}

// ---- recovery ----

void TQV_SerialDevice::SetErrorDataTransferInterrupted() {
    LogError(FLogID, "TQV_SerialDevice.SetErrorDataTransferInterrupted");
    // The system error part is 0: this state comes from silence or a lost line, not from one
    // failing call.
    SetLastError(QV_Err_DataTransferInterrupted, 0, kInterruptedText);
}

void TQV_SerialDevice::ResetErrorDataTransferInterrupted() {
    LogLine(FLogID, "TQV_SerialDevice.ResetErrorDataTransferInterrupted");
    // The recovery is recorded with its own code and text, not by clearing the error state.
    SetLastError(QV_No_Err_Recovered, 0, kRecoveredText);
}

void TQV_SerialDevice::StartRecovery(const std::string& tag) {
    LogError(FLogID, tag + " -> recover needed RepeatAddr=" + IntToHex(FRepeatAddr.load(), 5));
    // The error first: whoever sees the recovery running also finds its error.
    SetErrorDataTransferInterrupted();
    // FResumeSent is cleared, so the resend request of a second-generation card counts as not yet
    // sent; FRecovering turns CheckDeviceClosed from the silence check to the reopen steps.
    FResumeSent.store(false);
    FRecovering.store(true);
}

bool TQV_SerialDevice::PortStillPresent() {
    std::string errorText;
    // Enumeration failures go unreported: errorText is dropped, and an empty list counts as the
    // port being gone.
    const std::vector<std::string> ports = QV_EnumSerialPorts(errorText);
    return std::find(ports.begin(), ports.end(), FPath) != ports.end();
}

platform::SerialIo TQV_SerialDevice::ReadLine(char* dest, size_t n, int timeoutMs, const platform::WakeFd* wake,
                                              size_t& got, int& err) {
    return FSerial->Read(dest, n, timeoutMs, wake, got, err);
}

platform::SerialIo TQV_SerialDevice::WriteLine(const char* src, size_t n, int timeoutMs, size_t& sent, int& err) {
    return FSerial->Write(src, n, timeoutMs, sent, err);
}

bool TQV_SerialDevice::CheckDeviceClosed() {
    // During a recovery the result is always false: the call only waits out the reopen delay and
    // reopens a closed port.
    if (FRecovering.load()) {
        const uint64_t reopenTick = FReopenTick.load();
        if (reopenTick != 0) {
            // Example: a 500 ms wait started at tick 10000; a call at 10300 returns false, and one
            // at 10500 clears the tick and goes on to the reopen.
            if (TicksSince(reopenTick) < static_cast<uint64_t>(FReopenWaitMs.load())) return false;
            LogLine(FLogID, "TQV_SerialDevice.CheckDeviceClosed: sleep finished");
            FReopenTick.store(0);
        }
        if (IsPortClosed()) {
            if (!FReopenLogged.exchange(true)) LogLine(FLogID, "TQV_SerialDevice.CheckDeviceClosed -> ReOpen");
            TQV_Result code;
            int32_t systemError;
            std::string text;
            {
                // SerialOpen replaces the error state with its own open error when it fails; the
                // saved state is restored then, so the device keeps showing the interruption. A
                // state found as QV_No_Err is first set to interrupted.
                platform::Lock g(FErrorLock);
                if (FLastErrorCode == QV_No_Err) SetErrorDataTransferInterrupted();
                code = FLastErrorCode;
                systemError = FSystemErrorCode;
                text = FLastErrorText;
            }
            // The thread that closed the port has been told to end: it is joined before the port
            // is opened again, so that no two threads ever use it.
            StopThread("TQV_SerialDevice.CheckDeviceClosed wait thread terminated");
            if (SerialOpen()) {
                // Re-arms the one-time reopen log for a later recovery.
                FReopenLogged.store(false);
                // A first-generation card needs no thread, because the application's reads use the
                // port directly.
                if (FPeerType.load() == ptESP) {
                    LogLine(FLogID, "TQV_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
                    StartThread();
                } else {
                    LogLine(FLogID, "TQV_SerialDevice.CheckDeviceClosed ReOpen ok");
                }
            } else {
                SetLastError(code, systemError, text);
            }
        }
        // A successful reopen does not end the recovery; that happens only when data comes again.
        return false;
    }
    const double now = platform::Now();
    // No fault until more than kNoDataSilenceMs has passed since FLastCheckTime, and never once a
    // time stamp has been received.
    if (now - FLastCheckTime.load() <= MsToDays(kNoDataSilenceMs) || FReceivedSec.load() != 0) return false;
    if (FReceivedFrameCount.load() != 0) {
        // Frames came within the window: it restarts from now, so only a fully silent window
        // counts.
        FLastCheckTime.store(now);
        return false;
    }
    // Nothing moves FLastCheckTime here, so later calls keep returning true until frames arrive or
    // SetReceivedSec(0) restarts the window.
    SetLastError(QV_HardwareFault, 0, kNoDataText);
    LogError(FLogID, std::string("TQV_SerialDevice.CheckDeviceClosed ") + kNoDataText);
    return true;
}

// ---- reading ----

void TQV_SerialDevice::CheckPeer() {
    LogLine(FLogID, FName + ".CheckPeer");
    std::string got;
    // Only the missing part is read, so a header gathered over several calls is completed rather
    // than read twice; an undecided call keeps what it got in FRemainingData.
    if (FRemainingData.size() < kHeaderSize)
        got = SerialReadAnsi(static_cast<uint8_t>(kHeaderSize - FRemainingData.size()));
    FRemainingData += got;
    const bool lowLevel = FLowLevelLog.load();
    const auto last = got.empty() ? 0 : static_cast<uint8_t>(got.back());
    size_t magicAt = std::string::npos;
    // A last byte of either of these values settles a first-generation card at once, even from a
    // short read, without waiting for a full header.
    if (last != 0xBD && last != 0xBF) {
        if (FRemainingData.size() < kHeaderSize) return;  // the peer kind stays open
        if (lowLevel) LogLine(FLogID, FName + ".CheckPeer " + StrToHex(FRemainingData));
        magicAt = FRemainingData.find(TransmitReportMagic);
    }
    if (magicAt == std::string::npos) {
        if (lowLevel) LogLine(FLogID, FName + ".CheckPeer: Coldfire");
        FPeerType.store(ptColdfire);
        FWriteDirect = false;  // the report reader queues every command and sends it with echo
        // The card echoes the first byte of the open command.
        if (!FRemainingData.empty() && static_cast<uint8_t>(FRemainingData[0]) == 0x01) {
            FRemainingData.erase(0, 1);
            LogLine(FLogID, FName + ".CheckPeer: Coldfire delete first Byte -> " + StrToHex(FRemainingData));
        }
        return;
    }
    if (lowLevel) LogLine(FLogID, FName + ".CheckPeer: ESP Magic on pos=" + std::to_string(magicAt + 1));
    FPeerType.store(ptESP);
    // The receive buffer is switched by SetNoEOL before the thread starts filling it.
    FReceiveBuffer->SetNoEOL();
    FWriteDirect = true;
    // The I/O thread's reads use the blocking time-out; switching here also updates the open port.
    if (!FBlockingIO.load()) {
        LogLine(FLogID, FName + ".CheckPeer BlockingIO needed");
        SetBlockingIO(true);
    }
    // Bytes before the magic are dropped, so the held data starts at the header. Example: with the
    // magic at index 3 of a full header, 3 bytes go, and an inline fetch reads 3 more.
    if (magicAt > 0) {
        FRemainingData.erase(0, magicAt);
        if (lowLevel)
            LogLine(FLogID,
                    FName + ".CheckPeer: ESP delete " + std::to_string(magicAt) + " byte(s) leading magic ");
        // A fetch does not wait for the card under its source's lock: the I/O thread tops the
        // held bytes up itself before it reads the header.
        if (WaitMode() == TQV_WaitMode::Inline)
            FRemainingData += SerialReadAnsi(static_cast<uint8_t>(kHeaderSize - FRemainingData.size()));
    }
    // Started last, after FRemainingData holds the aligned header the thread continues from.
    StartThread();
}

std::string TQV_SerialDevice::DeviceRead(uint8_t n) {
    // Taken before CheckPeer, which may settle the kind during this call.
    const bool peerWasUnknown = FPeerType.load() == ptUnknown;
    if (peerWasUnknown) CheckPeer();
    std::string result;
    switch (FPeerType.load()) {
        case ptESP:
            // The read that found a second-generation card was asked for by the first-generation
            // framing: it gets nothing, so that its next call hands over to the second-generation
            // reader before any byte of the frames leaves the ring.
            if (peerWasUnknown) return result;
            return TQV_BaseDevice::DeviceRead(n);  // the base read checks a closed device itself
        case ptColdfire:
            // Held bytes come first. Example: with 5 held and n=3, 3 are returned and 2 kept; with
            // 2 held and n=4, those 2 plus up to 2 from the line, and the hold is emptied even if
            // the line gives fewer.
            if (FRemainingData.size() >= n) {
                result = FRemainingData.substr(0, n);
                FRemainingData.erase(0, n);
            } else {
                result = FRemainingData + SerialReadAnsi(static_cast<uint8_t>(n - FRemainingData.size()));
                FRemainingData.clear();
            }
            break;
        default:
            // The peer is still undecided: nothing is returned, and the next call goes on with the
            // detection.
            break;
    }
    // An empty result, including an undecided peer, runs the recovery or silence check; its return
    // value is dropped, and only the error state it sets remains.
    if (result.empty()) CheckDeviceClosed();
    return result;
}

std::string TQV_SerialDevice::SerialReadAnsi(uint8_t n) {
    std::string result;
    // n is at most 255; n=0 returns at once without touching the port or the error state.
    if (n == 0) return result;
    const bool ioThread = OnIOThread();
    // A reopen wait is running: reads fail at once with the interrupted state, and the I/O thread
    // backs off so it does not spin until CheckDeviceClosed reopens.
    if (FReopenTick.load() != 0) {
        SetLastError(QV_Err_DataTransferInterrupted, 0, kInterruptedText);
        if (ioThread) Pause(kFailedReadBackOffMs);
        return result;
    }
    // The first read to find the recovery's port closed starts the reopen wait; since a tick of 0
    // means no wait, a clock reading of 0 is stored as 1.
    if (IsPortClosed() && FRecovering.load()) {
        LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi: wait for re-open 500ms");
        SetErrorDataTransferInterrupted();
        FReopenWaitMs.store(kReopenWaitMs);
        const uint64_t tick = GetTickMs();
        FReopenTick.store(tick != 0 ? tick : 1);
        if (ioThread) Pause(kFailedReadBackOffMs);
        return result;
    }
    const TQV_PeerType peer = FPeerType.load();
    // A first-generation card (or one not yet known) is read on the application's thread. With
    // blocking I/O a fetch does not wait there under its source's lock: it takes what the line
    // holds and, when that is too little, notes a wait for the line to become readable
    // (TQV_WaitMode::Defer), or gives up at once on its last try (NoWait).
    const bool direct = !ioThread && peer != ptESP && WaitMode() != TQV_WaitMode::Inline;
    // Read once, so a concurrent SetBlockingIO cannot change the time-out in the middle of one
    // read.
    const int32_t readTimeoutMs = FSerialReadTimeoutMs.load();
    bool deferred = false;
    bool ok = false, hungUp = false, woken = false;
    try {
        if (!FSerial) {
            LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi connection closed");
            SetSystemErrorMsg(kErrBadHandle, "Serial read failed", "Connection closed");
            LogError(FLogID, "### " + GetLastErrorText() + " ###");
        } else {
            result.resize(n);
            size_t got = 0;
            int err = 0;
            // Only the I/O thread's reads wait on its wake descriptor, so Terminate ends a
            // blocking read there at once.
            const platform::WakeFd* wake = ioThread ? &TQV_SerialThread::Current()->WakeUp() : nullptr;
            const platform::SerialIo io = ReadLine(result.data(), n, direct ? 0 : readTimeoutMs, wake, got, err);
            result.resize(got);
            switch (io) {
                case platform::SerialIo::Ok:
                case platform::SerialIo::TimedOut:  // only fewer bytes, no failure
                    ok = true;
                    break;
                case platform::SerialIo::Woken:
                    ok = woken = true;
                    break;
                case platform::SerialIo::HungUp:
                case platform::SerialIo::Failed:
                case platform::SerialIo::NotOpen:
                    // Bytes that came before the failure belong to a frame the line cut short.
                    hungUp = io == platform::SerialIo::HungUp;
                    result.clear();
                    SetSystemErrorMsg(err, "Serial read failed", platform::ErrorText(err));
                    LogError(FLogID, "### " + GetLastErrorText() + " ###");
                    break;
            }
            // Only reads of more than one byte that brought data move FLastReceiveTime, which the
            // port check of a recovering second-generation card measures from.
            if (ok && !result.empty() && n > 1) FLastReceiveTime.store(platform::Now());
            // A short direct read with a non-zero blocking time-out notes a wait for the
            // descriptor to become readable; the short result then returns with no silence or
            // recovery handling.
            if (ok && direct && result.size() < n && readTimeoutMs > 0 && WaitMode() == TQV_WaitMode::Defer) {
                DeferReadable(FHandle.load(), static_cast<uint32_t>(readTimeoutMs));
                deferred = true;
            }
        }
    } catch (const std::exception& e) {
        // Any exception gives an empty result without a recovery; a running I/O thread is told to
        // end.
        LogException(FLogID, "TQV_SerialDevice.SerialReadAnsi failed", e);
        if (ThreadRunning()) {
            LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi -> terminate thread");
            TellThreadToEnd();
        }
        return std::string();
    }

    if (ok) {
        if (woken) return result;  // a stop request cut the read short: nothing to judge
        // A read that goes on after the fetch's wait: its time is not up, nothing to judge yet.
        if (deferred) {
            if (!result.empty()) WriteBinaryData(result);
            return result;
        }
        if (result.size() < n) {
            // An empty first-generation read is common and goes unlogged; every other short read
            // is logged.
            if (!(result.empty() && peer == ptColdfire))
                LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi too less bytes, expected=" + std::to_string(n) +
                                     " received=" + std::to_string(result.size()) + ": " + StrToHex(result));
            // An empty second-generation read is judged in order: after the stop commands it ends
            // the thread, a flagged empty read is ignored once, while recovering the port is
            // looked for, and otherwise a recovery starts.
            if (result.empty() && peer == ptESP) {
                if (FStopSent.load()) {
                    if (ThreadRunning()) {
                        LogLine(FLogID,
                                "TQV_SerialDevice.SerialReadAnsi nothing received after stop cmd -> terminate thread");
                        TellThreadToEnd();
                    }
                } else if (FIgnoreEmptyRead.load()) {
                    LogLine(FLogID, "TQV_SerialDevice.SerialReadAnsi ignore empty report");
                    FIgnoreEmptyRead.store(false);
                } else if (FRecovering.load()) {
                    // Example: last data at t, so a call at t+2.5 s is past kPortCheckSilenceMs of
                    // 2000 and enumerates the ports; the time is then reset, so the next look
                    // comes 2 s later.
                    if (platform::Now() - FLastReceiveTime.load() > MsToDays(kPortCheckSilenceMs)) {
                        LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi timeout check port");
                        // The port is gone from the list: the thread is ended and the port closed,
                        // and CheckDeviceClosed then retries the open from the application's
                        // thread.
                        if (!PortStillPresent()) {
                            LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi unknown port " + FPath);
                            LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi terminate thread");
                            TellThreadToEnd();
                            LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi close handle");
                            CloseSerialPort();
                            Pause(400);
                        }
                        FLastReceiveTime.store(platform::Now());
                    }
                    // Each empty read during a recovery backs off 100 ms, so the reading thread
                    // does not spin.
                    Pause(100);
                } else {
                    StartRecovery("TQV_SerialDevice.SerialReadAnsi");
                }
            }
        } else if (peer == ptColdfire && FRecovering.load()) {
            // A full first-generation read during a recovery ends it and reports the recovery.
            FRecovering.store(false);
            ResetErrorDataTransferInterrupted();
        }
    } else {
        LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi failed " + GetLastErrorText());
        const int32_t systemError = GetSystemErrorCode();
        // Only a cancelled or refused access and a hung-up line need a new port; other failures
        // keep the port.
        const bool needsNewPort = GetLastErrorCode() == QV_System_Err &&
                                  (systemError == kErrCanceled || systemError == kErrAccessDenied || hungUp);
        if (needsNewPort) {
            // The reading thread closes the port itself; a second-generation thread is told to end
            // first, so CheckDeviceClosed can join it before it reopens.
            StartRecovery("TQV_SerialDevice.SerialReadAnsi");
            if (peer == ptESP) {
                LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi terminate thread");
                TellThreadToEnd();
            }
            LogError(FLogID, "TQV_SerialDevice.SerialReadAnsi close handle");
            CloseSerialPort();
            if (peer == ptESP) Pause(500);
        } else if (ioThread) {
            // Other failures leave the port open; off the I/O thread there is no back-off.
            Pause(kFailedReadBackOffMs);  // a read that keeps failing at once must not spin
        }
    }
    // The bytes of every successful read reach WriteBinaryData; failed reads return empty.
    if (!result.empty()) WriteBinaryData(result);
    return result;
}

// ---- writing ----

std::string SerialCommandToLogHex(const std::string& bytes) {
    // Spots a command built by DeviceWrite: a first byte equal to the remaining length, then $85
    // $12. Example: 05 85 12 x y z shows "05" as plain hex, followed by CommandToLogHex of the
    // other five bytes.
    if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == bytes.size() - 1 &&
        static_cast<uint8_t>(bytes[1]) == 0x85 && static_cast<uint8_t>(bytes[2]) == 0x12)
        return StrToHex(bytes.substr(0, 1)) + CommandToLogHex(bytes.substr(1));
    return CommandToLogHex(bytes);
}

bool TQV_SerialDevice::SerialWrite(const std::string& bytes) {
    const TQV_PeerType peer = FPeerType.load();
    // Writes to a first-generation card are not logged, and their hex text is not built.
    const std::string shown = peer != ptColdfire ? SerialCommandToLogHex(bytes) : std::string();
    if (peer != ptColdfire) LogLine(FLogID, "TQV_SerialDevice.SerialWrite " + shown);
    // During a recovery with the port closed the write fails without touching the error state,
    // which keeps the interrupted state.
    if (FRecovering.load() && IsPortClosed()) {
        LogError(FLogID, "TQV_SerialDevice.SerialWrite invalid handle");
        return false;
    }
    bool ok = false;
    if (!FSerial) {
        SetSystemErrorMsg(kErrBadHandle, "SerialWrite failed", "Connection closed");
        LogError(FLogID, "### " + GetLastErrorText() + " ###");
    } else {
        size_t sent = 0;
        int err = 0;
        const platform::SerialIo io = WriteLine(bytes.data(), bytes.size(), kWriteTimeoutMs, sent, err);
        // A write that returned Ok but sent fewer bytes still counts as failed and falls to the
        // last branch.
        if (io == platform::SerialIo::Ok && sent == bytes.size()) {
            ok = true;
        } else if (io == platform::SerialIo::TimedOut) {
            // The transmit buffer stayed full: the card takes nothing, which needs a new port
            // just as an access that was refused.
            SetSystemErrorMsg(kErrTransmitBufferFull, "SerialWrite failed", "Transmit buffer full");
            LogError(FLogID, "### " + GetLastErrorText() + " ###");
            LogError(FLogID, "TQV_SerialDevice.SerialWrite transmit buffer full -> reported as error " +
                                 std::to_string(kErrAccessDenied));
            SetSystemErrorMsg(kErrAccessDenied, "SerialWrite failed", "Transmit buffer full");
            LogError(FLogID, "### " + GetLastErrorText() + " ###");
        } else {
            if (err == 0) err = kErrIO;  // a short write without an error number
            SetSystemErrorMsg(err, "SerialWrite failed", platform::ErrorText(err));
            LogError(FLogID, "### " + GetLastErrorText() + " ###");
        }
    }
    if (!ok) {
        LogError(FLogID, FName + ".SerialWrite failed " + GetLastErrorText());
        const int32_t systemError = GetSystemErrorCode();
        // Only 5 and 13 start a recovery here; a missing port object (9) or any other number only
        // fails the write.
        if (systemError == kErrIO || systemError == kErrAccessDenied) {
            StartRecovery("TQV_SerialDevice.SerialWrite");
            if (peer == ptESP) {
                LogError(FLogID, "TQV_SerialDevice.SerialWrite terminate thread");
                TellThreadToEnd();
            }
            LogError(FLogID, "TQV_SerialDevice.SerialWrite close handle");
            CloseSerialPort();
            if (peer == ptESP) Pause(500);
        }
        return false;
    }
    // The braces line marks the command as sent, logged only after a complete write.
    if (peer != ptColdfire) LogLine(FLogID, "{" + shown + "}");
    return true;
}

bool TQV_SerialDevice::DeviceWrite(const std::string& data) {
    const TQV_PeerType peer = FPeerType.load();
    if (peer != ptColdfire) LogLine(FLogID, "TQV_SerialDevice.DeviceWrite " + CommandToLogHex(data));
    // Unknown and first-generation peers are written straight to the line; this is also how the
    // open command goes out.
    if (peer != ptESP) return SerialWrite(data);
    if (ThreadRunning()) {
        // The length byte goes in front: 85 60 is queued as 02 85 60. A queued command counts as
        // written, and the send on the I/O thread does not report back here.
        CallerThread()->AddCommand(static_cast<char>(data.size() & 0xFF) + data);
        return true;
    }
    // With no running thread a second-generation command is refused, for example after a recovery
    // ended the thread and before CheckDeviceClosed starts a new one.
    LogError(FLogID, "TQV_SerialDevice.DeviceWrite: thread terminated");
    return false;
}
