// The report processors. Each turns one report into one report line and keeps the decode state
// the next report needs: header words, the packed block still being delivered, the counters of
// the data-per-second check, the countdown of measurements to drop after a repeated timestamp.
#include "core/QV_ReportProcessing.h"

#include <algorithm>
#include <string_view>

#include "core/LogUnit.h"
#include "core/QV_Utils.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_Header.h"
#include "core/QV_Report.h"
#include "core/QV_ReportDecoder.h"

namespace {

constexpr uint32_t kLostDataBit = hdrDataLost;
// Values of an FPGA report: an Int64 whole part and a Double fraction.
constexpr size_t kFPGAValueSize = 16;
// The read time-out of a card that sends only WLT reports, which come seldom.
constexpr uint32_t kWLTonlyReadTimeoutMs = 1200;
constexpr size_t kReportLogIndent = 9;
constexpr size_t kPackedValueSize = 7;
constexpr size_t kDoubleValueSize = 8;

// Room for the header digits and the fields of the values in `bytes` (27 characters at most
// each), so that a line is allocated once.
size_t LineCapacity(size_t bytes, size_t valueSize) {
    return 4 + 27 * std::min(bytes / valueSize, static_cast<size_t>(kMaxReportChannels));
}

TQV_BaseDevice* DeviceOf(const TDecodeState& st) { return st.FActualDevice ? st.FActualDevice->Device() : nullptr; }

TQV_PeerType PeerOf(const TDecodeState& st) {
    const TQV_BaseDevice* dev = DeviceOf(st);
    return dev ? dev->FPeerType.load() : ptUnknown;
}

uint8_t UserIDOf(const TDecodeState& st) {
    const TQV_BaseDevice* dev = DeviceOf(st);
    return dev ? dev->FUserID.load() : 255;
}

// Bytes 0-3 of a payload, big-endian; bytes the payload lacks count as 0.
uint32_t BigEndian32(std::string_view payload) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | (i < payload.size() ? static_cast<uint8_t>(payload[i]) : 0u);
    return v;
}

void LogLn(const TDecodeState& st, const std::string& text) { LogLine(st.FLogID, st.FName + text); }

void ResetChecks(TDecodeState& st, const std::string& text) {
    st.ResetDataTimestampChecks();
    LogLn(st, text);
}

// The values of one measurement, by mode; mode 7 (status) adds nothing here.
template <typename Phase, typename Frequency>
void AppendValues(TDecodeState& st, std::string_view values, std::string& line, Phase phase, Frequency frequency) {
    switch (HeaderMode(st.FHeader)) {
        case mmPhase:
        case mmPhaseAverage:
            phase(st, values, line);
            break;
        case mmFrequency:
        case mmFrequencyAverage:
            frequency(st, values, line);
            break;
        case mmPhaseDifference:
        case mmPhaseDiffAverage:
            FormatPackedDifference(st, values, line);
            break;
        case mmRawData:
            line = "7FF0; unsupported mode";
            break;
        default:
            break;
    }
}

void AppendPackedValues(TDecodeState& st, std::string_view values, std::string& line) {
    AppendValues(
        st, values, line, [](TDecodeState& s, std::string_view v, std::string& l) { FormatPackedPhase(s, v, l); },
        [](TDecodeState& s, std::string_view v, std::string& l) { FormatPackedFrequency(s, v, l); });
}

// The current sample of the packed block: the first FBytesPerSample bytes still held.
std::string_view CurrentSample(const TDecodeState& st) {
    const std::string_view held = st.FPackedPayload;
    return held.substr(0, st.FBytesPerSample > 0 ? static_cast<size_t>(st.FBytesPerSample) : 0);
}

// Counts a measurement down when a repeated timestamp asked to drop it; true when dropped.
bool DropIgnoredMeasurement(TDecodeState& st, const char* processor) {
    if (st.FIgnoreDataPerSecondCounter == 0) return false;
    if (--st.FIgnoreDataPerSecondCounter == 0) LogLn(st, std::string(".") + processor + " END ignore Data");
    return true;
}

// A measurement that will give a line: the first one is noted, later ones are counted once a
// timestamp came.
void CountMeasurement(TDecodeState& st, const char* processor) {
    if (!st.FFirstDataReceived) {
        LogLn(st, std::string(".") + processor + ": FirstDataReceived");
        st.FFirstDataReceived = true;
    }
    if (st.FFirstTimestampReceived) ++st.FDataCounter;
}

