// The default-source families: thin exports on source 0 over the numbered family. Every body
// catches everything; no exception reaches the application.
#include "sources/QV_ZR50A_Routinen.h"

#include <atomic>
#include <cstring>
#include <functional>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_LockOrder.h"
#include "core/QV_Utils.h"
#include "platform/CriticalSection.h"
#include "qv_library.h"
#include "sources/MultiLocalDevices.h"
#include "sources/MultiSource.h"
#include "sources/QV_HostAddresses.h"
#include "sources/QV_Source.h"

namespace {

// One of the two shared text buffers. Filled only at the end of a call, from the call's own
// buffer, under its lock; the application reads it through the pointer it was handed.
struct TSharedBuffer {
    platform::Mutex lock QV_OBJECT_LOCK;  // a leaf: held only while bytes are copied in or out
    char bytes[kTextBufferSize] GUARDED_BY(lock) = {};
};

// Bytes one ZR_GetZRM call takes at most: a stream that never ends a record must not keep
// source 0 for ever.
constexpr size_t kZRMBytesPerCall = 4096;

// The ZRM decoder's process-wide state and the line it hands out.
struct TZRMUnit {
    // Taken inside source 0's lock (the bytes come from its device), around every use of the
    // state and the line.
    platform::Mutex lock QV_OBJECT_LOCK;
    TZRMState state GUARDED_BY(lock);
    char line[256] GUARDED_BY(lock) = {};
};

// The unit's strings: empty until set, emptied at unloading.
struct TUnitStrings {
    platform::Mutex lock QV_OBJECT_LOCK;     // a leaf
    std::string ZRLogPath GUARDED_BY(lock);  // source 0's output path as QV_SetOutputPath last left it
    std::string ZRDebugText GUARDED_BY(lock);  // the text of the last ZR_Debug, never handed out
};

// Never freed: a pointer handed out stays valid as long as the process runs, and a call racing
// with unloading still finds its locks.
TSharedBuffer& TextBuffer() {
    static TSharedBuffer* const buffer = new TSharedBuffer;
    return *buffer;
}
TSharedBuffer& ReportBuffer() {
    static TSharedBuffer* const buffer = new TSharedBuffer;
    return *buffer;
}
TZRMUnit& Zrm() {
    static TZRMUnit* const unit = new TZRMUnit;
    return *unit;
}
// Never freed either: QV_SetOutputPath holds them while it waits for source 0's lock, which the
// unloading may take and let go before it ends, and ZR_Log and ZR_Debug may run beside it.
TUnitStrings& Strings() {
    static TUnitStrings* const strings = new TUnitStrings;
    return *strings;
}

std::atomic<TSourceItem*> g_defaultSource{nullptr};

// Sequentially consistent: read after a call's counter is entered (TSourceCall).
TSourceItem* DefaultSource() { return g_defaultSource.load(std::memory_order_seq_cst); }

// Source 0 for a call that takes its lock itself (the others go through the numbered exports),
// counted as a call in source 0 from before it is looked up, so that the unloading frees it
// only once the call has returned; nullptr once the unloading began.
class TDefaultSourceCall {
public:
    TDefaultSourceCall() : call_(DefaultSourceID), source_(call_.Counted() ? DefaultSource() : nullptr) {}
    TSourceItem* Source() const { return source_; }

private:
    const TSourceCall call_;
    TSourceItem* const source_;
};

// Copies a text of a call's buffer (with its NUL) into a shared buffer and returns the buffer.
char* Publish(TSharedBuffer& buffer, const char* text) {
    const size_t n = strnlen(text, kTextBufferSize - 1);
    platform::MutexLock guard(buffer.lock);
    std::memcpy(buffer.bytes, text, n);
    buffer.bytes[n] = '\0';
    return buffer.bytes;
}

// The pointer of a caller's out argument: the buffer with this call's text, or nullptr for an
// empty one.
void HandOut(char** out, TSharedBuffer& buffer, const char* text) {
    if (out) *out = text[0] ? Publish(buffer, text) : nullptr;
}

bool Points(const char* text, const char* base, size_t size) {
    const auto p = reinterpret_cast<uintptr_t>(text);
    const auto b = reinterpret_cast<uintptr_t>(base);
    return p >= b && p < b + size;
}

// At most max bytes of a caller's text, up to its NUL. An application often hands back a pointer
// it was given: a text in one of the library's own buffers is read under that buffer's lock.
std::string TextIn(const char* text, size_t max) {
    if (!text) return std::string();
    auto copy = [&](const char* from, size_t limit) { return std::string(from, strnlen(from, std::min(max, limit))); };
    for (TSharedBuffer* shared : {&TextBuffer(), &ReportBuffer()}) {
        // The buffers never move: where a pointer points is known without their locks.
        if (!Points(text, shared->bytes, kTextBufferSize)) continue;
        platform::MutexLock guard(shared->lock);
        return copy(text, kTextBufferSize - static_cast<size_t>(text - shared->bytes));
    }
    TZRMUnit& zrm = Zrm();
    if (Points(text, zrm.line, sizeof zrm.line)) {
        platform::MutexLock guard(zrm.lock);
        return copy(text, sizeof zrm.line - static_cast<size_t>(text - zrm.line));
    }
    return copy(text, max);
}

// A call's own buffer of 1024 bytes, or a caller's text copied into one (bounded as every copy is).
struct TCallBuffer {
    char bytes[kTextBufferSize];
    TCallBuffer() { bytes[0] = '\0'; }
    explicit TCallBuffer(const char* text) { CopyTextOut(TextIn(text, kTextBufferSize - 1), bytes); }
};

char FirstChar(const char* text) {
    const std::string first = TextIn(text, 1);
    return first.empty() ? '\0' : first[0];
}

template <typename R, typename F>
R Guarded(R failure, const char* what, F f) {
    try {
        return f();
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, std::string(what) + " failed", e);
    } catch (...) {
        LogExceptionText(DefaultLoggerID, std::string(what) + " failed", "Exception", "unknown exception");
    }
    return failure;
}

