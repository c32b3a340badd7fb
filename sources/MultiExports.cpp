// The numbered-source family of exports. Every body catches everything: no exception
// reaches the application. An export that touches a source finds it through a TSourceCall (the
// source then stays until the call returns), then holds that source's own lock (never inside
// the table lock); texts are copied out under the table lock.
#include <atomic>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_Simulator.h"
#include "network/QV_TcpServer.h"
#include "qv_library.h"
#include "sources/MultiLocalDevices.h"
#include "sources/MultiSource.h"
#include "sources/QV_ExportRecords.h"
#include "sources/QV_HostAddresses.h"

namespace {

// Turns a possibly null C string from the caller into a std::string; null gives an empty string,
// so every later step can treat a missing argument like an empty one.
std::string In(const char* s) { return s ? std::string(s) : std::string(); }

// What an export does to its source: a query or a command just takes the lock; a close or an
// open that replaces the device also ends a fetch's wait for the card.
enum class TAccess { Query, EndsWaits };

// Runs f with the source (nullptr for a bad id) and, with a source, its lock; the call counts as
// one in the source (TSourceCall) until f has returned. An exception is logged and gives the
// failure value.
template <typename R, typename F>
R WithSource(int32_t id, R failure, const char* what, F f, TAccess access = TAccess::Query) {
    // The TSourceCall lives for the whole try block, so the source stays while f runs. The lock
    // object is scoped inside it and is released when f returns, before the call object goes.
    try {
        const TSourceCall call(id);
        TSourceItem* s = call.Source();
        // With no source, f still runs, with nullptr and without any lock, so each export chooses
        // its own not-found answer (mostly 10 plus a text).
        if (!s) return f(nullptr);
        // The two branches differ only in how the lock is taken. Only the close and open exports
        // pass EndsWaits.
        if (access == TAccess::EndsWaits) {
            TSourceAccess source(*s, TSourceAccess::kEndsWaits);
            return f(s);
        }
        TSourceAccess source(*s);
        return f(s);
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, std::string(what) + " failed", e);
    } catch (...) {
        LogExceptionText(DefaultLoggerID, std::string(what) + " failed", "Exception", "unknown exception");
    }
    return failure;
}

// Used by the exports that return a const char*: the not-found text goes back through ReturnText
// like their other texts.
const char* NotFound(int32_t id) { return ReturnText(SourceNotFoundText(id)); }

// Writes a text into an in-out buffer of the caller (bounded by the buffer size).
void WriteBack(char* buf, const std::string& text) {
    // A null buffer is skipped without a word; whether the text was cut is ignored here, unlike in
    // FetchedText.
    if (buf) CopyTextOutLocked(text, buf);
}

// A fetched text: a cut turns 1 into 6.
int32_t FetchedText(char* buf, const std::string& text, int32_t result) {
    // The copy runs before the result test, so the text is always written. Only a success becomes
    // 6: a cut not-found text keeps 10, and a cut text with result 0 keeps 0.
    if (!buf) return result;
    return CopyTextOutLocked(text, buf) && result == 1 ? 6 : result;
}

// Shared body of the three open exports. buf is in-out: it brings the connection string in and
// takes the error text back on failure. The result is 1 on success, 0 on a failed parse or open,
// and 10 for an unknown id. EndsWaits is used because the open replaces the device.
int32_t OpenConnectionEx(int32_t id, char* buf, bool blockingIO, bool contextTool) {
    std::string error;
    const int32_t r = WithSource<int32_t>(id, 0, "Multi_OpenConnectionEx", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s) {
            error = SourceNotFoundText(id);
            WriteBack(buf, error);
            return 10;
        }
        // The connection string is read before anything is written to buf, because the same buffer
        // later takes the error text.
        const std::string connection = In(buf);
        // user starts at 255, the same value Multi_GetUserID reports without a source;
        // SplitConnectionString fills in user, name and parameter.
        uint8_t user = 255;
        std::string name, parameter;
        TQV_Result result = s->SplitConnectionString(connection, user, name, parameter);
        // A bad format skips the open entirely: CloseBeforeOpen is never reached, so the current
        // connection stays as it was.
        if (result == QV_Err_BadFormat) {
            error = "Invalid connection string: " + connection;
            LogError(s->LoggerID(), "SplitConnectionString: " + error);
        } else {
            LogLine(s->LoggerID(), "Multi_OpenConnection_i: UserID=" + std::to_string(user) + ", Port=" + name +
                                       ", Baud=" + parameter);
            s->CloseBeforeOpen();
            result = s->OpenConnection(user, name, parameter, blockingIO, contextTool);
            if (result == QV_No_Err) return 1;
            error = s->ErrorText();
            // Only a bad-format result from OpenConnection gets the connection string appended to
            // the source's error text. Both failure paths then share the log line and the
            // write-back below.
            if (result == QV_Err_BadFormat) error += connection;
            LogError(s->LoggerID(), "Multi_OpenConnection_i: " + error);
        }
        LogError(s->LoggerID(), "Multi_OpenConnectionEx(" + std::to_string(id) + "): " + error);
        WriteBack(buf, error);
        return 0;
    }, TAccess::EndsWaits);
    return r;
}

