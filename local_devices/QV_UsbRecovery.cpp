// The closed-device check and recovery of USB devices. An ended CDC thread, or a HID card whose
// report thread fell silent, becomes the device's error state; the user that owns an ended CDC
// thread frees it; then the card is closed and reset, reopened, and sent the command that
// restarts its data stream where it stopped. A reconnection is watched until the card confirms
// it with data; a card that stays silent after it is recovered again.
//
// Recovery states of a device: normal; recovering (FRecoverIsRunning, for the length of
// RecoverFromUSBError); reconnected (FReconnected, FReconnectTicks: until the card's next block,
// or a silence longer than the reconnect time-out, which recovers again); waiting (FRecoverNeeded:
// the next check recovers again); given up (error state set, no mark: until the port closes).
//
// Everything here runs on the application's thread that holds the source; its pauses end at once
// when the source's interrupter is raised, which only a close or a reopen of the source does
// (a query or a command of another thread waits for the short pause instead). The waits of the
// close it makes (CDCClose) run to their end.
#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_HidThread.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_LocalDevice.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbThread.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Sleep.h"

namespace {

// The pause between closing and reopening a card, and after finding it gone.
constexpr uint64_t kRecoverPauseMs = 100;

const char* const kNoMeasurementData = "UsbDevice does not send measurement data: Please check measurement hardware!";

}  // namespace

bool TQV_UsbDevice::CheckDeviceClosed() {
    if (FDeviceType == QV_CDC) return CDCCheckThreadEnd();
    if (FDeviceType == QV_HID) return HIDCheckDeviceClosed();
    return true;
}

bool TQV_UsbDevice::HIDCheckDeviceClosed() {
    // A report thread that runs (or none, in tool context) has nothing to report.
    if (!FHIDThread || !FHIDThread->SuspendedItself()) return false;
    if (FReceivedSec.load() != 0) {
        RecoverFromUSBError();
        return GetLastErrorCode() == QV_DeviceNotConnected;
    }
    SetLastError(QV_HardwareFault, kNoMeasurementData);
    LogError(FLogID, std::string(kNoMeasurementData) + " -> no recover");
    return true;
}

