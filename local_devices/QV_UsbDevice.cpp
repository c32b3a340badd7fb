/*
 * Implements the device object of a USB card: construction from an enumerated identity, the
 * display and status texts, the flags that reader threads set, and the opening, I/O and closing of
 * the port. OpenPort chooses the read and write routines by kind and context and stores them in
 * FRead and FWrite, then sends OpenCommand. ClosePort sends the stop command, ends or leaves the
 * thread and clears both routines. DeviceWrite fails while no write routine is set, and DeviceRead
 * falls back to the base ring read, which is how the HID report thread's ring is read. LeaveThread
 * and FreeOwnedThread both empty FUsbThread before releasing the thread.
 */
#include "local_devices/QV_UsbDevice.h"

#include <cstdio>

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_ReportText.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_HidThread.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbIds.h"
#include "local_devices/QV_UsbThread.h"
#include "platform/Sleep.h"

namespace {

// The part of a serial number after its first "_", when that "_" is not its first character.
std::string FriendlyNameOf(const std::string& serial) {
    const size_t p = serial.find('_');
    if (p == std::string::npos || p == 0) return std::string();
    // For example "12AB_Lab" gives "Lab", while "_Lab" and "12AB" both give an empty name.
    return serial.substr(p + 1);
}

}  // namespace

// ======================================================================================
// construction
// ======================================================================================

TQV_UsbDevice::TQV_UsbDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag)
    : TQV_LocalDevice(logID, sourceID, event, eventFlag) {
    // This is the default kind; the identity constructor replaces it with the card's own kind.
    FDeviceType = QV_CDC;
}

TQV_UsbDevice::TQV_UsbDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag,
                             const TQV_UsbDeviceInfo& info)
    : TQV_UsbDevice(logID, sourceID, event, eventFlag) {
    FDeviceType = info.Kind;
    FPath = info.Path;
    FVID = info.VID;
    FPID = info.PID;
    FSerialNumber = info.SerialNumber;
    FProduct = info.Product;
    FManufacturer = info.Manufacturer;
    FPeerType.store(ptColdfire);
    // Derived once here, since the serial number does not change after construction.
    FFriendlyName = FriendlyNameOf(FSerialNumber);
}

std::unique_ptr<TQV_UsbDevice> TQV_UsbDevice::CreateFromDevice(int32_t logID, int32_t sourceID, TQV_Event* event,
                                                              bool eventFlag, const TQV_UsbDevice& device) {
    // Only the identity travels through Info(), so the new object starts closed, with no thread
    // and no HID card of its own.
    return std::make_unique<TQV_UsbDevice>(logID, sourceID, event, eventFlag, device.Info());
}

std::unique_ptr<TQV_LocalDevice> TQV_UsbDevice::CopyForSource(int32_t logID, int32_t sourceID, TQV_Event* event,
                                                              bool eventFlag, const std::string&,
                                                              std::string& refusal) const {
    // Without a serial number, IsSameDevice could not tell this card from another one, so no copy
    // is made.
    if (!HasSerialNumber()) {
        refusal = "USB state of Quorvel Device is invalid. Please re-power Quorvel Device and try again";
        return nullptr;
    }
    return CreateFromDevice(logID, sourceID, event, eventFlag, *this);
}

TQV_UsbDevice::~TQV_UsbDevice() {
    try {
        // ClosePort runs first, so an open card still gets its stop command while its thread is
        // there to send it.
        ClosePort();
        // A user whose open failed half-way, or whose thread outlived its close, leaves here: the
        // thread must never point at a freed device.
        LeaveThread();
        // The report thread stops before the HID card closes, so it never reads a closed card.
        HIDCloseThread();
        HIDClose();
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_UsbDevice.Destroy failed", e);
    }
}

