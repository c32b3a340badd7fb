// Process-wide log-file service. An operation takes the list lock only to find its logger, then
// the logger's own lock for the file and the ring: a slow disk holds up the users of that one
// logger, never every thread that logs. The service calls nothing else of the library while it
// holds either lock, so any thread of the library may log from anywhere.
//
// Lifetime: the list holds each logger by a shared reference, and so does every operation while
// it runs. Unloading takes the list away, then finishes each logger under its lock (its last
// lines, its file closed) after any write in progress; an operation that found the logger before
// and comes after that does nothing, and the last reference frees it.
#include "core/LogUnit.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>
#include <vector>

#include "core/QV_LockOrder.h"
#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Thread.h"

namespace {

constexpr int32_t kRingCapacity = 1000;
constexpr uint32_t kDefaultSizeLimit = 20971520;  // 20 MiB when a limit is asked for without a size
constexpr size_t kMessageColumn = 30;             // the message starts in column 31
const char* const kCrLf = "\r\n";
// An application that keeps failing must not fill its disk with exception logs: a logger writes
// at most one per this time; exceptions in between stay in its ring and so reach the next one.
constexpr uint64_t kExceptionLogIntervalMs = 60000;

bool PathExists(const std::string& path) { return platform::EntryExists(path); }

bool CreateEmptyFile(const std::string& path) {
    int err = 0;
    return platform::File::Open(path, platform::kFileWrite | platform::kFileCreate | platform::kFileTruncate, err)
        .IsOpen();
}

// Position of the extension's dot in the last path element, or npos.
size_t ExtensionPos(const std::string& name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
    return dot;
}

std::string InsertBeforeExtension(const std::string& name, const std::string& insert) {
    const size_t dot = ExtensionPos(name);
    if (dot == std::string::npos) return name + insert;
    return name.substr(0, dot) + insert + name.substr(dot);
}

std::string ThreadIdText(uint64_t id) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
    return buf;
}

// The logger-list lock (the last level of the lock order, core/QV_LockOrder.h; a logger's lock
// comes after it). It lives for the whole process so that a late caller can still find the
// service closed; it has no destructor to run at exit.
constinit platform::StaticCriticalSection LoggerListLock QV_LOGGER_LIST_LOCK;

class TLogger {
public:
    explicit TLogger(int32_t id) : FID(id), FRing(kRingCapacity), FRingCapacity(kRingCapacity) {}
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    platform::CriticalSection FLock ACQUIRED_AFTER(LoggerListLock);

    // Unloading: "TLogger.Destroy(id)" into the open file, which is then closed; from here on
    // every operation does nothing. Under FLock.
    void Finish();
    bool Finished() const { return FFinished; }

    void Line(const std::string& message);
    void Error(const std::string& message);
    void Exception(const std::string& message, const std::string& className, const std::string& text);
    void Write(const std::string& text);
    void EndLine();
    bool IsOpen() const { return FStream.IsOpen(); }
    const std::string& ActualFileName() const { return FActualFileName; }
    const std::string& LastError() const { return FLastError; }
    bool OpenName(const std::string& name);
    void SetLimit(uint8_t limitType, uint32_t size);
    void SetDeletePrevious(bool value) { FDeletePrevious = value; }
    void SetExceptionLog(bool value) { FExceptionLog = value; }
    void SetExceptionLogDir(const std::string& folder) { FExceptionLogDir = folder; }

private:
    std::string FormatLine(const std::string& message, bool terminated);
    // Writes at the current position; a terminated line may then start the size check.
    void WriteFile(const std::string& text, bool mayCheckSize);
    // The service's own lines: they never start the size check themselves.
    void WriteOwnLine(const std::string& text) { WriteFile(FormatLine(text, true), false); }
    // A caller's line: to the file (ending an open line first), or to the ring.
    void PutLine(const std::string& message);
    void DropStream();
    bool Open(const std::string* forcedActualName);
    void Close();
    void CheckSizeLimit();
    std::string MakeFileName(const std::string& name) const;
    void AddToRing(const std::string& line);
    void WriteExceptionLog();

