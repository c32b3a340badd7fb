// Reachability of a host through the system's "ping" program, the network card's check built on
// it, and conversions of millisecond counts to date-time values.
#pragma once
#include <cstdint>
#include <string>

namespace platform {
class WakeFd;
}

// Runs "ping" (searched in PATH) with "-c 1", "-W " + seconds (timeoutMs rounded half to even,
// at least 1) and host. True when it ran, exited with 0 and printed a non-empty second line.
// Blocks until the program ends (about the time-out), or until cancel (the source's cancel token,
// may be nullptr) is signalled: the program is then killed at once and the answer is false.
// errorText stays empty, except when the program's end could not be collected because the host
// program ignores SIGCHLD.
bool Ping(const std::string& host, int32_t timeoutMs, std::string& errorText, const platform::WakeFd* cancel = nullptr);

// The network card's reachability check: Ping with 1500 ms; a failure is logged to logID as
// "TQV_NetworkDevice.CheckIP(" + host + "): Ping failed (" + pingError + ") after ticks=" + ms.
bool CheckIP(int32_t logID, const std::string& host, std::string& pingError, const platform::WakeFd* cancel = nullptr);

// ms / 86400000 as a date-time day fraction.
double MsToDateTime(int64_t ms);
// Seconds with one decimal: (ms div 1000) + separator + ((ms mod 1000) div 100).
std::string MsToSecondsText(int64_t ms, char separator);
// MsToDateTime(ms) in the given pattern, or "yyyy-mm-dd hh:nn:ss" when the pattern is empty.
std::string MsToDateTimeText(int64_t ms, const std::string& format);
