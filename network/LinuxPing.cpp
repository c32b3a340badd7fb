/*
 * Runs the system ping program once for a host and treats an exit status of 0 plus a non-empty
 * second output line as reachable. CheckIP wraps this with a 1500 ms time-out, error logging and
 * exception capture. The remaining helpers turn milliseconds into day-fraction date-time values
 * and texts.
 */
#include "network/LinuxPing.h"

#include <cmath>
#include <exception>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "platform/DateTime.h"
#include "platform/Process.h"

namespace {

// Time the program may take beyond its own answer time-out before it counts as hung.
constexpr int kPingGraceMs = 10000;

}  // namespace

bool Ping(const std::string& host, int32_t timeoutMs, std::string& errorText, const platform::WakeFd* cancel) {
    errorText.clear();
    // The time-out is rounded to whole seconds, with at least 1: 1500 ms gives 2 and 400 ms gives
    // 1. The program may then run for seconds*1000 + 10000 ms, for example 12000.
    int64_t seconds = static_cast<int64_t>(std::nearbyint(static_cast<double>(timeoutMs) / 1000.0));
    if (seconds == 0) seconds = 1;
    const std::vector<std::string> args = {"-c 1", "-W " + std::to_string(seconds), host};
    const platform::ProcessResult r =
        platform::RunProgram("ping", args, static_cast<int>(seconds) * 1000 + kPingGraceMs, cancel);
    if (r.statusLost) {
        errorText = "ping ran, but its exit status is lost: the host program ignores SIGCHLD";
        return false;
    }
    // Only a lost exit status sets errorText; every other failure leaves it empty.
    if (!r.started || !r.exited || r.exitStatus != 0) return false;
    // Output of a single line, or with an empty second line, counts as no answer.
    const size_t firstLf = r.output.find('\n');
    if (firstLf == std::string::npos) return false;
    const size_t secondEnd = r.output.find('\n', firstLf + 1);
    const std::string second =
        r.output.substr(firstLf + 1, secondEnd == std::string::npos ? std::string::npos : secondEnd - firstLf - 1);
    return !second.empty();
}

bool CheckIP(int32_t logID, const std::string& host, std::string& pingError, const platform::WakeFd* cancel) {
    const uint64_t t = GetTickMs();
    pingError.clear();
    try {
        // Any exception from Ping becomes pingError and a false result, so callers only see the
        // boolean.
        const bool ok = Ping(host, 1500, pingError, cancel);
        if (!ok)
            LogError(logID, std::string("TQV_NetworkDevice") + ".CheckIP(" + host + "): Ping failed (" + pingError +
                                ") after ticks=" + std::to_string(TicksSince(t)));
        return ok;
    } catch (const std::exception& e) {
        pingError = e.what();
        LogException(logID, std::string("TQV_NetworkDevice") + ".CheckIP failed", e);
        return false;
    }
}

// A day has 86400000 ms, so 43200000 gives 0.5.
double MsToDateTime(int64_t ms) { return static_cast<double>(ms) / 86400000.0; }

// Tenths are truncated: 12345 with '.' gives "12.3".
std::string MsToSecondsText(int64_t ms, char separator) {
    return std::to_string(ms / 1000) + separator + std::to_string((ms % 1000) / 100);
}

std::string MsToDateTimeText(int64_t ms, const std::string& format) {
    const double dt = MsToDateTime(ms);
    return format.empty() ? platform::DateTimeToStr(dt) : platform::FormatDateTime(format, dt);
}
