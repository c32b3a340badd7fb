#include "network/QV_TcpDevice.h"

#include <atomic>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"

namespace {

// Serial numbers of live devices, process-wide.
std::atomic<uint32_t> gTcpDeviceCount{TQV_TcpDevice::kSerialNumberBase};

}  // namespace

TQV_TcpDevice::TQV_TcpDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag,
                             const std::string& host, uint16_t port)
    : TQV_TcpDevice(logID, sourceID, event, eventFlag, host, port, false, 0, 0) {}

std::unique_ptr<TQV_TcpDevice> TQV_TcpDevice::CreateArchive(int32_t logID, int32_t sourceID, TQV_Event* event,
                                                            bool eventFlag, const std::string& host, uint16_t port,
                                                            double start, double end) {
    return std::unique_ptr<TQV_TcpDevice>(
        new TQV_TcpDevice(logID, sourceID, event, eventFlag, host, port, true, start, end));
}

TQV_TcpDevice::TQV_TcpDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag,
                             const std::string& host, uint16_t port, bool archive, double start, double end)
    : TQV_BaseDevice(logID, sourceID, event, eventFlag), FArchive(archive), FArchiveStart(start), FArchiveEnd(end) {
    FWriteDirect = true;
    FDeviceType = archive ? QV_TCP_Archive : QV_TCP_Device;
    FPath = host + ":" + std::to_string(port);
    // Archive records follow each other without record end bytes.
    if (archive) FReceiveBuffer->SetNoEOL();
    FReceiver = std::make_unique<TQV_TcpReceiver>(logID, host, port,
                                                  [this](const std::string& data) { ReceiverCallBack(data); });
    FReceiverView = FReceiver.get();
    FReceiver->SetLowLevelLog(FLowLevelLog.load());
    if (archive) {
        LogLine(FLogID, "Created TcpArchive: " + ToString() + ", Self=" + PointerToStr(this));
    } else {
        LogLine(FLogID, "Created TcpDevice: " + ToString() + ", Self=" + PointerToStr(this));
        SetSerialNumberValue(gTcpDeviceCount.fetch_add(1) + 1);
    }
}

TQV_TcpDevice::~TQV_TcpDevice() {
    try {
        // Its threads end before the rings they write into go with the base.
        FReceiver.reset();
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_TcpDevice.Destroy", e);
    }
    SetPortOpened(false);
}

std::string TQV_TcpDevice::ToString() const {
    return DeviceTypeToStr(FDeviceType) + ": Receiver=" + (FReceiver ? FReceiver->ToString() : std::string());
}

void TQV_TcpDevice::SetLowLevelLog(bool on) {
    TQV_BaseDevice::SetLowLevelLog(on);
    if (FReceiver) FReceiver->SetLowLevelLog(FLowLevelLog.load());
}

TQV_TcpReceiver& TQV_TcpDevice::Prepared() {
    FReceiver->SetInterrupter(Interrupter());
    return *FReceiver;
}

void TQV_TcpDevice::TakeReceiverError() {
    TQV_Result code = QV_No_Err;
    std::string text;
    FReceiver->GetLastError(code, text);
    if (code != QV_No_Err) SetLastError(code, text);
}

bool TQV_TcpDevice::OpenPort(std::string& errorText) {
    errorText.clear();
    if (FPortIsOpened.load()) return true;
    LogLine(FLogID, "### Open " + ToString() + (FBlockingIO.load() ? " (BlockingIO)" : "") + " ###");
    FCFUserID.store(255);
    FCFBufferAmount.store(0);
    TQV_TcpReceiver& receiver = Prepared();
    // All reports, without time prefix.
    const bool ok = FArchive ? receiver.OpenArchive(this, FArchiveStart, FArchiveEnd)
                             : receiver.OpenPort(std::string(), false, std::string());
    SetPortOpened(ok);
    if (ok) {
        ClearLastError();
        LogLine(FLogID, "### Opened " + ToString() + " ###");
        return true;
    }
    TQV_Result code = QV_No_Err;
    receiver.GetLastError(code, errorText);
    SetLastError(code, errorText);
    LogError(FLogID, "### Failed Open " + ToString() + " ###");
    return false;
}