// The firmware the card reported (0 before its version answer).
int32_t Firmware(TSourceItem* s) REQUIRES(s->SourceLock()) {
    return s->ActualDevice() ? s->ActualDevice()->FFirmwareVersion : 0;
}

// Whether the calibration and FHR exports go to the source's device (which is there): result 12
// when its kind takes no such writes (write), or when its firmware is older than minFirmware.
bool CalibrationSupported(TSourceItem* s, int32_t minFirmware, bool write) REQUIRES(s->SourceLock()) {
    // s->Device() is dereferenced without a check; every caller here tests HasDevice first.
    // Example: for a kind without calibrationWithoutFirmware, firmware 61 against a minimum of 62
    // gives false (12), while 62 passes. A read (write false) ignores refusesExtendedCommands.
    const TDeviceKindInfo& kind = DeviceKind(s->Device()->FDeviceType);
    if (write && kind.refusesExtendedCommands) return false;
    return kind.calibrationWithoutFirmware || Firmware(s) >= minFirmware;
}

// Indexed by the type argument of Multi_OpenTcpLogType, which is range-checked to 0..7, matching
// the eight entries.
const char* const kLogTypes[] = {"PHASELOG", "FREQLOG", "PHASEDIFFLOG", "WLTLOG", "WLTDIFFLOG", "PHASEPREDECESSORLOG",
                                 "USERLOG1", "USERLOG2"};

// The log stream subscription of the OpenTcpLog family; buf is written only on failure.
int32_t OpenTcpLog(int32_t id, char* buf, const char* logType, const char* timeFormat, bool utc) {
    // The text from buf is passed to the source's OpenTcpLog by reference. On failure, whatever
    // the source left in that text is copied back.
    return WithSource<int32_t>(id, 0, "Multi_OpenTcpLog", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s) {
            WriteBack(buf, SourceNotFoundText(id));
            return 10;
        }
        std::string text = In(buf);
        const TQV_Result r = s->OpenTcpLog(text, In(logType), utc, In(timeFormat));
        const int32_t code = ResultToExportCode(r);
        if (code != 1) WriteBack(buf, text);
        return code;
    });
}

}  // namespace