TQV_UsbDeviceInfo TQV_UsbDevice::Info() const {
    TQV_UsbDeviceInfo info;
    info.Kind = FDeviceType;
    info.Path = FPath;
    info.VID = FVID;
    info.PID = FPID;
    info.SerialNumber = FSerialNumber;
    info.Product = FProduct;
    info.Manufacturer = FManufacturer;
    return info;
}

// ======================================================================================
// identity and texts
// ======================================================================================

bool TQV_UsbDevice::IsSameDevice(const TQV_BaseDevice* other) {
    if (other == this) return true;
    const auto* usb = dynamic_cast<const TQV_UsbDevice*>(other);
    // Only the serial numbers are compared: kind, path and ids play no part, and a device of
    // another class is never the same.
    return usb && usb->FSerialNumber == FSerialNumber;
}

bool TQV_UsbDevice::IsBootloader() const {
    if (FVID == kQvHidBootVendorId && FPID == kQvHidBootProductId) return true;
    // The boot product id always means a boot loader; the alternative id does only when the
    // product string contains "Bootloader".
    return FVID == kQvHidBootVendorId && FPID == kQvHidAltProductId && FProduct.find("Bootloader") != std::string::npos;
}

std::string TQV_UsbDevice::DisplayNameOf(const TQV_UsbDeviceInfo& info) {
    std::string name;
    const std::string friendly = FriendlyNameOf(info.SerialNumber);
    if (!friendly.empty()) {
        name = friendly;
    } else {
        // With no friendly name the whole serial number is used, and the path is used only when
        // there is no serial number.
        std::string id = info.SerialNumber;
        if (id.empty()) {
            id = info.Path;
            if (id.rfind("\\\\.\\", 0) == 0) id.erase(0, 4);
        }
        name = "USB: " + id;
    }
    // This is the same test as IsBootloader, repeated on the info because this function is static
    // and has no object.
    const bool bootloader =
        info.VID == kQvHidBootVendorId &&
        (info.PID == kQvHidBootProductId ||
         (info.PID == kQvHidAltProductId && info.Product.find("Bootloader") != std::string::npos));
    if (bootloader) name += " (" + info.Product + ")";
    return name;
}

std::string TQV_UsbDevice::GetDisplayName() const { return DisplayNameOf(Info()); }

std::string TQV_UsbDevice::GetStatusText() const {
    // The CDC thread calls this too, so every field that changes is read through its atomic.
    return GetDisplayName() + ": User/CF=" + std::to_string(FUserID.load()) + "/" + std::to_string(FCFUserID.load()) +
           ", MultiUSB=" + BoolToStr(FMultiUSB.load()) + ", TooManyUsers=" + BoolToStr(FTooManyUsers.load());
}

std::string TQV_UsbDevice::ToString() const {
    std::string s = DeviceTypeToStr(FDeviceType) + ": User/CF=" + std::to_string(FUserID.load()) + "/" +
                    std::to_string(FCFUserID.load());
    // A friendly name stands for the whole identity; without one, the ids, serial number, path and
    // peer kind are listed.
    if (!FFriendlyName.empty())
        s += ", Friendly=" + FFriendlyName;
    else
        s += ", VID=" + IntToHex(FVID, 4) + ", PID=" + IntToHex(FPID, 4) + ", Serialnumber=" + FSerialNumber + ", Path=" + FPath +
             ", PeerType=" + PeerTypeToStr(FPeerType.load());
    if (FPortIsOpened.load()) s += ", PortIsOpened";
    return s;
}

int32_t TQV_UsbDevice::GetSerialNumberValue() {
    const size_t p = FSerialNumber.find('_');
    // The part before the first "_" is parsed as hex, or the whole serial number when there is no
    // "_" or it comes first. For example "1A2B_Lab" parses "1A2B" to 6699.
    const std::string text = (p == std::string::npos || p == 0) ? FSerialNumber : FSerialNumber.substr(0, p);
    int32_t value = -1;
    // "V1.0" and any text that does not parse leave -1, stored as 0xFFFFFFFF; only the text that
    // does not parse is logged as an error.
    if (text != "V1.0") {
        uint32_t v = 0;
        if (qv_report_text::TryHex32(text, v))
            value = static_cast<int32_t>(v);
        else
            LogError(FLogID, "UsbDevice.GetSerialNumberValue: not a LongWord: " + text);
    }
    FSerialNumberValue.store(static_cast<uint32_t>(value));
    return value;
}

