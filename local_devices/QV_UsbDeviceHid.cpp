// The HID steps of the USB device object: opening and closing the card, the framing of its
// 128-byte input and output reports, the direct reads and writes of tool context, and starting
// and stopping the report thread that serves the card otherwise.
//
// Input report as read (byte 0 is the report id the library puts in front): byte 1 is the
// payload length + 8, the payload follows from byte 2, and the last bytes before the final one
// are the card's write and read pointers (32-bit, most significant byte first). A payload longer
// than one report spans several.
#include <cstdio>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_HidThread.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbDevice.h"
#include "platform/Sleep.h"

namespace {

// Bytes of an output report after its id, and the smallest input report that holds a length
// byte and both pointers.
constexpr size_t kMinReportBytes = 10;
// Reports without payload that one direct read passes over before it gives up.
constexpr int kMaxEmptyDirectReports = 16;

uint8_t At(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

uint32_t BE32At(const std::string& s, size_t i) {
    return (static_cast<uint32_t>(At(s, i)) << 24) | (static_cast<uint32_t>(At(s, i + 1)) << 16) |
           (static_cast<uint32_t>(At(s, i + 2)) << 8) | At(s, i + 3);
}

// An output report (length byte, command, padding) as hex, with login bytes masked.
std::string ReportHex(const std::string& chunk) {
    if (chunk.empty()) return std::string();
    return StrToHex(chunk.substr(0, 1)) + CommandToLogHex(chunk.substr(1));
}

// What makes two reports equal for the duplicate test: byte count, the first two bytes, the
// payload (of a long one its first and last 16 bytes) and the pointer bytes.
std::string ReportSummary(const std::string& report) {
    std::string summary = std::to_string(report.size()) + ":" + StrToHex(report.substr(0, 2));
    const size_t length = At(report, 1) >= 8 ? At(report, 1) - 8u : 0u;
    const size_t available = report.size() > 2 ? report.size() - 2 : 0;
    std::string payload = report.size() > 2 ? report.substr(2, length < available ? length : available) : std::string();
    if (payload.size() >= 60) payload = payload.substr(0, 16) + payload.substr(payload.size() - 16);
    summary += ":" + StrToHex(payload);
    if (report.size() >= kMinReportBytes) summary += ":" + StrToHex(report.substr(report.size() - 9, 8));
    return summary;
}

}  // namespace

// ======================================================================================
// opening and closing
// ======================================================================================

bool TQV_UsbDevice::HIDOpen() {
    try {
        auto lib = std::make_unique<TQV_LibUsbDeviceHID>(FLogID, FVID, FPID, FSerialNumber);
        try {
            lib->Reset();
            LogLine(FLogID, "LibUsb QV_HID device reset");
        } catch (const std::exception& e) {
            LogException(FLogID, "LibUsb QV_HID device reset", e);
            throw;
        }
        {
            platform::MutexLock g(FHidLock);
            FInputReportSize = lib->FInputReportSize;
            FOutputReportSize.store(lib->FOutputReportSize);
            FReport.assign(static_cast<size_t>(FInputReportSize), '\0');
            FLastReadCounter = 0xFFFF;
            FLastReportText.clear();
            FHidCancelTarget.store(lib.get());
            FLibDeviceHID = std::move(lib);
        }
        FReadRest.clear();
        FWritePending.clear();
        ClearLastError();
        return true;
    } catch (const std::exception& e) {
        SetSystemError(6, "Error open Quorvel device \"" + GetDisplayName() + "\": " + e.what());
        if (!FOpenErrorLogged.exchange(true)) LogError(FLogID, "### " + GetLastErrorText() + " ###");
        return false;
    }
}

bool TQV_UsbDevice::HIDClose() {
    // Only this thread replaces the object, so it stays valid while the read in flight (of the
    // report thread), which holds FHidLock, is cancelled; the lock is then free within moments.
    if (TQV_LibUsbDeviceHID* lib = FHidCancelTarget.load()) lib->CancelRead();
    std::unique_ptr<TQV_LibUsbDeviceHID> old;
    {
        platform::MutexLock g(FHidLock);
        old = std::move(FLibDeviceHID);
        FReport.clear();
    }
    FHidCancelTarget.store(nullptr);
    if (old) {
        old.reset();
        LogLine(FLogID, "HID Device closed " + GetDisplayName());
    }
    return true;
}

// ======================================================================================
// the report thread
// ======================================================================================

void TQV_UsbDevice::HIDStartThread() {
    // A running thread is replaced: it ends (and is joined) before the new one starts.
    if (FHIDThread && (FHIDThread->Finished() || !FHIDThread->Suspended())) HIDCloseThread();
    if (FHIDThread) {
        FHIDThread->Resume();
        return;
    }
    FHIDStopReads.store(false);
    const int32_t reportSize = FOutputReportSize.load() - 1;
    FHIDThread = std::make_unique<THIDThread>(
        this, [this](std::string& data) { return HIDReadReport(data); },
        [this](const std::string& chunk) { return HIDWriteReport(chunk); }, reportSize);
    // Made suspended: the open command written next starts it.
    if (!FHIDThread->Start(true)) {
        LogError(FLogID, "UsbDevice.HIDStartThread: thread could not be started");
        FHIDThread.reset();
    }
}

void TQV_UsbDevice::HIDCloseThread() {
    if (!FHIDThread) return;
    LogLine(FLogID, "UsbDevice.HIDCloseThread");
    FHIDStopReads.store(true);
    FHIDThread->Terminate();
    // A read in flight waits for the card up to its time-out: it is cancelled instead. The
    // thread then writes a report still queued (a stop command) and ends.
    TQV_LibUsbDeviceHID* lib = FHidCancelTarget.load();
    if (lib) lib->CancelRead();
    FHIDThread->Join();
    if (lib) lib->ClearCancel();
    LogLine(FLogID, "UsbDevice.HIDCloseThread: HIDThread.Free");
    FHIDThread.reset();
}

void TQV_UsbDevice::HIDDataArrived() {
    // The card sent data after a reopen: the reconnection is confirmed (a HID card has no
    // block header whose buffer amount would say so).
    if (FReconnected.exchange(false)) {
        LogLine(FLogID, "TQV_UsbDevice.HIDDataArrived: clear flag reconnected");
        FReconnectTicks.store(0);
    }
}

std::string TQV_UsbDevice::LastHIDReport() {
    platform::MutexLock g(FHidLock);
    return FReport;
}

uint16_t TQV_UsbDevice::LastReadCounter() {
    platform::MutexLock g(FHidLock);
    return FLastReadCounter;
}

// ======================================================================================
// report steps
// ======================================================================================

bool TQV_UsbDevice::HIDReadOneReport(int32_t& received) {
    platform::MutexLock g(FHidLock);
    return ReadOneReportLocked(received);
}

bool TQV_UsbDevice::ReadOneReportLocked(int32_t& received) {
    FReport.clear();
    received = 0;
    // A card closed meanwhile (a recovery between close and reopen) has nothing to read.
    if (!FLibDeviceHID) return false;
    if (!FLibDeviceHID->Read(FReport, FInputReportSize, received)) {
        // A read the library cancelled itself (closing) says nothing about the card.
        if (FLibDeviceHID->ReadCancelled()) return false;
        const int32_t code = FLibDeviceHID->GetLastError();
        SetSystemError(code, "HIDReadOneReport: Read failed");
        LogError(FLogID, "### " + GetLastErrorText() + " ###");
        LogError(FLogID, "### BytesToRead=" + std::to_string(FInputReportSize) +
                             ", BytesRead=" + std::to_string(received) + " ###");
        if (code == 4 || code == 1) SetDeviceGoneError();
        return false;
    }
    if (received > 0 && !ContextTool()) {
        const std::string summary = ReportSummary(FReport);
        if (summary == FLastReportText && FLowLevelLog.load())
            LogLine(FLogID, "################### duplicated string #####################");
        FLastReportText = summary;
    }
    return true;
}

bool TQV_UsbDevice::HIDReadReport(std::string& data) {
    data.clear();
    platform::MutexLock g(FHidLock);
    int32_t n = 0;
    if (!ReadOneReportLocked(n)) return false;
    if (n == 0) {
        if (FLowLevelLog.load())
            LogLine(FLogID, "###################   HIDReadReport: 0 Bytes read   #####################");
        return false;
    }
    // A report too short for its length byte and pointers, or with a length byte below the 8
    // bytes it counts beyond the payload, is dropped: nothing is read past what came.
    if (static_cast<size_t>(n) < kMinReportBytes || FReport.size() < kMinReportBytes) {
        LogError(FLogID, "################### unexpected byte count, expected=" + std::to_string(n) +
                             ", got=" + IntToHex(FLastReadCounter, 4) + " new=" + std::to_string(FReport.size()) +
                             " #####################");
        return true;
    }
    const uint8_t L = At(FReport, 1);
    if (L < 8) {
        LogError(FLogID, "####   HIDReadReport: length byte below 8, usb_len=" + std::to_string(L) + " -> dropped");
        return true;
    }
    if (L <= n - 3) {
        data = FReport.substr(1, static_cast<size_t>(n - 10));
    } else {
        LogLine(FLogID, "####   HIDReadReport: read more than one report usb_len=" + std::to_string(L) + "(0x" + IntToHex(L, 2) +
                            ")");
        data = FReport.substr(1, static_cast<size_t>(n - 2));
        while (data.size() < L) {
            // A closing port stops here; a card that sends nothing more ends the payload too.
            if (FHIDStopReads.load()) return false;
            int32_t m = 0;
            if (!ReadOneReportLocked(m) || m < 3) {
                data.clear();
                return false;
            }
            data += FReport.substr(1, static_cast<size_t>(m - 2));
            n = m;
        }
        data.erase(data.size() - 8);
        LogLine(FLogID, "#### counter cleared, data=" + StrToHex(data));
        if (static_cast<size_t>(n) < kMinReportBytes) {
            LogError(FLogID, "################### unexpected byte count, expected=" + std::to_string(n) +
                                 ", got=" + IntToHex(FLastReadCounter, 4) + " new=" + std::to_string(FReport.size()) +
                                 " #####################");
            data.clear();
            return false;
        }
    }
    if (data.empty()) data.assign(1, '\0');
    // The pointers of the last report read.
    const size_t last = static_cast<size_t>(n);
    const uint32_t writePointer = BE32At(FReport, last - 9);
    const uint32_t readPointer = BE32At(FReport, last - 5);
    const uint16_t counter = static_cast<uint16_t>(readPointer & 0xFFFF);
    if (FLastReadCounter != 0xFFFF && FLowLevelLog.load() &&
        static_cast<uint16_t>(counter - L + 8) != FLastReadCounter)
        LogLine(FLogID, "################### unexpected counter! old=" + IntToHex(FLastReadCounter, 4) +
                            " neu=" + IntToHex(readPointer, 8) + " #####################");
    FLastReadCounter = counter;
    // Length byte + payload; a payload never reaches past the bytes received.
    size_t length = static_cast<uint8_t>(L - 8);
    if (length > data.size() - 1) length = data.size() - 1;
    data.resize(length + 1);
    data[0] = static_cast<char>(length);
    if (FLowLevelLog.load())
        LogLine(FLogID, "####   HIDReadReport: Schreibzeiger/Lesezeiger: " + IntToHex(writePointer, 8) + " " + IntToHex(readPointer, 8));
    WriteBinaryData(data.data() + 1, static_cast<int32_t>(length));
    return true;
}

bool TQV_UsbDevice::HIDWriteReport(const std::string& chunk) {
    std::string report(1, '\0');  // report id 0
    report += chunk;
    const int32_t size = static_cast<int32_t>(report.size());
    platform::MutexLock g(FHidLock);
    if (!FLibDeviceHID) {
        LogError(FLogID, "### HIDWriteReport: Write(" + ReportHex(chunk) + ")  failed: HID device closed ###");
        return false;
    }
    int32_t written = 0;
    const bool ok = FLibDeviceHID->Write(report, size, written);
    if (!ok || written != size) {
        SetSystemError(FLibDeviceHID->GetLastError(), "HIDWriteReport: Write(" + ReportHex(chunk) + ")  failed");
        LogError(FLogID, "### " + GetLastErrorText() + " ###");
        if (ok) LogError(FLogID, "BytesToWrite=" + std::to_string(size) + ", BytesWritten=" + std::to_string(written));
        return false;
    }
    if (FLowLevelLog.load()) LogLine(FLogID, "#### HIDWriteReport: --> " + ReportHex(chunk));
    return true;
}

// ======================================================================================
// tool context
// ======================================================================================

std::string TQV_UsbDevice::HIDRead(uint8_t n) {
    std::string data;
    size_t remaining = n;
    // What the previous call left of its last payload comes first.
    const size_t kept = FReadRest.size() < remaining ? FReadRest.size() : remaining;
    data = FReadRest.substr(0, kept);
    FReadRest.erase(0, kept);
    remaining -= kept;
    int empties = 0;
    while (remaining > 0) {
        if (!HIDReadReport(FDirectReport)) break;
        const std::string payload =
            FDirectReport.empty() ? std::string() : FDirectReport.substr(1, At(FDirectReport, 0));
        if (payload.empty()) {
            // A card that sends only empty reports must not hold the caller for ever.
            if (++empties >= kMaxEmptyDirectReports) break;
            continue;
        }
        if (payload.size() > remaining) {
            data += payload.substr(0, remaining);
            FReadRest = payload.substr(remaining);
            remaining = 0;
        } else {
            data += payload;
            remaining -= payload.size();
        }
    }
    return data;
}

bool TQV_UsbDevice::HIDWrite(const std::string& command) {
    if (FLowLevelLog.load()) LogLine(FLogID, "#### HIDWrite: " + CommandToLogHex(command) + " ###");
    FWritePending += static_cast<char>(command.size() & 0xFF);
    FWritePending += command;
    const size_t reportSize = static_cast<size_t>(FOutputReportSize.load() - 1);
    while (!FWritePending.empty()) {
        if (FWritePending.size() < reportSize) FWritePending.resize(reportSize, '\0');
        const bool ok = HIDWriteReport(FWritePending.substr(0, reportSize));
        if (!ok) LogLine(FLogID, "#### HIDWrite failed: " + CommandToLogHex(command) + " ###");
        FWritePending.erase(0, reportSize);
        if (!ok) return false;
    }
    LogLine(FLogID, "{" + StrToHex(FWritePending) + "}");
    return true;
}