extern "C" {

// ---- sources and connections ----

QV_API int32_t CreateMultiSource(void) {
    try {
        // CreateSource runs under the table guard; any exception gives -1, otherwise the id is
        // whatever CreateSource returns.
        MultiSourceGuard guard;
        return CreateSource();
    } catch (...) {
        return -1;
    }
}

QV_API void Multi_ConfigGlobalReceiveEvent(QV_EventHandle event, QV_BOOL resetWhenEmpty) {
    // Process-wide, with no source id and no try block; the handle is cast straight to TQV_Event*.
    SetGlobalReceiveEvent(static_cast<TQV_Event*>(event), resetWhenEmpty != 0);
}

QV_API int32_t Multi_OpenConnection(int32_t id, char* buf, QV_BOOL blockingIO) {
    // The three open exports differ only in contextTool: false here, the caller's choice in the Ex
    // form, true in the Tool form.
    return OpenConnectionEx(id, buf, blockingIO != 0, false);
}

QV_API int32_t Multi_OpenConnectionEx(int32_t id, char* buf, QV_BOOL blockingIO, QV_BOOL contextTool) {
    return OpenConnectionEx(id, buf, blockingIO != 0, contextTool != 0);
}

QV_API int32_t Multi_OpenConnectionTool(int32_t id, char* buf, QV_BOOL blockingIO) {
    return OpenConnectionEx(id, buf, blockingIO != 0, true);
}

QV_API void Multi_CloseConnection(int32_t id) {
    // EndsWaits, so a fetch waiting for the card ends before the connection closes. An unknown id
    // is ignored without a log line; the int result exists only to fit WithSource.
    WithSource<int>(id, 0, "Multi_CloseConnection", [&](TSourceItem* s) {
        SourceHeld(s);
        if (s) {
            LogLine(s->LoggerID(), "Multi_CloseConnection(" + std::to_string(id) + ")");
            s->CloseConnection();
        }
        return 0;
    }, TAccess::EndsWaits);
}

QV_API void* Multi_GetActualDevice(int32_t id) {
    // Returns the device as an untyped pointer; null for an unknown id or when ActualDevice has
    // none.
    return WithSource<void*>(id, nullptr, "Multi_GetActualDevice", [&](TSourceItem* s) -> void* {
        SourceHeld(s);
        return s ? s->ActualDevice() : nullptr;
    });
}

// ---- reports, commands and tools data ----

QV_API int32_t Multi_GetReport(int32_t id, char* buf) {
    // Bypasses WithSource: GetReportEx does the work and its device time is dropped. Any exception
    // empties buf and gives 0.
    try {
        int64_t deviceMs = 0;
        return GetReportEx(id, buf, deviceMs);
    } catch (...) {
        if (buf) buf[0] = '\0';
        return 0;
    }
}

QV_API int32_t Multi_SendCommand(int32_t id, char* bytes, int32_t length) {
    return WithSource<int32_t>(id, 0, "Multi_SendCommand", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        // Checked before the source, so a bad length gives 11 even for an unknown id. Example:
        // length 128 gives 11 and the text ends "valid: 1..127". A null bytes pointer also gives
        // 11, and WriteBack then writes nothing.
        if (length < 1 || length > 127 || !bytes) {
            WriteBack(bytes, "Invalid command length = " + std::to_string(length) + ", valid: 1..127");
            return 11;
        }
        if (!s) {
            WriteBack(bytes, SourceNotFoundText(id));
            return 10;
        }
        // Exactly length bytes are copied, so embedded zero bytes are kept. On failure, whatever
        // command holds after SendCommand is written back over the caller's bytes.
        std::string command(bytes, static_cast<size_t>(length));
        const int32_t result = ResultToExportCode(s->SendCommand(command));
        if (result != 1) WriteBack(bytes, command);
        return result;
    });
}

QV_API int32_t Multi_GetToolsData(int32_t id, char* buf) {
    return WithSource<int32_t>(id, 0, "Multi_GetToolsData", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        // An unknown id still writes the not-found text; if that text is cut, the result stays 10.
        if (!s) return FetchedText(buf, SourceNotFoundText(id), 10);
        std::string text;
        const int32_t result = ResultToExportCode(s->GetToolsData(text));
        return FetchedText(buf, text, result);
    });
}

QV_API int32_t Multi_GetPendingCmdsCount(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_GetPendingCmdsCount", [&](TSourceItem* s) {
        SourceHeld(s);
        // 0 for an unknown id, the same as an empty queue.
        return s ? s->GetPendingCmdsCount() : 0;
    });
}

QV_API int32_t Multi_SetCommandLimit(int32_t id, int32_t limit) {
    return WithSource<int32_t>(id, 0, "Multi_SetCommandLimit", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        // Stored as given, without a range check.
        s->FCommandLimit = limit;
        return 1;
    });
}

