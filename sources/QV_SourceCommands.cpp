// Command checks of a source before a command reaches the report reader, and the login.
#include <sys/random.h>

#include <cerrno>
#include <random>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Utils.h"
#include "sources/QV_CommandRules.h"
#include "sources/QV_Source.h"

TQV_Result TSourceItem::SendCommand(std::string& command) {
    try {
        // A recovery that reopens the card leaves its port closed for a while: the command waits
        // for it and goes to the reopened card.
        std::string lost;
        if (AwaitRecovery(lost)) {
            LogError(FLogID, FName + ".SendCommand " + lost + " Command ignored: " + CommandToLogHex(command));
            command = lost;
            return QV_Err_Disconnected;
        }
        if (!FActualDevice || !FDevice || !FDevice->IsConnected()) {
            const std::string text = "No connection, Command ignored: " + CommandToLogHex(command);
            LogError(FLogID, FName + ".SendCommand " + text);
            command = text;
            return QV_CmdIgnored;
        }
        if (FCommandLimit != 0 && GetPendingCmdsCount() > FCommandLimit) {
            LogError(FLogID, FName + ".SendCommand Command FiFo full, Command ignored: " + CommandToLogHex(command));
            command = "Command FiFo full, Command ignored: " + CommandToLogHex(command);
            return QV_CmdIgnored;
        }
        std::string reason;
        if (!CheckCommandRules(command, FActualDevice->FHardFeature, FActualDevice->FFirmwareVersion,
                               FDevice->FDeviceType, reason)) {
            command = reason + ": " + CommandToLogHex(command);
            return QV_CmdIgnored;
        }
        if (!DeviceKind(FDevice->FDeviceType).writesWaitForPeer) return FActualDevice->SendCommand(command);
        bool writeNow = false;
        const TQV_Result placed = FActualDevice->PlaceCommand(command, writeNow);
        if (!writeNow) return placed;
        // The card answers within 10 s a try, four tries: the source's other calls go on meanwhile.
        bool sameDevice = false;
        const TQV_WriteOutcome outcome = WriteCommandUnlocked(command, sameDevice);
        if (sameDevice) return FActualDevice->CommandWritten(command, outcome);
        // Closed or replaced while the command waited: the reader that sent it is gone, the
        // write's own outcome answers.
        return WrittenCommandResult(command, outcome);
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".SendCommand failed", e);
        throw;
    }
}

TQV_WriteOutcome TSourceItem::WriteCommandUnlocked(const std::string& cmd, bool& sameDevice) {
    const uint64_t generation = FDeviceGeneration;
    // The place is taken under the lock: commands reach the card in the order this source
    // decided them, whichever thread writes them.
    platform::Turn::Place place = FDevice->TakeWritePlace();
    const TQV_WriteOutcome outcome = RunUnlocked<TQV_WriteOutcome>(FUnlockedWaits, FDevice, [&](TQV_BaseDevice& device) {
        // The place goes before the device may: the write ends or gives it up here.
        platform::Turn::Place mine(std::move(place));
        return device.WriteInPlace(mine, cmd);
    });
    sameDevice = FDeviceGeneration == generation && FActualDevice;
    return outcome;
}

// Without the lock a fetch of another thread runs beside the write and takes what the device's
// error state holds: the write's failure goes back to it alone (and into the log), as a command's.
bool TSourceItem::WriteCalibrationData(const std::string& text) {
    if (!DeviceKind(FDevice->FDeviceType).writesWaitForPeer) return FDevice->SetCalibrationDataString(text);
    const TFormatSettings format = FDecode.FFormatSettings;
    return RunUnlocked<bool>(FUnlockedWaits, FDevice, [&](TQV_BaseDevice& device) {
        return device.SetCalibrationDataString(text, format, TQV_WriteFailure::ToCaller);
    });
}

bool TSourceItem::WriteFHRData(const std::string& text) {
    if (!DeviceKind(FDevice->FDeviceType).writesWaitForPeer) return FDevice->SetFHRDataString(text);
    const TFormatSettings format = FDecode.FFormatSettings;
    return RunUnlocked<bool>(FUnlockedWaits, FDevice, [&](TQV_BaseDevice& device) {
        return device.SetFHRDataString(text, format, TQV_WriteFailure::ToCaller);
    });
}

bool TSourceItem::ReadFHRData() {
    if (!DeviceKind(FDevice->FDeviceType).writesWaitForPeer) return FDevice->ReadFHRData(FActualDevice.get());
    // The reader leaves the slice's command as it leaves a fetch's: written here, without the lock.
    FDevice->SetWaitMode(TQV_WaitMode::Defer);
    bool ok = false;
    try {
        ok = FDevice->ReadFHRData(FActualDevice.get());
    } catch (...) {
        FDevice->SetWaitMode(TQV_WaitMode::Inline);
        throw;
    }
    FDevice->SetWaitMode(TQV_WaitMode::Inline);
    std::string cmd;
    while (FActualDevice && FActualDevice->TakeDeferredCommand(cmd)) {
        bool sameDevice = false;
        const TQV_WriteOutcome outcome = WriteCommandUnlocked(cmd, sameDevice);
        if (!sameDevice) return false;
        ok = FActualDevice->CommandWritten(cmd, outcome) == QV_No_Err && ok;
    }
    return ok;
}

namespace {

// Fixed mask combined with the password; the card's firmware undoes it.
constexpr uint32_t kLoginMask = 0x5A3C96E1u;

uint32_t LoginNonce() {
    uint32_t n = 0;
    ssize_t got = -1;
    do {
        got = getrandom(&n, sizeof n, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof n)) n = std::random_device{}();
    return n % 0x7FFFFFFFu;  // below 2^31 - 1
}

}  // namespace

TQV_Result TSourceItem::RemoteLogin(int32_t password, std::string& errorText) {
    errorText.clear();
    if (FDevice && !DeviceKind(FDevice->FDeviceType).takesLogin) {
        LogLine(FLogID, FName + ".RemoteLogin ignored, no network connection");
        return QV_No_Err;
    }
    const uint32_t masked = static_cast<uint32_t>(password) ^ kLoginMask;
    const uint32_t nonce = LoginNonce();
    std::string command("\x85\x12", 2);
    // Password and nonce bytes interleaved, most significant first: p3 n3 p2 n2 p1 n1 p0 n0.
    for (int shift = 24; shift >= 0; shift -= 8) {
        command += static_cast<char>((masked >> shift) & 0xFF);
        command += static_cast<char>((nonce >> shift) & 0xFF);
    }
    const TQV_Result r = SendCommand(command);
    if (r != QV_No_Err) errorText = command;
    return r;
}