// The decimal separator (from a caller's first character, NUL = unchanged) and the WLT mode of
// source 0, under its own lock so that a concurrent close never frees the device they reach.
// wltMode -1: unchanged.
void ApplySeparatorAndWLT(TSourceItem* s, char separator, int32_t wltMode) REQUIRES(s->SourceLock()) {
    // Set before every report, as the legacy calls always did (SetDecimalSeparator ignores
    // characters other than '.' and ',', so an empty text leaves it as it was).
    s->SetDecimalSeparator(separator);
    if (wltMode >= 0) s->SetWLTMode(wltMode);
}

void SetSeparatorAndWLT(char separator, int32_t wltMode) {
    const TDefaultSourceCall call;
    TSourceItem* s = call.Source();
    if (!s) return;
    // A fetch of source 0 on another thread holds the lock only while it produces, never while
    // it waits for the card.
    TSourceAccess access(*s);
    ApplySeparatorAndWLT(s, separator, wltMode);
}

int32_t GetReportWithMode(char** p, int32_t wltMode, const char* what) {
    return Guarded<int32_t>(0, what, [&] {
        SetSeparatorAndWLT(FirstChar(p ? *p : nullptr), wltMode);
        TCallBuffer report;
        const int32_t result = Multi_GetReport(DefaultSourceID, report.bytes);
        HandOut(p, ReportBuffer(), report.bytes);
        return result;
    });
}

// ZR_OpenPort and QV_OpenTcpLog: the caller's text into the call's buffer, the numbered call,
// and on a result other than 1 the error text it left there handed out in the text buffer.
template <typename F>
int32_t InOut(char** s, const char* what, F call) {
    return Guarded<int32_t>(0, what, [&] {
        TCallBuffer buffer(s ? *s : nullptr);
        const int32_t result = call(buffer.bytes);
        if (result != 1 && s) *s = Publish(TextBuffer(), buffer.bytes);
        return result;
    });
}