QV_API int32_t Multi_RemoteLogin(int32_t id, int32_t password, char* buf) {
    return WithSource<int32_t>(id, 0, "Multi_RemoteLogin", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s) {
            WriteBack(buf, SourceNotFoundText(id));
            return 10;
        }
        std::string error;
        // RemoteLogin fills error; buf is written only when the result is not 1.
        const int32_t result = ResultToExportCode(s->RemoteLogin(password, error));
        if (result != 1) WriteBack(buf, error);
        return result;
    });
}

// ---- source settings ----

QV_API int32_t Multi_SetDecimalSeparator(int32_t id, char separator) {
    return WithSource<int32_t>(id, 0, "Multi_SetDecimalSeparator", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        s->SetDecimalSeparator(separator);
        return 1;
    });
}

QV_API int32_t Multi_SetWLT(int32_t id, int32_t mode) {
    return WithSource<int32_t>(id, 0, "Multi_SetWLT", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        s->SetWLTMode(mode);
        return 1;
    });
}

QV_API int32_t Multi_SetSend7016(int32_t id, QV_BOOL send) {
    return WithSource<int32_t>(id, 0, "Multi_SetSend7016", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        s->SetSend7016(send != 0);
        return 1;
    });
}

QV_API int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor) {
    // Zero or less is refused with 0 before any lookup, so factor 0 on an unknown id gives 0, not
    // 10.
    if (factor <= 0) return 0;
    return WithSource<int32_t>(id, 0, "Multi_SetCalibFactorFloatToInt", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        s->SetCalibFactorFloatToInt(factor);
        return 1;
    });
}

QV_API int32_t Multi_GetCalibFactorFloatToInt(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_GetCalibFactorFloatToInt", [&](TSourceItem* s) {
        SourceHeld(s);
        // Gives 0 for an unknown id, a value the setter above never stores.
        return s ? s->CalibFactorFloatToInt() : 0;
    });
}

QV_API const char* Multi_SetOutputPath(int32_t id, const char* path) {
    return WithSource<const char*>(id, nullptr, "Multi_SetOutputPath", [&](TSourceItem* s) -> const char* {
        SourceHeld(s);
        if (!s) return NotFound(id);
        std::string p = In(path);
        // Drops one trailing separator: "C:\data\" becomes "C:\data", but "a//" becomes "a/". An
        // empty path stays empty.
        if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
        std::string error;
        // Any trouble is reported through error, and that text is the export's return value.
        s->SetOutputPath(error, p);
        return ReturnText(error);
    });
}

QV_API const char* Multi_GetOutputPath(int32_t id) {
    return WithSource<const char*>(id, nullptr, "Multi_GetOutputPath", [&](TSourceItem* s) -> const char* {
        SourceHeld(s);
        if (!s) return NotFound(id);
        return ReturnTextAlways(s->GetOutputPath());
    });
}

// ---- device queries ----

QV_API int32_t Multi_GetBufferAmount(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_GetBufferAmount", [&](TSourceItem* s) {
        SourceHeld(s);
        return s ? s->GetBufferAmount() : 0;
    });
}

QV_API int32_t Multi_GetTransmitBufferAmount(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_GetTransmitBufferAmount", [&](TSourceItem* s) {
        SourceHeld(s);
        return s ? s->GetTransmitBufferAmount() : 0;
    });
}

QV_API int32_t Multi_GetUserID(int32_t id) {
    // 255 stands for both an unknown id and an exception.
    return WithSource<int32_t>(id, 255, "Multi_GetUserID", [&](TSourceItem* s) {
        SourceHeld(s);
        return s ? s->GetUserID() : 255;
    });
}

QV_API QV_BOOL Multi_IsFileDevice(int32_t id) {
    return WithSource<QV_BOOL>(id, 0, "Multi_IsFileDevice", [&](TSourceItem* s) -> QV_BOOL {
        SourceHeld(s);
        // An unknown id gives 0, the same answer as a source that is no file device.
        return s && s->IsFileDevice() ? 1 : 0;
    });
}

QV_API QV_BOOL Multi_IsSerialDevice(int32_t id) {
    return WithSource<QV_BOOL>(id, 0, "Multi_IsSerialDevice", [&](TSourceItem* s) -> QV_BOOL {
        SourceHeld(s);
        return s && s->IsSerialDevice() ? 1 : 0;
    });
}