bool TQV_UsbDevice::IsPortClosed() const {
    // A CDC card counts as closed when there is no thread, or when the thread holds no library
    // device.
    if (FDeviceType == QV_CDC) return !FUsbThread || !FUsbThread->LibDevice();
    // The cancel target is read instead of FLibDeviceHID, so this check never waits for a read
    // that holds FHidLock.
    if (FDeviceType == QV_HID) return FHidCancelTarget.load() == nullptr;
    return true;
}

std::string TQV_UsbDevice::InUseText() const {
    return "Error open Quorvel device \"" + GetDisplayName() + "\": USB device is already in use";
}

// ======================================================================================
// flags set by the reader threads
// ======================================================================================

void TQV_UsbDevice::SetBufferOverflow() {
    FBufferOverflow.store(true);
    LogError(FLogID, "TQV_UsbDevice.SetBufferOverflow");
}

void TQV_UsbDevice::SetTooManyUsers() {
    FTooManyUsers.store(true);
    LogError(FLogID, "TQV_UsbDevice.SetTooManyUsers");
}

void TQV_UsbDevice::SetMultiUSB() {
    // exchange makes the log line appear only on the first call that sets the flag.
    if (!FMultiUSB.exchange(true)) LogLine(FLogID, "TQV_UsbDevice.SetMultiUSB");
}

void TQV_UsbDevice::SetCFBufferAmount(uint32_t amount) {
    FCFBufferAmount.store(static_cast<int32_t>(amount));
    // The first buffer amount reported after a reconnection shows that the card answers again, so
    // the reconnected flag and its tick count are cleared.
    if (FReconnected.load()) {
        LogLine(FLogID, "TQV_UsbDevice.SetCFBufferAmount: clear flag reconnected");
        FReconnected.store(false);
        FReconnectTicks.store(0);
    }
}

void TQV_UsbDevice::SetStopSent() {
    // The flag is stored before the event is set, so a close woken by the event sees the flag as
    // true.
    FStopSent.store(true);
    FStopSentEvent.Set();
}

bool TQV_UsbDevice::SetCDCTimeouts(TQV_LibUsbDeviceCDC* libDevice) {
    if (!libDevice) return false;
    const uint32_t ms = FReadTimeoutMs.load();
    // Reads time out after a flat FReadTimeoutMs, whatever their length.
    libDevice->ReadTimeoutMultiplier.store(0);
    libDevice->ReadTimeoutConstant.store(static_cast<int32_t>(ms));
    LogLine(FLogID, "CDC Thread Read Timeouts: ReadTimeoutMultiplier=0, ReadTimeoutConstant=" + std::to_string(ms));
    libDevice->WriteTimeoutMultiplier.store(20);
    libDevice->WriteTimeoutConstant.store(0);
    LogLine(FLogID, "USB Write Timeouts: WriteTimeoutMultiplier=20, WriteTimeoutConstant=0");
    return true;
}

void TQV_UsbDevice::SetReadTimeoutMs(uint32_t ms) {
    // An unchanged value returns without logging and without touching the card.
    if (ms == FReadTimeoutMs.load()) return;
    LogLine(FLogID, "TQV_UsbDevice.SetReadTimeoutMs: " + std::to_string(ms));
    FReadTimeoutMs.store(ms);
    // An open CDC card takes the new read time-out at once; otherwise only the stored value
    // changes.
    if (FDeviceType == QV_CDC && FUsbThread) {
        std::shared_ptr<TQV_LibUsbDeviceCDC> lib = FUsbThread->LibDevice();
        if (lib) SetCDCTimeouts(lib.get());
    }
}