TQV_PeerClose TQV_TcpDevice::PeerClose() {
    if (FPortIsOpened.load()) return TQV_PeerClose::None;
    if (FReceiver->IsOpen()) return TQV_PeerClose::Due;
    return FReceiver->PeerClose();
}

void TQV_TcpDevice::ClosePort() {
    if (!FPortIsOpened.load() && PeerClose() == TQV_PeerClose::None) return;
    LogLine(FLogID, "### Close TcpDevice " + ToString() + " ###");
    const bool ok = Prepared().ClosePort();
    SetPortOpened(false);
    if (!ok) TakeReceiverError();
}

bool TQV_TcpDevice::CheckDeviceClosed() {
    if (!FPortIsOpened.load()) {
        // A DISCONN the fetch that found the end did not get to send: the next fetch sends it.
        NoteDueClose();
        return true;
    }
    TQV_TcpReceiver& receiver = Prepared();
    const bool defer = WaitMode() != TQV_WaitMode::Inline;
    const bool ended = receiver.CheckDataTransferInterrupted(defer);
    if (receiver.ReopenDue()) {
        DeferRecovery();
        return false;
    }
    // The last records of an archive can arrive while the ring is found empty, just before the
    // record that ends it: they are read first, and the end, which stays, is found again. After
    // the loss of the data connection the port closes at once: what the ring holds is all that
    // comes, the reader takes its whole records and drops an unfinished one.
    if (ended && FArchive && FReceiveBuffer->GetCount() > 0 && !receiver.DataConnectionLost()) return false;
    if (ended) {
        LogError(FLogID, "TQV_TcpDevice.CheckDeviceClosed: close connection");
        if (defer) {
            // Closed for the source now, the receiver still open: its close is due (PeerClose),
            // and the DISCONN follows before the fetch returns. Its own failure is only logged:
            // the cause of the end is what the application learns.
            SetPortOpened(false);
            DeferRecovery();
        } else {
            ClosePort();
        }
        // For example QV_Err_EndOfFile with "End of archive data", or the recovery's text.
        TakeReceiverError();
    }
    return ended;
}

void TQV_TcpDevice::RunDeferredRecovery() {
    TQV_TcpReceiver& receiver = Prepared();
    if (receiver.ReopenDue()) {
        if (receiver.Reopen()) return;
        // As the poll ends a subscription whose reopen failed.
        LogError(FLogID, "TQV_TcpDevice.CheckDeviceClosed: close connection");
        ClosePort();
        TakeReceiverError();
        return;
    }
    if (PeerClose() == TQV_PeerClose::Due) {
        LogLine(FLogID, "### Close TcpDevice " + ToString() + " ###");
        // Cut short before it left (the device leaves its source), the DISCONN stays owed to
        // the receiver: the device's close sends it.
        receiver.ClosePort();
    }
}

bool TQV_TcpDevice::DeviceWrite(const std::string& data) {
    // Recorded as the command's error, so the caller learns that it went nowhere.
    const std::string text = "TcpDevice do not send cmd to TCP server: " + CommandToLogHex(data);
    LogError(FLogID, text);
    SetLastError(QV_CmdIgnored, text);
    return false;
}

TQV_Result TQV_TcpDevice::SendAppData(std::string& text) { return Prepared().SendAppData(text); }

void TQV_TcpDevice::ReceiverCallBack(const std::string& data) {
    if (data.empty()) {
        // The receiver's error signal.
        TQV_Result code = QV_No_Err;
        std::string text;
        FReceiverView->GetLastError(code, text);
        if (code == QV_No_Err) return;
        SetLastError(code, text);
        LogError(FLogID, "TcpDevice.ReceiverCallBack (" + ResultToStr(code) + "): " + text);
        return;
    }
    std::string framed;
    const std::string* item = &data;
    if (!FArchive) {
        // $01, the length in decimal digits, $02, the line.
        framed.reserve(data.size() + 8);
        framed += '\x01';
        framed += std::to_string(data.size());
        framed += '\x02';
        framed += data;
        item = &framed;
    }
    if (FReceiveBuffer->WriteAnsiStringAll(*item)) return;
    const std::string text = "TcpDevice: Receive buffer overflow, buffer cleared";
    SetLastError(QV_Err_ReceiveBufferOverflow, text);
    LogError(FLogID, text);
    FReceiveBuffer->Clear();
    FReceiveBuffer->WriteAnsiStringAll(*item);
}