QV_API int32_t Multi_GetHardFeature(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_GetHardFeature", [&](TSourceItem* s) {
        SourceHeld(s);
        return s ? s->GetHardFeature() : 0;
    });
}

QV_API QV_BOOL Multi_HasFRam(int32_t id) {
    return WithSource<QV_BOOL>(id, 0, "Multi_HasFRam", [&](TSourceItem* s) -> QV_BOOL {
        SourceHeld(s);
        // Tests bit 0x4000 of the hard feature value; an unknown id gives 0.
        return s && (s->GetHardFeature() & 0x4000) != 0 ? 1 : 0;
    });
}

QV_API int32_t Multi_GetFirmwareVersion(int32_t id) {
    // -1 for an unknown id or an exception.
    return WithSource<int32_t>(id, -1, "Multi_GetFirmwareVersion", [&](TSourceItem* s) {
        SourceHeld(s);
        return s ? s->GetFirmwareVersion() : -1;
    });
}

QV_API int32_t Multi_GetSerialNumber(int32_t id) {
    return WithSource<int32_t>(id, -1, "Multi_GetSerialNumber", [&](TSourceItem* s) {
        SourceHeld(s);
        return s ? s->GetSerialNumber() : -1;
    });
}

QV_API int32_t Multi_GetDeviceStartState(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_GetDeviceStartState", [&](TSourceItem* s) {
        SourceHeld(s);
        return s ? static_cast<int32_t>(s->GetDeviceStartState()) : 0;
    });
}

// ---- card calibration data ----

QV_API int32_t Multi_SetWLTCalibrationData(int32_t id, const char* data) {
    return WithSource<int32_t>(id, 0, "Multi_SetWLTCalibrationData", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        // Checks run in order: no source or no device gives 10, an unsupported kind or firmware
        // gives 12, then the write gives 1 or 0. The WLT data needs firmware 62 unless the kind is
        // exempt.
        if (!s || !s->HasDevice()) return 10;
        if (!CalibrationSupported(s, 62, true)) return 12;
        return s->WriteCalibrationData(In(data)) ? 1 : 0;
    });
}

QV_API int32_t Multi_ReadFHRData(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_ReadFHRData", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s || !s->HasDevice()) return 10;
        // Reading FHR data needs firmware 67 and passes write as false, so refusesExtendedCommands
        // does not block it.
        if (!CalibrationSupported(s, 67, false)) return 12;
        return s->ReadFHRData() ? 1 : 0;
    });
}

QV_API int32_t Multi_SetFHRData(int32_t id, const char* data) {
    return WithSource<int32_t>(id, 0, "Multi_SetFHRData", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s || !s->HasDevice()) return 10;
        // Writing FHR data needs both the kind check and firmware 67.
        if (!CalibrationSupported(s, 67, true)) return 12;
        return s->WriteFHRData(In(data)) ? 1 : 0;
    });
}

// ---- logging ----

QV_API const char* Multi_Debug(int32_t id, QV_BOOL enable, const char* name) {
    return WithSource<const char*>(id, nullptr, "Multi_Debug", [&](TSourceItem* s) -> const char* {
        SourceHeld(s);
        if (!s) return NotFound(id);
        std::string error;
        // SetDebugLog reports any failure in error, which becomes the returned text.
        s->SetDebugLog(error, enable != 0, In(name));
        return ReturnText(error);
    });
}

QV_API const char* Multi_DebugGetFilename(int32_t id) {
    return WithSource<const char*>(id, nullptr, "Multi_DebugGetFilename", [&](TSourceItem* s) -> const char* {
        SourceHeld(s);
        if (!s) return NotFound(id);
        return ReturnText(s->GetDebugFileName());
    });
}

QV_API int32_t Multi_DebugFlags(int32_t id, QV_BOOL reportLog, QV_BOOL lowLevelLog) {
    return WithSource<int32_t>(id, 0, "Multi_DebugFlags", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        // The line is written before either flag changes.
        LogLine(s->LoggerID(), "Multi_DebugFlags(" + std::to_string(id) + "): ReportLog=" + BoolToStr(reportLog != 0) +
                                   ", LowLevelLog=" + BoolToStr(lowLevelLog != 0));
        s->SetReportLog(reportLog != 0);
        s->SetLowLevelLog(lowLevelLog != 0);
        return 1;
    });
}

