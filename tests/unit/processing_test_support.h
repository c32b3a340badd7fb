// Helpers of the report-processing tests: a saver that records the saved lines, and a decode
// state wired to a real report reader over a test device, with report builders.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/QV_Report.h"
#include "core/QV_ReportProcessing.h"
#include "decode_test_support.h"
#include "test_device.h"

namespace proctest {

using dectest::Bytes;
using dectest::Packed;
using dectest::Word;

class RecordingSaver : public TReportLineSaver {
public:
    void SaveReportLine(const std::string& line) override { lines.push_back(line); }
    bool LoopForEver() const override { return loop; }

    std::vector<std::string> lines;
    bool loop = false;
};

inline std::string BigEndian32(uint32_t v) {
    return Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                  static_cast<int>(v & 0xFF)});
}

// A status report: its code and payload.
inline std::string Status(uint16_t code, const std::string& payload = "") { return Word(code) + payload; }
inline std::string Seconds(uint32_t v) { return Status(0x7015, BigEndian32(v)); }
inline std::string Tenths(uint32_t v) { return Status(0x7016, BigEndian32(v)); }

// A first-generation measurement with one packed value (1.5 with the default arguments).
inline std::string Measurement(uint16_t word, uint64_t mantissa = 0x180000000) {
    return Word(word) + Packed(3, mantissa);
}

// A source's decode state with its report reader over a test device, logging into a file.
class Rig {
public:
    explicit Rig(TQV_DeviceType kind = QV_CDC, TQV_PeerType peer = ptColdfire) : dev(ls.state.FLogID, kind) {
        dev.FPeerType = peer;
        reader = std::make_unique<TQV_ReportDevice>(&dev);
        st.FActualDevice = reader.get();
    }

    // One report through the binary processor, followed by the check the report fetch runs after
    // every "7015;" line; a failure text of that check is kept in `kept`.
    std::string Bin(const std::string& report) {
        std::string line = ProcessBinReport(st, saver, report);
        AfterLine(line);
        return line;
    }
    std::string Packed() {
        std::string line = ProcessPackedReport(st, saver);
        AfterLine(line);
        return line;
    }
    // n measurements of the given word.
    void Measurements(int n, uint16_t word) {
        for (int i = 0; i < n; ++i) Bin(Measurement(word));
    }

    bool Logged(const std::string& text) const { return ls.Logged(text); }
    size_t LogCount(const std::string& text) const {
        const std::string log = ls.Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    dectest::LoggedState ls;
    TDecodeState& st = ls.state;
    TTestDevice dev;
    std::unique_ptr<TQV_ReportDevice> reader;
    RecordingSaver saver;
    std::string kept;

private:
    void AfterLine(const std::string& line) {
        kept.clear();
        if (line.rfind("7015;", 0) == 0) kept = CheckDataPerSecondCounter(st, saver);
    }
};

}  // namespace proctest