// A seconds or tenths timestamp: closes the interval of the data-per-second check. The first
// one is logged as "." + processor + ": FirstTimestampReceived".
void TakeTimestamp(TDecodeState& st, const char* processor) {
    if (st.FFirstDataReceived) IncTimestampCounter(st);
    if (!st.FFirstTimestampReceived) {
        LogLn(st, std::string(".") + processor + ": FirstTimestampReceived");
        st.FFirstTimestampReceived = true;
    }
}

void CloseInterval(TDecodeState& st) {
    st.FPreviousDataCounter = st.FDataCounter;
    st.FDataCounter = 0;
}

void RememberHeader(TDecodeState& st) {
    if (IsDataOrTimestampReport(st) && st.FHeader != rcSeconds) st.FLastHeader = st.FHeader;
}

// Names in the log lines of the two binary decoders.
struct TBinNames {
    TReportColumn column;
    const char* data;    // "ProcessBinData"
    const char* report;  // "ProcessBinReport"
};
constexpr TBinNames kFirstGen{TReportColumn::FirstGeneration, "ProcessBinData", "ProcessBinReport"};
constexpr TBinNames kSecondGen{TReportColumn::SecondGeneration, "ProcessESPBinData", "ProcessESPBinReport"};

// A status report of a first- or second-generation card: its line and its effects.
void ProcessStatus(TDecodeState& st, TReportLineSaver& source, std::string_view payload, const TBinNames& n,
                   std::string& line) {
    // "." + the decoder's name, the start of its log texts; built only for a line to log.
    const auto data = [&n] { return std::string(".") + n.data; };
    const uint16_t code = static_cast<uint16_t>(st.FHeader);
    TQV_BaseDevice* dev = DeviceOf(st);
    line.clear();
    switch (code) {
        case rcVersion:
            if (st.FActualDevice) SetIsWLTonly(st, st.FActualDevice->IsWLTOnly());
            break;
        case rcSeconds:
        case rcTenths: {
            const uint32_t value = BigEndian32(payload);
            TakeTimestamp(st, code == rcSeconds ? n.data : n.report);
            if (dev) dev->SetReceivedSec(static_cast<int32_t>(value));
            CloseInterval(st);
            if (code == rcTenths) {
                if (value % 10 == 0) {
                    line = "7015; " + std::to_string(value / 10);
                    return;
                }
                line = CheckDataPerSecondCounter(st, source);
                if (line.empty()) line = st.FSend7016 ? "7016; " + std::to_string(value) : "7000;";
                return;
            }
            break;
        }
        case rcHeaderChanged:
            ResetChecks(st, std::string(n.data) + ": header changed" + " -> reset data/timestamp checks");
            break;
        case rcChannelSelection:
            LogLn(st, data() + " Do NOT report ChannelSelection data to app");
            break;
        case rcBufferCleared:
            ResetChecks(st, data() + ":" + " receive buffer cleared -> reset data/timestamp checks");
            break;
        case rcOverflowCleared:
            ResetChecks(st, data() + ":" + " receive buffer cleared  -> reset data/timestamp checks");
            break;
        case rcRepeatedSeconds:
        case rcRepeatedTenths: {
            if (n.column != TReportColumn::FirstGeneration) break;
            // A timestamp the card sends again after it re-sent data: the measurements since the
            // first copy arrive a second time and must not be counted or shown twice.
            const uint32_t value = BigEndian32(payload);
            if (dev && value == static_cast<uint32_t>(dev->FReceivedSec.load())) {
                if (st.FDataCounter == 0) st.FDataCounter = static_cast<uint32_t>(st.FSavedDataCounter);
                st.FIgnoreDataPerSecondCounter = st.FDataCounter;
            }
            if (st.FIgnoreDataPerSecondCounter != 0)
                LogLn(st, code == rcRepeatedSeconds ? data() + " START ignore Data"
                                                    : data() + " START ignore Data, ignoreDataPerSecondCounter=" +
                                                          std::to_string(st.FIgnoreDataPerSecondCounter));
            return;
        }
        case rcWLTData:
            line = FormatWLTValues(st, payload, n.data);
            if (dev) dev->SetReceivedSec(1);
            return;
        case rcFRAMBlock1:
            line = FormatFRAMValues(st, payload, n.data);
            return;
        case rcFRAMBlock2:
            // The card's FHR answer: the device reads it (and asks for the next slice); the line
            // stays empty until the table is complete.
            if (dev) {
                line = dev->Check7902Report(std::string(payload));
                return;
            }
            line = HeaderHex(code) + ": ";
            line += TrimmedText(payload);
            return;
        case rcReSync:
            st.ResetDataTimestampChecks();
            ReSyncSource(st);
            LogLn(st, data() + ": Re-Sync" + " -> reset data/timestamp checks");
            break;
        case rcRefClockOk:
            SetReferenceClockError(st, false);
            break;
        case rcRefClockError:
            SetReferenceClockError(st, true);
            break;
        default:
            break;
    }
    BuildStatusLine(n.column, code, payload, UserIDOf(st), line);
}

