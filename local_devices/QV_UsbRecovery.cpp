// The closed-device check of USB devices: an ended CDC thread becomes the device's error state,
// the user that owns the thread frees it, and a reconnection that lost data is reported.
//
// Reopening the card and resuming its data stream after an interruption (RecoverFromUSBError)
// is not part of this build: a device whose thread ended stays closed with its error.
#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbThread.h"
#include "platform/Clock.h"

bool TQV_UsbDevice::CheckDeviceClosed() {
    if (FDeviceType == QV_CDC) return CDCCheckThreadEnd();
    return !FLibDeviceHID;
}

void TQV_UsbDevice::RecoverFromUSBError() {}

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
            const std::string text = "UsbDevice does not send measurement data: Please check measurement hardware!";
            SetLastError(QV_HardwareFault, text);
            LogError(FLogID, text + " -> no recover");
        } else if (GetLastErrorCode() != QV_WriteError && !FClosing.load()) {
            // An interruption: the first since data last came sets the error once per outage.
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
