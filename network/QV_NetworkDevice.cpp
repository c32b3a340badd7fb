// The network card device: construction and destruction, opening (ping, data server, CONNECT,
// the wait for the card's data connection, the commands of the tool context) and closing
// (DISCONN, the wait for the card to close, the pending disconnect of an unreachable card), the
// command write with its stream restart, and the read operations with the silence checks.
#include "network/QV_NetworkDevice.h"

#include <algorithm>

#include "core/LogUnit.h"
#include "core/QV_ReportText.h"
#include "core/QV_Utils.h"
#include "network/LinuxPing.h"
#include "platform/Sleep.h"

namespace {

constexpr TFixedName kName{"TQV_NetworkDevice"};

std::string Hex4(uint16_t v) { return IntToHex(v, 4); }

// A command that restarts the card's data stream: first byte $80 or more, except the extended
// set ($85) and the escape bytes $BC..$BF.
bool RestartsStream(const std::string& cmd) {
    if (cmd.empty()) return false;
    const uint8_t b = static_cast<uint8_t>(cmd[0]);
    return b >= 0x80 && b != 0x85 && !(b >= 0xBC && b <= 0xBF);
}

}  // namespace

TQV_NetworkDevice::TQV_NetworkDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool resetEventWhenEmpty,
                                     const std::string& host, const std::string& hostName)
    : TQV_BaseDevice(logID, sourceID, event, resetEventWhenEmpty),
      FHostName(hostName),
      FHost(host),
      FDeviceName(host + ":" + std::to_string(kManagementPort)) {
    EnsureMissingDisconnects();
    FDeviceType = QV_Remote;
    FWriteDirect = true;
    FPath = FDeviceName;
    const std::string bytes = IPStrToBytes(host);
    if (bytes.size() == 4)
        for (size_t i = 0; i < 4; ++i) FHostAddress[i] = static_cast<uint8_t>(bytes[i]);
    else
        FHostValid = false;
    LogLine(FLogID, kName + ".Created: " + ToString() + ", Self=" + PointerToStr(this));
}

TQV_NetworkDevice::~TQV_NetworkDevice() {
    LogLine(FLogID, kName + ".Destroy: " + ToString() + ", Self=" + PointerToStr(this));
    try {
        Close();
    } catch (const std::exception& e) {
        LogException(FLogID, kName + ".Destroy: ClosePort failed", e);
    }
    // A failed recovery's DISCONN has ended with the close (it waits for it) or never began.
    AwaitOwedDisconnect();
    // A close whose ping failed leaves the server running; nothing more is sent to the card now.
    ShutdownServer();
    CancelTry();
    FreeStoppedServers(true);
    LogLine(FLogID, kName + " Destroyed");
}

