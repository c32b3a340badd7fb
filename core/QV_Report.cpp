// The report reader object: choice of framing by device kind, the command queue with the
// next-command delay, the taking of the device's error state and the version-answer parsers.
// The framings themselves live in QV_ReportFramings.cpp.
#include "core/QV_Report.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Exceptions.h"
#include "core/QV_ReportText.h"

using namespace qv_report_text;

// ---- helpers shared by every unit that logs commands or frames ----

std::string CommandToLogHex(const std::string& cmd) {
    // The login command carries the password in the bytes after $85 $12; those never reach
    // a log line, whatever their length.
    if (IsLoginCommand(cmd)) return "8512" + std::string(kHiddenLoginBytes);
    // Every other command is logged as hexadecimal, shortened by HexForLog when it is long.
    return HexForLog(cmd);
}

// A byte string of up to kMaxLogHexBytes bytes is shown whole. A longer one shows only its first
// kMaxLogHexBytes bytes, then its full length: with a limit of 16, a 40-byte frame ends in "...
// (40 Bytes)".
std::string HexForLog(const std::string& bytes) {
    if (bytes.size() <= kMaxLogHexBytes) return StrToHex(bytes);
    return StrToHex(bytes.substr(0, kMaxLogHexBytes)) + "... (" + std::to_string(bytes.size()) + " Bytes)";
}

// ---- object ----

TQV_ReportDevice::TQV_ReportDevice(TQV_BaseDevice* device, TReportSourceLink* link)
    : FLogID(link ? link->ReportLoggerID() : device->FLogID), FDevice(device), FLink(link) {
    // FName prefixes every log line of this reader. The id comes from the link when one is given,
    // and from the device otherwise.
    FName = "TQV_ReportDevice[" + std::to_string(link ? link->ReportSourceID() : device->FSourceID) + "]";
    const TDeviceKindInfo& kind = DeviceKind(device->FDeviceType);
    // The kind's ESP reader is chosen only when the kind has one and the peer is an ESP at
    // construction time. Otherwise the kind's ordinary reader is used, which may be null;
    // GetReport then answers through NoFraming.
    FGetReport = kind.espReader && device->FPeerType.load() == ptESP ? kind.espReader : kind.reader;
    FProcessCommand = kind.commands;
    // Set for kinds that ask for it. CheckDeviceError sets it again after a buffer overflow or a
    // reconnect.
    FIgnoreNextFormatError = kind.ignoreFirstFormatError;
}

TQV_ReportDevice::~TQV_ReportDevice() {
    // The device outlives its reader; an FHR read must not continue through a freed one.
    if (FDevice) FDevice->ForgetFHRReportDevice(this);
}

// With a link, the link's switch decides; without one, FReportLog does. Either way nothing is
// logged unless the logger FLogID is open.
bool TQV_ReportDevice::ReportLogActive() const {
    const bool wanted = FLink ? FLink->ReportLogEnabled() : FReportLog;
    return wanted && LogIsOpen(FLogID);
}

// Each call checks in a fixed order: a stored failure of a deferred command step, then a missing
// framing, then a queued command step, and only then the framing reader.
TQV_Result TQV_ReportDevice::GetReport(std::string& data) {
    // The failure of a command step that its source wrote without its lock comes first.
    if (FHasStepAnswer) {
        FHasStepAnswer = false;
        // Swapping and then clearing hands the text to the caller and leaves FStepAnswerText empty
        // for the next failure.
        data.swap(FStepAnswerText);
        FStepAnswerText.clear();
        return FStepAnswer;
    }
    if (!FGetReport) return NoFraming(data);
    // While commands wait, every other call sends one instead of reading.
    if (FReadMode == rxCommand) return RunCommandStep(data);
    // Calls the member reader picked in the constructor.
    return (this->*FGetReport)(data);
}