QV_API int32_t Multi_DebugDeleteNoError(int32_t id, QV_BOOL value) {
    return WithSource<int32_t>(id, 0, "Multi_DebugDeleteNoError", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        LogLine(s->LoggerID(), "Multi_DebugDeleteNoError(" + std::to_string(id) + "): Value=" + BoolToStr(value != 0));
        s->SetDebugDeleteNoError(value != 0);
        return 1;
    });
}

QV_API int32_t Multi_DebugLogLimit(int32_t id, uint8_t limitType, uint32_t size) {
    return WithSource<int32_t>(id, 0, "Multi_DebugLogLimit", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        // limitType and size pass through unchecked.
        s->SetLogLimit(limitType, size);
        return 1;
    });
}

QV_API void Multi_DebugDefault(const char* text) {
    try {
        // Goes to the default logger, not a source's. A null or empty text logs nothing, and
        // exceptions are swallowed.
        const std::string t = In(text);
        if (!t.empty()) LogLine(DefaultLoggerID, t);
    } catch (...) {
    }
}

// ---- data files ----

QV_API int32_t Multi_StartSaveBinaryData(int32_t id, const char* name) {
    return WithSource<int32_t>(id, 0, "Multi_StartSaveBinaryData", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        // A binary save that fails gives 7, while a report save that fails gives 0 (below).
        return s->StartSaveBinaryData(In(name)) ? 1 : 7;
    });
}

QV_API int32_t Multi_StopSaveBinaryData(int32_t id) {
    return WithSource<int32_t>(id, 0, "Multi_StopSaveBinaryData", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        return s->StopSaveBinaryData() ? 1 : 7;
    });
}

QV_API int32_t Multi_StartSaveReportData(int32_t id, const char* name) {
    return WithSource<int32_t>(id, 0, "Multi_StartSaveReportData", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        return s->StartSaveReportData(In(name)) ? 1 : 0;
    });
}

QV_API int32_t Multi_StopSaveReportData(int32_t id) {
    // With an empty source list the answer is 1 without any lookup, even for an unknown id.
    if (SourceCount() == 0) return 1;  // the source list is gone: nothing to stop
    return WithSource<int32_t>(id, 0, "Multi_StopSaveReportData", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        return s->StopSaveReportData() ? 1 : 0;
    });
}

// ---- the source's data server ----

QV_API int32_t Multi_StartTcpServer(int32_t id, uint16_t* port) {
    try {
        // The server start and stop exports hold the source through TSourceCall but take no
        // TSourceAccess here. A null port is logged as 0. Any exception gives 0 without a log
        // line.
        const TSourceCall call(id);
        TSourceItem* s = call.Source();
        if (!s) return 10;
        LogLine(s->LoggerID(),
                "Multi_StartTcpServer(" + std::to_string(id) + ") aPort=" + std::to_string(port ? *port : 0));
        return StartSourceTcpServer(*s, port) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

QV_API int32_t Multi_StopTcpServer(int32_t id) {
    try {
        const TSourceCall call(id);
        TSourceItem* s = call.Source();
        if (!s) return 10;
        // Like the start: the source is found through TSourceCall, and an exception gives 0.
        return StopSourceTcpServer(*s) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

QV_API const char* Multi_GetTcpServerError(int32_t id) {
    return WithSource<const char*>(id, nullptr, "Multi_GetTcpServerError", [&](TSourceItem* s) -> const char* {
        SourceHeld(s);
        if (!s) return NotFound(id);
        return ReturnText(s->GetTcpServerError());
    });
}

QV_API int32_t Multi_EnableArchive(int32_t id, QV_BOOL enable) {
    return WithSource<int32_t>(id, 0, "Multi_EnableArchive", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        s->EnableArchive(enable != 0);
        return 1;
    });
}

QV_API int32_t Multi_SetupArchive(int32_t id, char* buf) {
    return WithSource<int32_t>(id, 0, "Multi_SetupArchive", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s) {
            WriteBack(buf, SourceNotFoundText(id));
            return 10;
        }
        std::string message;
        // SetupArchive takes buf's text; any message means failure: it replaces buf and gives 0.
        // An empty message gives 1.
        s->SetupArchive(message, In(buf));
        if (!message.empty()) {
            WriteBack(buf, message);
            return 0;
        }
        return 1;
    });
}

QV_API int32_t Multi_SetTcpAppDataCallback(int32_t id, TQV_OnAppData callback, void* userData) {
    return WithSource<int32_t>(id, 0, "Multi_SetTcpAppDataCallback", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        // callback and userData are passed as given; the source's result is mapped to an export
        // code.
        return ResultToExportCode(s->SetTcpAppDataCallback(callback, userData));
    });
}

