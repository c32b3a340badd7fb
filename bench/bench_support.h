// Shared by the benchmarks: card frames as a first-generation card sends them.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/card_frames.h"

namespace bench {

// The main of a benchmark program: runs the benchmarks its arguments select, then calls
// printFigures, which prints their figures against the baselines of the same run.
inline int RunThenPrint(int argc, char** argv, void (*printFigures)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printFigures();
    return 0;
}

using card_frames::EscapedFrame;

// One packed value: exponent nibble and 52-bit mantissa in 7 bytes.
inline void AppendPacked(std::string& report, int exponent, uint64_t m) {
    report += static_cast<char>((exponent << 4) | ((m >> 48) & 0x0F));
    for (int b = 5; b >= 0; --b) report += static_cast<char>((m >> (8 * b)) & 0xFF);
}

// Phase of channel c in sample f: each channel runs at its own rate and its 52-bit counter wraps
// now and then, so the unwrapping has work to do.
inline uint64_t PhaseMantissa(int c, uint64_t f) {
    return (uint64_t(c + 1) * 0x00012345678ABull + f * (0x0000003B9ACA07ull + uint64_t(c) * 977)) &
           ((uint64_t(1) << 52) - 1);
}

// A seconds time stamp report ($70 $15 and the count, big-endian), as a card sends once a second.
inline std::string SecondsTimestamp(uint32_t s) {
    return {0x70,
            0x15,
            static_cast<char>(s >> 24),
            static_cast<char>(s >> 16),
            static_cast<char>(s >> 8),
            static_cast<char>(s)};
}

// The baseline a decoded line is measured against: header digits, then per value ";" and the
// value with 9 decimals right-aligned in 26 characters, formatted by std::to_chars.
inline void BaselineLine(std::string& line, const std::vector<double>& values) {
    line.assign("0300");
    for (double x : values) {
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 9);
        const size_t len = static_cast<size_t>(res.ptr - buf);
        line += ';';
        if (len < 26) line.append(26 - len, ' ');
        line.append(buf, len);
    }
}

// CPU milliseconds of the whole process so far.
inline double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Each iteration one second of waiting; the counter cpu_ms_per_s says what the process spent
// meanwhile (what an idle open device costs, beside a run without one).
inline void IdleSeconds(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        const double before = ProcessCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += ProcessCpuMs() - before;
        state.SetIterationTime(1.0);
    }
    state.counters["cpu_ms_per_s"] = cpu / static_cast<double>(state.iterations());
}

// A recording of phase measurements in a new folder under /tmp (left to the system's cleaning):
// frames reports at a 10 ms gate with the given channels and exponent, a seconds time stamp after
// every 100 measurements. Its file name.
inline std::string WritePhaseRecording(int frames, int channels, int exponent) {
    char pattern[] = "/tmp/qv_bench_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    std::string bytes;
    for (int f = 0; f < frames; ++f) {
        std::string report;
        if (f % 101 == 100) {
            report = SecondsTimestamp(static_cast<uint32_t>(f / 101));
        } else {
            report = {0x03, 0x00};
            for (int c = 0; c < channels; ++c) AppendPacked(report, exponent, PhaseMantissa(c, static_cast<uint64_t>(f)));
        }
        bytes += EscapedFrame(report);
    }
    const std::string name = std::string(dir ? dir : "/tmp") + "/bench.bin";
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
}

}  // namespace bench
