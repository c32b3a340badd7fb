// Speed of report decoding.
//
// Value formats: one 24-channel report line per iteration.
//
// Whole path: frames as a card sends them are written into a device's receive ring, taken by the
// report reader and decoded into report lines, as a report fetch does. Each iteration handles one
// batch of frames (the ring is filled with the timer paused). Items are report lines, bytes are
// frame bytes. The split variants time the reader alone and the decoder alone on the same batch;
// the baseline only formats the same values with std::to_chars, the least any decoder must do.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_Report.h"
#include "core/QV_ReportDecoder.h"
#include "core/QV_ReportProcessing.h"
#include "sources/LibraryMain.h"

namespace {

using bench::AppendPacked;
using bench::EscapedFrame;
using bench::PhaseMantissa;
using bench::SecondsTimestamp;

std::string PackedValues() {
    std::string values;
    for (int i = 0; i < kMaxReportChannels; ++i) {
        const uint64_t m = 0x0123456789ABCull + static_cast<uint64_t>(i) * 977;
        values += static_cast<char>(0x30 | ((m >> 48) & 0x0F));
        for (int b = 5; b >= 0; --b) values += static_cast<char>((m >> (8 * b)) & 0xFF);
    }
    return values;
}

std::string DoubleValues(double start) {
    std::string values;
    for (int i = 0; i < kMaxReportChannels; ++i) {
        const uint64_t bits = std::bit_cast<uint64_t>(start + i * 0.125);
        for (int b = 0; b < 8; ++b) values += static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    return values;
}

void BM_FormatPackedPhase(benchmark::State& st) {
    TDecodeState s;
    const std::string values = PackedValues();
    std::string line;
    for (auto _ : st) {
        line.assign("0300");
        FormatPackedPhase(s, values, line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_FormatPackedPhase);

void BM_FormatPackedFrequency(benchmark::State& st) {
    TDecodeState s;
    s.FHeader = 0x3300;
    const std::string values = PackedValues();
    std::string line;
    for (auto _ : st) {
        line.assign("3300");
        FormatPackedFrequency(s, values, line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_FormatPackedFrequency);

void BM_ReadESPPhase(benchmark::State& st) {
    TDecodeState s;
    const std::string values = DoubleValues(1234.5);
    std::string line;
    for (auto _ : st) {
        line.assign("0300");
        ReadESPPhase(s, values, line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_ReadESPPhase);

void BM_FormatDemoValues(benchmark::State& st) {
    TDecodeState s;
    const std::string values = DoubleValues(-3.75);
    std::string line;
    for (auto _ : st) {
        line.assign("0300");
        FormatDemoValues(s, values, line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_FormatDemoValues);

// ---- whole path: ring, report reader, report processors ----

// A card whose frames are already in the receive ring: nothing to open, nothing to send.
class TBenchDevice : public TQV_BaseDevice {
public:
    TBenchDevice() : TQV_BaseDevice(-1, 1, nullptr, true) {
        FDeviceType = QV_CDC;
        FPeerType = ptColdfire;
        FPath = "bench";
        SetPortOpened(true);
    }
    ~TBenchDevice() override { ClosePort(); }
    bool CheckDeviceClosed() override { return false; }
    void ClosePort() override { SetPortOpened(false); }
    bool OpenPort(std::string& errorText) override {
        errorText.clear();
        SetPortOpened(true);
        return true;
    }
    bool DeviceWrite(const std::string&) override { return true; }
};

// The report file is off: lines are only counted.
class TCountingSaver : public TReportLineSaver {
public:
    void SaveReportLine(const std::string& line) override { bytes += line.size(); }
    size_t bytes = 0;
};

constexpr int kExponent = 7;
double PhaseValue(uint64_t m) { return std::ldexp(static_cast<double>(m), kExponent - 35); }

struct TBatch {
    std::string ring;                         // the frames as they arrive
    std::vector<std::string> reports;         // the reports the reader takes out of them
    std::vector<std::vector<double>> values;  // per line, the values the line shows
    int64_t lines = 0;
};

// 10 ms gate, 24 channels: a seconds timestamp after every 100 measurements.
TBatch PhaseBatch(int frames) {
    TBatch b;
    for (int f = 0; f < frames; ++f) {
        std::string report;
        if (f % 101 == 100) {
            report = SecondsTimestamp(static_cast<uint32_t>(f / 101));
            b.values.emplace_back();
        } else {
            report = {0x03, 0x00};
            std::vector<double> v;
            for (int c = 0; c < kMaxReportChannels; ++c) {
                const uint64_t m = PhaseMantissa(c, static_cast<uint64_t>(f));
                AppendPacked(report, kExponent, m);
                v.push_back(PhaseValue(m));
            }
            b.values.push_back(std::move(v));
        }
        b.ring += EscapedFrame(report);
        b.reports.push_back(std::move(report));
        ++b.lines;
    }
    return b;
}

// Packed blocks of 16 samples of 2 channels: one frame, sixteen report lines.
TBatch PackedBlockBatch(int frames) {
    constexpr int kSamples = 16;
    constexpr int kChannels = 2;
    TBatch b;
    for (int f = 0; f < frames; ++f) {
        std::string report = {static_cast<char>(0xF0 | (kSamples - 1)), 0x03, 0x00};
        for (int s = 0; s < kSamples; ++s) {
            std::vector<double> v;
            for (int c = 0; c < kChannels; ++c) {
                const uint64_t m = PhaseMantissa(c, static_cast<uint64_t>(f * kSamples + s));
                AppendPacked(report, kExponent, m);
                v.push_back(PhaseValue(m));
            }
            b.values.push_back(std::move(v));
            ++b.lines;
        }
        b.ring += EscapedFrame(report);
        b.reports.push_back(std::move(report));
    }
    return b;
}

constexpr int kBatchFrames = 2000;
const TBatch& Phase() {
    static const TBatch* batch = new TBatch(PhaseBatch(kBatchFrames));
    return *batch;
}
const TBatch& Blocks() {
    static const TBatch* batch = new TBatch(PackedBlockBatch(kBatchFrames / 8));
    return *batch;
}

// The report fetch's part: a report from the reader, or the next sample of a held block.
struct TPath {
    TBenchDevice dev;
    TQV_ReportDevice reader{&dev};
    TDecodeState st;
    TCountingSaver saver;

    TPath() { st.FActualDevice = &reader; }

    // Decodes everything in the ring; returns the lines delivered.
    int64_t Drain() {
        int64_t lines = 0;
        std::string raw;
        for (;;) {
            std::string line;
            if (st.FSamplesLeft > 0) {
                line = ProcessPackedReport(st, saver);
            } else {
                if (reader.GetReport(raw) != QV_No_Err || raw.empty()) break;
                line = ProcessBinReport(st, saver, raw);
            }
            if (line.rfind("7015;", 0) == 0) benchmark::DoNotOptimize(CheckDataPerSecondCounter(st, saver));
            benchmark::DoNotOptimize(line.data());
            ++lines;
        }
        return lines;
    }
};

void Report(benchmark::State& state, const TBatch& b) {
    state.SetItemsProcessed(state.iterations() * b.lines);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.ring.size()));
}

void WholePath(benchmark::State& state, const TBatch& b) {
    TPath path;
    for (auto _ : state) {
        state.PauseTiming();
        path.dev.ReceiveBuffer()->WriteAnsiStringAll(b.ring);
        state.ResumeTiming();
        if (path.Drain() != b.lines) state.SkipWithError("lines lost");
    }
    Report(state, b);
}

void ReaderOnly(benchmark::State& state, const TBatch& b) {
    TBenchDevice dev;
    TQV_ReportDevice reader(&dev);
    std::string raw;
    for (auto _ : state) {
        state.PauseTiming();
        dev.ReceiveBuffer()->WriteAnsiStringAll(b.ring);
        state.ResumeTiming();
        size_t n = 0;
        while (reader.GetReport(raw) == QV_No_Err && !raw.empty()) ++n;
        if (n != b.reports.size()) state.SkipWithError("frames lost");
    }
    Report(state, b);
}

void DecodeOnly(benchmark::State& state, const TBatch& b) {
    TPath path;
    for (auto _ : state) {
        for (const std::string& report : b.reports) {
            benchmark::DoNotOptimize(ProcessBinReport(path.st, path.saver, report).data());
            while (path.st.FSamplesLeft > 0) benchmark::DoNotOptimize(ProcessPackedReport(path.st, path.saver).data());
        }
    }
    Report(state, b);
}

// The decoder's value format alone on the same values, into a line that is reused: what the
// processors add around it is the difference to DecodeOnly.
void FormatOnly(benchmark::State& state, const TBatch& b) {
    TDecodeState st;
    st.FHeader = 0x0300;
    std::vector<std::string> samples;
    for (const std::string& report : b.reports) {
        if (static_cast<uint8_t>(report[0]) == 0x70) continue;  // timestamps carry no values
        const bool block = static_cast<uint8_t>(report[0]) >= 0xF0;
        const size_t first = block ? 3 : 2;
        const size_t size =
            block ? (report.size() - first) / ((static_cast<uint8_t>(report[0]) & 0x0F) + 1u) : report.size() - first;
        for (size_t at = first; at + size <= report.size(); at += size) samples.push_back(report.substr(at, size));
    }
    std::string line;
    for (auto _ : state) {
        for (const std::string& sample : samples) {
            line.assign("0300");
            FormatPackedPhase(st, sample, line);
            benchmark::DoNotOptimize(line.data());
        }
    }
    Report(state, b);
}

void Baseline(benchmark::State& state, const TBatch& b) {
    std::string line;
    for (auto _ : state) {
        for (const std::vector<double>& values : b.values) {
            bench::BaselineLine(line, values);
            benchmark::DoNotOptimize(line.data());
        }
    }
    Report(state, b);
}

void BM_PhaseReports_WholePath(benchmark::State& s) { WholePath(s, Phase()); }
void BM_PhaseReports_ReaderOnly(benchmark::State& s) { ReaderOnly(s, Phase()); }
void BM_PhaseReports_DecodeOnly(benchmark::State& s) { DecodeOnly(s, Phase()); }
void BM_PhaseReports_FormatOnly(benchmark::State& s) { FormatOnly(s, Phase()); }
void BM_PhaseReports_Baseline(benchmark::State& s) { Baseline(s, Phase()); }
void BM_PackedBlocks_WholePath(benchmark::State& s) { WholePath(s, Blocks()); }
void BM_PackedBlocks_ReaderOnly(benchmark::State& s) { ReaderOnly(s, Blocks()); }
void BM_PackedBlocks_DecodeOnly(benchmark::State& s) { DecodeOnly(s, Blocks()); }
void BM_PackedBlocks_FormatOnly(benchmark::State& s) { FormatOnly(s, Blocks()); }
void BM_PackedBlocks_Baseline(benchmark::State& s) { Baseline(s, Blocks()); }
BENCHMARK(BM_PhaseReports_WholePath);
BENCHMARK(BM_PhaseReports_ReaderOnly);
BENCHMARK(BM_PhaseReports_DecodeOnly);
BENCHMARK(BM_PhaseReports_FormatOnly);
BENCHMARK(BM_PhaseReports_Baseline);
BENCHMARK(BM_PackedBlocks_WholePath);
BENCHMARK(BM_PackedBlocks_ReaderOnly);
BENCHMARK(BM_PackedBlocks_DecodeOnly);
BENCHMARK(BM_PackedBlocks_FormatOnly);
BENCHMARK(BM_PackedBlocks_Baseline);

}  // namespace

// The library's units (log service, device lists) are loaded as an application's loader would.
int main(int argc, char** argv) {
    QVLibraryInit();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QVLibraryFinalize();
    return 0;
}