TQV_Result TQV_ReportDevice::NoFraming(std::string& data) {
    data.clear();
    // Kinds without unframedEndsAtOnce get no error and no data, so the caller simply polls again.
    if (!DeviceKind(FDevice->FDeviceType).unframedEndsAtOnce) return QV_No_Err;
    // A raw-data recording holds the card's bytes as they came, without the framing of any
    // reader: its replay ends at once instead of answering nothing for ever.
    data = "Raw data recordings carry no report framing: " + FDevice->FPath;
    LogError(FLogID, FName + ".GetReport: " + data);
    // The port is closed before end-of-file is returned, so the replay stops for good.
    FDevice->ClosePort();
    return QV_Err_EndOfFile;
}

TQV_Result TQV_ReportDevice::RunCommandStep(std::string& data) {
    data.clear();
    // A kind without a command processor drops straight back to reading, and the queued commands
    // stay in FCmdList.
    if (!FProcessCommand) {
        FReadMode = rxData;
        return QV_No_Err;
    }
    std::string errorMsg;
    // The processors below each set FReadMode back to rxData themselves.
    const TQV_Result result = (this->*FProcessCommand)(errorMsg);
    // A failed command step hands its text on, so the caller learns why the command was lost.
    if (result != QV_No_Err) data = errorMsg;
    return result;
}

TQV_Result TQV_ReportDevice::ErrorPath(const std::string& reader, std::string& data) {
    // Taking the device's error means each error is reported once only.
    const TQV_Result result = CheckDeviceError(data);
    if (result != QV_No_Err)
        LogError(FLogID, FName + "." + reader + ".DeviceError(" + ResultToStr(result) + ")=" + data);
    // Called whatever the result, after the error has been taken.
    SetCommandModeWhenQueued();
    return result;
}

TQV_Result TQV_ReportDevice::TakeWriteError(std::string& text) {
    std::string deviceText;
    const TQV_Result code = FDevice->TakeLastError(deviceText);
    text = deviceText;
    // Only an interrupted transfer keeps its own code. Any other code, including QV_No_Err,
    // becomes QV_WriteError, so the caller always sees a failure.
    return code == QV_Err_DataTransferInterrupted ? code : QV_WriteError;
}

// ---- command queue ----

TQV_Result TQV_ReportDevice::SendCommand(std::string& cmd) {
    // Any exception is logged under the reader's name and rethrown unchanged.
    try {
        bool writeNow = false;
        const TQV_Result result = PlaceCommand(cmd, writeNow);
        // A queued command, or a failure, ends here; only a command meant to be written now goes
        // on.
        if (!writeNow) return result;
        if (DefersPeerWrites()) {
            // A command a fetch sends (the next slice of an FHR read): the fetch writes it.
            FDeferredCommands.push_back(cmd);
            return QV_No_Err;
        }
        // A write done in place: its outcome becomes the result and may replace cmd with the
        // failure's text.
        return CommandWritten(cmd, WriteHere(cmd));
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".SendCommand failed", e);
        throw;
    }
}

// Three cases. While a delay runs, the command is queued. When the device doesn't write directly,
// or commands already wait, it is queued behind them. Otherwise it is written at once: with no
// delay and FWriteDirect set, a command sent while one waits becomes the second in the list.
TQV_Result TQV_ReportDevice::PlaceCommand(std::string& cmd, bool& writeNow) {
    writeNow = false;
    const uint64_t delay = FDevice->GetDelayNextCmdTicks();
    if (delay != 0) {
        LogLine(FLogID, FName + ".SendCommand: delay cmd for " + std::to_string(delay) +
                            " -> add to CmdList=" + CommandToLogHex(cmd));
        FCmdList.push_back(cmd);
    } else if (!FDevice->FWriteDirect || !FCmdList.empty()) {
        FCmdList.push_back(cmd);
        LogLine(FLogID, FName + ".SendCommand: add to CmdList=" + CommandToLogHex(cmd));
    } else {
        LogLine(FLogID, FName + ".SendCommand: " + CommandToLogHex(cmd));
        writeNow = true;
        // The caller may write without its source's lock, and the card's answer may reach a fetch
        // of another thread before the write returns: a version command awaits the next version
        // answer from now on. A failed write puts the mark back (CommandWritten).
        if (IsVersionCommand(cmd)) {
            FVersionMarkBeforeWrite = FVersionReceived;
            FVersionReceived = false;
        }
        return QV_No_Err;
    }
    // Only the queued paths reach here; a queued version command clears the received mark at once.
    NoteVersionCommand(cmd);
    return QV_No_Err;
}

