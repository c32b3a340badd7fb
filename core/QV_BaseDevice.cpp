/*
 * Base device state shared by all device kinds: a receive ring that signals the receive event, a
 * tools ring without an event, identity and version fields, and an error state kept under
 * FErrorLock. A failed peek or read goes through WaitAfterMiss. Depending on the wait mode, it
 * either waits inline on the receive event or records a deferred wait, which WaitForCard later
 * carries out on the application's thread. Recovery is claimed by one caller at a time, and its
 * end is signalled through FRecoveryIdle. One process-wide next-command delay is owned by the
 * device that started it. Raw received bytes can be copied to a save file under FSaveLock.
 */
#include "core/QV_BaseDevice.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "core/LogUnit.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Poll.h"
#include "platform/Sleep.h"

namespace {


// The process-wide next-command delay: one delay and its start tick shared by all devices.
// Readers take each value as one whole 64-bit atomic without a lock; the writers go one at a
// time so that the device that started a delay is known when it closes.
std::atomic<uint64_t> gDelayNextCmd{0};
// Tick at which the running delay started; GetDelayNextCmdTicks measures the elapsed time from
// here.
std::atomic<uint64_t> gDelayStartTick{0};
// The device that set the last nonzero delay; it is cleared whenever the delay ends, so
// RenewOwnNextCmdDelay can refuse every other device.
std::atomic<const TQV_BaseDevice*> gDelayOwner{nullptr};

// Serialises SetDelayNextCmdTicks and RenewOwnNextCmdDelay, so the owner check and the three
// stores act as one step.
std::mutex& DelayWriteLock() {
    static std::mutex m;  // trivially destructible: no teardown order issue at unloading
    return m;
}

// The millisecond part of the current time as three digits (7 gives "007"), for the delay log
// lines.
std::string MillisText() {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", platform::DecodeDateTime(platform::Now()).millisecond);
    return buf;
}

// Strict decimal or hexadecimal reading of a short field; false on anything else.
bool ParseNumber(const std::string& text, int base, int& value) {
    // An empty field fails, so a field cut off at the end of the text is rejected.
    if (text.empty()) return false;
    int v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        // "1A" in base 16 gives 1*16+10 = 26; in base 10 any letter has already returned false.
        v = v * base + d;
    }
    value = v;
    return true;
}

}  // namespace

// Without an event from the caller, the device creates one and owns it. The receive buffer signals
// that event; the tools buffer signals nothing.
TQV_BaseDevice::TQV_BaseDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool resetEventWhenEmpty)
    : FLogID(logID), FSourceID(sourceID), FResetEventWhenEmpty(resetEventWhenEmpty) {
    if (event) {
        FReceiveEvent = event;
    } else {
        FOwnReceiveEvent = std::make_unique<TQV_Event>(nullptr, false, false, "BaseReceiveEvent");
        FReceiveEvent = FOwnReceiveEvent.get();
        FOwnsReceiveEvent = true;
    }
    FReceiveBuffer = std::make_unique<TCircularBuffer>(FLogID, FReceiveEvent);
    FToolsBuffer = std::make_unique<TCircularBuffer>(FLogID, nullptr);
    FReceiveBuffer->SetResetEventWhenEmpty(resetEventWhenEmpty);
    FToolsBuffer->SetResetEventWhenEmpty(resetEventWhenEmpty);
}

// The save file is closed first, and its failure is only logged so the destructor never throws. A
// delay this device owns is released. The buffers go before the owned event because the receive
// buffer was given a pointer to it.
TQV_BaseDevice::~TQV_BaseDevice() {
    try {
        StopSaveBinaryData();
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_BaseDevice.Destroy: StopSaveBinaryData failed", e);
    }
    ReleaseNextCmdDelay();
    FReceiveBuffer.reset();
    FToolsBuffer.reset();
    FOwnReceiveEvent.reset();
}

std::string TQV_BaseDevice::ToString() const { return "TQV_BaseDevice"; }

// ---- virtual operations ----

int32_t TQV_BaseDevice::GetBufferAmount() { return static_cast<int32_t>(FReceiveBuffer->GetCount()); }

int32_t TQV_BaseDevice::GetMaxBufferAmount() { return static_cast<int32_t>(FReceiveBuffer->GetMaxCount()); }

void TQV_BaseDevice::SetDeviceStartState(TQV_DeviceStartState state) {
    // exchange returns the previous state, so only a real change is logged.
    if (FDeviceStartState.exchange(state) != state)
        LogLine(FLogID, "TQV_BaseDevice.SetDeviceStartState: " + DeviceStartStateToStr(state));
}

