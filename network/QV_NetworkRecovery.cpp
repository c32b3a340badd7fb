// The silence recovery of a network card: a card that has sent time stamps and then stays silent
// for more than 10 s is checked with a TRY request on a worker thread, every 10 s one check, and
// closed and opened again when the card no longer knows its subscription; a port open for more
// than a day is closed and opened again at the next read. Silence is measured on the monotonic
// ticks of the clock seam.
#include <algorithm>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "network/QV_NetworkDevice.h"

namespace {

constexpr TFixedName kName{"TQV_NetworkDevice"};

// The close and reopen of a recovery failed: the source closes the connection with this text.
constexpr const char* kLinkLostText = "Network device lost, connection closed!";

std::string Hex2(uint8_t v) { return IntToHex(v, 2); }

// TRY errors after which the card may still come back: the checks go on waiting.
bool WaitOn(TQV_Result error) {
    return error == QV_Err_ConnectFailed || error == QV_Err_RequestTimeout || error == QV_Err_RequestFailed ||
           error == QV_Err_RepeatRequest || error == QV_Err_PingFailed;
}

}  // namespace

bool TQV_NetworkDevice::ReceiveTimeExceeded() {
    uint64_t last;
    {
        platform::Lock g(FErrorLock);
        last = FLastReceiveTime;
    }
    if (last == 0 || TicksSince(last) <= kSilenceMs) return false;
    LogError(FLogID, "NetworkDevice: ReceiveTimeExceeded");
    return true;
}

void TQV_NetworkDevice::StartTry() {
    // The previous worker has finished (or was cancelled): joining it does not wait long.
    CancelTry();
    uint32_t generation;
    {
        platform::Lock g(FErrorLock);
        generation = ++FTryGeneration;
    }
    // Running from now on, so that no second TRY starts before the worker gets going.
    FTryState.store(tryRunning, std::memory_order_release);
    auto job = std::make_unique<TTryJob>(generation);
    TTryJob* raw = job.get();
    job->thread = std::make_unique<TTCPThread>(FLogID, [this, raw] { return TestDataConnectedJob(*raw); });
    FTryJob = std::move(job);
}

void TQV_NetworkDevice::CancelTry() {
    if (!FTryJob) return;
    {
        // Whatever the old TRY still finds is no longer wanted.
        platform::Lock g(FErrorLock);
        ++FTryGeneration;
    }
    FTryJob->cancel.Signal();
    FTryJob.reset();  // joins the worker
}