TQV_WriteOutcome TQV_ReportDevice::WriteHere(const std::string& cmd) {
    TQV_WriteOutcome out;
    out.ok = FDevice->DeviceWrite(cmd);
    // Code and text are filled only when the write fails, from the error the device recorded.
    if (!out.ok) out.code = CheckDeviceError(out.text);
    return out;
}

// Maps a write outcome to a result. Success gives QV_No_Err and leaves cmd alone. A recorded error
// puts its text into cmd and returns its code. A failure without one gives QV_CmdIgnored and
// kWriteFailedText followed by the command's log hex.
TQV_Result WrittenCommandResult(std::string& cmd, const TQV_WriteOutcome& outcome) {
    if (outcome.ok) return QV_No_Err;
    if (outcome.code != QV_No_Err) {
        cmd = outcome.text;
        return outcome.code;
    }
    // The write failed but the device recorded nothing: never report that as sent.
    cmd = std::string(kWriteFailedText) + CommandToLogHex(cmd);
    return QV_CmdIgnored;
}

TQV_Result TQV_ReportDevice::CommandWritten(std::string& cmd, const TQV_WriteOutcome& outcome) {
    const bool version = IsVersionCommand(cmd);  // cmd becomes the failure's text
    const TQV_Result result = WrittenCommandResult(cmd, outcome);
    // Only the unrecorded failure is logged here; a recorded error's text goes back to the caller
    // in cmd.
    if (!outcome.ok && outcome.code == QV_No_Err) LogError(FLogID, FName + ".SendCommand: " + cmd);
    if (version && result == QV_No_Err) {
        // The mark was cleared when the command was placed: an answer taken since then stays.
        LogLine(FLogID, FName + ".SendCommand: version command");
    } else if (version && FVersionMarkBeforeWrite) {
        FVersionReceived = true;
    }
    return result;
}

bool TQV_ReportDevice::IsVersionCommand(const std::string& cmd) {
    // A version command is exactly one byte, $01 or $81; a longer command that starts with either
    // byte is not one.
    return cmd.size() == 1 && (static_cast<uint8_t>(cmd[0]) == 0x01 || static_cast<uint8_t>(cmd[0]) == 0x81);
}

void TQV_ReportDevice::NoteVersionCommand(const std::string& cmd) {
    if (IsVersionCommand(cmd)) {
        LogLine(FLogID, FName + ".SendCommand: version command");
        FVersionReceived = false;
    }
}

int32_t TQV_ReportDevice::GetPendingCmdsCount() {
    // Counts both this reader's queue and the commands the device itself still holds.
    return static_cast<int32_t>(FCmdList.size()) + FDevice->GetPendingCmdsCount();
}

TQV_Result TQV_ReportDevice::CheckDeviceError(std::string& errorMsg) {
    try {
        std::string text;
        const TQV_Result code = FDevice->TakeLastError(text);
        if (code != QV_No_Err) {
            errorMsg = text;
            // After a receive-buffer overflow or a reconnect, the flag is set so the next format
            // error is ignored.
            if (code == QV_Err_ReceiveBufferOverflow || code == QV_Err_Reconnected) FIgnoreNextFormatError = true;
        }
        return code;
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".CheckDeviceError", e);
        throw;
    }
}

void TQV_ReportDevice::ReSync() {
    LogLine(FLogID, FName + ".ReSync");
    // Only FDeviceMs is reset.
    FDeviceMs = 0;
}