void TQV_BaseDevice::SetReceivedSec(int32_t value) { FReceivedSec.store(value); }

void TQV_BaseDevice::SetReferenceClockError(bool on) { FReferenceClockError.store(on); }

int32_t TQV_BaseDevice::GetSerialNumberValue() { return static_cast<int32_t>(FSerialNumberValue.load()); }

void TQV_BaseDevice::SetLowLevelLog(bool on) {
    if (FLowLevelLog.load() != on) LogLine(FLogID, std::string("TQV_BaseDevice.SetLowLevelLog ") + BoolToStr(on));
    FLowLevelLog.store(on);
}

int32_t TQV_BaseDevice::GetPendingCmdsCount() { return 0; }

void TQV_BaseDevice::SetBlockingIO(bool on) {
    // While the port is open the call is ignored; the mode only changes between opens.
    if (!FPortIsOpened.load()) FBlockingIO.store(on);
}

void TQV_BaseDevice::SetReadTimeoutMs(uint32_t ms) {
    LogLine(FLogID, "TQV_BaseDevice.SetReadTimeoutMs: " + std::to_string(ms));
    FReadTimeoutMs.store(ms);
}

void TQV_BaseDevice::ResetDevice() {}

void TQV_BaseDevice::SetWaitMs(uint32_t) {}

void TQV_BaseDevice::ClearLastError() {
    platform::Lock g(FErrorLock);
    FLastErrorCode = QV_No_Err;
    FSystemErrorCode = 0;
    FLastErrorText.clear();
}

// A count of zero returns empty without waiting. An empty read counts as a miss for TakeWithWait,
// so an empty result means nothing arrived.
std::string TQV_BaseDevice::ReadWithWait(uint32_t n, bool remove) {
    std::string got;
    if (n == 0) return got;
    TakeWithWait([&] {
        got = remove ? FReceiveBuffer->ReadAnsiString(n) : FReceiveBuffer->PeekAnsiString(n);
        return !got.empty();
    });
    return got;
}

std::string TQV_BaseDevice::DeviceRead(uint8_t n) { return ReadWithWait(n, true); }

std::string TQV_BaseDevice::DeviceReadRaw(uint8_t n) { return ReadWithWait(n, true); }

// The tools buffer is read at once, without any wait.
std::string TQV_BaseDevice::ToolsRead(uint8_t n) { return FToolsBuffer->ReadAnsiString(n); }

bool TQV_BaseDevice::ConfirmPeekedData(int32_t n) {
    // A negative count is refused without touching the buffer.
    if (n < 0) return false;
    return FReceiveBuffer->Skip(static_cast<uint32_t>(n));
}

std::string TQV_BaseDevice::PeekAnsi(int32_t n) {
    std::string out;
    PeekInto(out, n);
    return out;
}

bool TQV_BaseDevice::PeekInto(std::string& out, int32_t n) {
    out.clear();
    // A count of zero or less returns false with out empty and no wait.
    if (n <= 0) return false;
    return TakeWithWait([&] { return FReceiveBuffer->PeekInto(out, static_cast<uint32_t>(n)); });
}

bool TQV_BaseDevice::PeekChar(uint8_t& b) {
    return TakeWithWait([&] { return FReceiveBuffer->PeekChar(b); });
}

// Returns true only when an inline wait saw the receive event within FReadTimeoutMs. A pending
// error or non-blocking IO gives false at once. Defer records the wait for the application's
// thread and returns false, so the current step gives up.
bool TQV_BaseDevice::WaitAfterMiss() {
    CheckDeviceClosed();  // lets the kind notice a lost device; the answer is not needed here
    if (GetLastErrorCode() != QV_No_Err || !FBlockingIO.load()) return false;
    switch (FWaitMode) {
        case TQV_WaitMode::Inline:
            return WaitReceiveEvent();
        case TQV_WaitMode::Defer:
            DeferReceiveEventWait();
            return false;
        case TQV_WaitMode::NoWait:
            break;
    }
    return false;
}

bool TQV_BaseDevice::LookAtReceived(TRingLook& look) {
    // As a sequence of peeks would: a peek that comes up short gets one wait and is tried again;
    // coming up short again at the same peek (or an earlier one) ends the step.
    int32_t waited = -1;
    // Example: the first pass fails at peek 2, and since 2 > -1 it waits and sets waited to 2. A
    // second failure at peek 2 ends with false, while a failure at peek 3 earns one more wait.
    for (;;) {
        int32_t reached = 0;
        const bool found = FReceiveBuffer->View([&](TRingView& ring) {
            const bool ok = look.Look(ring);
            reached = ring.Peeks();
            return ok;
        });
        if (found) return true;
        if (reached <= waited || !WaitAfterMiss()) return false;
        waited = reached;
    }
}