// The command bytes of a ZR_SendCommand text. An escape 0x01 gives the next character minus 1
// (a final one 0xFF); on a serial card 0xBC..0xBF become 0xBC and the byte plus 4 (escaped bytes
// never). Stops at the text's end or when the buffer is full.
size_t ZRCommandBytes(const std::string& text, char* out, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n < size; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c == 0x01) {
            out[n++] = static_cast<char>(i + 1 < text.size() ? static_cast<uint8_t>(text[++i]) - 1 : 0xFF);
        } else if (c >= 0xBC && c <= 0xBF && Multi_IsSerialDevice(DefaultSourceID)) {
            if (n + 2 > size) break;
            out[n++] = static_cast<char>(0xBC);
            out[n++] = static_cast<char>(c + 4);
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    return n;
}

// Reads source 0's bytes into the ZRM decoder; out = the decoder's line when a record is complete.
// One call takes at most kZRMBytesPerCall bytes and, with blocking reads, waits for the card as a
// fetch does, within one bound (the read time-out from its first wait, or a replay's pacing
// deadline), then answers with what it has: a stream that never ends a record (a looping replay
// always has a byte) gives "no record" with its partial record kept for the next call, instead
// of keeping source 0 for ever. A read that finds no byte and would wait for the card notes the
// wait instead: it is made without source 0's lock, so that other threads' queries and commands
// go on meanwhile and a close ends it at once.
int32_t ReadZRMLine(TSourceItem& s, char separator, char*& out) REQUIRES(s.SourceLock()) {
    bool first = true;
    bool timed = false;   // the bound of the call's waits is set
    bool waited = false;  // the bound has passed: later reads take only what is there
    bool recovered = false;  // the device's link was recovered once in this call
    uint64_t deadline = 0;
    size_t budget = kZRMBytesPerCall;
    for (;;) {
        TQV_BaseDevice* device = s.ActualDevice() ? s.Device() : nullptr;
        if (first) {
            // A recovery's reopen first: its card's port reads closed meanwhile.
            if (device) {
                std::string lost;
                s.AwaitRecovery(lost);
                device = s.ActualDevice() ? s.Device() : nullptr;
            }
            if (!device || !device->IsConnected()) return 1;  // nothing to read
            ApplySeparatorAndWLT(&s, separator, -1);
            first = false;
        } else if (!device) {
            return 0;  // the report reader went while the call waited: a read error
        }
        TQV_DeferredWait wait;
        {
            struct InlineAgain {
                TQV_BaseDevice* device;
                ~InlineAgain() { device->SetWaitMode(TQV_WaitMode::Inline); }
            } inlineAgain{device};
            auto read = [&](uint8_t& b) {
                if (budget == 0) return 0;  // as if no byte waited: the call answers now
                device->SetWaitMode(waited ? TQV_WaitMode::NoWait : TQV_WaitMode::Defer);
                const int32_t r = ReadChar(device, b);
                if (r == 1) --budget;
                return r;
            };
            TZRMUnit& zrm = Zrm();
            platform::MutexLock guard(zrm.lock);
            const int32_t result = ProcessZRM(zrm.state, read, zrm.state.Record);
            if (result == 1 && !zrm.state.Record.empty()) {
                CopyTextOut(BuildZRMLine(zrm.state.Shift, zrm.state.Record), zrm.line, sizeof zrm.line);
                out = zrm.line;
                return result;
            }
            if (result != 1 || budget == 0 || !device->TakeDeferredWait(wait)) return result;
        }
        if (wait.kind == TQV_DeferredWait::Kind::Recovery) {
            // The link's recovery waits for the card without the lock, once per call.
            if (recovered) return 1;
            recovered = true;
            s.RecoverUnlocked();
            continue;
        }
        const uint64_t now = GetTickMs();
        if (!timed) {
            deadline = wait.kind == TQV_DeferredWait::Kind::Deadline ? wait.untilTick : now + wait.timeoutMs;
            timed = true;
        }
        if (now >= deadline) {
            waited = true;  // once more without waiting, as a blocking read judges after its time-out
            continue;
        }
        const TQV_CardWait result = s.WaitForCardUnlocked(wait, deadline);
        if (result == TQV_CardWait::Interrupted) return 1;
        if (result == TQV_CardWait::TimedOut) waited = true;
    }
}

}  // namespace