bool TQV_ReportDevice::TakeStreamReset() {
    // Read and clear: true once after each stream reset, then false until FStreamReset is set
    // again.
    const bool was = FStreamReset;
    FStreamReset = false;
    return was;
}

// ---- command processors ----

TQV_Result TQV_ReportDevice::BaseProcessCommand(std::string& errorMsg) {
    // A step sends at most one command, the oldest in the queue.
    errorMsg.clear();
    TQV_Result result = QV_No_Err;
    const uint64_t delay = FDevice->GetDelayNextCmdTicks();
    // While a delay runs nothing is sent, and the command stays at the front of FCmdList for a
    // later step.
    if (delay != 0) {
        LogLine(FLogID, FName + ".BaseProcessCommand: delay cmd for " + std::to_string(delay));
    } else if (!FCmdList.empty()) {
        std::string cmd = FCmdList.front();
        FCmdList.pop_front();
        LogLine(FLogID, FName + ".BaseProcessCommand: cmd=" + CommandToLogHex(cmd) + " now=" + std::to_string(GetTickMs()));
        if (DefersPeerWrites()) {
            // A fetch's step: the fetch writes the command without its source's lock and hands
            // the outcome back (DeferredCommandWritten).
            FDeferredCommands.push_back(std::move(cmd));
        } else {
            result = CommandStepWritten(cmd, WriteHere(cmd), errorMsg);
        }
    }
    // Reached on every path, so every step is followed by reading.
    FReadMode = rxData;
    return result;
}

TQV_Result TQV_ReportDevice::CommandStepWritten(const std::string& cmd, const TQV_WriteOutcome& outcome,
                                                std::string& errorMsg) {
    // On success the step is logged as "{cs" plus the hex. On failure the outcome's code and text
    // are used, and a failure the device didn't record becomes QV_CmdIgnored with
    // kWriteFailedText.
    const std::string hex = CommandToLogHex(cmd);
    if (outcome.ok) {
        LogLine(FLogID, FName + " {cs" + hex + "}");
        return QV_No_Err;
    }
    TQV_Result result = outcome.code;
    errorMsg = outcome.text;
    if (result == QV_No_Err) {
        result = QV_CmdIgnored;
        errorMsg = std::string(kWriteFailedText) + hex;
    }
    LogError(FLogID, FName + ".BaseProcessCommand: " + hex + " failed(" + ResultToStr(result) + ")=" + errorMsg);
    return result;
}

bool TQV_ReportDevice::DefersPeerWrites() const {
    // Writes are deferred only when the device doesn't wait inline and its kind's writes wait for
    // the peer.
    return FDevice->WaitMode() != TQV_WaitMode::Inline && DeviceKind(FDevice->FDeviceType).writesWaitForPeer;
}

bool TQV_ReportDevice::TakeDeferredCommand(std::string& cmd) {
    // Commands are taken oldest first. With none waiting it returns false and leaves cmd
    // unchanged.
    if (FDeferredCommands.empty()) return false;
    cmd = std::move(FDeferredCommands.front());
    FDeferredCommands.pop_front();
    return true;
}

bool TQV_ReportDevice::DeferredCommandWritten(const std::string& cmd, const TQV_WriteOutcome& outcome) {
    std::string errorMsg;
    const TQV_Result result = CommandStepWritten(cmd, outcome, errorMsg);
    // Returns true only when a failure was stored; the next GetReport returns it before anything
    // else.
    if (result == QV_No_Err) return false;
    // A failed step hands its text on, as the step would have had it written in place.
    FStepAnswer = result;
    FStepAnswerText = errorMsg;
    FHasStepAnswer = true;
    return true;
}

TQV_Result TQV_ReportDevice::FileProcessCommand(std::string& errorMsg) {
    errorMsg.clear();
    // Each step discards the oldest queued command unsent and logs it; at most one per step.
    if (!FCmdList.empty()) {
        LogLine(FLogID, FName + ".FileProcessCommand: ignore " + CommandToLogHex(FCmdList.front()));
        FCmdList.pop_front();
    }
    FReadMode = rxData;
    return QV_No_Err;
}