std::string TQV_BaseDevice::PeekData(int32_t n) {
    std::string out;
    // The qualified call uses this class's PeekInto even where a derived kind overrides it.
    TQV_BaseDevice::PeekInto(out, n);
    return out;
}

void TQV_BaseDevice::GetBufferAmounts(int32_t& count, int32_t& maxCount) {
    uint32_t c = 0, m = 0;
    FReceiveBuffer->GetCounts(c, m);
    count = static_cast<int32_t>(c);
    maxCount = static_cast<int32_t>(m);
}

bool TQV_BaseDevice::IsSameDevice(const TQV_BaseDevice* other) { return other == this; }

// ---- identity and state setters ----

void TQV_BaseDevice::SetUserID(uint8_t id) { FUserID.store(id >= 1 && id <= 4 ? id : 255); }

void TQV_BaseDevice::SetCFUserID(uint8_t id) {
    const uint8_t old = FCFUserID.exchange(id);
    LogLine(FLogID, "TQV_BaseDevice.SetCFUserID old=" + std::to_string(old) + ", new=" + std::to_string(id));
}

void TQV_BaseDevice::SetHardFeature(uint16_t bits) {
    const uint16_t old = FHardFeature.exchange(bits);
    if (old != bits) LogLine(FLogID, "TQV_BaseDevice.SetHardFeature old=" + IntToHex(old, 4) + ", new=" + IntToHex(bits, 4));
}

void TQV_BaseDevice::SetSerialNumberValue(uint32_t value) {
    // The valid flag is set only on a change, so storing the value already held leaves it as it
    // was.
    const uint32_t old = FSerialNumberValue.load();
    if (old == value) return;
    FSerialNumberValue.store(value);
    FSerialNumberValid.store(true);
    LogLine(FLogID, "TQV_BaseDevice.SetSerialNumberValue old=" + IntToHex(old, 8) + ", new=" + IntToHex(value, 8));
}

void TQV_BaseDevice::SetFirmwareVersionNumber(int32_t n) {
    const int32_t old = FFirmwareVersionNumber.exchange(n);
    if (old != n)
        LogLine(FLogID,
                "TQV_BaseDevice.SetFirmwareVersionNumber old=" + std::to_string(old) + ", new=" + std::to_string(n));
}

void TQV_BaseDevice::SetESPFirmwareVersion(int32_t major, int32_t minor) {
    const int32_t oldMajor = FESPFirmwareMajor.load();
    const int32_t oldMinor = FESPFirmwareMinor.load();
    // The fields are logged and stored only when the major or the minor number differs.
    if (oldMajor == major && oldMinor == minor) return;
    FESPFirmwareMajor.store(major);
    FESPFirmwareMinor.store(minor);
    LogLine(FLogID, "TQV_BaseDevice.SetESPFirmwareVersion old=" + std::to_string(oldMajor) + "." +
                        std::to_string(oldMinor) + " new=" + std::to_string(major) + "." + std::to_string(minor));
}

std::string TQV_BaseDevice::GetFFPGAVersion() const {
    platform::MutexLock g(FFieldLock);
    return FFPGAVersion;
}

