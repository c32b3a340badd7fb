// The source's subscription to a remote data server's log stream: the receiver's thread puts
// every received line into a ring of up to 10000 lines and 8 MiB, the application takes them one
// per call. A line is kept as far as the application can take it (1023 bytes), with the fact that
// it was longer: a remote server's line may be almost a megabyte long.
// Application data for a remote data server leave through here too.
#include <algorithm>
#include <exception>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpReceiver.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "sources/QV_Source.h"

TQV_Result TSourceItem::OpenTcpLog(std::string& text, const std::string& mode, bool utc,
                                   const std::string& timeFormat) {
    const std::string address = text;
    const size_t colon = address.find(':');
    const char* reason = nullptr;
    if (colon == std::string::npos || colon < 7)
        reason = "Invalid <IP>:<Port>=";
    else if (!IsValidIPStr(address.substr(0, colon)))
        reason = "Invalid IP address=";
    else if (!IsValidPortStr(address.substr(colon + 1)))
        reason = "Invalid port number=";
    if (!reason) {
        // The log type and the pattern travel in the one line of the request: a line break would
        // make the rest of them a request of its own.
        const bool modeBreak = mode.find('\n') != std::string::npos;
        bool pattern = timeFormat.find('\n') == std::string::npos;
        try {
            (void)platform::FormatDateTime(timeFormat, platform::Now());
        } catch (const std::exception&) {
            pattern = false;
        }
        if (modeBreak || !pattern) {
            text = modeBreak ? "Invalid LogType " + mode : "Invalid time format string=" + timeFormat;
            LogError(FLogID, "TSourceItem.OpenTcpLog: " + text);
            return QV_Err_BadFormat;
        }
    }
    if (reason) {
        text = reason + address;
        LogError(FLogID, "TSourceItem.OpenTcpLog: " + text);
        return QV_Err_BadFormat;
    }

    const std::string ip = Trim(address.substr(0, colon));
    const auto port = static_cast<uint16_t>(std::stol(address.substr(colon + 1)));

    // The lock goes while this change talks to the remote server: the source's other calls go on
    // meanwhile, and the next change cuts this one short. The subscription that was ends first
    // (CloseTcpLog's steps).
    platform::Turn::Place place = FTcpLogTurn.TakePlace();
    std::shared_ptr<TQV_TcpReceiver> receiver = BeginTcpLogChange(place);
    bool opened = false;
    TQV_Result result = QV_No_Err;
    try {
        // Joins the old receiver's threads: nothing of it reaches the ring afterwards.
        receiver.reset();
        ClearTcpLogRing();
        receiver = std::make_shared<TQV_TcpReceiver>(FLogID, ip, port,
                                                     [this](const std::string& line) { TcpLogReceived(line); });
        receiver->SetInterrupter(&FTcpLogInterrupt);
        opened = receiver->OpenPort("MODE=" + mode, utc, timeFormat);
        if (!opened) {
            receiver->GetLastError(result, text);
            LogError(FLogID, "TSourceItem.OpenTcpLog: " + text);
            // The empty ring stays. A CONNECT the server may hold gets its DISCONN here, before
            // the next change's CONNECT: the token, which the change that cut this open still
            // raises while it waits for the turn, does not cut it.
            receiver.reset();
        }
    } catch (...) {
        receiver.reset();
        EndTcpLogChange(place);
        throw;
    }
    EndTcpLogChange(place);
    FTcpReceiver = std::move(receiver);
    if (opened) return QV_No_Err;
    return result == QV_No_Err ? QV_Err_ConnectFailed : result;
}

void TSourceItem::CloseTcpLog() {
    // In the log stream's turn, as OpenTcpLog: a change that runs is cut short and ends first.
    platform::Turn::Place place = FTcpLogTurn.TakePlace();
    std::shared_ptr<TQV_TcpReceiver> receiver = BeginTcpLogChange(place);
    try {
        // DISCONN, and the receiver's threads joined: nothing writes into the ring afterwards.
        // A later change may cut the wait for the DISCONN's answer, not the DISCONN itself.
        receiver.reset();
        ClearTcpLogRing();
    } catch (...) {
        EndTcpLogChange(place);
        throw;
    }
    EndTcpLogChange(place);
}