TQV_Result TQV_ReportDevice::DemoProcessCommand(std::string& errorMsg) {
    // Demo kinds that take commands are handled like a real device. The others get
    // QV_DLL_internalError with a text, and FCmdList is left as it is.
    if (DeviceKind(FDevice->FDeviceType).demoTakesCommands) return BaseProcessCommand(errorMsg);
    FReadMode = rxData;
    errorMsg = "Commands not supported";
    return QV_DLL_internalError;
}

// ---- version answers ----

bool TQV_ReportDevice::ExtractUserID(const std::string& text, uint8_t& userID) {
    // Needs both "VERSION" and "User". The id is the single digit after "User", so "User7" gives 7
    // and "User12" gives 1. A non-digit, or the end of the text, is logged in EConvertError style
    // and userID is left as it was.
    if (text.find("VERSION") == std::string::npos) return false;
    const size_t user = text.find("User");
    if (user == std::string::npos) return false;
    const size_t at = user + 4;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') {
        const std::string ch = at < text.size() ? text.substr(at, 1) : std::string();
        LogExceptionText(FLogID, FName + ".ExtractUserID failed", "EConvertError",
                         "'" + ch + "' is not a valid integer value");
        return false;
    }
    userID = static_cast<uint8_t>(text[at] - '0');
    LogLine(FLogID, FName + ".ExtractUserID: " + std::to_string(userID));
    return true;
}

bool TQV_ReportDevice::ParseFirstGenVersion(const std::string& text) {
    const size_t colon = text.find(':');
    // The model is the text up to and including the first colon, so "ZRB: 45 ..." gives "ZRB:". An
    // unlisted model, or a text without a colon, gives 0x8000.
    const std::string model = colon == std::string::npos ? std::string() : text.substr(0, colon + 1);
    if (model == "ZRA:" || model == "RawZRA:")
        FHardFeature = 0x0001;
    else if (model == "ZR50:")
        FHardFeature = 0x0008;
    else if (model == "WLT:")
        FHardFeature = 0x0002;
    else if (model == "ZRB:")
        FHardFeature = 0x2001;
    else
        FHardFeature = 0x8000;

    bool found = false;
    // The firmware digits follow the first ": " after any blanks and control characters. Take
    // "ZRA: 41US CF x": p=5, the digits are "41", and digitsEnd=7. The options are "US ", so
    // FHardFeature becomes 0x0001|0x0002|0x0004 = 0x0007.
    const size_t colonBlank = text.find(": ");
    // Without ": ", the options start just after the first colon, or at 0 when there is none.
    size_t digitsEnd = colon == std::string::npos ? 0 : colon + 1;
    if (colonBlank != std::string::npos) {
        size_t p = colonBlank + 2;
        while (p < text.size() && static_cast<uint8_t>(text[p]) <= ' ') ++p;
        size_t q = p;
        while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
        if (q > p) {
            int32_t value = 0;
            if (TryDecimal(text.substr(p, q - p), value)) {
                FFirmwareVersion = value;
                found = true;
            }
        }
        // digitsEnd moves past the digits even when none were found, so the options then start
        // right after the blanks.
        digitsEnd = q;
    }

    // The option letters stand between the model (and firmware digits) and "CF ".
    const size_t cf = text.find("CF ");
    // Option letters are read only between digitsEnd and "CF "; a "CF " before that point leaves
    // them unread.
    if (cf != std::string::npos && cf > digitsEnd) {
        const std::string options = text.substr(digitsEnd, cf - digitsEnd);
        if (options.find('U') != std::string::npos) FHardFeature |= 0x0002;
        if (options.find('S') != std::string::npos) FHardFeature |= 0x0004;
        if (options.find('F') != std::string::npos) FHardFeature |= 0x4000;
    }
    // The hard-feature bits go to the device whether or not firmware digits were found.
    FDevice->SetHardFeature(FHardFeature);

    FVersionDate.clear();
    if (cf != std::string::npos) {
        const std::string rest = text.substr(cf + 3);
        // The date is the word after "CF ", up to the next blank or the end of the text.
        FVersionDate = rest.substr(0, rest.find(' '));
    }
    return found;
}