bool TQV_NetworkDevice::RecoverFromTCPError() {
    if (FContextTool.load()) return true;
    uint8_t flags;
    bool noLink;
    {
        platform::Lock g(FErrorLock);
        FErrorFlags |= 0x02;
        flags = FErrorFlags;
        noLink = FDeviceDataConnection == nullptr;
    }
    LogLine(FLogID, kName + ".RecoverFromTCPError FErrorFlags=" + Hex2(flags) + " #####");
    if (noLink) {
        LogLine(FLogID, kName + ".RecoverFromTCPError connection for measurement data already closed");
        return CloseAndReopen();
    }
    const TTryState state = FTryState.load(std::memory_order_acquire);
    if (state == tryCleared) {
        bool first;
        {
            // The count and the error it stands for change together: a read of another thread
            // resets both when data comes.
            platform::Lock g(FErrorLock);
            first = FErrorCount == 0;
            if (first)
                SetLastError(QV_Err_DataTransferInterrupted, "Network device: Data transfer interrupted. Please wait...");
        }
        if (first)
            LogLine(FLogID, kName + ".RecoverFromTCPError Coldfire antwortet nicht" +
                                " (QV_Err_DataTransferInterrupted) -> 1. TRY-Request ausf\xC3\xBChren");
        StartTry();
        SetLastReceiveNow();  // the next check comes 10 s later
        LogLine(FLogID, kName + ".RecoverFromTCPError END #####");
        return true;
    }
    if (state == tryRunning) {
        SetLastReceiveNow();
        LogLine(FLogID, "##### RecoverFromTCPError END, TryIsRunning #####");
        return true;
    }
    bool result;
    TQV_Result error;
    {
        platform::Lock g(FErrorLock);
        result = FTryResult;
        error = FTryError;
    }
    if (result) {
        if (flags & 0x04) {
            // An earlier TRY was ok too, and still nothing came.
            LogLine(FLogID, kName + ".RecoverFromTCPError FErrorFlags=" + Hex2(flags) + " TRY-Request antwortet ok," +
                                " aber kein Empfang -> ClosePort");
            Close();
            return CloseAndReopen();
        }
        {
            platform::Lock g(FErrorLock);
            FErrorFlags |= 0x04;
            FErrorCount = 0;
            ClearLastError();
        }
        SetLastReceiveNow();
        LogLine(FLogID, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
        FTryState.store(tryCleared, std::memory_order_release);
        return true;
    }
    {
        platform::Lock g(FErrorLock);
        FErrorFlags &= static_cast<uint8_t>(~0x04);
    }
    if (!WaitOn(error)) {
        // The card answered, but no longer knows the subscription.
        LogLine(FLogID, "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
        return CloseAndReopen();
    }
    if (ReceiveTimeExceeded()) {
        uint32_t count;
        std::string text;
        {
            platform::Lock g(FErrorLock);
            count = ++FErrorCount;
            text = "Network device: Data transfer interrupted (" + std::to_string(count) + "). " +
                   (count > 3 ? "Please check device and network." : "Please wait...");
            SetLastError(error, text);
        }
        LogLine(FLogID, "### Coldfire antwortet nicht (" + std::to_string(count) +
                            ") -> weiter warten, ErrorCode=" + ResultToStr(error) + " ###");
        SetLastReceiveNow();
        LogError(FLogID, "(" + ResultToStr(error) + ") " + text);
        LogLine(FLogID, "##### RecoverFromTCPError END #####");
    } else {
        {
            platform::Lock g(FErrorLock);
            FErrorCount = 0;
            ClearLastError();
        }
        LogLine(FLogID, "##### RecoverFromTCPError END, Messdaten empfangen #####");
    }
    FTryState.store(tryCleared, std::memory_order_release);
    return true;
}

bool TQV_NetworkDevice::CloseAndReopen() {
    // The worker is joined first: a TRY that finished in between would otherwise leave its
    // result behind for the first check after the reopen.
    CancelTry();
    FTryState.store(tryCleared, std::memory_order_release);
    {
        platform::Lock g(FErrorLock);
        if (FDeviceDataConnection && FDeviceDataConnection->Client().Connected()) {
            LogLine(FLogID, kName + ".RecoverFromTCPError: Disconnect DeviceDataConnection ####");
            FExpectedDisconnect = true;
            FDeviceDataConnection->Disconnect();
            if (FDeviceDataConnection->Client().Connected())
                LogError(FLogID, kName + ".RecoverFromTCPError.DeviceDataConnection NOT disconnected");
            else
                LogLine(FLogID, kName + ".RecoverFromTCPError.DeviceDataConnection disconnected");
        }
        // A request of a connection thread on the management connection ends with the server's
        // stop below (its wait takes the connection's stop token).
        if (FManagementBusy) LogLine(FLogID, kName + ".RecoverFromTCPError: Disconnect DeviceManagementConnection ####");
    }
    LogLine(FLogID, kName + ".RecoverFromTCPError: Close Device ");
    Close();
    FErrorCount = 0;
    FReconnectUserID.store(FCFUserID.load());
    bool ok = false;
    for (int i = 0; i < 4 && !WaitsCut(); ++i) {
        LogLine(FLogID, kName + ".RecoverFromTCPError -> OpenPort");
        // Set before the card can send: its first block after the reopen is tested.
        SetReconnectMark(false, true);
        std::string errorText;
        ok = OpenPort(errorText);
        if (ok) {
            LogLine(FLogID, "##### RecoverFromTCPError: reopened  #####################");
            LogLine(FLogID, "### Open Device ");
            ClearOpenErrors();
            break;
        }
        SetReconnectMark(false, false);
        if (GetLastErrorCode() == QV_Err_RepeatRequest) {
            LogLine(FLogID, "#### RecoverFromTCPError: retry reopen");
            continue;
        }
        platform::Lock g(FErrorLock);
        FLastErrorText = kLinkLostText;
        break;
    }
    if (!ok) LoseLink();
    std::string text;
    TQV_Result code;
    {
        platform::Lock g(FErrorLock);
        code = FLastErrorCode;
        text = FLastErrorText;
    }
    LogLine(FLogID, "(" + ResultToStr(code) + ") " + text);
    LogLine(FLogID, kName + ".RecoverFromTCPError END #####");
    return ok;
}

void TQV_NetworkDevice::LoseLink() {
    // Not when the device is leaving its source and that cut the reopen short: that says nothing
    // about the card, and the close that cut it sends what the reopen owes.
    if (WaitsCut()) return;
    // The port stays closed and no read of the source comes to check it again: the source closes
    // the connection (also after the tries the card asked to repeat).
    MarkLinkLost(kLinkLostText);
    // A DISCONN the failed reopen owes goes at once on a thread of the device: the calls that
    // wait for this recovery get its end now, not after the card's answer to the DISCONN, and
    // the card gets it whatever the application calls next.
    SendOwedDisconnectNow();
}

bool TQV_NetworkDevice::ReconnectDue() const {
    const uint64_t opened = FOpenTick.load();
    return opened != 0 && TicksSince(opened) > kDailyReopenMs;
}

void TQV_NetworkDevice::CheckReconnect() {
    // The renewal closes and opens the card again: a fetch makes it without its source.
    if (ReconnectDue() && !DeferRecovery()) Reconnect(false);
}

void TQV_NetworkDevice::RunDeferredRecovery() {
    // A DISCONN that a step left due while the port is closed (the card kept asking for a
    // repeat): the source reads the closed port no more (NoteDueClose), so its fetch sends it.
    // Not while a failed recovery's sender runs: that one sends it, and the fetch does not wait
    // for it (nothing of the source could cut that wait).
    if (PeerClose() == TQV_PeerClose::Due && !OwedDisconnectSending()) {
        AwaitOwedDisconnect();  // at most the thread of a sender that has ended: joined at once
        FinishPeerClose(CancelFd());
    }
    // Checked again: data may have come since the read noted it.
    if (!FContextTool.load() && ReceiveTimeExceeded() && FReceivedSec.load() != 0) RecoverFromTCPError();
    if (ReconnectDue()) Reconnect(true);
}

void TQV_NetworkDevice::Reconnect(bool forSource) {
    LogLine(FLogID, kName + "CheckReconnect: more than one day elapsed");
    if (!Close()) {
        LogError(FLogID, kName + "CheckReconnect: close failed");
        // The port is closed all the same. A read of the device itself opens it again next time;
        // a source reads no closed port again, so the renewal that its fetch makes opens it now.
        if (!forSource) return;
    }
    // The device leaves its source: nothing to open again.
    if (WaitsCut()) return;
    SetReconnectMark(true, true);
    std::string errorText;
    if (!OpenPort(errorText)) {
        LogError(FLogID, kName + "CheckReconnect: open failed " + errorText);
        SetReconnectMark(true, false);
        LoseLink();
    }
}
