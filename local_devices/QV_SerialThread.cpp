// The I/O thread of a second-generation serial card and the frame reading it runs
// (TQV_SerialDevice::ESPRead): frames whole into the receive ring, tools payloads into the tools
// ring, and after an interruption the resumption from the address the card must resend.
#include <cstdio>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_SerialDevice.h"

namespace {

// The I/O thread running on this OS thread (set by its body), so that a step both threads run
// knows where it runs without reading the device's reference to the thread.
thread_local TQV_SerialThread* tCurrentIOThread = nullptr;

// Card buffer addresses have 20 bits; a resumption address is kept and compared within them, so
// that a recovery across the wrap of the card's buffer still finds its frame.
constexpr uint32_t kAddressMask = 0xFFFFFu;

// The end of bytes that could begin the magic of the next frame (at most three bytes).
std::string MagicStartAtEnd(const std::string& bytes) {
    const std::string magic = TransmitReportMagic;
    for (size_t keep = magic.size() - 1; keep > 0; --keep) {
        if (bytes.size() >= keep && bytes.compare(bytes.size() - keep, keep, magic, 0, keep) == 0)
            return bytes.substr(bytes.size() - keep);
    }
    return std::string();
}

}  // namespace

// ---- the thread ----

TQV_SerialThread* TQV_SerialThread::Current() { return tCurrentIOThread; }

TQV_SerialThread::TQV_SerialThread(TQV_SerialDevice* device)
    : FDevice(device), FLogID(device->FLogID), FThread("QV_SerialThread", [this](platform::Thread& self) {
          Execute(self);
      }) {}

TQV_SerialThread::~TQV_SerialThread() {
    FThread.Stop();
    LogLine(FLogID, "QV_SerialThread.Destroy");
}

bool TQV_SerialThread::Start() { return FThread.Start(); }

void TQV_SerialThread::AddCommand(const std::string& cmd) {
    LogLine(FLogID, "QV_SerialThread.AddCommand " + SerialCommandToLogHex(cmd));
    platform::MutexLock g(FCommandLock);
    FCommands.push_back(cmd);
}

int32_t TQV_SerialThread::CommandCount() {
    platform::MutexLock g(FCommandLock);
    return static_cast<int32_t>(FCommands.size());
}

void TQV_SerialThread::SendNextCommand() {
    {
        platform::MutexLock g(FCommandLock);
        if (FCommands.empty()) return;
    }
    if (FDevice->GetDelayNextCmdTicks() != 0) {
        LogError(FLogID, "TQV_SerialThread.SendNextCommand: delay cmd");
        return;
    }
    std::string cmd;
    {
        // Only this thread takes commands out: the one seen above is still first.
        platform::MutexLock g(FCommandLock);
        cmd = std::move(FCommands.front());
        FCommands.pop_front();
    }
    try {
        if (cmd.empty()) {
            LogError(FLogID, "TQV_SerialThread.SendNextCommand: cmd is empty");
            return;
        }
        LogLine(FLogID, "TQV_SerialThread.SendNextCommand: " + SerialCommandToLogHex(cmd));
        FDevice->SerialWrite(cmd);
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_SerialThread.SendNextCommand failed", e);
        throw;
    }
}

void TQV_SerialThread::Execute(platform::Thread& self) {
    tCurrentIOThread = this;
    LogLine(FLogID, "QV_SerialThread.Execute started");
    try {
        while (!self.Terminated()) {
            SendNextCommand();
            if (!self.Terminated()) FDevice->ESPRead();
        }
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_SerialThread.Execute failed -> terminate", e);
        self.Terminate();
    } catch (...) {
        LogExceptionText(FLogID, "TQV_SerialThread.Execute failed -> terminate", "Exception", "unknown exception");
        self.Terminate();
    }
    LogLine(FLogID, "QV_SerialThread.Execute terminated");
    tCurrentIOThread = nullptr;
}

// ---- reading one frame ----

void TQV_SerialDevice::LogSystemErrorStep(const char* systemErrorText) {
    TQV_Result code;
    int32_t systemError;
    std::string text;
    {
        platform::Lock g(FErrorLock);
        code = FLastErrorCode;
        systemError = FSystemErrorCode;
        text = FLastErrorText;
    }
    if (code != QV_System_Err) return;
    LogError(FLogID, systemErrorText + text);
    if (systemError == 9) {
        LogError(FLogID, "TQV_SerialDevice.ESPRead invalid handle -> terminate thread");
        TellThreadToEnd();
    }
}