std::shared_ptr<TQV_TcpReceiver> TSourceItem::BeginTcpLogChange(platform::Turn::Place& place) {
    // One change of the subscription at a time: the turn is waited for without the lock, cutting
    // short the change (or the application data) that holds it.
    ++FTcpLogChanges;
    FSourceLock.unlock();
    {
        platform::InterruptScope cut(FTcpLogInterrupt);
        FTcpLogTurn.Take(place);
    }
    FSourceLock.lock();
    EndTcpLogRequests();
    std::shared_ptr<TQV_TcpReceiver> receiver = std::move(FTcpReceiver);
    if (receiver) LogLine(FLogID, "TSourceItem.CloseTcpLog");
    FSourceLock.unlock();
    return receiver;
}

void TSourceItem::EndTcpLogChange(platform::Turn::Place& place) {
    FSourceLock.lock();
    --FTcpLogChanges;
    FTcpLogTurn.End(place);
}

void TSourceItem::ClearTcpLogRing() {
    platform::MutexLock g(FTcpLogLock);
    std::vector<TTcpLogLine>().swap(FTcpLines);
    FTcpBytes = 0;
    FTcpWriteIndex = 0;
    FTcpReadIndex = 0;
    FTcpLineCount = 0;
    FTcpOverflow = false;
}

void TSourceItem::TcpLogReceived(const std::string& line) {
    if (FTcpLogLowLevel.load()) LogLine(FLogID, "TcpReceiver.received " + line);
    const size_t kept = std::min(line.size(), kTcpLogLineBytes);
    platform::MutexLock g(FTcpLogLock);
    if (FTcpLineCount == kTcpLogLines || FTcpBytes + kept > kTcpLogBytes) {
        FTcpOverflow = true;
        LogError(FLogID, "TcpReceiver.Overflow ignore data");
        return;
    }
    // An empty line (the receiver's error signal) is kept like any other.
    if (FTcpLines.size() < kTcpLogLines) FTcpLines.emplace_back();
    TTcpLogLine& slot = FTcpLines[FTcpWriteIndex];
    slot.text.assign(line, 0, kept);
    slot.longer = line.size() > kept;
    FTcpBytes += kept;
    ++FTcpLineCount;
    FTcpWriteIndex = (FTcpWriteIndex + 1) % kTcpLogLines;
}

TQV_Result TSourceItem::GetTcpLog(std::string& line, bool* longer) {
    line.clear();
    if (longer) *longer = false;
    {
        platform::MutexLock g(FTcpLogLock);
        if (FTcpLineCount > 0) {
            TTcpLogLine& slot = FTcpLines[FTcpReadIndex];
            line.swap(slot.text);
            if (longer) *longer = slot.longer;
            FTcpBytes -= line.size();
            --FTcpLineCount;
            FTcpReadIndex = (FTcpReadIndex + 1) % kTcpLogLines;
            const bool overflow = FTcpOverflow;
            FTcpOverflow = false;
            return overflow ? QV_Err_ReceiveBufferOverflow : QV_No_Err;
        }
    }
    if (!FTcpReceiver) {
        // No subscription: the ring's storage goes, unless a change of the subscription runs
        // (a receiver being opened writes into it already).
        if (FTcpLogChanges == 0) ClearTcpLogRing();
        return QV_No_Err;
    }
    TQV_Result result = QV_No_Err;
    std::string text;
    FTcpReceiver->GetLastError(result, text);
    if (result != QV_No_Err) {
        line = text;
        LogError(FLogID, "TSourceItem.GetTcpLog: TcpReceiver meldet Fehler(" + ResultToStr(result) + "): " + line);
        FTcpReceiver->ClearError();
    }
    return result;
}

TQV_Result TSourceItem::TcpAppData(std::string& text) {
    // The remote server's reply takes up to its time-outs: the source's other calls go on
    // meanwhile. A change of the log subscription (for its receiver) or a close or reopen of the
    // connection (for the device) cuts the request short.
    if (FTcpReceiver) {
        LogLine(FLogID, "TSourceItem.TcpAppData LOG Level: " + text);
        return RunUnlocked<TQV_Result>(FTcpLogRequests, FTcpReceiver,
                           [&text](TQV_TcpReceiver& receiver) { return receiver.SendAppData(text); });
    }
    if (FDevice && DeviceKind(FDevice->FDeviceType).sendsAppData) {
        LogLine(FLogID, "TSourceItem.TcpAppData Library Level: " + text);
        return RunUnlocked<TQV_Result>(FUnlockedWaits, FDevice, [&text](TQV_BaseDevice& device) { return device.SendAppData(text); });
    }
    text = "No TCP-Server connection";
    return QV_Err_ServerDown;
}
