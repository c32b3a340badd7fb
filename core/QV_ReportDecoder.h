// The report decoder's routines that take the header word off a binary report and turn the
// values of a measurement into the fields of its report line, for every value encoding of the
// cards: 7-byte packed values (first generation), tagged doubles (second generation), plain
// doubles (simulated card), 16-byte split-precision values (FPGA cards), and the WLT ($7900) and
// FRAM ($7901) status reports.
//
// All of them work on the source's decode state and run on the thread that fetches its reports.
// The value formats append to a line that already starts with the four hexadecimal digits of the
// header word; they take at most 24 values (kMaxReportChannels) and never allocate per value.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/QV_CommonTypes.h"
#include "core/QV_DecodeState.h"

extern const int32_t PackedDigits[17];
extern const int32_t IntervalExpOffset[21];
extern const int32_t IntervalDivisor[21];
extern const int32_t ESPDigits[16];
extern const int64_t ESPWrapMask[16];
extern const char ReportPadding[28];  // 27 blanks

// Takes the header word off a first-generation or simulated-card report (and the count byte off a
// packed block) and updates the decode state. Values are 8 bytes wide when eightByteValues is set
// or the device speaks the second-generation protocol (peer), else 7. Returns the payload: a view
// into `report`, or for a packed block into s.FPackedPayload (the whole sample area); valid while
// both stay unchanged. A measurement of more than 24 values is cut to 24.
std::string_view CheckHeader(TDecodeState& s, std::string_view report, bool eightByteValues, TQV_PeerType peer);
// The same for a second-generation card: no packed blocks, no lost-data bit, no cut.
std::string_view ReadESPHeader(TDecodeState& s, std::string_view report);

// Modes 0-1 of first-generation cards: packed phase values with unwrapping per channel.
void FormatPackedPhase(TDecodeState& s, std::string_view values, std::string& line);
// Modes 2-3 of first-generation cards.
void FormatPackedFrequency(const TDecodeState& s, std::string_view values, std::string& line);
// Modes 4-5 of first- and second-generation cards: signed packed values.
void FormatPackedDifference(const TDecodeState& s, std::string_view values, std::string& line);
// Modes 0-1 of second-generation cards: tagged doubles with unwrapping per channel.
void ReadESPPhase(TDecodeState& s, std::string_view values, std::string& line);
// Modes 2-3 of second-generation cards.
void FormatESPFrequency(const TDecodeState& s, std::string_view values, std::string& line);
// Every measurement of the simulated card.
void FormatDemoValues(const TDecodeState& s, std::string_view values, std::string& line);
// The whole line of an FPGA report: `report` still begins with its 2-byte word; `word` is the
// word to show. Each 16-byte value (Int64 whole part, Double fraction, little-endian) gives ";"
// and its 26-character text with 8 decimals.
std::string FormatFPGAData(std::string_view report, uint16_t word, const TFormatSettings& fs);

// The line of a WLT report ($7900), empty for no line. May turn FHeader into $7F90 (sync error).
// processName ("ProcessBinData" or "ProcessESPBinData") names the caller in log lines.
std::string FormatWLTValues(TDecodeState& s, std::string_view payload, const char* processName);
// The line of a FRAM block ($7901).
std::string FormatFRAMValues(const TDecodeState& s, std::string_view payload, const char* processName);
