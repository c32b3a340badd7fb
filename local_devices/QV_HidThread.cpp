#include "local_devices/QV_HidThread.h"

#include "core/CircularBuffer.h"
#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_UsbDevice.h"

namespace {

// How long one wait of a suspended thread lasts before it looks at its terminate flag again
// (a wake-up or a stop ends it at once).
constexpr uint64_t kSuspendStepMs = 60000;

bool EmptyOrZero(const std::string& payload) {
    for (char c : payload)
        if (c != '\0') return false;
    return true;
}

}  // namespace

THIDThread::THIDThread(TQV_UsbDevice* device, THIDThreadRead read, THIDThreadWrite write, int32_t reportSize)
    : FDevice(device),
      FLogID(device->FLogID),
      FRead(std::move(read)),
      FWrite(std::move(write)),
      FReportSize(reportSize > 0 ? reportSize : 128),
      FThread("QV_HidThread", [this](platform::Thread& self) { Execute(self); }) {}

THIDThread::~THIDThread() {
    FThread.Terminate();
    FThread.Join();
}

bool THIDThread::Start(bool suspended) { return FThread.Start(suspended); }

void THIDThread::Resume() {
    FThread.Resume();  // a thread made suspended begins
    FThread.Wake();    // a thread that suspended itself goes on; a wake-up is never lost
}

void THIDThread::Terminate() { FThread.Terminate(); }

void THIDThread::Join() { FThread.Join(); }

bool THIDThread::WriteCommand(const std::string& command) {
    LogLine(FLogID, "### HIDThread.WriteCommand " + CommandToLogHex(command));
    std::string report(1, static_cast<char>(command.size() & 0xFF));
    report += command;
    // Whole reports only: a command longer than one report takes several.
    const size_t size = static_cast<size_t>(FReportSize);
    const size_t reports = (report.size() + size - 1) / size;
    report.resize(reports * size, '\0');
    {
        platform::MutexLock g(FLock);
        FPending += report;
    }
    Resume();
    return true;
}

int32_t THIDThread::GetPendingReports() {
    platform::MutexLock g(FLock);
    return static_cast<int32_t>(FPending.size() / static_cast<size_t>(FReportSize));
}

bool THIDThread::FirstReport(std::string& report) {
    platform::MutexLock g(FLock);
    if (FPending.size() < static_cast<size_t>(FReportSize)) return false;
    report = FPending.substr(0, static_cast<size_t>(FReportSize));
    return true;
}

void THIDThread::RemoveFirstReport() {
    // Only this thread removes reports; others only append, so the first one is still the one
    // just written.
    platform::MutexLock g(FLock);
    FPending.erase(0, static_cast<size_t>(FReportSize));
}

void THIDThread::Deliver(const std::string& data) {
    const uint8_t length = static_cast<uint8_t>(data[0]);
    const std::string payload = data.substr(1, length);
    TCircularBuffer* ring = FDevice->ReceiveBuffer();
    if (EmptyOrZero(payload)) {
        // The card restarted its stream (or cleared its buffer): what the ring holds is stale.
        {
            platform::MutexLock g(FLock);
            ring->Clear();
        }
        LogLine(FLogID, "################### HIDThread: Null-String empfangen -> Empfangspuffer gelöscht #####################");
        if (FIgnoreData.load()) LogLine(FLogID, "################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
        FIgnoreData.store(false);
        return;
    }
    if (FIgnoreData.load()) {
        LogLine(FLogID, "################### HIDThread: IgnoreDataUntilStreamInterrupted (" +
                            std::to_string(payload.size()) + "): " + StrToHex(payload));
        ring->SetReceivedDataIgnored();
        return;
    }
    // The reconnection is confirmed before the data reach the ring, so whoever reads them also
    // finds the card confirmed.
    FDevice->HIDDataArrived();
    {
        platform::MutexLock g(FLock);
        if (!ring->WriteAnsiStringAll(payload)) {
            ring->Clear();
            LogError(FLogID, "################### HIDThread: Buffer overflow -> Buffer cleared");
            ring->WriteAnsiStringAll(payload);
        }
    }
    if (FDevice->FLowLevelLog.load())
        LogLine(FLogID, "####   HIDThread: read(" + std::to_string(payload.size()) + ")=" + StrToHex(payload));
    if (FOnRead) FOnRead(*this, payload);
}

void THIDThread::Suspend(platform::Thread& self) {
    FSuspended.store(true);
    LogLine(FLogID, "################### HIDThread.Suspend ####################");
    while (!self.Terminated() && !self.WaitWake(kSuspendStepMs)) {
    }
    FSuspended.store(false);
}

void THIDThread::Execute(platform::Thread& self) {
    try {
        std::string report;
        std::string data;
        while (!self.Terminated()) {
            // A wake-up asks for this very step (a command to send): one that came meanwhile is
            // used up here, so it does not end the next suspension at once. One that comes later
            // does, and the loop sends what it brought.
            self.WaitWake(0);
            if (FirstReport(report)) {
                LogLine(FLogID, "### HIDThread: zuerst Kommando senden ###");
                // Written without the lock: a control transfer may take up to a second.
                if (FWrite(report)) {
                    RemoveFirstReport();
                    const uint8_t command = static_cast<uint8_t>(report[1]);
                    if (command >= 0x80 && command != 0x85) {
                        // The card restarts its stream: its data are dropped until it reports
                        // an empty buffer.
                        FIgnoreData.store(true);
                        LogLine(FLogID, "### HIDThread: IgnoreDataUntilStreamInterrupted ###");
                        platform::MutexLock g(FLock);
                        FDevice->ReceiveBuffer()->Clear();
                    }
                }
            }
            if (self.Terminated()) break;
            if (FRead(data)) {
                if (!data.empty()) Deliver(data);  // empty: a report that was dropped
            } else if (!self.Terminated()) {
                Suspend(self);
            }
        }
        LogLine(FLogID, "################### HIDThread.Terminated ####################");
        if (FirstReport(report)) {
            LogLine(FLogID, "################### HIDThread Abschluss-Kdo ####################");
            if (FWrite(report)) RemoveFirstReport();
        }
    } catch (const std::exception& e) {
        LogException(FLogID, "THIDThread.Execute failed", e);
    } catch (...) {
        LogError(FLogID, "THIDThread.Execute failed");
    }
    FFinished.store(true);
}