    int32_t FID;
    bool FLastFormatTerminated = false;
    bool FInLimitCheck = false;
    platform::File FStream;
    std::string FFileName;
    std::string FActualFileName;
    uint64_t FLastThreadID = 0;
    double FLastTime = 0;
    bool FLineEnded = false;
    std::string FLastError;
    bool FHasError = false;
    bool FDeletePrevious = false;
    uint32_t FSizeLimit = 0;
    uint8_t FLimitType = logUnlimited;
    bool FSettingsChanged = false;
    std::vector<std::string> FRing;
    int32_t FRingIndex = 0;
    bool FRingWrapped = false;
    int32_t FRingCapacity;
    bool FExceptionLog = false;
    std::string FExceptionLogDir;
    bool FExceptionLogWritten = false;
    uint64_t FLastExceptionLogTick = 0;
    bool FFinished = false;
};

TLogger::~TLogger() {
    try {
        platform::Lock own(FLock);
        Finish();
    } catch (...) {
    }
}

void TLogger::Finish() {
    if (FFinished) return;
    FFinished = true;
    if (FStream.IsOpen()) WriteOwnLine("TLogger.Destroy(" + std::to_string(FID) + ")");
    Close();
}

std::string TLogger::FormatLine(const std::string& message, bool terminated) {
    const double now = platform::Now();
    const uint64_t threadId = platform::CurrentThreadId();
    std::string line(kMessageColumn + message.size(), ' ');
    if (now != FLastTime) line.replace(0, 12, platform::FormatDateTime("hh:nn:ss.zzz", now).substr(0, 12));
    if (threadId != FLastThreadID) line.replace(13, 16, ThreadIdText(threadId));
    line.replace(kMessageColumn, message.size(), message);
    if (terminated) line += kCrLf;
    FLastTime = now;
    FLastThreadID = threadId;
    FLastFormatTerminated = terminated;
    return line;
}

void TLogger::DropStream() { FStream.Close(); }

void TLogger::WriteFile(const std::string& text, bool mayCheckSize) {
    if (!FStream.IsOpen()) return;
    int err = 0;
    if (!FStream.WriteAll(text.data(), text.size(), err)) {
        // A failing disk must not take the caller down: the logger goes on without a file.
        DropStream();
        return;
    }
    if (mayCheckSize && FLastFormatTerminated) CheckSizeLimit();
}

void TLogger::PutLine(const std::string& message) {
    if (FStream.IsOpen()) {
        if (!FLineEnded) WriteFile(kCrLf, false);
        FLineEnded = true;
        WriteFile(FormatLine(message, true), true);
    } else if (FExceptionLog) {
        AddToRing(FormatLine(message, false));
    }
}

void TLogger::Line(const std::string& message) { PutLine(message); }

void TLogger::Error(const std::string& message) {
    if (FStream.IsOpen()) FHasError = true;
    PutLine("ERROR: " + message);
}

void TLogger::Exception(const std::string& message, const std::string& className, const std::string& text) {
    Error(message);
    PutLine("EXCEP: " + className + " " + text);
    if (!FStream.IsOpen() && FExceptionLog) WriteExceptionLog();
}

void TLogger::Write(const std::string& text) {
    if (!FStream.IsOpen()) return;
    if (FLineEnded)
        WriteFile(FormatLine(text, false), true);
    else
        WriteFile(text, true);
    FLineEnded = false;
}

void TLogger::EndLine() {
    if (!FStream.IsOpen() || FLineEnded) return;
    WriteFile(kCrLf, true);
    FLineEnded = true;
}

void TLogger::SetLimit(uint8_t limitType, uint32_t size) {
    if (limitType == logUnlimited)
        size = 0;
    else if (size == 0)
        size = kDefaultSizeLimit;
    if (limitType != FLimitType || size != FSizeLimit) FSettingsChanged = true;
    FLimitType = limitType;
    FSizeLimit = size;
}

std::string TLogger::MakeFileName(const std::string& name) const {
    if (FLimitType != logCreateNew) return name;
    const std::string stamp = "_" + platform::FormatDateTime("yyyymmdd_hhnnss", platform::Now());
    std::string result = InsertBeforeExtension(name, stamp);
    // A change to the next file within the same second must not reopen (and empty) the
    // file just finished, nor any other log of that second: count up instead.
    for (int n = 1; PathExists(result); ++n) result = InsertBeforeExtension(name, stamp + "_" + std::to_string(n));
    return result;
}