// Compared and stored under FFieldLock; parsing and logging run after the lock is released.
void TQV_BaseDevice::SetFFPGAVersion(const std::string& text) {
    {
        platform::MutexLock g(FFieldLock);
        if (text == FFPGAVersion) return;
        FFPGAVersion = text;
    }
    const std::string tag = "TQV_BaseDevice.SetFFPGAVersion: ";
    if (text.empty()) {
        LogError(FLogID, tag + "empty string");
        return;
    }
    // The type becomes unknown before any check, so every rejection below leaves it unknown. Empty
    // text returns earlier and keeps the previous type.
    FFPGAType.store(ft_unknown);
    if (text == "FFFFFF.FF") {
        LogError(FLogID, tag + "empty FPGA");
        return;
    }
    // Year, month and day as two decimal digits each, a point, and a code of two hex digits.
    struct Field {
        const char* name;
        size_t pos;
        int base;
        int value;
    } fields[] = {{"year", 0, 10, 0}, {"month", 2, 10, 0}, {"day", 4, 10, 0}, {"code", 7, 16, 0}};
    for (Field& f : fields) {
        // A start past the end gives an empty field, which fails. For "2304", the day field at
        // position 4 is empty.
        const std::string chars = f.pos < text.size() ? text.substr(f.pos, 2) : std::string();
        if (!ParseNumber(chars, f.base, f.value)) {
            LogError(FLogID, tag + "illegal FPGA version " + text);
            return;
        }
        if (f.base == 16)
            LogLine(FLogID, tag + f.name + "=" + chars + " -> 0x" + IntToHex(static_cast<uint32_t>(f.value), 2));
        else
            LogLine(FLogID, tag + f.name + "=" + chars + " -> " + std::to_string(f.value));
    }
    const int year = fields[0].value, month = fields[1].value, day = fields[2].value;
    const int currentYear = platform::DecodeDateTime(platform::Now()).year;
    // The two year digits are read as 20xx and must not be later than the current year: "25" is
    // rejected in 2024.
    if (currentYear < year + 2000) {
        LogError(FLogID, tag + "illegal FPGA year " + text + ", CurrentYear=" + std::to_string(currentYear));
        return;
    }
    if (month < 1 || month > 12) {
        LogError(FLogID, tag + "illegal FPGA month " + text);
        return;
    }
    if (day < 1 || day > 31) {
        LogError(FLogID, tag + "illegal FPGA day " + text);
        return;
    }
    // The type is MicroSemi for an ESP peer, or when the firmware is above 72 and the year above
    // 21. Firmware 80 with year 23 gives MicroSemi; firmware 72 gives Altera unless the peer is
    // ESP.
    const bool microSemi = FPeerType.load() == ptESP || (FFirmwareVersionNumber.load() > 72 && year > 21);
    FFPGAType.store(microSemi ? ft_MicroSemi : ft_Altera);
    LogLine(FLogID, tag + "FPGA type=" + FPGATypeToStr(FFPGAType.load()));
}

void TQV_BaseDevice::SetDemoData(bool on) {
    // The receive buffer is cleared only when the flag actually switches, so no bytes of the other
    // data kind are left over.
    if (FDemoData.load() != on) {
        LogLine(FLogID, "TQV_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, l\xC3\xB6sche Empfangspuffer");
        FReceiveBuffer->Clear();
    }
    FDemoData.store(on);
}

void TQV_BaseDevice::SetContextTool(bool value) {
    const bool old = FContextTool.load();
    if (old == value) return;
    LogLine(FLogID, std::string("TQV_BaseDevice.ContextTool: old=") + BoolToStr(old) + ", new=" + BoolToStr(value));
    const bool wasOpen = FPortIsOpened.load();
    // Kinds flagged in their description mark this close as forced before ClosePort runs.
    if (DeviceKind(FDeviceType).forcedCloseOnToolContext) FForcedClose.store(true);
    ClosePort();
    // Stored between the close and the reopen, so the reopened port works under the new context.
    FContextTool.store(value);
    if (wasOpen) {
        std::string dropped;  // a failure stays in the error state
        OpenPort(dropped);
    }
}

void TQV_BaseDevice::SetUserConnected(const std::string& table) {
    // The table is four slots of four bytes; any other length is logged in hex and the connected
    // text is cleared.
    if (table.size() != 16) {
        LogError(FLogID, "TQV_BaseDevice.SetUserConnected invalid string " + StrToHex(table));
        platform::MutexLock g(FFieldLock);
        FUserConnected.clear();
        return;
    }
    std::string text = "Connected: ";
    for (size_t i = 0; i < 16; i += 4) {
        const std::string slot = table.substr(i, 4);
        // Three zero bytes followed by 0, 2, 3 or 4 name an empty slot or a link kind. Every other
        // slot is shown as an address through IPBytesToStr.
        if (slot == std::string("\0\0\0\0", 4))
            text += "---     ";
        else if (slot == std::string("\0\0\0\x02", 4))
            text += "USB     ";
        else if (slot == std::string("\0\0\0\x03", 4))
            text += "CAN     ";
        else if (slot == std::string("\0\0\0\x04", 4))
            text += "Serial     ";
        else
            text += IPBytesToStr(slot) + "     ";
    }
    {
        platform::MutexLock g(FFieldLock);
        FUserConnected = text;
    }
    LogLine(FLogID, "TQV_BaseDevice.SetUserConnected " + text);
}

std::string TQV_BaseDevice::GetUserConnected() const {
    platform::MutexLock g(FFieldLock);
    return FUserConnected;
}

// ---- reading helpers ----

bool TQV_BaseDevice::IsConnected() { return FPortIsOpened.load() || FReceiveBuffer->GetCount() > 0; }

