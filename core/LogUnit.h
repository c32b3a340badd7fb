// Process-wide log-file service: loggers named by integer ids, one log file each at most,
// a ring of the last lines for exception logs. A call with an id that names no logger, or
// a call after the service was finalised, does nothing. No call ever throws.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

enum TLogLimitType : uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

std::string LogLimitTypeToStr(uint8_t t);

// Created first at loading, freed last at unloading.
void InitLogUnit();
void FinalizeLogUnit();

int32_t CreateLogger();
void LogLine(int32_t id, const std::string& message);
void LogError(int32_t id, const std::string& message);
// "ERROR: " + message, then "EXCEP: " + class + " " + exception message.
void LogException(int32_t id, const std::string& message, const std::exception& e);
// For exceptions that are no std::exception (or when only the texts are at hand).
void LogExceptionText(int32_t id, const std::string& message, const std::string& exceptionClass,
                      const std::string& exceptionMessage);
void LogWrite(int32_t id, const std::string& text);
void LogEndLine(int32_t id);
bool LogIsOpen(int32_t id);
std::string LogGetFileName(int32_t id);
// Opens (or with an empty name closes) the logger's file; false when it could not be created.
bool LogOpen(int32_t id, const std::string& fileName);
std::string LogGetLastError(int32_t id);
void LogSetLimit(int32_t id, uint8_t limitType, uint32_t size);
void LogSetDeletePrevious(int32_t id, bool value);
void LogSetExceptionLog(int32_t id, bool value);
void LogSetExceptionLogDir(int32_t id, const std::string& folder);

namespace platform {
class Thread;
}
// The line of a thread ended by an exception (e nullptr: not a std::exception).
void LogThreadException(int32_t id, const platform::Thread& thread, const std::exception* e);

// The class name of an exception as it appears in "EXCEP: " lines.
std::string ExceptionClassName(const std::exception& e);