QV_API void Multi_TcpReportLog(int32_t id, const char* text, int32_t logType) {
    // A null text returns before any lookup. An unknown id is ignored without a word.
    if (!text) return;
    WithSource<int32_t>(id, 0, "Multi_TcpReportLog", [&](TSourceItem* s) {
        SourceHeld(s);
        if (s) s->TcpReportLog(text, logType);
        return 0;
    });
}

QV_API void Multi_TcpSaveLogData(int32_t id, const char* text, int32_t logType, int32_t code, int32_t subCode) {
    // Same as Multi_TcpReportLog: null text returns at once, and an unknown id is ignored.
    if (!text) return;
    WithSource<int32_t>(id, 0, "Multi_TcpSaveLogData", [&](TSourceItem* s) {
        SourceHeld(s);
        if (s) s->TcpSaveLogData(text, logType, code, subCode);
        return 0;
    });
}

QV_API void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode) {
    // Takes no text, so there is no null check; an unknown id is ignored.
    WithSource<int32_t>(id, 0, "Multi_TcpClearLogData", [&](TSourceItem* s) {
        SourceHeld(s);
        if (s) s->TcpClearLogData(logType, code, subCode);
        return 0;
    });
}

// ---- a remote data server's log stream ----

QV_API int32_t Multi_OpenTcpLog(int32_t id, char* buf, const char* logType) {
    // The plain form passes no time format, with utc false.
    return OpenTcpLog(id, buf, logType, nullptr, false);
}

QV_API int32_t Multi_OpenTcpLogTime(int32_t id, char* buf, const char* logType, const char* timeFormat) {
    // The time form always sets utc to true.
    return OpenTcpLog(id, buf, logType, timeFormat, true);
}

QV_API int32_t Multi_OpenTcpLogType(int32_t id, char* buf, int32_t type, const char* timeFormat) {
    // A type outside 0..7 gives 0 (not 11), with the error text in buf. The try is needed because
    // this path runs outside WithSource.
    if (type < 0 || type > 7) {
        try {
            WriteBack(buf, "Invalid LogType " + std::to_string(type));
        } catch (...) {
        }
        return 0;
    }
    // Example: type 3 picks "WLTDIFFLOG". utc is set only when a time format is given.
    return OpenTcpLog(id, buf, kLogTypes[type], timeFormat, timeFormat != nullptr);
}

QV_API void Multi_CloseTcpLog(int32_t id) {
    WithSource<int32_t>(id, 0, "Multi_CloseTcpLog", [&](TSourceItem* s) {
        SourceHeld(s);
        if (s) s->CloseTcpLog();
        return 0;
    });
}

QV_API int32_t Multi_GetTcpLog(int32_t id, char* buf) {
    return WithSource<int32_t>(id, 0, "Multi_GetTcpLog", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s) return FetchedText(buf, SourceNotFoundText(id), 10);
        std::string line;
        bool longer = false;
        // GetTcpLog reports through longer whether the line had more than was kept.
        const TQV_Result r = s->GetTcpLog(line, &longer);
        // The ring keeps of a longer line only what fits: it is cut as a fetched text is.
        const int32_t result = FetchedText(buf, line, ResultToExportCode(r));
        // Either a cut during the copy or longer turns a 1 into 6; other codes pass unchanged.
        return longer && result == 1 ? 6 : result;
    });
}

