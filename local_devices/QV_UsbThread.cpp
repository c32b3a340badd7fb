/*
 * Runs one worker thread per opened USB CDC card and lets several TQV_UsbDevice users share it.
 * Users wait in FNewDevices or sit in slots 1..4 of FDevices, and one of them is FOwner.
 * AddCommand queues length-prefixed items in FCommands. Execute loops over SendNextCommand and
 * ReadCDCBlock: the front item is taken, the card is switched to the sender's user id when needed,
 * and the item is written by SendCommandIntern, which then sets ignore, stop, delay and tools
 * state. FLock guards the lists, owner, current device, queue and card handle, and pins make
 * RemoveDevice wait while the worker still uses a user. A process-wide list maps cards to threads
 * by display name.
 */
#include "local_devices/QV_UsbThread.h"

#include <algorithm>

#include "core/LogUnit.h"
#include "core/QV_LockOrder.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbDevice.h"
#include "platform/Sleep.h"

namespace {

// A queued item (length byte + command) as hex for log lines; login bytes stay masked.
std::string ItemHex(const std::string& item) {
    // The guard is needed because substr(1) on an empty string throws std::out_of_range.
    if (item.empty()) return std::string();
    // The length prefix is shown as plain hex and only the command part goes through
    // CommandToLogHex. For example, "\x02\x85\x2A" logs the hex of 0x02 followed by the masked
    // form of "\x85\x2A".
    return StrToHex(item.substr(0, 1)) + CommandToLogHex(item.substr(1));
}

// Reading past the end yields 0, so callers can test bytes of short commands without their own
// bounds checks.
uint8_t Byte(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

// The size check matters when second is 0. A one-byte command 0x85 would otherwise match, because
// Byte returns 0 for the missing byte.
bool StartsWith85(const std::string& cmd, uint8_t second) { return Byte(cmd, 0) == 0x85 && cmd.size() >= 2 && Byte(cmd, 1) == second; }

}  // namespace

// ======================================================================================
// creation and ending
// ======================================================================================

TQV_UsbThread::TQV_UsbThread(TQV_UsbDevice* owner)
    : FOwner(owner),
      FCurrentDevice(owner),
      FLogID(owner->FLogID),
      FThread("QV_UsbThread", [this](platform::Thread& self) { Execute(self); }) {
    // Because the creating owner starts in FNewDevices, CountLocked reports 1 before anyone else
    // joins. FCurrentDevice also starts as the owner, so its commands need no switch at first.
    platform::MutexLock g(FLock);
    FNewDevices.push_back(owner);
    // Tool contexts get a read limit kToolEmptyReadFactor times larger than the default.
    if (owner->ContextTool()) FEmptyReadLimit = kEmptyReadLimit * kToolEmptyReadFactor;
}

// Returns false when the card cannot be opened or the worker cannot start. In both cases FEnded is
// set on a thread that never ran, so Ended and WaitEnded report it as finished.
bool TQV_UsbThread::Open(bool createSuspended) {
    TQV_UsbDevice* owner;
    {
        platform::MutexLock g(FLock);
        owner = FOwner;
    }
    LogLine(FLogID, std::string("TQV_UsbThread created, CreateSuspended=") + BoolToStr(createSuspended) + ", FOwner " +
                        owner->ToString());
    if (!OpenUSB()) {
        LogError(FLogID, "TQV_UsbThread.Create open failed -> terminate");
        {
            platform::MutexLock g(FLock);
            // After a failed open the thread registers nobody, so CountLocked drops to 0.
            FNewDevices.clear();
        }
        FThread.Terminate();
        FEnded.Set();
        return false;
    }
    // With createSuspended the worker is not started here, and Open returns true as soon as the
    // card is open.
    if (!createSuspended && !FThread.Start(false)) {
        SetError(kUsbThreadException, "QV_UsbThread could not be started");
        LogError(FLogID, "QV_UsbThread: could not be started");
        FThread.Terminate();
        FEnded.Set();
        return false;
    }
    return true;
}

TQV_UsbThread::~TQV_UsbThread() {
    LogLine(FLogID, "TQV_UsbThread.Destroy");
    // Terminates the worker and joins it, unless the destructor runs on the worker itself.
    StopAndJoin();
}

bool TQV_UsbThread::Ended() const {
    // The body's last act is setting FEnded; a thread that never started has ended once it is
    // terminated.
    if (FThread.Started()) return FEnded.IsSet();
    return FThread.Terminated();
}

bool TQV_UsbThread::WaitEnded(uint32_t ms, platform::Interrupter* interrupter) {
    // A thread that never started has nothing to wait for, so the answer is immediate. Otherwise
    // the wait lasts up to ms, can be interrupted, and Ended is checked again after a timeout.
    if (!FThread.Started()) return FThread.Terminated();
    return FEnded.Wait(ms, interrupter) || Ended();
}

void TQV_UsbThread::StopAndJoin() {
    FThread.Terminate();
    // A thread cannot join itself. When the worker ends itself it only sets the terminate flag.
    if (FThread.IsCurrent()) return;
    // Users of several sources may end the thread at once: one joins, the others wait for that.
    if (!FJoinClaimed.exchange(true)) {
        // The joiner signals FJoined so that the callers blocked on it are released.
        FThread.Join();
        FJoined.Set();
    } else if (FThread.Started()) {
        // Only a started thread is waited for; for one never started the joiner's Join has nothing
        // to block on.
        FJoined.WaitForever();
    }
}

// Only marks the thread as closing, which makes AddDevice refuse newcomers. The log lines are
// written after FLock is released.
void TQV_UsbThread::Close() {
    std::vector<int32_t> loggers;
    {
        platform::MutexLock g(FLock);
        for (int i = 1; i <= 4; ++i)
            if (FDevices[i]) loggers.push_back(FDevices[i]->FLogID);
        FCloseRequested.store(true);
    }
    for (int32_t id : loggers) LogLine(id, "TQV_UsbThread.Close -> terminate on timeout");
}

bool TQV_UsbThread::StepRead() {
    // Runs one read outside the worker loop. Returns false once the thread is terminated,
    // including when this very read terminated it.
    if (FThread.Terminated()) return false;
    ReadCDCBlock();
    return !FThread.Terminated();
}

bool TQV_UsbThread::StepSend() {
    // Runs one send step outside the worker loop. A failed write terminates the thread, so the
    // return value turns false.
    SendNextCommand();
    return !FThread.Terminated();
}

void TQV_UsbThread::Execute(platform::Thread& self) {
    LogLine(FLogID, "QV_UsbThread started");
    try {
        // Sends before reading on each pass. The read is skipped when the send just terminated the
        // thread, for example after a failed or short write.
        while (!self.Terminated()) {
            SendNextCommand();
            if (!self.Terminated()) ReadCDCBlock();
        }
        LogLine(FLogID, "QV_UsbThread terminated");
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_UsbThread.Execute failed", e);
        // Any exception ends the loop. It is recorded as kUsbThreadException with its text, and
        // the thread is marked terminated.
        SetError(kUsbThreadException, e.what());
        self.Terminate();
    } catch (...) {
        LogError(FLogID, "TQV_UsbThread.Execute failed");
        SetError(kUsbThreadException, "unknown exception");
        self.Terminate();
    }
    // Reached on every path, so anyone in WaitEnded wakes after the body has finished.
    FEnded.Set();
}

void TQV_UsbThread::SetError(int32_t code, const std::string& text) {
    {
        platform::MutexLock g(FErrorLock);
        FErrorText = text;
    }
    // The text is stored before the code. A reader that sees the new code then reads this text or
    // a newer one.
    FErrorCode.store(code);
}

std::string TQV_UsbThread::ErrorText() const {
    platform::MutexLock g(FErrorLock);
    return FErrorText;
}

// ======================================================================================
// the card
// ======================================================================================

bool TQV_UsbThread::Open_Linux() {
    TQV_UsbDevice* owner;
    {
        platform::MutexLock g(FLock);
        owner = FOwner;
    }
    LogLine(FLogID, "TQV_UsbThread.Open_Linux");
    std::shared_ptr<TQV_LibUsbDeviceCDC> lib;
    // Builds the CDC device from the owner's VID, PID and serial number and resets it. A failed
    // reset is logged and rethrown, so the outer handler reports it like a failed construction.
    try {
        lib = std::make_shared<TQV_LibUsbDeviceCDC>(owner->FLogID, owner->FVID, owner->FPID, owner->FSerialNumber);
        try {
            lib->Reset();
            LogLine(FLogID, "LibUsb QV_CDC device reset");
        } catch (const std::exception& e) {
            LogException(FLogID, "LibUsb QV_CDC device reset failed -> Free LibDeviceCDC", e);
            throw;
        }
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_UsbThread.Open_Linux failed", e);
        owner->SetSystemErrorMsg(6, "Error open Quorvel device \"" + owner->GetDisplayName() + "\": ", e.what());
        // The "###" line goes to the log only for the first failed open of this thread.
        if (!FOpenFailureLogged.exchange(true)) LogError(FLogID, "### " + owner->GetLastErrorText() + " ###");
        if (lib) {
            LogError(FLogID, "TQV_UsbThread.Open_Linux create failed -> Free LibDeviceCDC");
            lib.reset();
        }
        return false;
    }
    // The handle is published under FLock only after the reset succeeded, so other threads never
    // see a half-opened card.
    platform::MutexLock g(FLock);
    FLibDeviceCDC = std::move(lib);
    return true;
}

bool TQV_UsbThread::OpenUSB() {
    bool ok = Open_Linux();
    TQV_UsbDevice* owner;
    std::shared_ptr<TQV_LibUsbDeviceCDC> lib;
    {
        platform::MutexLock g(FLock);
        owner = FOwner;
        lib = FLibDeviceCDC;
    }
    // Timeouts are set only on a successful open. Because of the short-circuit, SetCDCTimeouts is
    // never handed a null handle from a failed open.
    ok = ok && owner->SetCDCTimeouts(lib.get());
    if (ok) {
        owner->ClearLastError();
        LogLine(FLogID, "TQV_UsbThread.OpenUSB ok");
    } else {
        LogLine(FLogID, "TQV_UsbThread.OpenUSB failed -> Free LibDeviceCDC");
        platform::MutexLock g(FLock);
        // Any failure, including failed timeouts, drops the handle, so GetUSBOpened then reports
        // false.
        FLibDeviceCDC.reset();
    }
    return ok;
}

void TQV_UsbThread::CloseUSB() {
    LogLine(FLogID, "TQV_UsbThread.CloseUSB");
    std::shared_ptr<TQV_LibUsbDeviceCDC> lib;
    std::string name;
    {
        platform::MutexLock g(FLock);
        // The handle is taken out under FLock and released outside it. A read or write holding its
        // own copy keeps the device alive until it finishes.
        lib = std::move(FLibDeviceCDC);
        FLibDeviceCDC.reset();
        // FOwner can be null here after Forget, hence the empty name.
        name = FOwner ? FOwner->GetDisplayName() : std::string();
    }
    lib.reset();  // closes the card unless a read or write still holds it
    LogLine(FLogID, "TQV_UsbThread.CloseUSB Handle closed " + name);
}

bool TQV_UsbThread::GetUSBOpened() {
    bool opened;
    {
        platform::MutexLock g(FLock);
        opened = FLibDeviceCDC != nullptr;
    }
    // Logs only the open case.
    if (opened) LogLine(FLogID, "TQV_UsbThread.GetUSBOpened True");
    return opened;
}

std::shared_ptr<TQV_LibUsbDeviceCDC> TQV_UsbThread::LibDevice() {
    platform::MutexLock g(FLock);
    // Returns a copy of the shared pointer so a caller keeps the device alive for a whole write
    // even if CloseUSB runs meanwhile.
    return FLibDeviceCDC;
}

// ======================================================================================
// users
// ======================================================================================

void TQV_UsbThread::LogBoth(TQV_UsbDevice* device, const std::string& text, bool error) {
    const int32_t own = FLogID.load();
    // Writes to the thread's current log, and to the user's own log only when it is a different
    // one, so nothing appears twice.
    auto write = [&](int32_t id) { error ? LogError(id, text) : LogLine(id, text); };
    write(own);
    if (device && device->FLogID != own) write(device->FLogID);
}

int32_t TQV_UsbThread::CountLocked() {
    // The caller must hold FLock. Slot 0 of FDevices is never counted. For example, one entry in
    // FNewDevices plus slots 2 and 4 gives 3.
    int32_t n = static_cast<int32_t>(FNewDevices.size());
    for (int i = 1; i <= 4; ++i)
        if (FDevices[i]) ++n;
    return n;
}

bool TQV_UsbThread::IsRegisteredLocked(TQV_UsbDevice* device) {
    if (!device) return false;
    // The owner counts as registered even when it is in neither list.
    if (device == FOwner) return true;
    for (int i = 1; i <= 4; ++i)
        if (FDevices[i] == device) return true;
    return std::find(FNewDevices.begin(), FNewDevices.end(), device) != FNewDevices.end();
}

bool TQV_UsbThread::IsRegistered(TQV_UsbDevice* device) {
    platform::MutexLock g(FLock);
    return IsRegisteredLocked(device);
}

// Unlike RemoveDevice, this does not wait for pins and does not hand ownership on. Every pointer
// to the user is cleared, and its queued commands stay behind with a null Sender and their stored
// user id.
void TQV_UsbThread::Forget(TQV_UsbDevice* device) {
    platform::MutexLock g(FLock);
    for (int i = 1; i <= 4; ++i)
        if (FDevices[i] == device) FDevices[i] = nullptr;
    FNewDevices.erase(std::remove(FNewDevices.begin(), FNewDevices.end(), device), FNewDevices.end());
    if (FOwner == device) FOwner = nullptr;
    if (FCurrentDevice == device) FCurrentDevice = nullptr;
    if (FToolsDevice == device) FToolsDevice = nullptr;
    for (CommandItem& item : FCommands)
        if (item.Sender == device) item.Sender = nullptr;
}

bool TQV_UsbThread::IsOwner(TQV_UsbDevice* device) {
    platform::MutexLock g(FLock);
    return FOwner == device;
}

void TQV_UsbThread::Pin(TQV_UsbDevice* device) {
    // The caller must hold FLock. Pins are counted per entry: pinning the same user twice needs
    // two Unpins, because each Unpin removes one entry.
    if (device) FInUse.push_back(device);
}

void TQV_UsbThread::WaitNotInUse(TQV_UsbDevice* device) {
    // FLock is held: the wait lets it go and takes it again, as the condition variable does with
    // the mutex underneath.
    std::unique_lock<std::mutex> native(FLock.Native(), std::adopt_lock);
    while (std::find(FInUse.begin(), FInUse.end(), device) != FInUse.end()) FInUseReleased.wait(native);
    // Releasing ownership without unlocking leaves the mutex locked for the caller's guard, which
    // unlocks it exactly once.
    native.release();
}

void TQV_UsbThread::Unpin(TQV_UsbDevice* device) {
    if (!device) return;
    auto it = std::find(FInUse.begin(), FInUse.end(), device);
    if (it != FInUse.end()) FInUse.erase(it);
    // Wakes every waiter; each one checks again whether its own user is still pinned.
    FInUseReleased.notify_all();
}

void TQV_UsbThread::LogListsLocked() {
    const int32_t id = FLogID.load();
    for (int i = 1; i <= 4; ++i)
        LogLine(id, "TQV_UsbThread.FDevices[" + std::to_string(i) + "]=" +
                        (FDevices[i] ? FDevices[i]->GetStatusText() : std::string("nil")));
    for (size_t i = 0; i < FNewDevices.size(); ++i)
        LogLine(id, "TQV_UsbThread.FNewDevices[" + std::to_string(i) + "]=" +
                        (FNewDevices[i] ? FNewDevices[i]->GetStatusText() : std::string("nil")));
}

int32_t TQV_UsbThread::AddDevice(TQV_UsbDevice* device) {
    platform::MutexLock g(FLock);
    // A thread whose last user left ends at its next empty read: it takes nobody any more.
    if (FCloseRequested.load() || FThread.Terminated()) {
        LogLine(device->FLogID, "TQV_UsbThread.AddDevice: thread is ending -> refused");
        return -1;
    }
    // Returns the count including the newcomer. With only the creating owner still in FNewDevices,
    // a second user gets 2.
    FNewDevices.push_back(device);
    const int32_t count = CountLocked();
    LogBoth(device,
            "TQV_UsbThread.AddDevice: Count=" + std::to_string(count) + ", NewCount=" +
                std::to_string(FNewDevices.size()) + ", Device=" + device->GetStatusText(),
            false);
    LogListsLocked();
    return count;
}

int32_t TQV_UsbThread::RemoveDevice(TQV_UsbDevice* device) {
    platform::MutexLock g(FLock);
    const std::string status = device->GetStatusText();
    LogBoth(device, "TQV_UsbThread.RemoveDevice(" + status + "): Suche FDevices", false);
    bool found = false;
    // FDevices is searched first; the loop stops at the first matching slot.
    for (int i = 1; i <= 4 && !found; ++i) {
        if (FDevices[i] == device) {
            FDevices[i] = nullptr;
            found = true;
            LogBoth(device,
                    "TQV_UsbThread.RemoveDevice(FDevices): DeviceCount=" + std::to_string(CountLocked()) +
                        ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + status,
                    false);
        }
    }
    if (!found) {
        LogBoth(device, "TQV_UsbThread.RemoveDevice(" + status + "): Suche FNewDevices", false);
        // Walks backwards and removes only the last occurrence of the user in FNewDevices.
        for (size_t i = FNewDevices.size(); i-- > 0;) {
            if (FNewDevices[i] == device) {
                FNewDevices.erase(FNewDevices.begin() + static_cast<std::ptrdiff_t>(i));
                found = true;
                LogBoth(device,
                        "TQV_UsbThread.RemoveDevice(FNewDevices): DeviceCount=" + std::to_string(CountLocked()) +
                            ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + status,
                        false);
                break;
            }
        }
    }
    const int32_t count = CountLocked();
    // An owner found in neither list is only logged; the counts are unchanged.
    if (!found && device == FOwner)
        LogBoth(device,
                "TQV_UsbThread.RemoveDevice=FOwner: DeviceCount=" + std::to_string(count) +
                    ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + status,
                false);

    // Nothing of the thread may point at the leaving device any more; its queued commands keep
    // only its user id.
    if (FCurrentDevice == device) FCurrentDevice = nullptr;
    if (FToolsDevice == device) FToolsDevice = nullptr;
    for (CommandItem& item : FCommands)
        if (item.Sender == device) item.Sender = nullptr;

    if (count > 0 && device == FOwner) {
        // The last of FDevices 1..4 takes over; when every remaining user still waits for its
        // first block, the first of those does.
        TQV_UsbDevice* next = nullptr;
        // The loop does not stop at a match, so the highest filled slot wins. With slots 1 and 3
        // filled, slot 3 becomes owner. Its log id also becomes FLogID, so later thread log lines
        // go to its log.
        for (int i = 1; i <= 4; ++i) {
            if (FDevices[i] && FDevices[i] != device) {
                next = FDevices[i];
                FOwner = next;
                FLogID.store(next->FLogID);
                LogBoth(device, "TQV_UsbThread.RemoveDevice: neuer FOwner=" + next->GetStatusText(), false);
            }
        }
        if (!next && !FNewDevices.empty()) {
            next = FNewDevices.front();
            FOwner = next;
            FLogID.store(next->FLogID);
            LogBoth(device, "TQV_UsbThread.RemoveDevice: neuer FOwner=" + next->GetStatusText(), false);
        }
    }
    // With nobody left the thread is marked closing, and from then on AddDevice refuses newcomers.
    if (count == 0) {
        LogBoth(device, "TQV_UsbThread.RemoveDevice: last device -> Close", false);
        FCloseRequested.store(true);
        for (int i = 1; i <= 4; ++i)
            if (FDevices[i]) LogLine(FDevices[i]->FLogID, "TQV_UsbThread.Close -> terminate on timeout");
    }
    LogListsLocked();
    // The thread may be writing to the card for this device or delivering to it right now.
    WaitNotInUse(device);
    return count;
}

bool TQV_UsbThread::HasDevice(TQV_UsbDevice* device) {
    bool same;
    bool multi;
    {
        platform::MutexLock g(FLock);
        // Cards are matched by the owner's display name; a thread without an owner matches nobody.
        // Both names are read under FLock so the owner cannot change between them.
        same = FOwner && device->GetDisplayName() == FOwner->GetDisplayName();
        multi = same && FOwner->FMultiUSB.load();
    }
    // A newcomer inherits the owner's multi-USB flag, which GetThread checks next to decide
    // whether the card may be shared.
    if (multi) device->SetMultiUSB();
    LogLine(device->FLogID, "TQV_UsbThread.HasDevice(" + device->GetStatusText() + ") " + BoolToStr(same));
    return same;
}

TQV_UsbDevice* TQV_UsbThread::Owner() {
    platform::MutexLock g(FLock);
    return FOwner;
}

TQV_UsbDevice* TQV_UsbThread::DeviceOf(uint8_t userID) {
    platform::MutexLock g(FLock);
    // Only ids 1..4 name a slot; any other id gives null.
    return userID >= 1 && userID <= 4 ? FDevices[userID] : nullptr;
}

std::vector<TQV_UsbDevice*> TQV_UsbThread::NewDevices() {
    platform::MutexLock g(FLock);
    return FNewDevices;
}

int32_t TQV_UsbThread::DeviceCount() {
    platform::MutexLock g(FLock);
    return CountLocked();
}

TQV_UsbDevice* TQV_UsbThread::ToolsDevice() {
    platform::MutexLock g(FLock);
    return FToolsDevice;
}

bool TQV_UsbThread::IgnoreDataUntilStreamInterrupted(uint8_t userID) const {
    // Reads the flag that SendCommandIntern sets. Ids outside 1..4 always read false.
    return userID >= 1 && userID <= 4 && FIgnoreData[userID].load();
}

// ======================================================================================
// commands
// ======================================================================================

void TQV_UsbThread::AddCommand(const std::string& item, TQV_UsbDevice* device) {
    // Logged before FLock is taken, so the logging work does not run under the lock.
    const std::string text = "QV_UsbThread.AddCommand: " + ItemHex(item) + " (" + device->GetStatusText() + ")";
    LogBoth(device, text, false);
    uint8_t id = device->GetCFUserID();
    // A card user id of 255 means none is known yet, and the application's FUserID is used
    // instead. The id is stored with the item so the command can still be routed after its sender
    // leaves.
    if (id == 255) id = device->FUserID.load();
    platform::MutexLock g(FLock);
    FCommands.push_back({item, device, id});
}

int32_t TQV_UsbThread::GetPendingCmdsCount() {
    platform::MutexLock g(FLock);
    return static_cast<int32_t>(FCommands.size());
}

uint8_t TQV_UsbThread::SwitchID(TQV_UsbDevice* device, uint8_t fallback) {
    // A sender that has left is identified only by the id stored with its queued command.
    if (!device) return fallback;
    uint8_t id = device->GetCFUserID();
    if (id == 255) id = device->FUserID.load();
    return id;
}

void TQV_UsbThread::SendNextCommand() {
    CommandItem item;
    bool doSwitch = false;
    uint8_t switchId = 255;
    TQV_UsbDevice* owner;
    {
        platform::MutexLock g(FLock);
        if (FCommands.empty()) return;
        // The delay is process-wide: any user may be asked, the owner first (an ended thread
        // whose owner went has none).
        owner = FOwner ? FOwner : FCommands.front().Sender;
        Pin(owner);  // the owner may leave meanwhile; it waits for this step
    }
    // The process-wide delay after a flash or FRAM access holds every command back.
    const bool delayed = owner && owner->GetDelayNextCmdTicks() > 0;
    {
        platform::MutexLock g(FLock);
        Unpin(owner);
    }
    if (delayed) {
        LogError(FLogID, "TQV_UsbThread.SendNextCommand: delay cmd");
        return;
    }
    {
        platform::MutexLock g(FLock);
        // The queue is checked again because another step or Forget may have changed it while
        // FLock was released.
        if (FCommands.empty()) return;
        item = FCommands.front();
        TQV_UsbDevice* sender = item.Sender;
        const std::string status = sender ? sender->GetStatusText() : "User " + std::to_string(item.SenderUserID);
        if (item.Item.empty()) {
            LogError(FLogID, "TQV_UsbThread.SendNextCommand: cmd is empty");
            FCommands.pop_front();
            return;
        }
        const std::string cmd = item.Item.substr(1);
        LogLine(FLogID, "TQV_UsbThread.SendNextCommand: " + ItemHex(item.Item) + " (" + status + ")");
        // While a user is flagged TooManyUsers, only 0xBE commands pass; every other command is
        // dropped.
        if (sender && sender->FTooManyUsers.load() && Byte(cmd, 0) != 0xBE) {
            LogError(FLogID, "TQV_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: " + ItemHex(item.Item) + " (" +
                                 status + ")");
            FCommands.pop_front();
            return;
        }
        // Some 0x85 commands always get a switch even when the card is already on their sender:
        // those with a second byte of 0x74 to 0x77, and 0x85 0x60.
        const bool forced = (Byte(cmd, 0) == 0x85 && cmd.size() >= 2 && Byte(cmd, 1) >= 0x74 && Byte(cmd, 1) <= 0x77) ||
                            StartsWith85(cmd, 0x60);
        // 0xBE is never preceded by a switch. For example, 0x85 0x10 from the current device goes
        // straight out, while 0x85 0x60 from the same device is switched first.
        if (Byte(cmd, 0) != 0xBE && (forced || !sender || sender != FCurrentDevice)) {
            switchId = SwitchID(sender, item.SenderUserID);
            // Only ids 1..4 can be selected on the card.
            if (switchId >= 1 && switchId <= 4) {
                doSwitch = true;
                LogLine(FLogID, "TQV_UsbThread.SendNextCommand switch to: " + status);
            } else if (!sender) {
                // Neither the card nor the application named this user, and it has left: no
                // block will ever name it, and a switch would select a user that does not exist.
                // Kept, the command would hold every later one of the card back.
                LogError(FLogID, "TQV_UsbThread.SendNextCommand: user unknown, Kdo abweisen: " + ItemHex(item.Item) +
                                     " (" + status + ")");
                FCommands.pop_front();
                return;
            } else if (sender != FCurrentDevice) {
                // The card is on another user and this one cannot be selected before its first
                // block names it: the command waits for that block.
                return;
            }
            // Otherwise the card is on this very user already (its open command selected it):
            // the command goes without a switch.
        }
        // The item leaves the queue before the write, so a failed send is not retried. The sender
        // is pinned so RemoveDevice waits until the write ends.
        FCommands.pop_front();
        Pin(sender);
    }
    try {
        bool ok = true;
        if (doSwitch) ok = SwitchUser(item.Sender, switchId);
        if (ok) SendCommandIntern(item.Sender, item.SenderUserID, item.Item);
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_UsbThread.SendNextCommand failed", e);
        platform::MutexLock g(FLock);
        Unpin(item.Sender);
        throw;
    }
    platform::MutexLock g(FLock);
    Unpin(item.Sender);
}

bool TQV_UsbThread::SwitchUser(TQV_UsbDevice* device, uint8_t userID) {
    // A three-byte item: length 2, then 0x85, then 0x27 plus the user id. User 3 gives 0x2A.
    const std::string item{'\x02', '\x85', static_cast<char>((0x27 + userID) & 0xFF)};
    // The pauses around the switch are 5 ms before and 5 ms after the write.
    platform::SleepMs(5);
    const bool ok = SendCommandIntern(device, userID, item);
    if (ok) {
        platform::MutexLock g(FLock);
        // FCurrentDevice changes only when the write succeeded. A null device leaves no current
        // user, so the next command of a known sender switches again.
        FCurrentDevice = device;
    }
    platform::SleepMs(5);
    return ok;
}

bool TQV_UsbThread::SendCommandIntern(TQV_UsbDevice* device, uint8_t userID, const std::string& item) {
    // The local copy keeps the card open for this whole write even if CloseUSB runs meanwhile.
    std::shared_ptr<TQV_LibUsbDeviceCDC> lib = LibDevice();
    const std::string tag = "Sending command(" + ItemHex(item) + ")  failed";
    if (!lib) {
        if (device) device->SetSystemErrorMsg(0, tag, "FLibDeviceCDC = nil");
        return false;
    }
    int32_t written = 0;
    const bool ok =
        lib->Write(reinterpret_cast<const uint8_t*>(item.data()), static_cast<int32_t>(item.size()), written);
    if (!ok) {
        if (device) {
            device->SetSystemErrorMsg(lib->GetLastError(), tag, lib->GetLastErrorText());
            LogError(FLogID, "QV_UsbThread: " + device->GetLastErrorText());
        } else {
            LogError(FLogID, "QV_UsbThread: " + tag + ": " + lib->GetLastErrorText());
        }
        // A failed write terminates the thread; Execute then leaves its loop after this step.
        FThread.Terminate();
        return false;
    }
    // A partial write counts as a timeout and also ends the thread. For example, 1 of 3 bytes
    // written records kUsbThreadTimeout.
    if (written != static_cast<int32_t>(item.size())) {
        const std::string text = "Sending command Timeout, requested=" + std::to_string(item.size()) +
                                 ", written=" + std::to_string(written) + ", data=" + ItemHex(item);
        SetError(kUsbThreadTimeout, text);
        LogError(FLogID, "QV_UsbThread: " + text);
        FThread.Terminate();
        return false;
    }
    LogLine(FLogID, "*****  QV_UsbThread.SendCommandIntern ok: " + ItemHex(item));
    LogLine(FLogID, "{" + ItemHex(item) + "}");

    const std::string cmd = item.substr(1);
    const uint8_t first = Byte(cmd, 0);
    const std::string status = device ? device->GetStatusText() : "User " + std::to_string(userID);
    // A command of $80 or more other than $85 and $BC..$BF restarts this user's data stream: its
    // data are dropped until the card reports a cleared buffer.
    if (!cmd.empty() && first >= 0x80 && first != 0x85 && !(first >= 0xBC && first <= 0xBF)) {
        if (device && device->FTooManyUsers.load()) {
            LogLine(FLogID, "QV_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data");
        } else {
            // Only the card user id counts here; an unknown id of 255 sets no flag.
            const uint8_t id = device ? device->GetCFUserID() : userID;
            if (id >= 1 && id <= 4) {
                FIgnoreData[id].store(true);
                LogLine(FLogID, "QV_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[" +
                                    std::to_string(id) + "]");
            }
            if (device) device->ReceiveBuffer()->Clear();
        }
    }
    // The stop, delay and tools state below changes under FLock.
    platform::MutexLock g(FLock);
    // 0x85 0x60 or 0x85 0x50 marks the sender as stopped, and also marks the owner stopped when
    // the sender is the owner.
    if (StartsWith85(cmd, 0x60) || StartsWith85(cmd, 0x50)) {
        LogLine(FLogID, "QV_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + status + ")");
        if (device) device->SetStopSent();
        if (device && device == FOwner) FOwnerStopped.store(true);
    }
    // 0x85 0x30 marks the owner stopped whoever sent it.
    if (StartsWith85(cmd, 0x30)) FOwnerStopped.store(true);
    // Flash and FRAM accesses ($85 $23, $85 $43, and the commands $02 and $03) hold every
    // command of the process until the card's answer ends the delay.
    if (StartsWith85(cmd, 0x23) || StartsWith85(cmd, 0x43) || first == 0x02 || first == 0x03) {
        LogLine(FLogID, "QV_UsbThread.SendCommandIntern: FRAM access -> delay next command");
        TQV_UsbDevice* starter = device ? device : FOwner;
        // 20 ticks go to the sender, or to the owner when the sender has left. SendNextCommand
        // reads them back from the owner.
        if (starter) starter->SetDelayNextCmdTicks(20);
    }
    if (IsToolsDataCommand(cmd)) {
        // FToolsDevice becomes the user the card is switched to, as recorded by the last
        // successful switch.
        FToolsDevice = FCurrentDevice;
        LogLine(FLogID, "QV_UsbThread.SendCommandIntern: ToolsData expected, userid=" +
                            std::to_string(FToolsDevice ? FToolsDevice->GetCFUserID() : 255));
    }
    return true;
}

// ======================================================================================
// the list of threads
// ======================================================================================

namespace {

// Holds every live thread of the process, with lock guarding the vector.
struct ThreadList {
    platform::Mutex lock QV_OBJECT_LOCK;  // guards threads
    std::vector<std::shared_ptr<TQV_UsbThread>> threads GUARDED_BY(lock);
};

ThreadList* gThreadList = nullptr;  // made at loading, freed at unloading

ThreadList& List() {
    // Created on first use when InitUsbDeviceUnit has not run.
    if (!gThreadList) gThreadList = new ThreadList();  // a unit test may run without loading
    return *gThreadList;
}

}  // namespace

void InitUsbDeviceUnit() {
    if (!gThreadList) gThreadList = new ThreadList();
}

void FinalizeUsbDeviceUnit() {
    // Every device is closed before this runs, so no thread is left; one that is would be
    // joined by its last reference.
    delete gThreadList;
    gThreadList = nullptr;
    FreeLibUsbContext();
}

bool TQV_UsbThreadList::CheckThread(TQV_UsbDevice* device) {
    std::shared_ptr<TQV_UsbThread> found;
    {
        ThreadList& l = List();
        platform::MutexLock g(l.lock);
        for (const auto& t : l.threads) {
            // A thread that has ended serves nobody, even while its card is not yet closed.
            if (!t->Ended() && t->HasDevice(device)) {
                found = t;
                break;
            }
        }
    }
    if (!found) return false;
    LogLine(device->FLogID, "TQV_UsbThreadList.CheckThread HasDevice");
    // Reports whether the matching thread still holds an open card handle.
    return found->GetUSBOpened();
}

std::shared_ptr<TQV_UsbThread> TQV_UsbThreadList::GetThread(TQV_UsbDevice* device, bool createSuspended) {
    std::shared_ptr<TQV_UsbThread> thread;
    {
        ThreadList& l = List();
        platform::MutexLock g(l.lock);
        for (const auto& t : l.threads) {
            // Unlike CheckThread, this matches ended threads too, and a card already in the list
            // is never opened a second time here.
            if (t->HasDevice(device)) {
                // Returns null when the card is busy or its thread is closing.
                if (!device->FMultiUSB.load()) return nullptr;  // the card is busy
                if (t->AddDevice(device) < 0) return nullptr;     // busy until its thread has ended
                return t;
            }
        }
        thread = std::make_shared<TQV_UsbThread>(device);
        l.threads.push_back(thread);
    }
    // The card is opened after leaving the list's lock; a second user meanwhile finds the
    // thread and is told the card is busy.
    thread->Open(createSuspended);
    return thread;
}

bool TQV_UsbThreadList::RemoveThread(const std::shared_ptr<TQV_UsbThread>& thread) {
    ThreadList& l = List();
    platform::MutexLock g(l.lock);
    // Searches from the back and removes one entry. The thread lives on while other shared
    // pointers to it remain.
    for (size_t i = l.threads.size(); i-- > 0;) {
        if (l.threads[i] == thread) {
            l.threads.erase(l.threads.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

int32_t TQV_UsbThreadList::Count() {
    ThreadList& l = List();
    platform::MutexLock g(l.lock);
    // Counts ended threads still in the list as well.
    return static_cast<int32_t>(l.threads.size());
}