bool TQV_UsbDevice::CDCCheckThreadEnd() {
    bool result = false;
    if (!FUsbThread) {
        LogLine(FLogID, "CDCCheckThreadEnd: Thread=nil");
        if (FRecoverNeeded.load()) RecoverFromUSBError();
        result = true;
    } else if (FUsbThread->Ended()) {
        LogLine(FLogID, "TQV_UsbDevice.CDCCheckThreadEnd: Thread terminated");
        const int32_t code = FUsbThread->ErrorCode();
        bool hardwareFault = false;
        if (code == kUsbThreadTimeout)
            SetLastError(QV_WriteError, "Writing to USB device failed: timeout");
        else
            hardwareFault = FReceivedSec.load() == 0;
        if (code == kUsbThreadTimeout && !FClosing.load()) {
            LogLine(FLogID, "TQV_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
            if (!SendStopCmd())
                LogError(FLogID, "TQV_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " + GetLastErrorText());
        }
        if (FUsbThread->IsOwner(this)) {
            try {
                FUsbThread->CloseUSB();
            } catch (const std::exception& e) {
                LogException(FLogID, "TQV_UsbDevice.CDCCheckThreadEnd CloseUSB failed", e);
                SetSystemErrorMsg(574, "TQV_UsbDevice.CDCCheckThreadEnd CloseUSB failed", e.what());
            }
            LogLine(FLogID, "Free CDC Thread");
            FreeOwnedThread();
            FSlave.store(false);
        } else {
            LogLine(FLogID, "TQV_UsbDevice.CDCCheckThreadEnd: SLAVE no close");
            LeaveThread();
            FSlave.store(true);
        }
        if (FTooManyUsers.load()) {
            LogLine(FLogID, "UsbDevice reports too many users -> no recover");
        } else if (hardwareFault) {
            SetLastError(QV_HardwareFault, kNoMeasurementData);
            LogError(FLogID, std::string(kNoMeasurementData) + " -> no recover");
        } else if (GetLastErrorCode() != QV_WriteError && !FClosing.load()) {
            // An interruption: the first since data last came sets the error, once per outage.
            const double lastInterrupt = FLastInterruptTime.load();
            if (lastInterrupt != 0 && lastInterrupt < FReceiveBuffer->GetLastWrite()) FInterruptCount.store(0);
            if (FInterruptCount.load() == 0)
                SetLastError(QV_Err_DataTransferInterrupted, "UsbDevice: Data transfer interrupted. Please wait...");
            FLastInterruptTime.store(platform::Now());
            const int32_t count = FInterruptCount.fetch_add(1) + 1;
            LogError(FLogID, "CDCCheckThreadEnd " + GetLastErrorText() + " (" + std::to_string(count) +
                                 ") ErrorCode=" + ResultToStr(GetLastErrorCode()));
            SetPortOpened(false);
            RecoverFromUSBError();
        }
        result = true;
    } else if (FReconnected.load()) {
        LogLine(FLogID, "CDCCheckThreadEnd isReconnected " + GetLastErrorText());
        if (FReconnectTimeout.load() == 0) FReconnectTimeout.store(2 * FReadTimeoutMs.load());
        const uint64_t ticks = FReconnectTicks.load();
        if (ticks != 0 && TicksSince(ticks) > FReconnectTimeout.load()) {
            LogError(FLogID,
                     "CDCCheckThreadEnd isReconnected timed out (" + std::to_string(FReconnectTimeout.load()) + ") -> recover");
            RecoverFromUSBError();
            result = true;
        }
    }
    if (FBufferOverflow.exchange(false)) {
        const std::string text = "UsbDevice: Receive buffer overflow, buffer cleared";
        SetLastError(QV_Err_ReceiveBufferOverflow, text);
        LogError(FLogID, "CDCCheckThreadEnd " + text);
    }
    return result;
}

void TQV_UsbDevice::SetReconnectFailed(bool deviceRestarted, bool bufferCleared) {
    LogError(FLogID, std::string("TQV_UsbDevice.SetReconnectFailed deviceRestarted=") + BoolToStr(deviceRestarted) +
                         ", bufferCleared=" + BoolToStr(bufferCleared));
    const std::string text = deviceRestarted ? "Data lost! Device restarted" : "Data lost! Data transfer restarted";
    SetLastError(QV_Err_Reconnected, text);
    LogError(FLogID, "### TQV_UsbDevice after reconnect: " + text);
    if (!bufferCleared) FReceiveBuffer->SetReceivedDataIgnored();
}

void TQV_UsbDevice::SetDeviceGoneError() {
    // System error 6 with the display name as its tag, reported as a card that is not connected.
    {
        platform::Lock g(FErrorLock);
        FSystemErrorCode = 6;
        FLastErrorCode = QV_DeviceNotConnected;
        FLastErrorText = GetDisplayName() + ": (6)=" + platform::ErrorText(6);
    }
    if (!FGoneLogged.exchange(true)) LogError(FLogID, "### " + GetLastErrorText() + " ###");
}

bool TQV_UsbDevice::IsStillEnumerated() {
    if (FDeviceType != QV_CDC && FDeviceType != QV_HID) return false;
    try {
        std::string errorText;
        const std::unique_ptr<TQV_LocalDeviceList> cards = FDeviceType == QV_CDC
                                                               ? QV_EnumCDCDevices_Linux(FLogID, errorText)
                                                               : QV_EnumHIDDevices_Linux(FLogID, errorText);
        return cards->IndexOfDevice(this) >= 0;  // the same card: the same serial number
    } catch (const std::exception& e) {
        // No device list, no card to be seen: it counts as gone and is looked for again later.
        LogException(FLogID, "TQV_UsbDevice.IsStillEnumerated", e);
        return false;
    }
}

std::string TQV_UsbDevice::RestartCommand() {
    const uint8_t cfUser = FCFUserID.load();
    if (FReconnected.load()) {
        // The earlier reopen was never confirmed by the card: what it held is lost.
        const std::string text = "Data lost! Data transfer restarted";
        SetLastError(QV_Err_Reconnected, text);
        LogError(FLogID, "### RecoverFromUSBError after reconnect: " + text);
        FReceiveBuffer->Clear();
        // A card that never named its user restarts the stream of its first free one.
        if (cfUser == 255) return std::string("\xBE", 1);
        return std::string{'\xBE', static_cast<char>(cfUser - 1)};
    }
    const uint32_t repeat = FRepeatAddr.load();
    if (repeat != 0) {
        // Resume the stream at the address the card last reported.
        uint8_t second = 0x74;
        if (FFirmwareVersionNumber.load() < 64)
            second = 0x73;
        else if (cfUser >= 2 && cfUser <= 4)
            second = static_cast<uint8_t>(0x73 + cfUser);
        return std::string{'\x85', static_cast<char>(second)} + DWordToBEBytes(repeat);
    }
    const int32_t seconds = FReceivedSec.load();
    if (seconds != 0) return std::string{'\x85', '\x72', static_cast<char>(seconds & 0xFF)};
    return OpenCommand();
}

void TQV_UsbDevice::RecoverFromUSBError() {
    if (FRecoverIsRunning.load()) {
        LogError(FLogID, "##### RecoverFromUSBError cancel: RecoverIsRunning #####");
        return;
    }
    LogLine(FLogID, "##### RecoverFromUSBError     ###############");
    FRecoverIsRunning.store(true);
    FRecoverNeeded.store(false);
    const bool cdc = FDeviceType == QV_CDC;

    bool closed = true;
    if (cdc && FReconnected.load()) {
        // The earlier reopen was not confirmed by a block: stop the stream and leave the
        // card's thread, which ends (and is joined) when this was its only user, so the card
        // reopens afresh instead of being busy.
        LogLine(FLogID, "RecoverFromUSBError reconnect failed -> StopCmd");
        std::shared_ptr<TQV_UsbThread> thread = FUsbThread;
        FStopSent.store(false);
        FStopSentEvent.Reset();
        if (!SendStopCmd()) {
            LogError(FLogID, "RecoverFromUSBError reconnect failed, StopCmd failed");
        } else if (thread) {
            // The stop is on its way: it leaves before the thread ends.
            const int32_t waits = static_cast<int32_t>(FReadTimeoutMs.load() / 100) * 2 + 1;
            for (int32_t i = waits; i > 0 && !FStopSent.load() && !thread->Ended(); --i)
                if (FStopSentEvent.Wait(100, Interrupter()) || WaitsCut()) break;
        }
        FStopSent.store(false);
        FStopSentEvent.Reset();
        thread.reset();
        LogLine(FLogID, "RecoverFromUSBError reconnect failed -> RemoveDevice");
        LeaveThread();
    } else if (!FSlave.load()) {
        if (!FClosedByRecovery.load()) LogLine(FLogID, "### Close Device ");
        if (cdc && FUsbThread) {
            if (std::shared_ptr<TQV_LibUsbDeviceCDC> lib = FUsbThread->LibDevice()) {
                try {
                    lib->Reset();
                    LogLine(FLogID, "LibUsb QV_CDC device reset");
                } catch (const std::exception& e) {
                    LogException(FLogID, "LibUsb QV_CDC device reset", e);
                }
            }
        }
        closed = cdc ? CDCClose(false) : HIDClose();
        FClosedByRecovery.store(true);
    }

    if (closed) {
        platform::SleepMs(kRecoverPauseMs, Interrupter());
        const bool wasInterrupted = GetLastErrorCode() == QV_Err_DataTransferInterrupted;
        const std::string interruptedText = GetLastErrorText();

        bool reopened = false;
        if (cdc && FSlave.load()) {
            LogLine(FLogID, "RecoverFromUSBError SLAVE -> CheckThread");
            reopened = TQV_UsbThreadList::CheckThread(this) && CDCOpen(false);
        } else {
            reopened = cdc ? CDCOpen(false) : HIDOpen();
        }

        if (reopened) {
            FClosedByRecovery.store(false);
            LogLine(FLogID, "##### RecoverFromUSBError: reopened USB:" + FPath + " #####################");
            LogLine(FLogID, "### Open Device ");
            SetPortOpened(true);
            const std::string command = RestartCommand();
            // The card may answer the restart at once, and its answer reaches the ring from the
            // card's own thread: the old data go and the reconnection is marked before the
            // restart goes out, so the answer is neither cleared nor seen ahead of the mark.
            const bool restartsFromScratch = FRepeatAddr.load() == 0;
            if (restartsFromScratch) FReceiveBuffer->Clear();
            const bool wasReconnected = FReconnected.exchange(true);
            FReconnectTicks.store(GetTickMs());
            // A boot loader has no stream to restart.
            const bool written = command.empty() || DeviceWrite(command);
            if (written) {
                if (!command.empty()) LogLine(FLogID, "{" + CommandToLogHex(command) + "}");
                if (wasInterrupted) {
                    // The reopen cleared the error; the application is still to learn of the
                    // interruption.
                    LogLine(FLogID, "RecoverFromUSBError: QV_Err_DataTransferInterrupted reassigned");
                    SetLastError(QV_Err_DataTransferInterrupted, interruptedText);
                }
                if (restartsFromScratch) LogLine(FLogID, "##### RecoverFromUSBError: clear receive buffer");
                LogLine(FLogID, "##### RecoverFromUSBError: is reconnected");
            } else {
                FReconnected.store(wasReconnected);
            }
        } else {
            if (!FSlave.load())
                LogError(FLogID, "RecoverFromUSBError: failed to reopen USB:" + FPath +
                                     ", SystemLastError=" + std::to_string(GetSystemErrorCode()));
            if (IsStillEnumerated() && GetSystemErrorCode() != 2) {
                // The card is there but cannot be opened now; a user that shares it waits for
                // the owner to reopen it.
                if (FSlave.load()) {
                    LogLine(FLogID, "RecoverFromUSBError SLAVE: RecoverNeeded = True");
                    FRecoverNeeded.store(true);
                }
            } else {
                SetDeviceGoneError();
                platform::SleepMs(kRecoverPauseMs, Interrupter());
                FRecoverNeeded.store(true);
                LogLine(FLogID, "RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" + ResultToStr(GetLastErrorCode()));
            }
        }
    }
    FRecoverIsRunning.store(false);
    LogLine(FLogID, "##### RecoverFromUSBError END ###############");
}