bool TQV_SerialDevice::TopUpHeld(size_t size, const char* failedText, const char* systemErrorText) {
    const std::string got = SerialReadAnsi(static_cast<uint8_t>(size - FRemainingData.size()));
    FRemainingData += got;
    if (got.empty()) {
        if (StopRequested()) return false;  // a close, not the card: nothing to report
        LogError(FLogID, failedText + StrToHex(FRemainingData));
        FRemainingData.clear();
        return false;
    }
    if (FRemainingData.size() < size) {
        LogSystemErrorStep(systemErrorText);
        return false;
    }
    return true;
}

void TQV_SerialDevice::ESPRead() {
    std::string& held = FRemainingData;
    if (held.size() < kHeaderSize &&
        !TopUpHeld(kHeaderSize, "TQV_SerialDevice.ESPRead Header failed, FremainingData=",
                   "TQV_SerialDevice.ESPRead QV_System_Err "))
        return;
    while (!IsTransmitReportMagic(held)) {
        const std::string found = GetTransmitReportMagic(held);
        LogError(FLogID, FName + ".ESPRead: TransmitReport Magic missing" + " found=" + found + "=0x" +
                             StrToHex(found) + " expected=" + TransmitReportMagic);
        const size_t p = held.find(TransmitReportMagic);
        if (p == std::string::npos) {
            LogError(FLogID, FName + ".ESPRead: TransmitReport no Magic found in " + StrToHex(held));
            // A magic cut by the end of the bytes read is kept: the next read completes it.
            held = MagicStartAtEnd(held);
            return;
        }
        LogLine(FLogID, FName + ".ESPRead: TransmitReport Magic on pos=" + std::to_string(p + 1));
        held.erase(0, p);
        if (held.size() < kHeaderSize &&
            !TopUpHeld(kHeaderSize, "TQV_SerialDevice.ESPRead Header failed, FremainingData=",
                       "TQV_SerialDevice.ESPRead Header QV_System_Err "))
            return;
    }
    const uint8_t count = static_cast<uint8_t>(held[5]);
    if (count > kTransmitReportMaxValues) {
        // No frame has more values: this is no header. Reading goes on at the next magic.
        LogError(FLogID, FName + ".ESPRead: TransmitReport invalid ValueCount=" + std::to_string(count) +
                             " Header=" + StrToHex(held.substr(0, kHeaderSize)) + " -> search next magic");
        held.erase(0, 4);
        return;
    }
    TTransmitReport frame;
    ExtractTransmitReport(frame, held, true);
    if (FLowLevelLog.load()) LogLine(FLogID, FName + ".ESPRead Header: " + TransmitReportHeaderText(frame));

    const size_t size = static_cast<size_t>(TransmitReportSize(frame));
    if (held.size() < size) {
        const std::string got = SerialReadAnsi(static_cast<uint8_t>(size - held.size()));
        held += got;
        if (got.empty()) {
            if (StopRequested()) return;
            LogError(FLogID, "TQV_SerialDevice.ESPRead Values failed, FremainingData=" + StrToHex(held));
            held.clear();
            if (FRecovering.load() && FResumeSent.load() &&
                TransmitReportBufferAddr(frame) == (FRepeatAddr.load() & kAddressMask)) {
                LogError(FLogID, FName + ".ESPRead: BufferPtr=RepeatAddr" + " -> repeat resumption address");
                FResumeSent.store(false);
            }
            return;
        }
        if (held.size() < size) {
            LogSystemErrorStep("TQV_SerialDevice.ESPRead Values QV_System_Err ");
            return;
        }
    }
    // Each call holds at most one frame: the bytes read end with it.
    const std::string bytes = held.substr(0, size);
    held.clear();
    FIgnoreEmptyRead.store(false);
    RouteFrame(bytes);
}