// First-generation cards: packed values, packed blocks and the first-generation status lines.
// The line is built in place: a line kept by the caller costs no allocation.
void ProcessBinData(TDecodeState& st, TReportLineSaver& source, std::string_view payload, std::string& line) {
    if (!st.FPackedBlock && HeaderMode(st.FHeader) == mmStatus) {
        ProcessStatus(st, source, payload, kFirstGen, line);
        return;
    }
    const std::string_view values = st.FPackedBlock ? CurrentSample(st) : payload;
    line.clear();
    line.reserve(LineCapacity(values.size(), kPackedValueSize));
    AppendHeaderHex(line, st.FHeader);
    AppendPackedValues(st, values, line);
    if (st.FPackedBlock) {
        --st.FSamplesLeft;
        st.FHeader &= ~kLostDataBit;
    }
}

// Second-generation cards: tagged doubles, no packed blocks; only words below $7000 carry values.
void ProcessESPBinData(TDecodeState& st, TReportLineSaver& source, std::string_view payload, std::string& line) {
    if (!st.FIsMeasurement) {
        ProcessStatus(st, source, payload, kSecondGen, line);
        return;
    }
    line.clear();
    line.reserve(LineCapacity(payload.size(), kDoubleValueSize));
    AppendHeaderHex(line, st.FHeader);
    AppendValues(
        st, payload, line, [](TDecodeState& s, std::string_view v, std::string& l) { ReadESPPhase(s, v, l); },
        [](TDecodeState& s, std::string_view v, std::string& l) { FormatESPFrequency(s, v, l); });
}

void LogReportLine(const TDecodeState& st, const std::string& line) {
    if (st.FReportLog && !line.empty() && LogIsOpen(st.FLogID)) LogLine(st.FLogID, std::string(kReportLogIndent, ' ') + line);
}

}  // namespace

// ---- source operations on the decode state ----

void SetIsWLTonly(TDecodeState& st, bool value) {
    if (value == st.FIsWLTonly) return;
    st.FIsWLTonly = value;
    LogLn(st, std::string(".SetIsWLTonly ") + BoolToStr(value));
    if (value) {
        if (TQV_BaseDevice* dev = DeviceOf(st)) dev->SetReadTimeoutMs(kWLTonlyReadTimeoutMs);
    }
}

void SetReferenceClockError(TDecodeState& st, bool value) {
    if (TQV_BaseDevice* dev = DeviceOf(st)) dev->SetReferenceClockError(value);
    // With the clock back the phase counts restart: what was unwrapped before no longer fits.
    if (!value) st.ResetPhaseData();
}

void ReSyncSource(TDecodeState& st) {
    LogLine(st.FLogID, "TSourceItem.ReSync");
    if (st.FActualDevice) st.FActualDevice->ReSync();
}

void IncTimestampCounter(TDecodeState& st) { ++st.FTimestampCounter; }

bool IsDataOrTimestampReport(const TDecodeState& st) {
    return st.FHeader == rcSeconds || st.FHeader == rcTenths || st.FHeader == rcRepeatedSeconds ||
           st.FHeader == rcRepeatedTenths || st.FHeader < 0x7000;
}

bool IsAverageMode(const TDecodeState& st) {
    const uint8_t mode = HeaderMode(st.FHeader);
    return mode == mmPhaseAverage || mode == mmFrequencyAverage || mode == mmPhaseDiffAverage;
}