bool TQV_BaseDevice::TakeBufferCleared() { return FReceiveBuffer->TakeBufferCleared(); }

// Drains the tools buffer in pieces of at most 255 bytes, the most that ToolsRead's byte count can
// ask for. It stops when the count is zero or a read returns nothing.
std::string TQV_BaseDevice::GetToolsData() {
    std::string all;
    for (;;) {
        const uint32_t count = FToolsBuffer->GetCount();
        if (count == 0) break;
        const std::string piece = ToolsRead(static_cast<uint8_t>(count < 255 ? count : 255));
        if (piece.empty()) break;
        all += piece;
    }
    return all;
}

// True only for a wait result of 0 within the read timeout; the device's interrupter can end the
// wait early.
bool TQV_BaseDevice::WaitReceiveEvent() { return FReceiveEvent->WaitFor(FReadTimeoutMs.load(), Interrupter()) == 0; }

// ---- waits of the application's thread ----

bool TQV_BaseDevice::TakeDeferredWait(TQV_DeferredWait& wait) {
    // The pending wait is moved out and reset to None, so each deferred wait is taken only once.
    if (FDeferredWait.kind == TQV_DeferredWait::Kind::None) return false;
    wait = std::move(FDeferredWait);
    FDeferredWait = TQV_DeferredWait();
    return true;
}

// A second claim fails while one is held. The idle event is reset so WaitRecoveryEnded blocks
// until Done sets it again.
bool TQV_BaseDevice::ClaimRecovery() {
    std::lock_guard<std::mutex> g(FRecoveryLock);
    if (FRecoveryClaimed) return false;
    FRecoveryClaimed = true;
    FRecoveryIdle.Reset();
    return true;
}

void TQV_BaseDevice::RecoverDeferred() {
    // The claim ends also when the recovery throws: a command waiting for it must not wait on.
    // The recovery's waits take its own token meanwhile: the source's interrupter is raised by
    // whatever wants the source's lock at once, also by an open that then replaces nothing, and a
    // recovery cut short by that would leave the card closed for nothing. Its source raises the
    // token when the device leaves it (CutRecovery), before it waits for the recovery's end; the
    // source's interrupter is back in place before the source sets another one (none, as it
    // retires the device).
    struct Done {
        TQV_BaseDevice& device;
        platform::Interrupter* source;
        // The source's interrupter is put back before the claim is dropped and the idle event set,
        // so a waiter released by that event already sees it in place.
        ~Done() {
            device.FInterrupter.store(source);
            std::lock_guard<std::mutex> g(device.FRecoveryLock);
            device.FRecoveryClaimed = false;
            device.FRecoveryIdle.Set();
        }
    } done{*this, FInterrupter.exchange(&FRecoveryCut)};
    RunDeferredRecovery();
}

bool TQV_BaseDevice::RecoveryRunning() {
    std::lock_guard<std::mutex> g(FRecoveryLock);
    return FRecoveryClaimed;
}

bool TQV_BaseDevice::WaitRecoveryEnded(platform::Interrupter* interrupter) {
    // The recovery's own waits are bounded by its time-outs; the slices only look at the
    // interrupter again after a wait it did not end.
    for (;;) {
        // Waits in one-second slices. It returns true once the recovery has ended and false only
        // when the interrupter is raised; with no interrupter it waits until the end.
        if (FRecoveryIdle.Wait(1000, interrupter)) return true;
        if (interrupter && interrupter->Raised()) return false;
    }
}

void TQV_BaseDevice::MarkLinkLost(const std::string& text) {
    platform::Lock g(FErrorLock);
    FLinkLost = true;
    FLinkLostText = text;
}

void TQV_BaseDevice::ClearLinkLost() {
    platform::Lock g(FErrorLock);
    FLinkLost = false;
    FLinkLostText.clear();
}

bool TQV_BaseDevice::LinkLost(std::string& text) {
    platform::Lock g(FErrorLock);
    // Without a marked loss, text is left untouched.
    if (!FLinkLost.load()) return false;
    text = FLinkLostText;
    return true;
}

// Refused in inline mode. Otherwise any pending wait is replaced by a recovery marker, which the
// Defer calls below never overwrite.
bool TQV_BaseDevice::DeferRecovery() {
    if (FWaitMode == TQV_WaitMode::Inline) return false;
    FDeferredWait = TQV_DeferredWait();
    FDeferredWait.kind = TQV_DeferredWait::Kind::Recovery;
    return true;
}