void TQV_UsbDevice::ClearLastError() {
    TQV_BaseDevice::ClearLastError();
    // Both logged flags are cleared together with the base device's error.
    FGoneLogged.store(false);
    FOpenErrorLogged.store(false);
}

int32_t TQV_UsbDevice::GetPendingCmdsCount() {
    int32_t count = 0;
    if (FDeviceType == QV_CDC && FUsbThread) count = FUsbThread->GetPendingCmdsCount();
    // A HID card in tool context has no report thread, so its count stays 0.
    if (FDeviceType == QV_HID && !ContextTool() && FHIDThread) count = FHIDThread->GetPendingReports();
    if (count > 0) LogLine(FLogID, "UsbDevice.GetPendingCmdsCount: " + std::to_string(count));
    return count;
}

// ======================================================================================
// port and I/O
// ======================================================================================

std::string TQV_UsbDevice::OpenCommand() const {
    if (FDeviceType == QV_CDC) {
        if (ContextTool()) return std::string("\x85\x10", 2);
        const uint8_t user = FUserID.load();
        if (user == 255) return std::string("\xBE", 1);
        // The second byte is the user id minus one: user 3 gives {0xBE, 0x02}, while user 255
        // sends only the first byte.
        return std::string{'\xBE', static_cast<char>(user - 1)};
    }
    if (ContextTool()) return std::string("\x85\x10", 2);
    // A boot loader gets no open command, and OpenPort then sends nothing.
    if (IsBootloader()) return std::string();
    return std::string("\x01", 1);
}

bool TQV_UsbDevice::OpenPort(std::string& errorText) {
    // Reopening a port that is already open first releases its thread or its HID card.
    ClosePort();
    if (FBlockingIO.load()) LogLine(FLogID, "TQV_UsbDevice.OpenPort " + ToString() + " (BlockingIO)");
    errorText.clear();
    // The card's user id and buffer amount go back to 255 and 0 until the reader threads report
    // fresh values.
    FCFUserID.store(255);
    FCFBufferAmount.store(0);
    bool opened = false;
    if (FDeviceType == QV_CDC) {
        opened = CDCOpen(true);
        if (opened) {
            // These routines capture this and stay valid only until ClosePort, or a failed open,
            // clears them.
            FRead = [this](uint8_t n) { return CDCRead(n); };
            FWrite = [this](const std::string& cmd) { return CDCWrite(cmd); };
            FWriteDirect = true;
        }
    } else if (FDeviceType == QV_HID) {
        opened = HIDOpen();
        if (opened && ContextTool()) {
            // Read and written directly; commands wait in the report reader's queue.
            FRead = [this](uint8_t n) { return HIDRead(n); };
            FWrite = [this](const std::string& cmd) { return HIDWrite(cmd); };
            FWriteDirect = false;
        } else if (opened) {
            HIDStartThread();
            FRead = nullptr;  // the receive ring, which the report thread fills
            // Without a report thread, the write simply fails.
            FWrite = [this](const std::string& cmd) { return FHIDThread && FHIDThread->WriteCommand(cmd); };
            FWriteDirect = true;
        }
    } else {
        SetLastError(QV_DeviceNotFound, "TQV_UsbDevice: no USB device kind");
    }
    // The port is marked open before the open command goes out, and unmarked again if that send
    // fails.
    SetPortOpened(opened);
    if (opened) {
        const std::string command = OpenCommand();
        if (!command.empty()) {
            if (DeviceWrite(command)) {
                LogLine(FLogID, "{" + CommandToLogHex(command) + "}");
            } else {
                // A failed open command undoes the open: the CDC thread is left, or the HID thread
                // is stopped before its card closes, and both routines are cleared.
                SetPortOpened(false);
                if (FDeviceType == QV_CDC) LeaveThread();
                if (FDeviceType == QV_HID) {
                    HIDCloseThread();
                    HIDClose();
                }
                FRead = nullptr;
                FWrite = nullptr;
                errorText = "Can not write to device";
                return false;
            }
        }
        LogLine(FLogID, "### Device opened " + ToString() + " ###");
        return true;
    }
    // System error 6 keeps its error code but gets the in-use text, which names the card.
    if (GetSystemErrorCode() == 6) SetLastError(GetLastErrorCode(), 6, InUseText());
    // Every failure hands its text to the caller.
    errorText = GetLastErrorText();
    return false;
}