bool TQV_ReportDevice::ExtractFirmware(const std::string& report) {
    // The binary report must start with the status word $7001 as the bytes $70 $01.
    if (report.size() < 2 || static_cast<uint8_t>(report[0]) != 0x70 || static_cast<uint8_t>(report[1]) != 0x01)
        return false;
    FVersionSerialNumber = -1;
    FFPGAVersionText.clear();
    std::string text = report.substr(2);
    // Without "VERSION" and ": ", the fields are set to unknown values (firmware -1, hard feature
    // 0x8000) and the raw text is kept as the version string.
    if (text.find("VERSION") == std::string::npos || text.find(": ") == std::string::npos) {
        FFirmwareVersion = -1;
        FVersionString = text;
        FVersionDate.clear();
        FHardFeature = 0x8000;
        LogError(FLogID, FName + ".ExtractFirmware: unknown version string=" + text);
        return false;
    }
    // Drops everything up to "VERSION", the word itself and one more character. Trailing control
    // characters are removed next.
    text.erase(0, std::min(text.size(), text.find("VERSION") + 7 + 1));
    while (!text.empty() && static_cast<uint8_t>(text.back()) < 32) text.pop_back();
    FVersionString = text;
    LogLine(FLogID, FName + ".GetReport: VERSION" + text);

    const bool found = ParseFirstGenVersion(text);
    LogLine(FLogID, FName + ".ExtractFirmware Version: " + std::to_string(FFirmwareVersion) + " Date: " + FVersionDate);

    // The version string is split at "/"; the second field is the FPGA version text.
    const std::vector<std::string> fields = SplitText(FVersionString, "/");
    if (fields.size() >= 2) {
        FFPGAVersionText = Trim(fields[1]);
        LogLine(FLogID, FName + ".ExtractFirmware FPGAVersion: " + FFPGAVersionText);
    }
    // A serial number is read only for firmware above 39 with at least four fields. The first
    // field from the third on that parses as 32-bit hexadecimal wins.
    if (FFirmwareVersion > 39 && fields.size() > 3) {
        for (size_t i = 2; i < fields.size(); ++i) {
            uint32_t serial = 0;
            if (TryHex32(Trim(fields[i]), serial)) {
                FVersionSerialNumber = static_cast<int32_t>(serial);
                LogLine(FLogID, FName + ".ExtractFirmware SerialNumber: " + HexDigits(serial, 8));
                break;
            }
        }
    }
    return found;
}

bool TQV_ReportDevice::ExtractFirmwareVersionDateTextReport(const std::string& line) {
    // The text-report form of the same answer: the header as hex "7001", then "VERSION". Unlike
    // ExtractFirmware, it reads no FPGA or serial field.
    constexpr std::string_view kStart = "7001VERSION";
    if (line.compare(0, kStart.size(), kStart) != 0) return false;
    const std::string rest = Trim(line.substr(kStart.size()));
    if (rest.find(": ") == std::string::npos) {
        FFirmwareVersion = -1;
        FVersionString = rest;
        FVersionDate.clear();
        FHardFeature = 0x8000;
        LogError(FLogID, FName + ".ExtractFirmwareVersionDateTextReport: unknown version string=" + rest);
        return false;
    }
    FVersionString = rest;
    LogLine(FLogID, FName + ".GetReport: VERSION" + rest);
    const bool found = ParseFirstGenVersion(rest);
    LogLine(FLogID, FName + ".ExtractFirmwareVersionDateTextReport" + " Version: " + std::to_string(FFirmwareVersion) +
                        " Date: " + FVersionDate + " HardFeature=" + HexDigits(FHardFeature, 4));
    return found;
}