bool TLogger::OpenName(const std::string& name) {
    if (name == FFileName && !FSettingsChanged) return FFileName.empty() || FStream.IsOpen();
    Close();
    FFileName = name;
    const bool ok = Open(nullptr);
    if (ok) FSettingsChanged = false;
    return ok;
}

bool TLogger::Open(const std::string* forcedActualName) {
    FLastError.clear();
    if (FFileName.empty()) {
        // Closed on request: there is no current file to name any more.
        FActualFileName.clear();
        return true;
    }
    FActualFileName = forcedActualName ? *forcedActualName : MakeFileName(FFileName);
    bool ok = true;
    if (!PathExists(FActualFileName)) {
        // Make sure the file can be both created and removed before logging into it.
        int err = 0;
        ok = CreateEmptyFile(FActualFileName) && platform::RemoveFile(FActualFileName, err) &&
             CreateEmptyFile(FActualFileName);
    }
    if (ok) {
        int err = 0;
        FStream = platform::File::Open(FActualFileName,
                                       platform::kFileWrite | platform::kFileCreate | platform::kFileTruncate, err);
        ok = FStream.IsOpen() && FStream.Seek(0, SEEK_SET, err) == 0;
    }
    if (ok) {
        FHasError = false;
        const std::string nowText = platform::DateTimeToStr(platform::Now());
        WriteOwnLine(nowText + " Log file opened: " + FActualFileName);
        WriteOwnLine("ID=" + std::to_string(FID) + ", SizeLimit=" + std::to_string(FSizeLimit) +
                     ", Type=" + LogLimitTypeToStr(FLimitType));
        ok = FStream.IsOpen();  // the opened lines could not be written
    }
    if (!ok) {
        FLastError = "Logfile not created: " + FActualFileName;
        DropStream();
        FActualFileName.clear();
        FFileName.clear();
    }
    return ok;
}

void TLogger::Close() {
    if (!FStream.IsOpen()) return;
    const std::string nowText = platform::DateTimeToStr(platform::Now());
    // Closing texts never start the size check: a change to the next file while closing
    // would leave a fresh file behind that nobody closes.
    if (FLimitType == logOverwrite) {
        // In an overwritten file the banner marks where the newest lines end.
        const std::string stars(57, '*');
        WriteFile(kCrLf + stars + kCrLf, false);
        WriteFile(stars + kCrLf, false);
        WriteOwnLine("Log file closed, " + nowText);
        WriteFile(stars + kCrLf + stars + kCrLf, false);
    } else {
        WriteOwnLine("Log file closed, " + nowText);
    }
    DropStream();
}

void TLogger::CheckSizeLimit() {
    if (FInLimitCheck || FLimitType == logUnlimited || !FStream.IsOpen()) return;
    FInLimitCheck = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{FInLimitCheck};

    int err = 0;
    const int64_t position = FStream.Seek(0, SEEK_CUR, err);
    if (position < 0 || static_cast<uint64_t>(position) < FSizeLimit) return;
    const std::string nowText = platform::DateTimeToStr(platform::Now());
    WriteOwnLine("LogSizeLimit (" + std::to_string(FSizeLimit) + ") reached " + nowText);
    if (!FStream.IsOpen()) return;

    if (FLimitType == logOverwrite) {
        const int64_t end = FStream.Seek(0, SEEK_CUR, err);
        if (end < 0 || !FStream.Truncate(end, err) || FStream.Seek(0, SEEK_SET, err) != 0) {
            DropStream();
            return;
        }
        FLastThreadID = 0;
        FLastTime = 0;
        WriteOwnLine("Log file overwritten: " + FActualFileName + ", " + nowText);
    } else if (FLimitType == logCreateNew) {
        const std::string keptName = FFileName;
        // The name announced here is the one opened below, even when the finished file
        // is deleted in between.
        const std::string nextName = MakeFileName(keptName);
        WriteOwnLine("Continue in next Log file: " + nextName);
        const std::string finishedName = FActualFileName;
        Close();
        FFileName.clear();
        FLastError.clear();
        FLastThreadID = 0;
        FLastTime = 0;
        std::string deletedLine;
        if (FDeletePrevious && !FHasError) {
            int err = 0;
            platform::RemoveFile(finishedName, err);
            deletedLine = "Previous logfile deleted: " + finishedName;
        }
        FFileName = keptName;
        if (Open(&nextName)) FSettingsChanged = false;
        if (!deletedLine.empty()) WriteOwnLine(deletedLine);
    }
}

