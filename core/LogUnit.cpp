// Placeholder until the log-file service lands: loggers exist, lines go nowhere.
#include "core/LogUnit.h"

#include <atomic>
#include <typeinfo>

namespace {
std::atomic<int32_t> g_count{0};
}

std::string LogLimitTypeToStr(uint8_t t) {
    switch (t) {
        case logUnlimited: return "logUnlimited";
        case logOverwrite: return "logOverwrite";
        case logCreateNew: return "logCreateNew";
        default: return std::to_string(t);
    }
}
void InitLogUnit() {}
void FinalizeLogUnit() {}
int32_t CreateLogger() { return g_count++; }
void LogLine(int32_t, const std::string&) {}
void LogError(int32_t, const std::string&) {}
void LogException(int32_t, const std::string&, const std::exception&) {}
void LogExceptionText(int32_t, const std::string&, const std::string&, const std::string&) {}
void LogWrite(int32_t, const std::string&) {}
void LogEndLine(int32_t) {}
bool LogIsOpen(int32_t) { return false; }
std::string LogGetFileName(int32_t) { return {}; }
bool LogOpen(int32_t, const std::string&) { return false; }
std::string LogGetLastError(int32_t) { return {}; }
void LogSetLimit(int32_t, uint8_t, uint32_t) {}
void LogSetDeletePrevious(int32_t, bool) {}
void LogSetExceptionLog(int32_t, bool) {}
void LogSetExceptionLogDir(int32_t, const std::string&) {}
std::string ExceptionClassName(const std::exception& e) { return typeid(e).name(); }