void TQV_BaseDevice::DeferReceiveEventWait() {
    if (FDeferredWait.kind == TQV_DeferredWait::Kind::Recovery) return;
    FDeferredWait = TQV_DeferredWait();
    FDeferredWait.kind = TQV_DeferredWait::Kind::ReceiveEvent;
    FDeferredWait.event = FReceiveEvent;
    FDeferredWait.timeoutMs = FReadTimeoutMs.load();
}

void TQV_BaseDevice::DeferDeadline(uint64_t untilTick) {
    if (FDeferredWait.kind == TQV_DeferredWait::Kind::Recovery) return;
    FDeferredWait = TQV_DeferredWait();
    FDeferredWait.kind = TQV_DeferredWait::Kind::Deadline;
    FDeferredWait.untilTick = untilTick;
}

void TQV_BaseDevice::DeferReadable(int fd, uint32_t timeoutMs) {
    if (FDeferredWait.kind == TQV_DeferredWait::Kind::Recovery) return;
    FDeferredWait = TQV_DeferredWait();
    // The wait holds its own duplicate of the descriptor; if duplication fails, the kind falls
    // back to Deadline.
    FDeferredWait.fd = platform::DuplicateFd(fd);
    // Without a descriptor of its own the wait can only wait out its time.
    FDeferredWait.kind = FDeferredWait.fd.Valid() ? TQV_DeferredWait::Kind::Readable : TQV_DeferredWait::Kind::Deadline;
    FDeferredWait.timeoutMs = timeoutMs;
    // untilTick is set for both kinds, so the Deadline fallback still has an end.
    FDeferredWait.untilTick = GetTickMs() + timeoutMs;
}

// The time left is clamped to zero once the deadline has passed, and capped at INT_MAX for the int
// timeouts. For a deadline at 5000 and now 4200, 800 ms are left.
TQV_CardWait WaitForCard(const TQV_DeferredWait& wait, uint64_t deadlineTick, platform::Interrupter* interrupter) {
    const auto interrupted = [&] { return interrupter && interrupter->Raised(); };
    if (interrupted()) return TQV_CardWait::Interrupted;
    const uint64_t now = GetTickMs();
    const uint64_t left = deadlineTick > now ? deadlineTick - now : 0;
    const int leftMs = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    switch (wait.kind) {
        case TQV_DeferredWait::Kind::None:
        case TQV_DeferredWait::Kind::Recovery:  // made by the fetch, never waited for here
            break;
        case TQV_DeferredWait::Kind::ReceiveEvent:
            if (wait.event->WaitFor(static_cast<uint32_t>(leftMs), interrupter) == 0) return TQV_CardWait::Ready;
            return interrupted() ? TQV_CardWait::Interrupted : TQV_CardWait::TimedOut;
        case TQV_DeferredWait::Kind::Deadline: {
            // Example: with untilTick 3000 and a deadline at 2500, it sleeps to 2500 and reports
            // TimedOut. With untilTick 2000, it sleeps to 2000 and reports Ready.
            const bool reached = wait.untilTick <= deadlineTick;
            const uint64_t until = reached ? wait.untilTick : deadlineTick;
            // One wait to the deadline (no steps in between with the system clock).
            if (platform::SleepMs(until > now ? until - now : 0, interrupter)) return TQV_CardWait::Interrupted;
            return reached ? TQV_CardWait::Ready : TQV_CardWait::TimedOut;
        }
        case TQV_DeferredWait::Kind::Readable: {
            // A wake through the interrupter's cancel descriptor means Interrupted; readiness or a
            // poll failure both fall through to Ready.
            pollfd p{wait.fd.Get(), POLLIN, 0};
            const platform::WakeFd* cancel = interrupter ? &interrupter->CancelFd() : nullptr;
            switch (platform::PollWait(&p, 1, cancel, leftMs)) {
                case platform::PollResult::Woken:
                    return TQV_CardWait::Interrupted;
                case platform::PollResult::TimedOut:
                    return TQV_CardWait::TimedOut;
                case platform::PollResult::Ready:
                case platform::PollResult::Failed:  // the next read meets the failure
                    break;
            }
            break;
        }
    }
    // None and Recovery, and a readable or failed descriptor, end here as Ready.
    return TQV_CardWait::Ready;
}

std::string TQV_BaseDevice::GetComPortName() const {
    // Everything from the first "COM" on: "x/COM3" gives "COM3"; a path without it gives an empty
    // string.
    const size_t p = FPath.find("COM");
    return p == std::string::npos ? std::string() : FPath.substr(p);
}

// ---- error state ----