// ---- loading and unloading ----

void InitDefaultSourceUnit() {
    InitMultiSource();  // no effect once the table is set up
    g_defaultSource.store(GetSource(DefaultSourceID), std::memory_order_seq_cst);
}

void FinalizeDefaultSourceUnit() {
    try {
        LogLine(DefaultLoggerID, "QV_ZR50A_Routinen.Finalization 1: StopSaveReportData");
        StopSaveReportData();
    } catch (const std::exception& e) {
        LogException(DefaultLoggerID, "QV_ZR50A_Routinen.Finalization 1", e);
    } catch (...) {
        LogExceptionText(DefaultLoggerID, "QV_ZR50A_Routinen.Finalization 1", "Exception", "unknown exception");
    }
    g_defaultSource.store(nullptr, std::memory_order_seq_cst);
    // The unit's strings let go of their storage; a call that races with the unloading may
    // still set them.
    TUnitStrings& strings = Strings();
    platform::MutexLock guard(strings.lock);
    std::string().swap(strings.ZRLogPath);
    std::string().swap(strings.ZRDebugText);
}

extern "C" {

// ---- QV_* ----

QV_API int32_t QV_EnumerateDevices(char** list, int32_t kinds) {
    return Guarded<int32_t>(kEnumSerialPorts | kEnumUsbCards, "QV_EnumerateDevices", [&] {
        TCallBuffer names;
        const int32_t mask = Multi_EnumerateDevices(names.bytes, static_cast<uint8_t>(kinds & 0xFF));
        HandOut(list, TextBuffer(), names.bytes);
        return mask;
    });
}

QV_API const char* QV_GetEnumerateDevicesErrorMsg(void) { return Multi_GetEnumerateDevicesErrorMsg(); }

QV_API const char* QV_GetDLLVersion(void) { return kDllVersionText; }

QV_API int32_t QV_GetHostAndIPs(char* host, char* ips, char* error) {
    return Guarded<int32_t>(0, "QV_GetHostAndIPs",
                            [&] { return HostAndIPsExport(THostExport::Default, host, ips, error); });
}

QV_API int32_t QV_GetPendingCmdsCount(void) { return Multi_GetPendingCmdsCount(DefaultSourceID); }

QV_API int32_t QV_SetCommandLimit(int32_t limit) { return Multi_SetCommandLimit(DefaultSourceID, limit); }

QV_API int32_t QV_GetCFBufferAmount(void) { return Multi_GetTransmitBufferAmount(DefaultSourceID); }

QV_API uint8_t QV_GetUserID(void) { return static_cast<uint8_t>(Multi_GetUserID(DefaultSourceID) & 0xFF); }

QV_API QV_BOOL QV_IsFileDevice(void) { return Multi_IsFileDevice(DefaultSourceID); }

QV_API const char* QV_SetOutputPath(const char* path) {
    const char* result = Multi_SetOutputPath(DefaultSourceID, path);
    // The ZR_Log folder follows source 0's output path, also when the new path was refused.
    Guarded<int>(0, "QV_SetOutputPath", [&] {
        const TDefaultSourceCall call;
        TSourceItem* s = call.Source();
        if (!s) return 0;
        std::string path;
        {
            TSourceAccess access(*s);
            path = s->GetOutputPath();
        }
        TUnitStrings& strings = Strings();
        platform::MutexLock guard(strings.lock);
        strings.ZRLogPath = path;
        return 0;
    });
    return result;
}

QV_API const char* QV_Debug(QV_BOOL enable) { return Multi_Debug(DefaultSourceID, enable, nullptr); }

QV_API QV_BOOL QV_StartTcpServer(uint16_t* port) {
    return Guarded<QV_BOOL>(0, "QV_StartTcpServer", [&]() -> QV_BOOL {
        LogLine(DefaultLoggerID, "QV_StartTcpServer: aPort=" + std::to_string(port ? *port : 0));
        const TDefaultSourceCall call;
        TSourceItem* s = call.Source();
        return s && StartSourceTcpServer(*s, port) ? 1 : 0;
    });
}

QV_API uint8_t QV_StopTcpServer(void) {
    return Guarded<uint8_t>(1, "QV_StopTcpServer", [&]() -> uint8_t {
        const TDefaultSourceCall call;
        TSourceItem* s = call.Source();
        return s && !StopSourceTcpServer(*s) ? 1 : 0;
    });
}

QV_API const char* QV_GetTcpServerError(void) { return Multi_GetTcpServerError(DefaultSourceID); }

QV_API void QV_TcpReportLog(const char* text, int32_t logType) { Multi_TcpReportLog(DefaultSourceID, text, logType); }

QV_API int32_t QV_OpenTcpLog(char** addr, const char* logType) {
    return InOut(addr, "QV_OpenTcpLog", [&](char* buf) { return Multi_OpenTcpLog(DefaultSourceID, buf, logType); });
}

QV_API int32_t QV_GetTcpLog(char** line) {
    return Guarded<int32_t>(0, "QV_GetTcpLog", [&] {
        TCallBuffer text;
        const int32_t result = Multi_GetTcpLog(DefaultSourceID, text.bytes);
        HandOut(line, ReportBuffer(), text.bytes);
        return result;
    });
}

QV_API void QV_CloseTcpLog(void) { Multi_CloseTcpLog(DefaultSourceID); }

// ---- ZR_* ----

QV_API int32_t ZR_OpenPort(char** s) {
    return InOut(s, "ZR_OpenPort", [](char* buf) { return Multi_OpenConnection(DefaultSourceID, buf, 0); });
}

QV_API int32_t ZR_OpenPortBlockingIO(char** s) {
    return InOut(s, "ZR_OpenPortBlockingIO", [](char* buf) { return Multi_OpenConnection(DefaultSourceID, buf, 1); });
}

QV_API void ZR_ClosePort(void) { Multi_CloseConnection(DefaultSourceID); }

QV_API int32_t ZR_GetReport(char** p) { return GetReportWithMode(p, 1, "ZR_GetReport"); }

QV_API int32_t ZR_GetZRM(char** p) {
    return Guarded<int32_t>(0, "ZR_GetZRM", [&] {
        const char separator = FirstChar(p ? *p : nullptr);
        char* out = nullptr;
        int32_t result = 1;
        const TDefaultSourceCall call;
        if (TSourceItem* s = call.Source()) {
            // Source 0's lock while its device's bytes are taken: a concurrent close never frees
            // the device read from.
            TSourceAccess access(*s);
            result = ReadZRMLine(*s, separator, out);
        }
        if (p) *p = out;
        return result;
    });
}

QV_API int32_t ZR_SendCommand(char** s) {
    return Guarded<int32_t>(0, "ZR_SendCommand", [&] {
        // Every character can stand for at most one byte, and an escape takes two of them.
        const std::string text = TextIn(s ? *s : nullptr, 2 * kTextBufferSize);
        TCallBuffer command;
        const size_t length = ZRCommandBytes(text, command.bytes, sizeof command.bytes);
        const int32_t result = Multi_SendCommand(DefaultSourceID, command.bytes, static_cast<int32_t>(length));
        if (result != 1 && s) *s = Publish(TextBuffer(), command.bytes);
        return result;
    });
}

QV_API void ZR_Debug(QV_BOOL enable) {
    Guarded<int>(0, "ZR_Debug", [&] {
        // The text lies in the table's result buffer: counted as a call in source 0 until it is
        // read, so that the unloading does not free the table under it. Once the unloading began
        // there is no debug log left to switch.
        const TDefaultSourceCall call;
        if (!call.Source()) return 0;
        const char* text = Multi_Debug(DefaultSourceID, enable, nullptr);
        std::string kept;
        {
            MultiSourceGuard guard;  // the result buffer is written under the table lock
            if (text) kept = text;
        }
        TUnitStrings& strings = Strings();
        platform::MutexLock guard(strings.lock);
        strings.ZRDebugText = kept;
        return 0;
    });
}

QV_API void ZR_DebugFlags(QV_BOOL reportLog, QV_BOOL lowLevelLog) {
    Guarded<int>(0, "ZR_DebugFlags", [&] {
        LogLine(DefaultLoggerID, std::string("ZR_DebugFlags: ReportLog=") + BoolToStr(reportLog != 0) +
                                     ", LowLevelLog=" + BoolToStr(lowLevelLog != 0));
        return 0;
    });
    Multi_DebugFlags(DefaultSourceID, reportLog, lowLevelLog);
}

QV_API int32_t ZR_DebugLogLimit(uint8_t limitType, uint32_t size) {
    return Multi_DebugLogLimit(DefaultSourceID, limitType, size);
}

QV_API void ZR_Log(int32_t n) {
    Guarded<int>(0, "ZR_Log", [&] {
        if (n == -1) {
            LogOpen(DefaultLoggerID, "");
            return 0;
        }
        std::string folder;
        {
            TUnitStrings& strings = Strings();
            platform::MutexLock guard(strings.lock);
            folder = strings.ZRLogPath;
        }
        if (folder.empty()) folder = GetExePath();
        const std::string digit = IntToHex(static_cast<uint32_t>(n), 1).substr(0, 1);
        LogOpen(DefaultLoggerID, folder + "ZR_DLL_LOG_" + digit + ".txt");
        return 0;
    });
}

// ---- LV_* ----

QV_API int32_t LV_EnumerateDevices(char* buf, int32_t kinds) {
    return Multi_EnumerateDevices(buf, static_cast<uint8_t>(kinds & 0xFF));
}

QV_API int32_t LV_OpenPort(char* buf) { return Multi_OpenConnection(DefaultSourceID, buf, 0); }

QV_API int32_t LV_GetReport(char* buf) {
    return Guarded<int32_t>(0, "LV_GetReport", [&] {
        SetSeparatorAndWLT(buf ? buf[0] : '\0', 1);
        return Multi_GetReport(DefaultSourceID, buf);
    });
}

QV_API int32_t LV_SendCommand(char* cmd) {
    return Guarded<int32_t>(0, "LV_SendCommand", [&] {
        // Longer than any command may be: the length check refuses it.
        const size_t length = cmd ? strnlen(cmd, kTextBufferSize) : 0;
        return Multi_SendCommand(DefaultSourceID, cmd, static_cast<int32_t>(length));
    });
}

QV_API int32_t LV_OpenTcpLog(char* buf, const char* logType) { return Multi_OpenTcpLog(DefaultSourceID, buf, logType); }

QV_API int32_t LV_GetTcpLog(char* buf) { return Multi_GetTcpLog(DefaultSourceID, buf); }

// ---- Java_* ----

QV_API int32_t Java_OpenPort(char* buf, QV_BOOL blockingIO, QV_BOOL contextTool) {
    return Multi_OpenConnectionEx(DefaultSourceID, buf, blockingIO, contextTool);
}

QV_API int32_t Java_SendCommand(char* bytes, uint8_t length) {
    return Multi_SendCommand(DefaultSourceID, bytes, length);
}

QV_API int32_t Java_GetToolsData(char* buf) { return Multi_GetToolsData(DefaultSourceID, buf); }

// ---- LE_ReadMonPha and the save calls ----

QV_API int32_t LE_ReadMonPha(char** p) { return GetReportWithMode(p, 2, "LE_ReadMonPha"); }

QV_API QV_BOOL StartSaveBinaryData(void) { return Multi_StartSaveBinaryData(DefaultSourceID, nullptr) == 1 ? 1 : 0; }

QV_API QV_BOOL StopSaveBinaryData(void) { return Multi_StopSaveBinaryData(DefaultSourceID) == 1 ? 1 : 0; }

QV_API int32_t StartSaveReportData(void) { return Multi_StartSaveReportData(DefaultSourceID, nullptr); }

QV_API QV_BOOL StopSaveReportData(void) { return Multi_StopSaveReportData(DefaultSourceID) == 1 ? 1 : 0; }

}  // extern "C"
