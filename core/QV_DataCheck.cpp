// The data-per-second check: at each seconds ($7015) or tenths ($7016) timestamp, the number of
// measurements since the previous timestamp must fit the gate time of the last measurement.
// A mismatch becomes a "7F22: " status line for the application and an error line in the log.
#include <string>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Header.h"
#include "core/QV_Report.h"
#include "core/QV_ReportProcessing.h"

namespace {

// Expectations by GateIndex. Gates up to 100 ms give several measurements per tenth, longer
// ones several tenths per measurement; likewise per second up to 1 s and beyond.
constexpr int32_t kMeasPerTenth[7] = {100, 50, 20, 10, 5, 2, 1};                           // GateIndex 0..6
constexpr int32_t kTenthsPerMeas[14] = {0, 0, 0, 0, 0, 0, 0, 2, 5, 10, 20, 50, 100, 200};  // 7..13
constexpr int32_t kMeasPerSecond[10] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1};         // GateIndex 0..9
constexpr int32_t kSecondsPerMeas[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5, 10, 20};      // 10..13
// Gates of 50 s and longer (GateIndex 14..19) have no expectation and are not checked.
constexpr int32_t kLastCheckedGate = 13;


// Time since the interval began, counted in tenths: "400ms", or "1.5s" from one second on.
std::string TenthsText(uint32_t t) {
    if (t < 10) return std::to_string(t * 100) + "ms";
    std::string text = std::to_string(t / 10);
    if (t % 10 != 0) text += "." + std::to_string(t % 10);
    return text + "s";
}

std::string CountMismatch(int32_t expected, uint32_t found) {
    return std::string(static_cast<uint32_t>(expected) < found ? "Timestamp" : "Measurement") + " missing: expected " +
           std::to_string(expected) + ", found " + std::to_string(found);
}

bool IsReplayDevice(const TDecodeState& st) {
    const TQV_BaseDevice* dev = st.FActualDevice ? st.FActualDevice->Device() : nullptr;
    if (!dev) return false;
    return DeviceKind(dev->FDeviceType).replays;
}

std::string Check(TDecodeState& st, bool loopForEver) {
    std::string result;
    const bool tenths = st.FHeader == rcTenths;
    if (!st.FFirstDataReceived || !st.FFirstTimestampReceived || (st.FHeader != rcSeconds && !tenths)) {
        LogLine(st.FLogID, st.FName + ".CheckDataPerSecondCounter" +
                               " NO data/timestamp checks: FirstDataReceived=" + BoolToStr(st.FFirstDataReceived) +
                               ", FirstTimestampReceived=" + BoolToStr(st.FFirstTimestampReceived) +
                               ", Header=" + HeaderHex(st.FHeader));
        return result;
    }
    if (st.FLastDataHeader == kNoHeader) {
        LogLine(st.FLogID, st.FName + ".CheckDataPerSecondCounter" + " NO data/timestamp checks:  invalid DataHeader");
        return result;
    }

    const int32_t g = TQVHeader(static_cast<uint16_t>(st.FLastDataHeader)).FGateIndex;
    const uint32_t n = st.FPreviousDataCounter;
    uint32_t& t = st.FTimestampCounter;
    std::string failure;
    if (g > kLastCheckedGate) {
        LogLine(st.FLogID, st.FName + ".CheckDataPerSecondCounter NO data/timestamp checks: gate index " +
                               std::to_string(g) + " not checked");
    } else if (tenths) {
        if (g > 6) {
            const uint32_t e = static_cast<uint32_t>(kTenthsPerMeas[g]);
            if (t < e && n != 0) {
                failure = "Timestamp missing: " + std::to_string(n) + " measurements, found after " + TenthsText(t);
            } else if (t >= e && n != 1) {
                failure = "Measurement missing: expected 1, found " + std::to_string(n) + " after " + TenthsText(t);
                t = 0;
            }
            if (n == 1) t = 0;
        } else {
            const int32_t e = kMeasPerTenth[g];
            if (n != static_cast<uint32_t>(e)) failure = CountMismatch(e, n);
            t = 0;
        }
        if (!failure.empty()) LogError(st.FLogID, st.FName + ".CheckDataPerSecondCounter failed: " + failure);
    } else {
        if (g > 9) {
            const uint32_t e = static_cast<uint32_t>(kSecondsPerMeas[g]);
            if (t < e && n != 0) {
                failure =
                    "Timestamp missing: " + std::to_string(n) + " measurements found after " + std::to_string(t) + "s";
            } else if (t >= e && n != 1) {
                failure =
                    "Measurement missing: expected 1, found " + std::to_string(n) + " after " + std::to_string(t) + "s";
                t = 0;
            }
            if (n == 1) t = 0;
        } else {
            const int32_t e = kMeasPerSecond[g];
            if (n != static_cast<uint32_t>(e)) failure = CountMismatch(e, n);
            t = 0;
        }
        if (!failure.empty()) LogError(st.FLogID, "CheckDataPerSecondCounter failed: " + failure);
    }
    if (!failure.empty()) result = "7F22: " + failure;

    if (st.FFirstCheckFlag) {
        // The checks restarted: the first interval is incomplete, so its result does not count.
        if (st.FLastHeader < 0x7000) {
            st.FTimestampCounter = 0;
            st.FPreviousDataCounter = 0;
            if (loopForEver && IsReplayDevice(st)) {
                LogLine(st.FLogID, "CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset");
            } else {
                st.FFirstCheckFlag = false;
                LogLine(st.FLogID, "CheckDataPerSecondCounter reset FirstCheckFlag and counter");
            }
        }
        if (!result.empty()) {
            LogLine(st.FLogID, "CheckDataPerSecondCounter ignore error message");
            return {};
        }
    }
    if (st.FHeader == rcSeconds) st.FLastHeader = st.FHeader;
    return result;
}

}  // namespace

std::string CheckDataPerSecondCounter(TDecodeState& st) { return Check(st, false); }

std::string CheckDataPerSecondCounter(TDecodeState& st, const TReportLineSaver& source) {
    return Check(st, source.LoopForEver());
}
