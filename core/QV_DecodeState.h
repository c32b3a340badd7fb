// The decode state of one source: everything the report decoder carries from one report to the
// next (header words, the packed block still being delivered, the counters of the data-per-second
// check, the per-channel phase unwrapping) and the settings it reads (number format, WLT mode,
// FRAM divisor). The source owns one record; only the thread that fetches its reports touches it.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"

class TQV_ReportDevice;

// A report line never carries more than this many values.
constexpr int kMaxReportChannels = 24;
// "No header yet" in FLastHeader and FLastDataHeader.
constexpr uint32_t kNoHeader = 0x10000;
// Divisor of FRAM values until the source sets its own.
constexpr int32_t kDefaultCalibFactorFloatToInt = 1000;

struct TDecodeState {
    int32_t FLogID = -1;
    std::string FName;                          // "TSourceItem[" + id + "]"
    TQV_ReportDevice* FActualDevice = nullptr;  // the source's report reader, not owned
    TFormatSettings FFormatSettings;
    bool FReportLog = false;
    bool FSend7016 = false;
    int32_t FWLTMode = 0;  // 0 automatic, 1 single value, 2 records
    int32_t FCalibFactorFloatToInt = kDefaultCalibFactorFloatToInt;
    bool FIsWLTonly = false;

    uint32_t FHeader = 0;
    uint32_t FLastHeader = kNoHeader;
    uint32_t FLastDataHeader = kNoHeader;
    bool FIsMeasurement = false;

    bool FPackedBlock = false;
    std::string FPackedPayload;  // the first FBytesPerSample bytes are the current sample
    int32_t FSamplesLeft = 0;
    int32_t FBytesPerSample = 0;

    bool FFirstTimestampReceived = false;
    uint32_t FTimestampCounter = 0;
    bool FFirstDataReceived = false;
    bool FFirstCheckFlag = true;
    bool FWLTSyncErrorSeen = false;
    uint32_t FIgnoreDataPerSecondCounter = 0;
    uint32_t FDataCounter = 0;
    uint32_t FPreviousDataCounter = 0;
    int32_t FSavedDataCounter = 0;

    // Per channel, index 0 = channel 1.
    std::array<int64_t, kMaxReportChannels> FUnwrapOffset{};
    std::array<double, kMaxReportChannels> FLastPackedValue{};
    std::array<int32_t, kMaxReportChannels> FLastExponent{};
    std::array<int32_t, kMaxReportChannels> FLastLowNibble{};
    std::array<double, kMaxReportChannels> FLastESPPhase{};

    char GetDecimalSeparator() const { return FFormatSettings.DecimalSeparator; }

    void ResetDataTimestampChecks() {
        FFirstTimestampReceived = false;
        FTimestampCounter = 0;
        FFirstDataReceived = false;
        FDataCounter = 0;
        FFirstCheckFlag = true;
    }

    // Forgets what the unwrapping learned; run whenever a connection opens.
    void ResetPhaseData() {
        FUnwrapOffset.fill(0);
        FLastPackedValue.fill(0.0);
        FLastExponent.fill(0);
        FLastLowNibble.fill(0);
        FLastESPPhase.fill(0.0);
        FLastDataHeader = kNoHeader;
        FLastHeader = kNoHeader;
        ResetDataTimestampChecks();
        LogLine(FLogID, FName + ".ResetPhaseData -> reset data/timestamp checks");
    }
};