bool TQV_ReportDevice::ESPExtractFirmware(const std::string& report) {
    if (report.size() < 2 || static_cast<uint8_t>(report[0]) != 0x70 || static_cast<uint8_t>(report[1]) != 0x01)
        return false;
    std::string text = report.substr(2);
    while (!text.empty() && static_cast<uint8_t>(text.back()) < 32) text.pop_back();
    text = Trim(text);

    // Every field is reset first, so an answer that stops early leaves the remaining fields at
    // their unknown values.
    FVersionDate.clear();
    FFirmwareKind.clear();
    FFPGAVersionText.clear();
    FFWVersionString.clear();
    FDeviceIdText.clear();
    FESPVersionText.clear();
    FIPText.clear();
    FVersionString.clear();
    FHardFeature = 0x8000;
    FESPMajor = -1;
    FESPMinor = -1;
    FFirmwareVersion = -1;
    FVersionSerialNumber = -1;
    FVersionUserID = 255;

    if (text.empty()) {
        LogError(FLogID, FName + ".ESPExtractFirmware: empty VersionString");
        return false;
    }
    FVersionString = text;
    LogLine(FLogID, FName + ".ESPExtractFirmware: VersionString=" + text);
    // The fields are separated by " / ": device id, serial and user id, firmware, hardware, and an
    // optional IP.
    const std::vector<std::string> fields = SplitText(text, " / ");
    // A malformed answer stops at its first missing field; the fetch logs the exception.
    auto need = [&](size_t n) {
        if (fields.size() < n)
            throw EConvertError(FName + ".ESPExtractFirmware: field " + std::to_string(n) + " missing in " + text);
    };

    need(1);
    FDeviceIdText = fields[0];
    LogLine(FLogID, FName + ".ESPExtractFirmware Gerät-Kennung=" + FDeviceIdText);
    // Only the device id "ZRA2" gets 0x0001.
    FHardFeature = FDeviceIdText == "ZRA2" ? 0x0001 : 0x8000;
    FDevice->SetHardFeature(FHardFeature);

    need(2);
    {
        const std::string& f = fields[1];
        const size_t blank = f.find(' ');
        // The second field holds a hex serial, a blank, and a decimal user id in 0..255. An
        // invalid part is logged and keeps its reset value.
        const std::string part = Trim(blank == std::string::npos ? f : f.substr(0, blank));
        const std::string rest = blank == std::string::npos ? std::string() : Trim(f.substr(blank + 1));
        uint32_t serial = 0;
        if (TryHex32(part, serial)) {
            FVersionSerialNumber = static_cast<int32_t>(serial);
            LogLine(FLogID, FName + ".ESPExtractFirmware SerialNumber=" + HexDigits(serial, 8));
        } else {
            LogError(FLogID, FName + ".ESPExtractFirmware invalid SerialNumber=" + part);
        }
        int32_t user = 0;
        if (TryDecimal(rest, user) && user >= 0 && user <= 255) {
            FVersionUserID = static_cast<uint8_t>(user);
            LogLine(FLogID, FName + ".ESPExtractFirmware UserID=" + rest);
        } else {
            LogError(FLogID, FName + ".ESPExtractFirmware invalid UserID=" + rest);
        }
    }

    need(3);
    bool ok = false;
    {
        const std::string& f = fields[2];
        // The firmware field must start with "FW: E". Its sixth character is the kind, and from
        // the eighth on come major.minor digits and then the date. For example, "FW: EA 3.12 x"
        // gives kind "A", major 3, minor 12 and date "x".
        if (f.compare(0, 5, "FW: E") != 0) {
            LogError(FLogID, FName + ".ESPExtractFirmware invalid FW=" + f);
        } else {
            LogLine(FLogID, FName + ".ESPExtractFirmware FWVersionString=" + f);
            FFWVersionString = f;
            FFirmwareKind = f.size() >= 6 ? f.substr(5, 1) : std::string();
            std::string rest = f.size() > 7 ? f.substr(7) : std::string();
            const size_t point = rest.find('.');
            const std::string majorText = point == std::string::npos ? std::string() : rest.substr(0, point);
            FESPVersionText = majorText + ".";
            int32_t major = 0;
            if (TryDecimal(majorText, major)) {
                FESPMajor = major;
                LogLine(FLogID, FName + ".ESPExtractFirmware: major=" + majorText);
                // Erasing through the point leaves the minor digits at the start of rest.
                rest.erase(0, point + 1);
                size_t q = 0;
                while (q < rest.size() && rest[q] >= '0' && rest[q] <= '9') ++q;
                const std::string minorText = rest.substr(0, q);
                FESPVersionText += minorText;
                int32_t minor = 0;
                if (TryDecimal(minorText, minor)) {
                    FESPMinor = minor;
                    LogLine(FLogID, FName + ".ESPExtractFirmware: minor=" + minorText);
                    // Drops the minor digits and one more character; what is left, trimmed,
                    // becomes the date.
                    rest.erase(0, std::min(rest.size(), q + 1));
                    ok = true;
                } else {
                    LogError(FLogID, FName + ".ESPExtractFirmware: invalid minor=" + minorText);
                }
            } else {
                LogError(FLogID, FName + ".ESPExtractFirmware: invalid major=" + majorText);
            }
            FVersionDate = Trim(rest);
            LogLine(FLogID, FName + ".ESPExtractFirmware: date=" + FVersionDate);
        }
    }

    need(4);
    if (fields[3].compare(0, 4, "HW: ") == 0) {
        FFPGAVersionText = fields[3].substr(4);
        LogLine(FLogID, FName + ".ESPExtractFirmware: FPGA=" + FFPGAVersionText);
    } else {
        LogError(FLogID, FName + ".ESPExtractFirmware invalid HW=" + fields[3]);
    }

    if (fields.size() >= 5) {
        uint32_t ip = 0;
        if (fields[4].compare(0, 4, "IP: ") == 0 && TryHex32(Trim(fields[4].substr(4)), ip)) {
            // The lowest byte of the hex word becomes the first number of the dotted text, and the
            // highest byte the last.
            FIPText = std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
                      std::to_string((ip >> 16) & 0xFF) + "." + std::to_string(ip >> 24);
            LogLine(FLogID, FName + ".ESPExtractFirmware: IP=" + FIPText);
        } else {
            LogError(FLogID, FName + ".ESPExtractFirmware invalid IP=" + fields[4]);
        }
    }
    // True only when both the major and the minor number parsed; the other fields are only logged
    // when they are invalid.
    return ok;
}