// ---- processors ----

void ProcessBinReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report, std::string& line) {
    ProcessBinReport(st, saver, report, line, PeerOf(st));
}

void ProcessBinReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report, std::string& line,
                      TQV_PeerType peer) {
    line.clear();
    const bool esp = peer == ptESP;
    const std::string_view payload = esp ? ReadESPHeader(st, report) : CheckHeader(st, report, false, peer);
    if (st.FIsMeasurement) {
        if (DropIgnoredMeasurement(st, "ProcessBinReport")) {
            if (st.FPackedBlock) --st.FSamplesLeft;
            return;
        }
        CountMeasurement(st, "ProcessBinReport");
    }
    if (esp)
        ProcessESPBinData(st, saver, payload, line);
    else
        ProcessBinData(st, saver, payload, line);
    LogReportLine(st, line);
    saver.SaveReportLine(line);
    RememberHeader(st);
}

std::string ProcessBinReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report) {
    std::string line;
    ProcessBinReport(st, saver, report, line);
    return line;
}

void ProcessPackedReport(TDecodeState& st, TReportLineSaver& saver, std::string& line) {
    line.clear();
    if (st.FSamplesLeft <= 0) return;
    // The sample delivered last leaves the block.
    const size_t delivered = st.FBytesPerSample > 0 ? static_cast<size_t>(st.FBytesPerSample) : 0;
    st.FPackedPayload.erase(0, delivered);
    --st.FSamplesLeft;
    st.FHeader &= ~kLostDataBit;
    if (DropIgnoredMeasurement(st, "ProcessPackedReport")) return;

    if (st.FFirstTimestampReceived) ++st.FDataCounter;
    const std::string_view values = CurrentSample(st);
    line.reserve(LineCapacity(values.size(), kPackedValueSize));
    AppendHeaderHex(line, st.FHeader);
    AppendPackedValues(st, values, line);
    saver.SaveReportLine(line);
}

std::string ProcessPackedReport(TDecodeState& st, TReportLineSaver& saver) {
    std::string line;
    ProcessPackedReport(st, saver, line);
    return line;
}

std::string ProcessDemoReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report) {
    // The simulated card's calibration answer already is a finished line.
    if (report.compare(0, 4, "7902") == 0) {
        saver.SaveReportLine(report);
        return report;
    }
    const std::string_view payload = CheckHeader(st, report, true, PeerOf(st));
    if (st.FIsMeasurement) {
        if (DropIgnoredMeasurement(st, "ProcessDemoReport")) {
            if (st.FPackedBlock) --st.FSamplesLeft;
            return {};
        }
        CountMeasurement(st, "ProcessDemoReport");
    }

    std::string line;
    if (st.FIsMeasurement) {
        line.reserve(LineCapacity(payload.size(), kDoubleValueSize));
        AppendHeaderHex(line, st.FHeader);
        FormatDemoValues(st, payload, line);
    } else {
        const uint16_t code = static_cast<uint16_t>(st.FHeader);
        switch (code) {
            case rcSeconds:
                TakeTimestamp(st, "ProcessDemoReport");
                CloseInterval(st);
                break;
            case rcHeaderChanged:
                ResetChecks(st, ".ProcessDemoReport: header changed -> reset data/timestamp checks");
                break;
            case rcBufferCleared:
                ResetChecks(st, ".ProcessDemoReport:receive buffer cleared -> reset data/timestamp checks");
                break;
            case rcOverflowCleared:
                ResetChecks(st, ".ProcessDemoReport: receive buffer cleared -> reset data/timestamp checks");
                break;
            default:
                break;
        }
        // A code whose line the simulated card leaves to its reader ($7902) passes as received.
        if (!BuildStatusLine(TReportColumn::SimulatedCard, code, payload, UserIDOf(st), line)) line = report;
    }
    saver.SaveReportLine(line);
    RememberHeader(st);
    return line;
}