void TQV_BaseDevice::SetSystemErrorMsg(int32_t number, const std::string& tag, const std::string& message) {
    platform::Lock g(FErrorLock);
    FSystemErrorCode = number;
    FLastErrorCode = QV_System_Err;
    // Tag "Open", number 2 and message m give the text "Open: (2)=m".
    FLastErrorText = tag + ": (" + std::to_string(number) + ")=" + message;
}

void TQV_BaseDevice::SetSystemError(int32_t number, const std::string& tag) {
    SetSystemErrorMsg(number, tag, platform::ErrorText(number));
}

void TQV_BaseDevice::SetLastError(TQV_Result code, const std::string& text) {
    platform::Lock g(FErrorLock);
    FLastErrorCode = code;
    FLastErrorText = text;
}

void TQV_BaseDevice::SetLastError(TQV_Result code, int32_t systemErrorCode, const std::string& text) {
    platform::Lock g(FErrorLock);
    FLastErrorCode = code;
    FSystemErrorCode = systemErrorCode;
    FLastErrorText = text;
}

// Returns the code. For an error it copies the text and clears the state while the same lock is
// held; with no error, text is left untouched.
TQV_Result TQV_BaseDevice::TakeLastError(std::string& text) {
    platform::Lock g(FErrorLock);
    const TQV_Result code = FLastErrorCode;
    if (code != QV_No_Err) {
        text = FLastErrorText;
        ClearLastError();
    }
    return code;
}

// A failed write's error is moved into the outcome and cleared from the device.
TQV_WriteOutcome TQV_BaseDevice::WriteInPlace(platform::Turn::Place& place, const std::string& cmd) {
    (void)place;  // kinds without a request turn have nothing to wait for
    TQV_WriteOutcome out;
    out.ok = DeviceWrite(cmd);
    if (!out.ok) out.code = TakeLastError(out.text);
    return out;
}

TQV_Result TQV_BaseDevice::GetLastErrorCode() {
    platform::Lock g(FErrorLock);
    return FLastErrorCode;
}

std::string TQV_BaseDevice::GetLastErrorText() {
    platform::Lock g(FErrorLock);
    return FLastErrorText;
}

int32_t TQV_BaseDevice::GetSystemErrorCode() {
    platform::Lock g(FErrorLock);
    return FSystemErrorCode;
}

// ---- next-command delay ----

bool TQV_BaseDevice::SetDelayNextCmdTicks(uint64_t ms) {
    const uint64_t now = GetTickMs();
    const std::string device = ToString();
    LogLine(FLogID, "TQV_BaseDevice.SetDelayNextCmdTicks " + std::to_string(ms) + " now=" + std::to_string(now) +
                        " ms=" + MillisText() + " Device=" + device);
    std::lock_guard<std::mutex> g(DelayWriteLock());
    const bool running = gDelayNextCmd.load() != 0;
    if (ms > 0) {
        gDelayOwner.store(this);
        gDelayStartTick.store(now);
        gDelayNextCmd.store(ms);
    } else {
        LogLine(FLogID, "TQV_BaseDevice.SetDelayNextCmdTicks delay finished Device=" + device);
        gDelayNextCmd.store(0);
        gDelayOwner.store(nullptr);
    }
    return running;
}

// Returns the time left of the running delay. Once the time is used up but nobody has ended the
// delay, it returns 1, so the caller keeps waiting. Example: 500 ms started at 1000 gives 200 at
// 1300 and 1 at 1600.
uint64_t TQV_BaseDevice::GetDelayNextCmdTicks() {
    const uint64_t delay = gDelayNextCmd.load();
    if (delay == 0) return 0;
    const uint64_t elapsed = TicksSince(gDelayStartTick.load());
    const uint64_t now = GetTickMs();
    if (elapsed < delay) {
        const uint64_t rest = delay - elapsed;
        LogLine(FLogID, "TQV_BaseDevice.GetDelayNextCmdTicks " + std::to_string(rest) + " now=" + std::to_string(now) +
                            " ms=" + MillisText() + " Device=" + ToString());
        return rest;
    }
    LogLine(FLogID, "TQV_BaseDevice.GetDelayNextCmdTicks report missing 1 now=" + std::to_string(now) +
                        " ms=" + MillisText() + " Device=" + ToString());
    return 1;
}

// Only the owner of a running delay may change it: a nonzero ms restarts it from now, and zero
// ends it and clears the owner.
bool TQV_BaseDevice::RenewOwnNextCmdDelay(uint64_t ms) {
    std::lock_guard<std::mutex> g(DelayWriteLock());
    if (gDelayOwner.load() != this || gDelayNextCmd.load() == 0) return false;
    if (ms > 0) {
        gDelayStartTick.store(GetTickMs());
        gDelayNextCmd.store(ms);
    } else {
        gDelayNextCmd.store(0);
        gDelayOwner.store(nullptr);
    }
    return true;
}

