// The poll of a device subscription on the owner's thread: GETDATA scheduling, the end of the
// archive, silence and its recovery, and the one-shot workers that run the TRY and GET requests.
#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpReceiver.h"
#include "platform/Clock.h"

void TQV_TcpReceiver::StartWorker(std::unique_ptr<TTCPThread>& slot, TTCPThreadRequestFunction request) {
    // A worker still running (its request has time-outs of its own) is kept until it has ended,
    // so that starting the next one never waits for it.
    if (slot && !slot->Finished()) FRetiredWorkers.push_back(std::move(slot));
    slot.reset();
    for (auto it = FRetiredWorkers.begin(); it != FRetiredWorkers.end();) {
        if ((*it)->Finished())
            it = FRetiredWorkers.erase(it);  // joins a thread that has ended
        else
            ++it;
    }
    slot = std::make_unique<TTCPThread>(FLogID, std::move(request));
}

void TQV_TcpReceiver::JoinWorkers() {
    FTryThread.reset();
    FGetThread.reset();
    FRetiredWorkers.clear();
}

bool TQV_TcpReceiver::ReceiveTimeExceeded() {
    uint64_t last = 0;
    {
        platform::MutexLock g(FLock);
        last = FLastDataTick;
    }
    if (last == 0 || TicksSince(last) <= kSilenceMs) return false;
    LogLine(FLogID, "### TcpReceiver: ReceiveTimeExceeded ###");
    return true;
}

void TQV_TcpReceiver::EndOfArchiveLocked() {
    FArchiveNext = 0;
    FLastError = QV_Err_EndOfFile;
    FLastErrorText = "End of archive data";
}

bool TQV_TcpReceiver::CheckDataTransferInterrupted(bool deferReopen) {
    LogLine(FLogID, "TQV_TcpReceiver.CheckDataTransferInterrupted");
    if (FReopenDue) return false;  // the owner reopens first
    bool startGet = false;
    bool ended = false;
    bool lost = false;
    {
        platform::MutexLock g(FLock);
        // Without its data connection no records of another hour can come.
        startGet = FGetPending && !FDataLost;
        if (startGet) {
            FGetPending = false;
            FGetResult.State = reqRunning;
        } else if (FArchiveMode && FArchiveNext == 0) {
            // Once found, the end is the last error at every poll.
            EndOfArchiveLocked();
            ended = true;
        } else {
            // The remote server closed the data connection: nobody will open it again, so the
            // subscription ends now rather than after the silence (its cause is the last error).
            lost = FDataLost;
        }
    }
    if (startGet) {
        StartWorker(FGetThread, [this] { return GetArchiveData(); });
        return false;
    }
    if (lost) {
        LogLine(FLogID, "TcpReceiver data connection lost");
        return true;
    }
    if (!ended) {
        if (!ReceiveTimeExceeded()) return false;
        bool started = false;
        {
            platform::MutexLock g(FLock);
            started = FDataStarted;
            // The silence after the last hour's records: they have all come.
            ended = started && FArchiveMode && FArchiveEndsAtSilence && FArchiveNext != 0;
            if (ended) EndOfArchiveLocked();
        }
        if (!ended) return !started || !RecoverFromTCPError(deferReopen);
    }
    LogLine(FLogID, "TcpReceiver all archive data received");
    return true;
}

bool TQV_TcpReceiver::RecoverFromTCPError(bool deferReopen) {
    LogLine(FLogID, "##### RecoverFromTCPError #####");
    TRequestResults tryResult;
    {
        platform::MutexLock g(FLock);
        tryResult = FTryResult;
    }
    const uint64_t now = platform::TickMs();
    switch (tryResult.State) {
        case reqCleared: {
            {
                platform::MutexLock g(FLock);
                if (FRecoverCount == 0) {
                    FLastError = QV_Err_DataTransferInterrupted;
                    FLastErrorText = "TcpReceiver data transfer interrupted. Please wait...";
                }
                FTryResult.State = reqRunning;
                FLastDataTick = now;
            }
            if (FRecoverCount == 0) LogLine(FLogID, "### TCP-Server antwortet nicht -> 1. TRY-Request ausführen");
            StartWorker(FTryThread, [this] { return TestDataConnected(); });
            return true;
        }
        case reqRunning: {
            {
                platform::MutexLock g(FLock);
                FLastDataTick = now;
            }
            LogLine(FLogID, "##### RecoverFromTCPError END, TryIsRunning #####");
            return true;
        }
        case reqFinished:
            break;
    }
    {
        platform::MutexLock g(FLock);
        FTryResult.State = reqCleared;
    }
    if (tryResult.Ok) {
        FRecoverCount = 0;
        {
            platform::MutexLock g(FLock);
            FLastDataTick = now;
        }
        ClearError();
        LogLine(FLogID, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
        return true;
    }
    const TQV_Result e = tryResult.Error;
    if (e == QV_Err_ConnectFailed || e == QV_Err_RequestTimeout || e == QV_Err_RequestFailed) {
        // The remote server is out of reach: wait on, unless data came meanwhile.
        if (!ReceiveTimeExceeded()) {
            FRecoverCount = 0;
            ClearError();
            LogLine(FLogID, "##### RecoverFromTCPError END, Messdaten empfangen #####");
            return true;
        }
        ++FRecoverCount;
        const std::string count = std::to_string(FRecoverCount);
        const std::string text = "TcpReceiver data transfer interrupted (" + count + "). " +
                                 (FRecoverCount <= 3 ? "Please wait..." : "Please check device and network.");
        SetError(e, text);
        LogLine(FLogID, "### TCP-Server antwortet nicht (" + count + ") -> weiter warten ###");
        LogError(FLogID, "(" + ResultToStr(e) + ") " + text);
        LogLine(FLogID, "##### RecoverFromTCPError END #####");
        return false;
    }

    // The remote server answers but no longer knows the subscription: close and open again.
    if (deferReopen) {
        FReopenDue = true;
        return true;
    }
    return Reopen();
}

bool TQV_TcpReceiver::Reopen() {
    // The poll reports nothing until the reopen has ended (a read of another thread may poll).
    struct Done {
        std::atomic<bool>& due;
        ~Done() { due = false; }
    } done{FReopenDue};
    {
        platform::MutexLock g(FLock);
        FDataStarted = false;
        if (FDataConnection) {
            if (FDataConnection->Client().Connected()) {
                LogLine(FLogID, "#### RecoverFromTCPError: Disconnect DeviceDataConnection ####");
                FDataConnection->Disconnect();
            }
            FDataConnection = nullptr;
            FDataGone.Set();
        }
    }
    LogLine(FLogID, "### Close Device ");
    ClosePort();
    FRecoverCount = 0;
    const bool reopened = Open();
    if (reopened) {
        LogLine(FLogID, "##### RecoverFromTCPError: reopened  #####################");
        LogLine(FLogID, "### Open Device ");
        ClearError();
    } else {
        platform::MutexLock g(FLock);
        FLastErrorText = "TCP-Server lost, connection closed!";
    }
    TQV_Result code = QV_No_Err;
    std::string text;
    GetLastError(code, text);
    LogLine(FLogID, "(" + ResultToStr(code) + ") " + text);
    LogLine(FLogID, "##### RecoverFromTCPError END #####");
    return reopened;
}
