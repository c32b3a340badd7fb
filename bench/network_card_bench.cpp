// Speed of a network card through the exports, against the fake card on loopback (and a fake
// "ping" first on PATH).
//
// Streams: the card sends, as fast as loopback takes them, CDC blocks full of 24-channel packed
// phase reports (a first-generation card), then second-generation frames of 24 values; the
// application fetches report lines with Multi_GetReport until it has them all. Items are lines,
// bytes the bytes on the wire. Beside each, the baseline of the same run: the same bytes sent
// over a plain loopback connection, read with recv and decoded by hand (blocks or frames cut,
// escaped frames undone, every value formatted with std::to_chars). Goal: the library at least
// half the baseline's rate.
//
// Idle card: the CPU an open card costs while it sends nothing, in CPU milliseconds per second,
// beside the same second of the process without a card. Goal: under 5 ms per second.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "qv_library.h"
#include "sources/LibraryMain.h"
#include "tests/fakes/cdc_blocks.h"
#include "tests/fakes/network_card.h"
#include "tests/unit/feed_test_support.h"

namespace {

constexpr int kReports = 2000;

// CDC: 24 packed phase values per report, a seconds report after every 100; blocks of 480-byte
// bodies (payload at offset 0) whose read addresses follow the stream.
std::string CdcWire(int64_t& lines) {
    std::string stream;
    for (int f = 0; f < kReports; ++f) {
        std::string report;
        if (f % 101 == 100) {
            report = bench::SecondsTimestamp(static_cast<uint32_t>(f / 101));
        } else {
            report = std::string("\x03\x00", 2);
            for (int c = 0; c < 24; ++c) bench::AppendPacked(report, 7, bench::PhaseMantissa(c, static_cast<uint64_t>(f)));
        }
        stream += bench::EscapedFrame(report);
        ++lines;
    }
    std::string wire;
    cdc_blocks::BlockSpec spec;
    for (size_t at = 0; at < stream.size(); at += spec.blockSize) {
        const std::string part = stream.substr(at, spec.blockSize);
        spec.readAddress = static_cast<uint32_t>(0x100 + at);
        wire += cdc_blocks::Block(part, spec);
    }
    return wire;
}

// Second generation: phase frames of 24 values every 10 ms of FPGA time (gate code 3).
std::string EspWire(int64_t& lines) {
    std::string wire;
    for (int f = 0; f < kReports; ++f) {
        std::string area;
        for (int c = 0; c < 24; ++c) area += feedtest::LEDouble(1e6 * (c + 1) + 0.125 * f);
        wire += feedtest::EspFrame(0x03, area, static_cast<uint16_t>((10 * f) % 20000), 0,
                                   static_cast<uint32_t>(0x100 + 52 * f));
        ++lines;
    }
    return wire;
}

// The card, its ping and an open source on it.
struct TOpenCard {
    fakecard::FakePing ping;
    fakecard::FakeCard card;
    int32_t id = -1;
    bool ok = false;