std::string ProcessFPGAReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report) {
    // The header as for first-generation cards, but with 16-byte values and no packed blocks.
    const std::string_view bytes = report;
    const uint8_t b0 = bytes.size() > 0 ? static_cast<uint8_t>(bytes[0]) : 0;
    const uint8_t b1 = bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) : 0;
    st.FHeader = (static_cast<uint32_t>(b0) << 8) | b1;
    st.FPackedBlock = false;
    st.FIsMeasurement = HeaderMode(st.FHeader) != mmStatus;
    const std::string_view payload = bytes.size() > 2 ? bytes.substr(2) : std::string_view();

    std::string line;
    if (st.FIsMeasurement) {
        if (st.FHeader & kLostDataBit)
            ResetChecks(st, ".CheckHeader: Device reports lost data -> reset data/timestamp checks");
        size_t values = payload.size() / kFPGAValueSize;
        if (values > static_cast<size_t>(kMaxReportChannels)) {
            LogError(st.FLogID, st.FName + ".CheckHeader Measured data too long, " + std::to_string(values) +
                                    " channels reported, truncated to " + std::to_string(kMaxReportChannels) +
                                    " channels");
            values = kMaxReportChannels;
        }
        st.FLastDataHeader = st.FHeader & 0x7FFF;
        if (DropIgnoredMeasurement(st, "ProcessFPGAReport")) return {};
        CountMeasurement(st, "ProcessFPGAReport");
        line = FormatFPGAData(bytes.substr(0, 2 + values * kFPGAValueSize), static_cast<uint16_t>(st.FHeader & ~1u),
                              st.FFormatSettings);
    } else {
        ProcessBinData(st, saver, payload, line);
    }
    LogReportLine(st, line);
    saver.SaveReportLine(line);
    RememberHeader(st);
    return line;
}

void ProcessTxtReport(TDecodeState& st, const std::string& line) {
    // A line without a four-digit hexadecimal header passes on untouched.
    uint32_t header = 0;
    if (line.size() < 4) return;
    for (size_t i = 0; i < 4; ++i) {
        const char c = line[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else
            return;
        header = (header << 4) | d;
    }
    st.FHeader = header;
    st.FPackedBlock = false;
    st.FIsMeasurement = HeaderMode(header) != mmStatus;

    if (st.FIsMeasurement) {
        if (header & kLostDataBit)
            ResetChecks(st, ".ProcessTxtReport: Device reports lost data -> reset data/timestamp checks");
        st.FLastDataHeader = header & 0x7FFF;
        if (!st.FFirstDataReceived) {
            LogLn(st, ".ProcessTxtReport: FirstDataReceived");
            st.FFirstDataReceived = true;
        }
        if (st.FFirstTimestampReceived) {
            ++st.FDataCounter;
            LogLn(st, ".ProcessTxtReport: dataCounter=" + std::to_string(st.FDataCounter));
        }
    } else {
        switch (header) {
            case rcVersion:
                if (st.FActualDevice) SetIsWLTonly(st, st.FActualDevice->IsWLTOnly());
                break;
            case rcSeconds:
                if (!st.FFirstTimestampReceived) {
                    LogLn(st, ".ProcessTxtReport: FirstTimestampReceived");
                    st.FFirstTimestampReceived = true;
                }
                if (st.FFirstDataReceived) {
                    IncTimestampCounter(st);
                    LogLn(st, ".ProcessTxtReport: timestampCounter=" + std::to_string(st.FTimestampCounter));
                }
                CloseInterval(st);
                break;
            case rcHeaderChanged:
                st.ResetDataTimestampChecks();
                LogLine(st.FLogID, "ProcessTxtReport: header changed -> reset data/timestamp checks");
                break;
            case rcBufferCleared:
            case rcOverflowCleared:
                st.ResetDataTimestampChecks();
                LogLine(st.FLogID, "ProcessTxtReport: receive buffer cleared -> reset data/timestamp checks");
                break;
            case rcReSync:
                st.ResetDataTimestampChecks();
                ReSyncSource(st);
                LogLine(st.FLogID, "ProcessTxtReport: Re-Sync -> reset data/timestamp checks");
                break;
            case rcRefClockOk:
                SetReferenceClockError(st, false);
                LogLine(st.FLogID, "ProcessTxtReport: Reference Clock Ok");
                break;
            case rcRefClockError:
                SetReferenceClockError(st, true);
                LogLine(st.FLogID, "ProcessTxtReport: Reference Clock Error");
                break;
            default:
                break;
        }
    }
    RememberHeader(st);
}