void TQV_SerialDevice::RouteFrame(const std::string& bytes) {
    TTransmitReport frame;
    ExtractTransmitReport(frame, bytes, false);
    const bool lowLevel = FLowLevelLog.load();
    if (IsTransmitReportTools(frame)) {
        if (lowLevel) LogLine(FLogID, "Tools: tReport=" + TransmitReportText(frame));
        const std::string payload = TransmitReportPayload(frame);
        if (!FToolsBuffer->WriteAnsiStringAll(payload))
            LogError(FLogID, FName + ".ESPRead ToolsData does not fit the tools buffer, dropped: " + StrToHex(payload));
        if (lowLevel)
            LogLine(FLogID, FName + ".ESPRead ToolsData Received(" + std::to_string(TransmitReportValuesSize(frame)) +
                                "->" + std::to_string(payload.size()) + "): " + StrToHex(payload));
    } else if (IsTransmitReportDebug(bytes)) {
        if (lowLevel) LogLine(FLogID, "Debug:       tReport=" + TransmitReportText(frame));
        LogLine(FLogID, FName + ".ESPRead Received(" + std::to_string(bytes.size()) + "): " + StrToHex(bytes));
    } else if (IsTransmitReportBufferCleared(frame)) {
        FReceiveBuffer->Clear();
        FReceiveBuffer->SetReceivedDataIgnored();
        LogLine(FLogID, FName + ".ESPRead: TransmitReport BufferCleared");
        LogLine(FLogID, FName + ".ESPRead Received(" + std::to_string(bytes.size()) + "): " + StrToHex(bytes));
    } else {
        StoreDataFrame(frame, bytes);
    }
}

void TQV_SerialDevice::StoreDataFrame(const TTransmitReport& frame, const std::string& bytes) {
    const uint8_t user = TransmitReportUserID(frame);
    if (user > 4) {
        LogError(FLogID, FName + ".ESPRead: TransmitReport invalid userId=0x" + IntToHex(user, 2));
    } else if (user != FCFUserID.load()) {
        FCFUserID.store(user);
        LogLine(FLogID, FName + ".ESPRead: Device-UserID=" + std::to_string(user));
    }

    const uint32_t address = TransmitReportBufferAddr(frame);
    const uint32_t next = TransmitReportNextAddr(frame) & kAddressMask;
    if (!FRecovering.load()) {
        FRepeatAddr.store(next);
    } else {
        const uint32_t repeat = FRepeatAddr.load() & kAddressMask;
        LogLine(FLogID, FName + ".ESPRead: BufferPtr=" + IntToHex(address, 5) + " RepeatAddr=" + IntToHex(repeat, 5));
        if (address != repeat) {
            uint32_t compared = address;
            if (!FResumeSent.load()) {
                LogLine(FLogID, FName + ".ESPRead: set resumption address " + IntToHex(repeat, 5));
                // Queued with its length byte: it leaves before the next read.
                DeviceWrite(std::string("\x04\x73", 2) + DWordToBEBytes(repeat));
                FResumeSent.store(true);
                compared = 0;
            }
            LogLine(FLogID, FName + ".ESPRead: ignore report(" + std::to_string(bytes.size()) + "): " + StrToHex(bytes));
            if (repeat < compared) {
                LogError(FLogID, FName + ".ESPRead: BufferPtr > RepeatAddr" + " -> repeat resumption address");
                FResumeSent.store(false);
            }
            return;
        }
        LogLine(FLogID, FName + ".ESPRead: resumption address reached");
        ResetErrorDataTransferInterrupted();  // before the flag: whoever sees the end finds its result
        FResumeSent.store(false);
        FRecovering.store(false);
        FRepeatAddr.store(next);
        FIgnoreEmptyRead.store(true);
    }
    const std::string sum = CheckTransmitReportSum(frame);
    if (!sum.empty()) LogError(FLogID, FName + ".ESPRead CheckSum failed " + sum);

    if (!FReceiveBuffer->WriteAnsiStringAll(bytes)) {
        const std::string text = "SerialDevice: Receive buffer overflow, buffer cleared";
        SetLastError(QV_Err_ReceiveBufferOverflow, 0, text);
        LogError(FLogID, text);
        FReceiveBuffer->Clear();
        FReceiveBuffer->WriteAnsiStringAll(bytes);
    }
    if (FLowLevelLog.load())
        LogLine(FLogID, FName + ".ESPRead Received(" + std::to_string(bytes.size()) + "): " + StrToHex(bytes));
}