    TOpenCard() {
        QVLibraryInit();
        ping.Answer(card.Host());
        id = CreateMultiSource();
        // QV_BENCH_LOG=folder: the source's debug log goes there (to see what a run did).
        if (const char* folder = std::getenv("QV_BENCH_LOG")) {
            Multi_SetOutputPath(id, folder);
            Multi_Debug(id, 1, "bench");
        }
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%s", card.Host().c_str());
        ok = Multi_OpenConnection(id, buf, 1) == 1 && card.WaitLink();
    }
    ~TOpenCard() { Multi_CloseConnection(id); }
};

void LibraryStream(benchmark::State& state, bool esp) {
    TOpenCard c;
    if (!c.ok) {
        state.SkipWithError("the card did not open");
        return;
    }
    int64_t lines = 0;
    const std::string wire = esp ? EspWire(lines) : CdcWire(lines);
    char buf[1024];
    for (auto _ : state) {
        std::thread sender([&] { c.card.Send(wire); });
        int64_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got < lines && std::chrono::steady_clock::now() < deadline) {
            const int r = Multi_GetReport(c.id, buf);
            // Lines of 24 values may be longer than the buffer (6). Second generation: the
            // library adds its own time stamps (7016) every 100 ms.
            if ((r == 1 || r == 6) && buf[0] != '\0' && !(esp && buf[0] == '7')) ++got;
        }
        sender.join();
        if (got < lines) {
            state.SkipWithError(("lines lost: " + std::to_string(got) + " of " + std::to_string(lines)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// ---- the baseline: plain loopback and a decoder by hand ----

struct TPlainLink {
    int rx = -1, tx = -1;
    TPlainLink() {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(l, 1);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
        tx = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(tx, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        rx = ::accept(l, nullptr, nullptr);
        ::close(l);
    }
    ~TPlainLink() {
        ::close(rx);
        ::close(tx);
    }
};

uint32_t BE32At(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
           uint32_t(uint8_t(s[at + 3]));
}

// Escaped frames of a CDC payload stream into lines of 24 values.
int64_t DecodeFrames(std::string& frames, std::string& line, std::vector<double>& values) {
    int64_t lines = 0;
    size_t at = 0;
    for (;;) {
        const size_t end = frames.find('\xBF', at);
        if (end == std::string::npos) break;
        std::string report;
        for (size_t i = at + 2; i + 1 < end; ++i) {
            if (uint8_t(frames[i]) == 0xBC && i + 1 < end) report += static_cast<char>(uint8_t(frames[++i]) - 4);
            else report += frames[i];
        }
        values.clear();
        for (size_t v = 2; v + 7 <= report.size(); v += 7) {
            uint64_t m = uint8_t(report[v]) & 0x0F;
            for (int b = 1; b < 7; ++b) m = (m << 8) | uint8_t(report[v + b]);
            values.push_back(std::ldexp(static_cast<double>(m), (uint8_t(report[v]) >> 4) - 52));
        }
        bench::BaselineLine(line, values);
        benchmark::DoNotOptimize(line.data());
        ++lines;
        at = end + 1;
    }
    frames.erase(0, at);
    return lines;
}

void BaselineStream(benchmark::State& state, bool esp) {
    int64_t lines = 0;
    const std::string wire = esp ? EspWire(lines) : CdcWire(lines);
    TPlainLink link;
    std::string in, frames, line;
    std::vector<double> values;
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        std::thread sender([&] { fakecard::detail::WriteAll(link.tx, wire); });
        size_t received = 0;
        int64_t got = 0;
        while (received < wire.size()) {
            const ssize_t n = ::recv(link.rx, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
            in.append(buf.data(), static_cast<size_t>(n));
            size_t at = 0;
            if (esp) {
                while (in.size() - at >= 16) {
                    const size_t size = 16 + 8 * uint8_t(in[at + 5]);
                    if (in.size() - at < size) break;
                    values.clear();
                    for (size_t v = at + 16; v < at + size; v += 8) {
                        double d;
                        std::memcpy(&d, in.data() + v, 8);
                        values.push_back(d);
                    }
                    bench::BaselineLine(line, values);
                    benchmark::DoNotOptimize(line.data());
                    ++got;
                    at += size;
                }
            } else {
                while (in.size() - at >= 32) {
                    const size_t size = 32 + BE32At(in, at + 4);
                    if (in.size() - at < size) break;
                    const uint32_t count = BE32At(in, at + 8);
                    const uint32_t offset = (BE32At(in, at + 4) - 1) & BE32At(in, at + 12);
                    frames.append(in, at + 32 + offset, count);
                    at += size;
                }
                got += DecodeFrames(frames, line, values);
            }
            in.erase(0, at);
        }
        sender.join();
        if (got != lines) {
            state.SkipWithError(("lines lost: " + std::to_string(got) + " of " + std::to_string(lines)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

void BM_NetCardCdcLines(benchmark::State& state) { LibraryStream(state, false); }
void BM_NetCardCdcBaseline(benchmark::State& state) { BaselineStream(state, false); }
void BM_NetCardEspLines(benchmark::State& state) { LibraryStream(state, true); }
void BM_NetCardEspBaseline(benchmark::State& state) { BaselineStream(state, true); }
BENCHMARK(BM_NetCardCdcLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetCardCdcBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetCardEspLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetCardEspBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdleSecond(benchmark::State& state, bool withCard) {
    std::unique_ptr<TOpenCard> card;
    if (withCard) {
        card = std::make_unique<TOpenCard>();
        if (!card->ok) {
            state.SkipWithError("the card did not open");
            return;
        }
    }
    bench::IdleSeconds(state);
}

void BM_NetCardIdle(benchmark::State& state) { IdleSecond(state, true); }
void BM_NetCardIdleBaseline(benchmark::State& state) { IdleSecond(state, false); }
BENCHMARK(BM_NetCardIdle)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetCardIdleBaseline)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