void TQV_BaseDevice::ReleaseNextCmdDelay() {
    if (RenewOwnNextCmdDelay(0)) LogLine(FLogID, "TQV_BaseDevice.ReleaseNextCmdDelay: device closed, delay finished");
}

// A close gives up a delay this device owns, so other devices are not held by it.
void TQV_BaseDevice::SetPortOpened(bool opened) {
    FPortIsOpened.store(opened);
    if (!opened) ReleaseNextCmdDelay();
}

// ---- start state ----

void TQV_BaseDevice::CheckTimeStampBytes(const std::string& data) {
    // Acts only while the start state is unknown, and the first marker found decides. The four
    // bytes after it equal to 00 00 00 01 give a cold start; anything else, including fewer than
    // four bytes, gives a warm start.
    if (FDeviceStartState.load() != ds_unknown) return;
    constexpr std::string_view kTimeStamp("\x08\x70\x16", 3);
    const size_t p = data.find(kTimeStamp);
    if (p == std::string::npos) return;
    const std::string stamp = data.substr(p + kTimeStamp.size(), 4);
    LogLine(FLogID, "TQV_BaseDevice.CheckTimeStampBytes Timestamp found " + StrToHex(stamp));
    SetDeviceStartState(stamp == std::string("\0\0\0\x01", 4) ? ds_ColdStart : ds_WarmStart);
}

// ---- raw-data save file ----

bool TQV_BaseDevice::SaveBinaryData(const std::string& fileName) {
    // Kinds without savesRawData return false and change nothing. Otherwise any previous file is
    // closed first, so a failure throws EQVException with no file open.
    if (!DeviceKind(FDeviceType).savesRawData) return false;
    {
        platform::MutexLock g(FSaveLock);
        FBinaryDataFile.Close();
        // Non-blocking: a FIFO without a reader would hold the caller (and, through the save
        // lock, every reader thread) for ever; a full pipe later stops saving instead of the reader.
        int err = 0;
        platform::File f =
            platform::File::Open(fileName, platform::kFileWrite | platform::kFileCreate, err, 0644);
        if (!f.IsOpen())
            throw EQVException("Cannot create file \"" + fileName + "\". " + platform::ErrorText(err));
        // Other writers are kept out; a regular file then starts empty.
        if (!f.LockExclusive(err) || (f.IsRegular() && !f.Truncate(0, err)))
            throw EQVException("Cannot open file \"" + fileName + "\". " + platform::ErrorText(err));
        FBinaryDataFile = std::move(f);
        FBinaryDataFileName = fileName;
        // Raw saving is chosen only when the file name contains "Raw".
        FSaveRawData.store(fileName.find("Raw") != std::string::npos);
    }
    LogLine(FLogID, "TQV_BaseDevice.SaveBinaryData to " + fileName + ", SaveRawData=" + BoolToStr(FSaveRawData.load()));
    return true;
}

bool TQV_BaseDevice::StopSaveBinaryData() {
    platform::MutexLock g(FSaveLock);
    // Returns false when no file is open, which is also the destructor's usual case.
    if (!FBinaryDataFile.IsOpen()) return false;
    LogLine(FLogID, "TQV_BaseDevice.StopSaveBinaryData");
    FBinaryDataFile.Close();
    FBinaryDataFileName.clear();
    return true;
}

bool TQV_BaseDevice::IsSavingBinaryData() {
    platform::MutexLock g(FSaveLock);
    return FBinaryDataFile.IsOpen();
}

void TQV_BaseDevice::WriteBinaryData(const void* buffer, int32_t length) {
    platform::MutexLock g(FSaveLock);
    // Writes run under FSaveLock, so SaveBinaryData and StopSaveBinaryData cannot close the file
    // in the middle of a write. A null buffer or a length of zero or less is ignored.
    if (!FBinaryDataFile.IsOpen() || length <= 0 || buffer == nullptr) return;
    int err = 0;
    if (!FBinaryDataFile.WriteAll(buffer, static_cast<size_t>(length), err)) {
        // The reader thread must go on receiving: saving stops instead.
        LogError(FLogID, "TQV_BaseDevice.WriteBinaryData " + FBinaryDataFileName +
                             " failed, saving stopped: " + platform::ErrorText(err));
        FBinaryDataFile.Close();
        FBinaryDataFileName.clear();
    }
}