void TLogger::AddToRing(const std::string& line) {
    FRing[FRingIndex] = line;
    if (++FRingIndex >= FRingCapacity) {
        FRingIndex = 0;
        FRingWrapped = true;
    }
}

void TLogger::WriteExceptionLog() {
    const uint64_t now = platform::TickMs();
    if (FExceptionLogWritten && now - FLastExceptionLogTick < kExceptionLogIntervalMs) return;
    FExceptionLogWritten = true;
    FLastExceptionLogTick = now;
    std::string name = "ExceptionLog_" + std::to_string(FID) + "_" +
                       platform::FormatDateTime("yyyymmdd_hhnnss.zzz", platform::Now()) + ".txt";
    if (!FExceptionLogDir.empty()) name = FExceptionLogDir + name;
    std::string content;
    if (FRingWrapped)
        for (int32_t i = FRingIndex; i < FRingCapacity; ++i) content += FRing[i] + "\n";
    for (int32_t i = 0; i < FRingIndex; ++i) content += FRing[i] + "\n";
    // Written while an exception is being handled: a file that cannot be written is dropped.
    int err = 0;
    platform::File f =
        platform::File::Open(name, platform::kFileWrite | platform::kFileCreate | platform::kFileTruncate, err);
    if (f.IsOpen()) f.WriteAll(content.data(), content.size(), err);
}

platform::StaticCriticalSection& ListLock() RETURN_CAPABILITY(LoggerListLock) { return LoggerListLock; }

using TLoggerList = std::vector<std::shared_ptr<TLogger>>;

// nullptr before loading and after unloading (closed). Guarded by the list lock.
TLoggerList* g_loggers = nullptr;

// The logger of that id (a reference of the caller's own), or nullptr. Takes the list lock
// only for the lookup.
std::shared_ptr<TLogger> FindLogger(int32_t id) {
    platform::StaticLock list(ListLock());
    if (!g_loggers || id < 0 || static_cast<size_t>(id) >= g_loggers->size()) return nullptr;
    return (*g_loggers)[static_cast<size_t>(id)];
}

// Runs f on the logger under the logger's lock alone (the list lock is not held while the
// file is written); any failure (no such logger, closed service, a finished logger, an
// exception) gives the fallback.
template <typename R, typename F>
R WithLogger(int32_t id, R fallback, F&& f) {
    try {
        const std::shared_ptr<TLogger> logger = FindLogger(id);
        if (!logger) return fallback;
        platform::Lock own(logger->FLock);
        if (logger->Finished()) return fallback;
        return f(*logger);
    } catch (...) {
        return fallback;
    }
}

template <typename F>
void WithLoggerDo(int32_t id, F&& f) {
    WithLogger(id, 0, [&](TLogger& logger) {
        f(logger);
        return 0;
    });
}

}  // namespace

std::string LogLimitTypeToStr(uint8_t t) {
    switch (t) {
        case logUnlimited:
            return "logUnlimited";
        case logOverwrite:
            return "logOverwrite";
        case logCreateNew:
            return "logCreateNew";
        default:
            return std::to_string(t);
    }
}

void InitLogUnit() {
    try {
        platform::StaticLock list(ListLock());
        if (!g_loggers) g_loggers = new TLoggerList();
    } catch (...) {
    }
    // A thread without a handler of its own writes its exception to the default logger.
    platform::Thread::SetDefaultExceptionHandler([](const platform::Thread& t, const std::exception* e) {
        LogThreadException(0, t, e);
    });
}

void LogThreadException(int32_t id, const platform::Thread& thread, const std::exception* e) {
    const std::string message = "Thread " + thread.Name() + " ended by an exception";
    if (e)
        LogException(id, message, *e);
    else
        LogExceptionText(id, message, "Exception", "unknown exception");
}