void TQV_ReportDevice::TakeUserIDAnswer(const std::string& report) {
    uint8_t user = 0;
    // The device's user id changes only when the text carries one that parses.
    if (ExtractUserID(report, user)) FDevice->SetCFUserID(user);
}

bool TQV_ReportDevice::EndDelayOnAnswer(const std::string& report, const char* reader) {
    // Only a $7901 report ends the delay: the device's next-command delay is set to zero, and true
    // tells the caller that the report was one.
    if (report.size() < 2 || static_cast<uint8_t>(report[0]) != 0x79 || static_cast<uint8_t>(report[1]) != 0x01)
        return false;
    LogLine(FLogID, FName + "." + reader + " 7901 -> reset cmd delay");
    FDevice->SetDelayNextCmdTicks(0);
    return true;
}

void TQV_ReportDevice::PassVersionToDevice(bool withFPGA) {
    // The firmware number is always passed on, the FPGA text only on request, and the serial only
    // when one was parsed (not -1).
    FDevice->SetFirmwareVersionNumber(FFirmwareVersion);
    if (withFPGA) FDevice->SetFFPGAVersion(FFPGAVersionText);
    if (FVersionSerialNumber != -1) FDevice->SetSerialNumberValue(static_cast<uint32_t>(FVersionSerialNumber));
}