QV_API int32_t Multi_TcpAppData(int32_t id, char* buf) {
    return WithSource<int32_t>(id, 0, "Multi_TcpAppData", [&](TSourceItem* s) -> int32_t {
        SourceHeld(s);
        if (!s) return FetchedText(buf, SourceNotFoundText(id), 10);
        // buf's text goes in, TcpAppData may replace it, and the result is copied back whatever
        // the code.
        std::string text = In(buf);
        const TQV_Result r = s->TcpAppData(text);
        return FetchedText(buf, text, ResultToExportCode(r));
    });
}

// ---- the simulated card ----

QV_API void Multi_ConfigSimulator(QV_BOOL simulateFDI) { SetSimulateFDI(simulateFDI != 0); }

QV_API int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev) {
    return WithSource<int32_t>(id, 0, "Multi_ConfigSimulatorChannel", [&](TSourceItem* s) {
        SourceHeld(s);
        if (!s) return 10;
        LogLine(s->LoggerID(), "Multi_ConfigSimulatorChannel(" + std::to_string(id) +
                                   ") channel=" + std::to_string(channel) + ", base=" + FloatToGeneralStr(base) +
                                   ", stdDev=" + FloatToGeneralStr(stdDev));
        // Both a null device and a non-simulator device fail the dynamic_cast, and both give the
        // QV_DeviceNotFound code.
        auto* simul = dynamic_cast<TQV_SimulDevice*>(s->Device());
        if (!simul) {
            LogError(s->LoggerID(), "TSourceItem.ConfigSimulatorChannel: no simul device");
            return ResultToExportCode(QV_DeviceNotFound);
        }
        simul->ConfigChannel(channel, base, stdDev);
        return ResultToExportCode(QV_No_Err);
    });
}

QV_API void Multi_SimulatorFHR(QV_FHRSettings settings) {
    try {
        // Not tied to a source; the record is converted, and any exception is logged.
        SimulatorFHR(FHRSettingsFromRecord(settings));
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, "Multi_SimulatorFHR failed", e);
    } catch (...) {
        LogExceptionText(DefaultLoggerID, "Multi_SimulatorFHR failed", "Exception", "unknown exception");
    }
}

// ---- process-wide services ----

QV_API int32_t Multi_EnumerateDevices(char* buf, uint8_t kinds) {
    try {
        // Normally returns the failure mask from EnumerateDevicesForExport.
        return EnumerateDevicesForExport(buf, kinds);
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, "Multi_EnumerateDevices failed", e);
    } catch (...) {
        LogExceptionText(DefaultLoggerID, "Multi_EnumerateDevices failed", "Exception", "unknown exception");
    }
    // Nothing could be said about either enumeration.
    try {
        // buf is emptied and both failure bits are set, so the caller sees both enumerations as
        // failed.
        if (buf) CopyTextOutLocked(std::string(), buf);
    } catch (...) {
    }
    return kEnumSerialPorts | kEnumUsbCards;
}

QV_API const char* Multi_GetEnumerateDevicesErrorMsg(void) {
    try {
        // nullptr when reading the message throws.
        return EnumerateDevicesErrorMessage();
    } catch (...) {
        return nullptr;
    }
}

QV_API const char* Multi_GetDLLVersion(void) {
    try {
        // The version text is returned through ReturnText while the table guard is held.
        MultiSourceGuard guard;
        return ReturnText(kDllVersionText);
    } catch (...) {
        return nullptr;
    }
}

QV_API int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error) {
    try {
        // The table lock is taken only to mark the call's place among the others: the lookup and
        // the programs it may run take their time without it.
        LogLine(DefaultLoggerID, "Multi_GetHostAndIPs vor Lock");
        {
            MultiSourceGuard guard;
            LogLine(DefaultLoggerID, "Multi_GetHostAndIPs nach Lock");
        }
        // Runs without the table lock and writes the host name, the addresses and any error into
        // the three buffers.
        return HostAndIPsExport(THostExport::Numbered, host, ips, error);
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, "Multi_GetHostAndIPs failed", e);
    } catch (...) {
        LogExceptionText(DefaultLoggerID, "Multi_GetHostAndIPs failed", "Exception", "unknown exception");
    }
    return 0;
}

}  // extern "C"