std::string TQV_NetworkDevice::ServerText() const {
    const std::string ip = ServerIP();
    return (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(FServerPort.load());
}

std::string TQV_NetworkDevice::ToString() const {
    std::string s = "QV_Network: Device=" + FDeviceName;
    if (FServerExists.load())
        s += ", Server=" + ServerText() + ", active=" + BoolToStr(FServerActive.load());
    const TQV_PeerType peer = FPeerType.load();
    s += std::string(", PeerType=") + (peer == ptColdfire ? "Coldfire" : peer == ptESP ? "ESP" : "unknown");
    return s;
}

void TQV_NetworkDevice::SetServerPort(uint16_t port) {
    const uint16_t old = FServerPort.load();
    LogLine(FLogID, kName + ".SetServerPort: old=" + std::to_string(old) + ", new=" + std::to_string(port));
    if (old == 0)
        FServerPort.store(port);
    else if (port != old)
        LogError(FLogID, kName + ".SetServerPort failed, already running");
}

// ---- state queries ----

bool TQV_NetworkDevice::TryResult() {
    platform::Lock g(FErrorLock);
    return FTryResult;
}
TQV_Result TQV_NetworkDevice::TryError() {
    platform::Lock g(FErrorLock);
    return FTryError;
}
std::string TQV_NetworkDevice::TryErrorText() {
    platform::Lock g(FErrorLock);
    return FTryErrorText;
}
bool TQV_NetworkDevice::DeviceDisconnectNeccessary() {
    platform::Lock g(FErrorLock);
    return FPeerClose == TQV_PeerClose::Due;
}
bool TQV_NetworkDevice::ExpectedDisconnect() {
    platform::Lock g(FErrorLock);
    return FExpectedDisconnect;
}
std::string TQV_NetworkDevice::MissingDisconnect() {
    platform::Lock g(FErrorLock);
    return FMissingDisconnect;
}
bool TQV_NetworkDevice::IgnoreDataUntilStreamInterrupted() {
    platform::Lock g(FErrorLock);
    return FIgnoreDataUntilStreamInterrupted;
}
uint8_t TQV_NetworkDevice::ErrorFlags() {
    platform::Lock g(FErrorLock);
    return FErrorFlags;
}
uint64_t TQV_NetworkDevice::LastReceiveTick() {
    platform::Lock g(FErrorLock);
    return FLastReceiveTime;
}
void TQV_NetworkDevice::SetReconnectMark(bool requested, bool on) {
    platform::Lock g(FErrorLock);
    (requested ? FRequestedReconnect : FAfterReconnect) = on;
}

bool TQV_NetworkDevice::AfterReconnect() {
    platform::Lock g(FErrorLock);
    return FAfterReconnect;
}
bool TQV_NetworkDevice::RequestedReconnect() {
    platform::Lock g(FErrorLock);
    return FRequestedReconnect;
}
bool TQV_NetworkDevice::HasDataConnection() {
    platform::Lock g(FErrorLock);
    return FDeviceDataConnection != nullptr;
}
std::string TQV_NetworkDevice::RemainingData() {
    platform::MutexLock g(FDataLock);
    return FRemainingData;
}

void TQV_NetworkDevice::SetLastReceiveNow() {
    platform::Lock g(FErrorLock);
    FLastReceiveTime = std::max<uint64_t>(1, GetTickMs());
}

void TQV_NetworkDevice::MarkReceived() {
    platform::Lock g(FErrorLock);
    FErrorFlags = 0;
    FLastReceiveTime = std::max<uint64_t>(1, GetTickMs());
}

// ---- opening ----

bool TQV_NetworkDevice::WaitDataConnection(bool want, int slices, int sliceMs, const char* logPrefix) {
    for (int i = 0; i < slices; ++i) {
        bool linked;
        {
            platform::Lock g(FErrorLock);
            linked = FDeviceDataConnection != nullptr && (!want || FDeviceDataConnection->Client().Connected());
        }
        if (linked == want) return true;
        if (logPrefix) LogLine(FLogID, std::string(logPrefix) + std::to_string(i + 1) + ". Sleep 10 ms");
        // Woken as soon as the connection comes or goes; a raised interrupter ends the wait.
        if (!FLinkChanged.Wait(static_cast<uint32_t>(sliceMs), Interrupter()) && WaitsCut()) break;
    }
    platform::Lock g(FErrorLock);
    const bool linked = FDeviceDataConnection != nullptr && (!want || FDeviceDataConnection->Client().Connected());
    return linked == want;
}

bool TQV_NetworkDevice::OpenPort(std::string& errorText) {
    errorText.clear();
    if (FPortIsOpened.load()) return true;
    // The DISCONN of a failed recovery's subscription reaches the card before the next CONNECT.
    AwaitOwedDisconnect();
    FOpenTick.store(0);
    LogLine(FLogID, kName + ".OpenPort " + FDeviceName + (FBlockingIO.load() ? " (BlockingIO)" : ""));
    if (!CheckIP(FLogID, FHost, FPingError, CancelFd())) {
        std::string text = "No connection to network device " + FHost;
        if (!FPingError.empty()) text += ": " + FPingError;
        SetLastError(QV_Err_ConnectFailed, text);
        LogError(FLogID, kName + ".OpenPort failed " + FDeviceName);
        errorText = text;
        return false;
    }
    FCFUserID.store(255);
    FCFBufferAmount.store(0);
    {
        platform::Lock g(FErrorLock);
        FLastReceiveTime = 0;
    }
    FLastConnectReply.clear();

    // The card still knew a subscription ("sv") and the DISCONN that ended it succeeded: an open
    // that fails so is a refusal, whatever error an earlier operation left.
    bool svDisconnected = false;
    bool ok = StartServer();
    if (ok) {
        int i = 0;
        do {
            if (i > 0 && platform::SleepMs(100, Interrupter())) {
                ok = false;
                break;
            }
            ok = StartData();
            if (ok && !WaitDataConnection(true, 20, 50, nullptr)) {
                const std::string text = "No Data connection to " + FHost + ". Please check firewall settings";
                SetLastError(QV_Err_RequestFailed, text);
                LogError(FLogID, kName + ".OpenPort: " + text);
                ok = false;
            }
            if (ok) LogLine(FLogID, kName + ".OpenPort DataConnection connected");
            ++i;
            if (!ok && DeviceDisconnectNeccessary()) {
                if (GetLastErrorCode() == QV_TooManyUser) LogLine(FLogID, kName + ".OpenPort fehlene Abmeldung wiederholen");
                svDisconnected = StopData() && FLastConnectReply == "sv";
                if (GetLastErrorCode() == QV_TooManyUser) {
                    LogLine(FLogID, kName + ".OpenPort Too many user -> retry");
                    platform::Lock g(FErrorLock);
                    FLastErrorCode = QV_Err_RepeatRequest;
                }
                if (FContextTool.load()) i = 4;
            }
        } while (!ok && GetLastErrorCode() == QV_Err_RepeatRequest && i <= 3);
    }
    if (ok && FContextTool.load()) {
        // The card streams to this open from here on (its CONNECT was answered "ok", so the
        // DISCONN is owed): a failure leaves it to the close.
        if (FPeerType.load() == ptColdfire) {
            LogLine(FLogID, kName + ".OpenPort ToolsMode -> send ClearBuffer cmd");
            ok = DeviceWrite(std::string("\x80", 1));
        }
        if (ok) ok = DeviceWrite(std::string("\x85\x10", 2));
    }
    if (!ok) EndFailedOpen();
    SetPortOpened(ok);
    if (ok) {
        {
            // The open port's close ends the subscription from now on.
            platform::Lock g(FErrorLock);
            if (FPeerClose == TQV_PeerClose::Owed) FPeerClose = TQV_PeerClose::None;
        }
        ClearLinkLost();
        ClearOpenErrors();
        LogLine(FLogID, kName + ".OpenPort ok " + FDeviceName);
        FOpenTick.store(std::max<uint64_t>(1, GetTickMs()));
        return true;
    }
    LogError(FLogID, kName + ".OpenPort failed " + FDeviceName);
    {
        platform::Lock g(FErrorLock);
        if (FLastErrorCode == QV_Err_RepeatRequest) {
            FLastErrorText = "Connect to " + FDeviceName + " failed - command execution denied";
        } else if (svDisconnected && FLastConnectReply == "sv") {
            FLastErrorCode = QV_Err_RequestDenied;
            FLastErrorText = "CONNECT-Request to " + FDeviceName + " failed: already connected";
        } else if (FLastErrorCode == QV_No_Err) {
            // A failed open never reads as success.
            FLastErrorCode = QV_Err_RequestFailed;
            if (FLastErrorText.empty()) FLastErrorText = "Connect to " + FDeviceName + " failed";
        }
        errorText = FLastErrorText;
    }
    return false;
}

void TQV_NetworkDevice::EndFailedOpen() {
    bool owed;
    {
        platform::Lock g(FErrorLock);
        owed = FPeerClose == TQV_PeerClose::Owed;
    }
    if (!owed) {
        StopServer();
        return;
    }
    // The card may hold the subscription this open asked for (it answered too late, the answer
    // was lost or cut short, or the open failed after it). Its DISCONN is owed to the device's
    // close rather than sent here: an open of a source runs under the source's lock, which a
    // DISCONN must not hold for its reply time-out; a close that cut the open would cut it too;
    // and the calls that wait for a recovery's reopen must not wait for it. The source hands such
    // a device to its closes at once; a recovery whose reopen failed sends it at once on a thread
    // of the device (SendOwedDisconnectNow).
    LogError(FLogID, kName + ".OpenPort failed after CONNECT -> DISCONN owed");
    StopServerOn(CancelFd(), false, false);
}

TQV_PeerClose TQV_NetworkDevice::PeerClose() {
    if (FPortIsOpened.load()) return TQV_PeerClose::None;
    platform::Lock g(FErrorLock);
    return FPeerClose;
}

bool TQV_NetworkDevice::FinishPeerClose(const platform::WakeFd* cancel) {
    TQV_PeerClose owes;
    {
        platform::Lock g(FErrorLock);
        owes = FPeerClose;
    }
    if (owes == TQV_PeerClose::None) return true;
    LogLine(FLogID, "### Close NetworkDevice " + FDeviceName +
                        (owes == TQV_PeerClose::Due ? ": DISCONN due ###" : ": DISCONN owed ###"));
    TDisconnOutcome o;
    for (int i = 0; i < 4; ++i) {
        o = DisconnectRequest(cancel);
        if (!o.repeat) break;
    }
    // Its own failure is only logged (DisconnectRequest did): the error state keeps why the port
    // closed.
    {
        platform::Lock g(FErrorLock);
        if (o.connected) FExpectedDisconnect = o.expected;
        // Cut short before it left: still owed, to the close that follows.
        FPeerClose = o.notSent ? TQV_PeerClose::Owed : TQV_PeerClose::None;
    }
    if (!o.notSent && !o.Done()) {
        // Never reached the card: kept for a later CONNECT of this card, as a close of an
        // unreachable card keeps it.
        const std::string entry = "UserID=" + std::to_string(FCFUserID.load()) + "Port=" + Hex4(FServerPort.load());
        AddMissingDisconnect(entry, FHost);
        LogError(FLogID, "TQV_NetworkDevice.ClosePort added missing disconnect " + entry);
    }
    return o.ok;
}

void TQV_NetworkDevice::SendOwedDisconnectNow() {
    AwaitOwedDisconnect();
    {
        platform::Lock g(FErrorLock);
        if (FPeerClose == TQV_PeerClose::None) return;
    }
    LogLine(FLogID, kName + ".Recovery failed -> DISCONN owed, sent now");
    auto job = std::make_unique<TTCPThread>(FLogID, [this] {
        try {
            // No token: nothing of the source cuts it (its close waits for it instead).
            return FinishPeerClose(nullptr);
        } catch (const std::exception& e) {
            LogException(FLogID, kName + ".Recovery: DISCONN failed", e);
        } catch (...) {
            LogExceptionText(FLogID, kName + ".Recovery: DISCONN failed", "Exception", "unknown exception");
        }
        return false;
    });
    platform::MutexLock g(FOwedDisconnectLock);
    FOwedDisconnectJob = std::move(job);
}

bool TQV_NetworkDevice::OwedDisconnectSending() {
    platform::MutexLock g(FOwedDisconnectLock);
    return FOwedDisconnectJob && FOwedDisconnectJob->Started() && !FOwedDisconnectJob->Finished();
}

void TQV_NetworkDevice::AwaitOwedDisconnect() {
    std::unique_ptr<TTCPThread> job;
    {
        platform::MutexLock g(FOwedDisconnectLock);
        job = std::move(FOwedDisconnectJob);
    }
    job.reset();  // joins the sender
}

void TQV_NetworkDevice::ClearOpenErrors() {
    platform::Lock g(FErrorLock);
    if (FLastErrorCode != QV_Err_Reconnected) ClearLastError();
}

// ---- closing ----

bool TQV_NetworkDevice::Close() {
    if (!FPortIsOpened.load()) {
        AwaitOwedDisconnect();
        return FinishPeerClose(CancelFd());
    }
    LogLine(FLogID, "### Close NetworkDevice " + FDeviceName + " ###");
    std::string pingError;
    const bool reachable = CheckIP(FLogID, FHost, pingError, CancelFd());
    if (!reachable && WaitsCut()) {
        // The ping was cut short (the device leaves its source during a recovery): the card was
        // not found unreachable, and the DISCONN is owed to the close that follows.
        LogError(FLogID, "TQV_NetworkDevice.ClosePort " + FDeviceName + ": cancelled -> DISCONN owed");
        {
            platform::Lock g(FErrorLock);
            FPeerClose = TQV_PeerClose::Owed;
        }
        FForcedClose.store(false);
        StopServerOn(CancelFd(), false, false);
        SetPortOpened(false);
        return false;
    }
    if (reachable) {
        if (FContextTool.load()) DeviceWrite(std::string("\x85\x11", 2));
        if (FForcedClose.load()) {
            LogError(FLogID, "TQV_NetworkDevice.ClosePort ForcedClose -> DeviceDisconnectNeccessary");
            platform::Lock g(FErrorLock);
            FPeerClose = TQV_PeerClose::Due;
        }
        FForcedClose.store(false);
        bool ok = false;
        for (int i = 0; i < 4; ++i) {
            ok = StopData();
            if (ok || GetLastErrorCode() != QV_Err_RepeatRequest) break;
        }
        if (ok) {
            if (WaitDataConnection(false, 20, 10, "### NetworkDevice.ClosePort: ")) {
                LogLine(FLogID, "### NetworkDevice.ClosePort: DeviceDataConnection closed");
            } else {
                platform::Lock g(FErrorLock);
                if (FDeviceDataConnection && FDeviceDataConnection->Client().Connected()) {
                    LogError(FLogID, "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
                    FExpectedDisconnect = true;
                    FDeviceDataConnection->Disconnect();
                } else if (FDeviceDataConnection) {
                    LogError(FLogID, "### NetworkDevice.ClosePort: DeviceDataConnection disconnected but not nil");
                }
            }
        }
        const bool result = StopServer();
        SetPortOpened(false);
        return result;
    }
    LogError(FLogID, "TQV_NetworkDevice.ClosePort " + FDeviceName + ": no connection -> do not send DISCONNECT");
    const std::string entry =
        "UserID=" + std::to_string(FCFUserID.load()) + "Port=" + Hex4(FServerPort.load());
    AddMissingDisconnect(entry, FHost);
    LogError(FLogID, "TQV_NetworkDevice.ClosePort added missing disconnect " + entry);
    SetPortOpened(false);
    {
        platform::Lock g(FErrorLock);
        if (FDeviceDataConnection) {
            FExpectedDisconnect = true;
            LogError(FLogID, "TQV_NetworkDevice.ClosePort disconnect DeviceDataConnection");
            FDeviceDataConnection->Disconnect();
        }
    }
    return false;
}

// ---- commands ----

bool TQV_NetworkDevice::DeviceWrite(const std::string& cmd) {
    platform::Turn::Place place = TakeWritePlace();
    const TQV_WriteOutcome out = WriteInPlace(place, cmd);
    if (!out.ok) {
        SetLastError(out.code, out.text);
        return false;
    }
    ClearCommandErrors();
    return true;
}

TQV_WriteOutcome TQV_NetworkDevice::WriteInPlace(platform::Turn::Place& place, const std::string& cmd) {
    // One command at a time: the card takes one request on its management port at a time, and
    // commands reach it in the order their places were taken. A close ends the wait at once.
    if (!FRequestTurn.Wait(place, Interrupter())) {
        TQV_WriteOutcome out;
        out.code = QV_Err_RequestFailed;
        out.text = "Command (" + CmdHex(cmd) + ") failed: Request cancelled";
        LogError(FLogID, kName + ".DeviceWrite(" + CmdHex(cmd) + "): " + out.text);
        return out;
    }
    // An exception passes the turn on through the place's end.
    const TQV_WriteOutcome out = WriteCommand(cmd);
    FRequestTurn.End(place);
    return out;
}

TQV_WriteOutcome TQV_NetworkDevice::WriteCommand(const std::string& cmd) {
    const bool restart = RestartsStream(cmd);
    bool old = false;
    if (restart) {
        {
            platform::Lock g(FErrorLock);
            old = FIgnoreDataUntilStreamInterrupted;
            FIgnoreDataUntilStreamInterrupted = true;
        }
        LogLine(FLogID, kName + ".DeviceWrite(" + CmdHex(cmd) + "): IgnoreDataUntilStreamInterrupted ###");
    }
    TQV_WriteOutcome out;
    for (int i = 0; i < 4; ++i) {
        if (CommandRequest(cmd, out) || out.code != QV_Err_RepeatRequest) break;
        LogLine(FLogID, kName + ".DeviceWrite: Repeat");
    }
    if (out.ok) LogLine(FLogID, "{" + CmdHex(cmd) + "}");
    if (qv_report_text::IsLoginCommand(cmd) && !out.ok && out.code == QV_Err_RequestDenied) {
        LogLine(FLogID, kName + ".DeviceWrite(" + CmdHex(cmd) + "): change error message ###");
        out.text = "Login failed: invalid password";
    }
    if (restart) {
        if (!out.ok) {
            LogError(FLogID, kName + ".DeviceWrite(" + CmdHex(cmd) +
                                 ") failed -> restore IgnoreDataUntilStreamInterrupted " + (old ? "-1" : "0"));
            platform::Lock g(FErrorLock);
            FIgnoreDataUntilStreamInterrupted = old;
        } else {
            // Test and clear as one step: the card's report of a cleared buffer ends the flag
            // under this lock before its data reaches the ring, so that data is never cleared here.
            platform::Lock g(FErrorLock);
            if (FIgnoreDataUntilStreamInterrupted) FReceiveBuffer->Clear();
        }
    }
    return out;
}

// ---- reads ----

void TQV_NetworkDevice::ResetErrorCountAfterData() {
    {
        // Together with the error the count stands for: a recovery that a fetch makes without
        // the source's lock may count on meanwhile.
        platform::Lock g(FErrorLock);
        if (FErrorCount == 0) return;
        FErrorCount = 0;
        ClearLastError();
    }
    LogLine(FLogID, "### NetworkDevice: Fehler Empfangsunterbrechung zur\xC3\xBC" "cksetzen ###");
}

template <typename Take>
bool TQV_NetworkDevice::ReadOrRecover(const char* what, Take&& take) {
    if (take()) return true;
    if (FContextTool.load()) {
        LogLine(FLogID, std::string("NetworkDevice.") + what + ": ToolsModus nichts gelesen");
        return false;
    }
    if (ReceiveTimeExceeded()) {
        if (FReceivedSec.load() != 0) {
            // The recovery may close and open the card again: a fetch makes it without its source.
            if (!DeferRecovery()) RecoverFromTCPError();
        } else {
            const std::string text =
                "NetworkDevice does not send measurement data: Please check measurement hardware!";
            SetLastError(QV_HardwareFault, text);
            LogError(FLogID, text + " -> no recover");
        }
        return false;
    }
    return FBlockingIO.load() && take();
}

std::string TQV_NetworkDevice::DeviceRead(uint8_t n) {
    std::string got;
    const bool ok = ReadOrRecover("DeviceRead", [&] {
        got = TQV_BaseDevice::DeviceRead(n);
        return !got.empty();
    });
    if (!ok && FContextTool.load()) return got;
    if (!got.empty()) ResetErrorCountAfterData();
    CheckReconnect();
    return got;
}

bool TQV_NetworkDevice::ConfirmPeekedData(int32_t n) {
    const bool ok = TQV_BaseDevice::ConfirmPeekedData(n);
    if (ok) ResetErrorCountAfterData();
    return ok;
}

bool TQV_NetworkDevice::PeekInto(std::string& out, int32_t n) {
    return ReadOrRecover("PeekAnsi", [&] { return TQV_BaseDevice::PeekInto(out, n); });
}

bool TQV_NetworkDevice::PeekChar(uint8_t& b) {
    return ReadOrRecover("PeekChar", [&] { return TQV_BaseDevice::PeekChar(b); });
}

std::string TQV_NetworkDevice::PeekData(int32_t n) {
    std::string out;
    ReadOrRecover("PeekData", [&] { return TQV_BaseDevice::PeekInto(out, n); });
    return out;
}

bool TQV_NetworkDevice::LookAtReceived(TRingLook& look) {
    const bool found = ReadOrRecover("PeekAnsi", [&] { return TQV_BaseDevice::LookAtReceived(look); });
    if (found) ResetErrorCountAfterData();
    // The report readers take the card's data in such steps: they count as reads for the daily
    // reopen too (not a tool context's empty look, which checks nothing).
    if (found || !FContextTool.load()) CheckReconnect();
    return found;
}

std::string TQV_NetworkDevice::ToolsRead(uint8_t n) {
    int32_t status;
    {
        platform::MutexLock g(FFlashLock);
        status = FReadFlashStatus;
    }
    if (status == 1 || status == 2) {
        LogLine(FLogID, "NetworkDevice.ToolsRead -> ReadFlash");
        ReadFlash();
    }
    return TQV_BaseDevice::ToolsRead(n);
}

int32_t TQV_NetworkDevice::GetSerialNumberValue() {
    if (FSerialNumberValid.load() || FSerialNumberValue.load() != 0xFFFFFFFFu)
        return static_cast<int32_t>(FSerialNumberValue.load());
    const TQV_PeerType peer = FPeerType.load();
    if (peer == ptColdfire) {
        LogLine(FLogID, "NetworkDevice.GetSerialNumberValue -> ReadFlash");
        // Its source asks without its lock (a fetch of another thread runs meanwhile): a failed
        // request is this query's alone.
        ReadFlash(TQV_WriteFailure::ToCaller);
    } else if (peer == ptESP) {
        LogLine(FLogID, "NetworkDevice.GetSerialNumberValue -> TODO ESP");
    }
    return static_cast<int32_t>(FSerialNumberValue.load());
}
