// The report processors: one report, as the report reader delivers it, becomes one report line,
// carrying the source's decode state from report to report. They run on the thread that
// fetches the source's reports.
#pragma once
#include <string>

#include "core/QV_DecodeState.h"

// Where decoded report lines are saved (the source's report file).
class TReportLineSaver {
public:
    virtual ~TReportLineSaver() = default;
    virtual void SaveReportLine(const std::string& line) = 0;
    // The source's " LOOP_FOR_EVER" option: a replay device started over at the end of its file
    // never leaves the restart state of the data-per-second check. Matters only for replay devices.
    virtual bool LoopForEver() const { return false; }
};

// Binary reports of USB, serial, network, remote-data-server and replayed binary sources. The
// forms with line build it in place (the fetch keeps its line, so a report costs no allocation).
std::string ProcessBinReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report);
void ProcessBinReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report, std::string& line);
// The same with the decoder of the peer kind given instead of the device's (an archive names the
// card that produced its reports): ptESP second generation, any other first generation.
void ProcessBinReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report, std::string& line,
                      TQV_PeerType peer);
// The next sample of the packed block held in the decode state (called while FSamplesLeft > 0).
std::string ProcessPackedReport(TDecodeState& st, TReportLineSaver& saver);
void ProcessPackedReport(TDecodeState& st, TReportLineSaver& saver, std::string& line);
// Reports of the simulated card.
std::string ProcessDemoReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report);
// Reports of FPGA device kinds (no device of the library takes these kinds).
std::string ProcessFPGAReport(TDecodeState& st, TReportLineSaver& saver, const std::string& report);
// Header and counter updates for a report that already is a text line; yields no text.
void ProcessTxtReport(TDecodeState& st, const std::string& line);

// Decode-state operations the processors and the source share.
void SetIsWLTonly(TDecodeState& st, bool value);
void SetReferenceClockError(TDecodeState& st, bool value);
void ReSyncSource(TDecodeState& st);
void IncTimestampCounter(TDecodeState& st);
// FHeader is a measurement or a (repeated) seconds or tenths timestamp.
bool IsDataOrTimestampReport(const TDecodeState& st);
// FHeader is a measurement of an averaged mode (1, 3 or 5).
bool IsAverageMode(const TDecodeState& st);
// The data-per-second check: its "7F22: " text, or empty. Without the source at hand a replay
// device counts as not looping.
std::string CheckDataPerSecondCounter(TDecodeState& st);
std::string CheckDataPerSecondCounter(TDecodeState& st, const TReportLineSaver& source);