bool TQV_UsbDevice::CDCOpen(bool clearBuffer) {
    LogLine(FLogID, std::string("TQV_UsbDevice.CDCOpen clearBuffer=") + BoolToStr(clearBuffer) +
                        ", ContextTool=" + BoolToStr(ContextTool()));
    // Clearing comes before a thread is taken, so bytes from an earlier session are not read after
    // the open.
    if (clearBuffer) FReceiveBuffer->Clear();
    // Tool context refuses the open while any CDC thread is listed.
    if (ContextTool() && TQV_UsbThreadList::Count() > 0) {
        SetLastError(QV_DLL_internalError, "No other USB connection allowed");
        return false;
    }
    FUsbThread = TQV_UsbThreadList::GetThread(this, ContextTool());
    // GetThread returning nullptr is reported as too many users, with the in-use text.
    if (!FUsbThread) {
        LogError(FLogID, "TQV_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
        SetLastError(QV_TooManyUser, InUseText());
        return false;
    }
    if (FUsbThread->Terminated()) {
        LogError(FLogID, "TQV_UsbDevice.CDCOpen Thread.Terminated");
        // Only the owner of an ended thread frees it, joins it and closes its card; any other user
        // just leaves it.
        if (FUsbThread->IsOwner(this)) {
            LogLine(FLogID, "Free CDC Thread");
            FreeOwnedThread();
        } else {
            LeaveThread();
        }
        return false;
    }
    // An error recorded while the thread was being taken also aborts the open, and releases the
    // thread.
    if (GetLastErrorCode() != QV_No_Err) {
        LeaveThread();
        return false;
    }
    return true;
}

std::string TQV_UsbDevice::DeviceRead(uint8_t n) {
    if (FRead) return FRead(n);
    return TQV_BaseDevice::DeviceRead(n);
}

bool TQV_UsbDevice::DeviceWrite(const std::string& command) {
    if (FWrite) return FWrite(command);
    SetLastError(QV_WriteError, "TQV_UsbDevice: port not open");
    return false;
}

std::string TQV_UsbDevice::CDCRead(uint8_t n) {
    // In tool context the caller steps the thread's read itself, before the base reads the ring.
    if (ContextTool() && FUsbThread) FUsbThread->StepRead();
    return TQV_BaseDevice::DeviceRead(n);
}

bool TQV_UsbDevice::CDCWrite(const std::string& command) {
    if (!FUsbThread) return false;
    // This local reference keeps the thread alive even if a later step empties FUsbThread.
    std::shared_ptr<TQV_UsbThread> thread = FUsbThread;
    // Each queued item is a length byte followed by the command, so a two-byte command becomes
    // three bytes starting with 0x02; the byte holds the length modulo 256.
    std::string item(1, static_cast<char>(command.size() & 0xFF));
    item += command;
    thread->AddCommand(item, this);
    if (thread->Terminated()) {
        // Nobody else sends any more: the command goes out on this thread.
        thread->StepSend();
        if (GetLastErrorCode() != QV_No_Err) {
            LogError(FLogID, "TQV_UsbDevice.CDCWrite after Thread terminated: " + GetLastErrorText());
            return false;
        }
        return true;
    }
    // Tool context sends at once, on the caller's thread. A thread that ends during the send turns
    // into a system error carrying the thread's own code and text.
    if (ContextTool()) {
        thread->StepSend();
        if (thread->Terminated()) {
            SetLastError(QV_System_Err, thread->ErrorCode(), thread->ErrorText());
            CDCCheckThreadEnd();
            return false;
        }
    }
    return true;
}

int32_t TQV_UsbDevice::FlashReadStatus() {
    platform::MutexLock g(FFlashLock);
    return FReadFlashStatus;
}

void TQV_UsbDevice::ContinueFlashRead() {
    const int32_t status = FlashReadStatus();
    // Statuses 1 and 2, and any other positive value except 3, take the next step; 0 and 3 do
    // nothing.
    if (status > 0 && status != 3) ReadFlash();
}

std::string TQV_UsbDevice::ToolsRead(uint8_t n) {
    // HID tool reads are plain device reads, with no flash stepping.
    if (FDeviceType == QV_HID) return DeviceRead(n);
    const int32_t status = FlashReadStatus();
    if (status == 1 || status == 2) {
        LogLine(FLogID, "UsbDevice.ToolsRead -> ReadFlash");
        ReadFlash();
    }
    // As in CDCRead, tool context steps the thread's read before the ring is read.
    if (ContextTool() && FUsbThread) FUsbThread->StepRead();
    return TQV_BaseDevice::ToolsRead(n);
}

bool TQV_UsbDevice::SendStopCmd() {
    // Tool context first sends a two-byte tool-end command and pauses 5 ms before the stop; boot
    // loaders skip this.
    if (ContextTool() && !IsBootloader()) {
        const std::string toolEnd("\x85\x11", 2);
        // Writes go through FWrite directly, so a closed port returns false without recording
        // QV_WriteError.
        if (!FWrite || !FWrite(toolEnd)) return false;
        LogLine(FLogID, "{" + CommandToLogHex(toolEnd) + "}");
        platform::SleepMs(5);
    }
    const std::string stop("\x85\x60", 2);
    if (!FWrite || !FWrite(stop)) return false;
    LogLine(FLogID, "{" + CommandToLogHex(stop) + "}");
    return true;
}

void TQV_UsbDevice::ClosePort() {
    // A pending recovery also runs the close, so its thread or HID card is released even when the
    // port is not marked open.
    if (!FPortIsOpened.load() && !FRecoverNeeded.load()) return;
    LogLine(FLogID, "### Close Device " + ToString() + " ###");
    FClosing.store(true);
    if (FDeviceType == QV_CDC) {
        // The stop command is sent only when the port was open.
        CDCClose(FPortIsOpened.load());
    } else if (FDeviceType == QV_HID) {
        // The stop goes out before the report thread stops, because outside tool context FWrite
        // writes through that thread.
        if (!IsBootloader() && FPortIsOpened.load()) SendStopCmd();
        HIDCloseThread();
        HIDClose();
        FRecoverNeeded.store(false);
    }
    FClosing.store(false);
    SetPortOpened(false);
    FRead = nullptr;
    FWrite = nullptr;
    LogLine(FLogID, "### Device Closed " + ToString() + ", Self=" + PointerToStr(this) + " ###");
}

bool TQV_UsbDevice::CDCClose(bool sendStop) {
    // With nothing to close and nothing to recover, this returns true with no waits.
    if (IsPortClosed() && !FRecoverNeeded.load()) return true;
    // Waits scale with the read time-out: 500 ms gives 10, so up to 11 checks about 100 ms apart.
    const int32_t waits = static_cast<int32_t>(FReadTimeoutMs.load() / 100) * 2;
    bool result = true;
    // The waits of a close run to their (bounded) end: the card must get its stop and the thread
    // its end, whatever another thread wants of the source meanwhile.
    if (sendStop) {
        platform::SleepMs(10);
        result = SendStopCmd();
    }
    // Taken before any step below can reset FUsbThread.
    std::shared_ptr<TQV_UsbThread> thread = FUsbThread;
    auto waitThreadEnd = [&] {
        // At most waits + 1 checks with a wait of up to 100 ms between two of them; the wait
        // ends early when the thread does.
        for (int32_t i = waits; i >= 0; --i) {
            // Breaking at 0 means the last check is not followed by a wait.
            if (CDCCheckThreadEnd() || i == 0) break;
            LogLine(FLogID, "Thread still running, retry(" + std::to_string(i) + ") wait...");
            if (FUsbThread) FUsbThread->WaitEnded(100);
        }
        if (FUsbThread) {
            // The thread must not outlive its last user (the card closes once it has ended).
            LogError(FLogID, "TQV_UsbDevice.CDCClose: thread <> nil -> terminate");
            FreeOwnedThread();
        }
    };
    auto forceToolClose = [&] {
        if (ContextTool() && FUsbThread) {
            LogLine(FLogID, "TQV_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
            FUsbThread->CloseUSB();
            FUsbThread->Terminate();
        }
    };
    // With several users on the thread, this user waits up to waits + 1 pauses of 100 ms for its
    // stop to be confirmed, then leaves.
    if (FMultiUSB.load() && thread) {
        if (sendStop) {
            for (int32_t i = waits + 1; i > 0 && !FStopSent.load(); --i) {
                LogLine(FLogID, "TQV_UsbDevice.CDCClose MultiUSB wait StopSent, retry(" + std::to_string(i) + ")");
                FStopSentEvent.Wait(100);
            }
            LogLine(FLogID, "TQV_UsbDevice.CDCClose MultiUSB end procedure");
        }
        // The flag and event are reset for the next close, whether or not the stop was confirmed.
        FStopSent.store(false);
        FStopSentEvent.Reset();
        if (thread->RemoveDevice(this) > 0) {
            FUsbThread.reset();  // the thread goes on for the other users
            return result;
        }
        LogLine(FLogID, "TQV_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
        // The last user ends the thread like a single user, except that no Close is requested
        // first.
        forceToolClose();
        FRecoverNeeded.store(false);
        waitThreadEnd();
        return result;
    }
    LogLine(FLogID, "CDCClose: Close Handle after Thread End");
    forceToolClose();
    FRecoverNeeded.store(false);
    // A single user asks the thread to close its card, then waits for the thread to end.
    if (FUsbThread) FUsbThread->Close();
    waitThreadEnd();
    return result;
}

void TQV_UsbDevice::FreeOwnedThread() {
    std::shared_ptr<TQV_UsbThread> thread = std::move(FUsbThread);
    // FUsbThread is empty before the thread is joined, so nothing here or later reaches the thread
    // through this device.
    FUsbThread.reset();
    if (!thread) return;
    // The order is terminate, unlist, join, then close the card, so the card closes only once the
    // thread no longer runs.
    thread->Terminate();
    TQV_UsbThreadList::RemoveThread(thread);
    thread->StopAndJoin();
    thread->CloseUSB();
    // Another user may still hold the ended thread until its own check: nothing of it may point
    // at this device any more, which can go before that user looks.
    thread->Forget(this);
}

void TQV_UsbDevice::LeaveThread() {
    std::shared_ptr<TQV_UsbThread> thread = std::move(FUsbThread);
    FUsbThread.reset();
    if (!thread) return;
    // RemoveDevice reports how many users are left after this one.
    const int32_t remaining = thread->RemoveDevice(this);
    // With users left the thread goes on (another owner took over). Without, nobody else will
    // end it, and it may still point at this device as its last owner.
    if (remaining == 0 || thread->IsOwner(this)) {
        // This is the same end sequence as FreeOwnedThread, without its final Forget.
        thread->Terminate();
        TQV_UsbThreadList::RemoveThread(thread);
        thread->StopAndJoin();
        thread->CloseUSB();
    }
}