void FinalizeLogUnit() {
    try {
        std::unique_ptr<TLoggerList> loggers;
        {
            platform::StaticLock list(ListLock());
            loggers.reset(g_loggers);
            g_loggers = nullptr;  // closed: from here on every call does nothing
        }
        if (!loggers) return;
        // Each logger ends its own file with its last lines, after a write still in progress.
        for (auto& logger : *loggers) {
            platform::Lock own(logger->FLock);
            logger->Finish();
        }
    } catch (...) {
    }
}

int32_t CreateLogger() {
    try {
        platform::StaticLock list(ListLock());
        if (!g_loggers) return -1;
        const auto id = static_cast<int32_t>(g_loggers->size());
        g_loggers->push_back(std::make_shared<TLogger>(id));
        return id;
    } catch (...) {
        return -1;
    }
}

void LogLine(int32_t id, const std::string& message) {
    WithLoggerDo(id, [&](TLogger& l) { l.Line(message); });
}

void LogError(int32_t id, const std::string& message) {
    WithLoggerDo(id, [&](TLogger& l) { l.Error(message); });
}

void LogException(int32_t id, const std::string& message, const std::exception& e) {
    try {
        LogExceptionText(id, message, ExceptionClassName(e), e.what());
    } catch (...) {
    }
}

void LogExceptionText(int32_t id, const std::string& message, const std::string& exceptionClass,
                      const std::string& exceptionMessage) {
    WithLoggerDo(id, [&](TLogger& l) { l.Exception(message, exceptionClass, exceptionMessage); });
}

void LogWrite(int32_t id, const std::string& text) {
    WithLoggerDo(id, [&](TLogger& l) { l.Write(text); });
}

void LogEndLine(int32_t id) {
    WithLoggerDo(id, [](TLogger& l) { l.EndLine(); });
}

bool LogIsOpen(int32_t id) {
    return WithLogger(id, false, [](TLogger& l) { return l.IsOpen(); });
}

std::string LogGetFileName(int32_t id) {
    return WithLogger(id, std::string(), [](TLogger& l) { return l.ActualFileName(); });
}

bool LogOpen(int32_t id, const std::string& fileName) {
    return WithLogger(id, false, [&](TLogger& l) { return l.OpenName(fileName); });
}

std::string LogGetLastError(int32_t id) {
    return WithLogger(id, std::string(), [](TLogger& l) { return l.LastError(); });
}

void LogSetLimit(int32_t id, uint8_t limitType, uint32_t size) {
    WithLoggerDo(id, [&](TLogger& l) { l.SetLimit(limitType, size); });
}

void LogSetDeletePrevious(int32_t id, bool value) {
    WithLoggerDo(id, [&](TLogger& l) { l.SetDeletePrevious(value); });
}

void LogSetExceptionLog(int32_t id, bool value) {
    WithLoggerDo(id, [&](TLogger& l) { l.SetExceptionLog(value); });
}

void LogSetExceptionLogDir(int32_t id, const std::string& folder) {
    WithLoggerDo(id, [&](TLogger& l) {
        std::string dir = folder;
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        if (dir.empty()) {
            // An empty name keeps exception logs in the current folder; "/" stays the root.
            l.SetExceptionLogDir(folder.empty() ? std::string() : std::string("/"));
            return;
        }
        // A folder that cannot be created is stored all the same; writing there fails quietly.
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) std::filesystem::create_directories(dir, ec);
        l.SetExceptionLogDir(dir + "/");
    });
}

std::string ExceptionClassName(const std::exception& e) {
    try {
        const char* mangled = typeid(e).name();
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string name = (status == 0 && demangled) ? demangled : mangled;
        std::free(demangled);
        // Keep the class name only: drop namespaces (and enclosing classes) outside any
        // template argument list.
        size_t start = 0;
        int depth = 0;
        for (size_t i = 0; i + 1 < name.size(); ++i) {
            if (name[i] == '<')
                ++depth;
            else if (name[i] == '>')
                --depth;
            else if (depth == 0 && name[i] == ':' && name[i + 1] == ':')
                start = i + 2;
        }
        return name.substr(start);
    } catch (...) {
        return "Exception";
    }
}
