// Speed of the data server: one source replays 24-channel phase reports as fast as it can while
// 0, 1, 10 or 100 subscribers on loopback read every line.
//
// Each iteration opens the recording, fetches every report (each line goes to every subscriber)
// and waits until every subscriber has read every line. Counters: lines fetched per second (the fetch loop alone) and lines delivered
// per second (all subscribers together, from the first fetch to the last line read). Every
// subscriber's lines are checked against the fetched ones (count and an order-sensitive hash);
// a difference fails the run.
//
// The same replay read by a second source of the library through "TCP:" (its receiver, ring,
// report reader and fetch), beside the one plain subscriber above: lines per second at the
// second source. And the CPU an open "TCP:" source costs while nothing arrives.
#include <benchmark/benchmark.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpServer.h"
#include "sources/QV_Source.h"
#include "platform/TcpClient.h"
#include "sources/LibraryMain.h"
#include "sources/MultiSource.h"

namespace {

constexpr int kReports = 10000;
constexpr int kChannels = 24;
constexpr int kWaitMs = 20000;
// Lines of 24 channels on their way from source A to source B: well below what B's 1 MiB ring holds.
constexpr int64_t kInFlight = 1500;

uint64_t Mix(uint64_t h, const std::string& line) {
    for (const char c : line) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    return (h ^ 0x0A) * 0x100000001B3ull;
}

// The recording: escaped frames of 24-channel phase reports, a seconds timestamp now and then.
const std::string& Recording() {
    static const std::string* path = [] {
        std::string bytes;
        for (int f = 0; f < kReports; ++f) {
            std::string report;
            if (f % 101 == 100) {
                report = bench::SecondsTimestamp(static_cast<uint32_t>(f));
            } else {
                report = {0x03, 0x00};
                for (int c = 0; c < kChannels; ++c) {
                    const uint64_t m = (uint64_t(c + 1) * 0x12345678ABull + uint64_t(f) * 0x3B9ACA07ull) &
                                       ((uint64_t(1) << 52) - 1);
                    bench::AppendPacked(report, 7, m);
                }
            }
            bytes += FrameUsbReport(report);
        }
        char name[] = "/tmp/qv_bench_serverXXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) ::close(fd);
        std::ofstream(name, std::ios::binary) << bytes;
        return new std::string(name);
    }();
    return *path;
}

// One subscriber: its own data server on 127.0.0.1, read by a thread of its own.
struct Subscriber {
    platform::TcpClient listenerSide;
    int listenFd = -1;
    uint16_t port = 0;
    std::thread reader;
    std::atomic<int64_t> lines{0};
    uint64_t hash = 0xCBF29CE484222325ull;
    bool authenticated = false;

    Subscriber() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listenFd, 1) == 0 &&
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        reader = std::thread([this] { Read(); });
    }
    ~Subscriber() {
        if (reader.joinable()) reader.join();
        ::close(listenFd);
    }
    void Read() {
        pollfd p{listenFd, POLLIN, 0};
        if (platform::PollWait(&p, 1, nullptr, kWaitMs) != platform::PollResult::Ready) return;
        platform::TcpClient c;
        c.Adopt(platform::UniqueFd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)));
        std::string line;
        if (!c.ReadLine(line, 1 << 16, kWaitMs).Ok()) return;
        authenticated = line == kTcpDataAuthLine;
        while (c.ReadLine(line, 1 << 16, kWaitMs).Ok()) {
            hash = Mix(hash, line);
            ++lines;
        }
    }
};

std::string Ask(uint16_t port, const std::string& request) {
    platform::TcpClient c;
    if (!c.Connect({127, 0, 0, 1}, port, kWaitMs).Ok() || !c.WriteLine(request).Ok()) return "<failed>";
    std::string reply;
    return c.ReadLine(reply, 1000, kWaitMs).Ok() ? reply : "<no reply>";
}

void BM_ReplayToSubscribers(benchmark::State& state) {
    QVLibraryInit();
    const int subscribers = static_cast<int>(state.range(0));
    const std::string& recording = Recording();
    double fetchSeconds = 0, totalSeconds = 0;
    int64_t fetched = 0, delivered = 0;
    for (auto _ : state) {
        TSourceItem* s = GetSource(CreateSource());
        std::shared_ptr<TQV_TcpServer> server = s->PrepareTcpServer();
        server->SetBindAddress("127.0.0.1");
        uint16_t port = 0;
        if (!s->StartTcpServer(port)) {
            state.SkipWithError("the data server does not start");
            return;
        }
        std::vector<std::unique_ptr<Subscriber>> subs;
        for (int i = 0; i < subscribers; ++i) {
            subs.push_back(std::make_unique<Subscriber>());
            if (Ask(port, "CONNECT 127.0.0.1:" + std::to_string(subs.back()->port)) != "OK") {
                state.SkipWithError("CONNECT refused");
                return;
            }
        }
        if (s->OpenConnection(255, recording, "", false, false) != QV_No_Err) {
            state.SkipWithError("the recording does not open");
            return;
        }
        uint64_t hash = 0xCBF29CE484222325ull;
        int64_t lines = 0;
        const auto start = std::chrono::steady_clock::now();
        while (s->HasDevice()) {
            std::string line;
            int64_t ms = 0;
            if (s->GetReport(line, ms) != QV_No_Err) break;
            if (line.empty()) continue;
            hash = Mix(hash, line);
            ++lines;
        }
        const auto fetchedAt = std::chrono::steady_clock::now();
        // Delivered when every subscriber has read every line (a stop drops what a writer has
        // not yet taken, so the stop comes after).
        for (auto& sub : subs)
            while (sub->lines.load() < lines && std::chrono::steady_clock::now() - fetchedAt < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto end = std::chrono::steady_clock::now();
        s->StopTcpServer();
        for (auto& sub : subs) sub->reader.join();
        for (auto& sub : subs) {
            if (!sub->authenticated || sub->lines.load() != lines || sub->hash != hash) {
                state.SkipWithError("a subscriber did not receive every line in order");
                return;
            }
            delivered += sub->lines.load();
        }
        s->CloseConnection();
        fetched += lines;
        fetchSeconds += std::chrono::duration<double>(fetchedAt - start).count();
        totalSeconds += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["fetched_lines_per_s"] = fetchSeconds > 0 ? static_cast<double>(fetched) / fetchSeconds : 0;
    state.counters["delivered_lines_per_s"] = totalSeconds > 0 ? static_cast<double>(delivered) / totalSeconds : 0;
    state.SetItemsProcessed(fetched);
}
BENCHMARK(BM_ReplayToSubscribers)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Source A replays and serves; source B reads every line through "TCP:" on its own thread.
void BM_ReplayToRemoteSource(benchmark::State& state) {
    QVLibraryInit();
    const std::string& recording = Recording();
    double seconds = 0;
    int64_t read = 0;
    for (auto _ : state) {
        TSourceItem* a = GetSource(CreateSource());
        TSourceItem* b = GetSource(CreateSource());
        a->PrepareTcpServer()->SetBindAddress("127.0.0.1");
        uint16_t port = 0;
        if (!a->StartTcpServer(port)) {
            state.SkipWithError("the data server does not start");
            return;
        }
        // B reads blocking: an empty ring waits for the receive event instead of asking again.
        if (b->OpenConnection(255, "TCP:127.0.0.1", std::to_string(port), true, false) != QV_No_Err) {
            state.SkipWithError("TCP: does not open");
            return;
        }
        if (a->OpenConnection(255, recording, "", false, false) != QV_No_Err) {
            state.SkipWithError("the recording does not open");
            return;
        }
        std::atomic<int64_t> served{-1};
        std::atomic<int64_t> lines{0};
        uint64_t readHash = 0xCBF29CE484222325ull;
        std::thread reader([&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            std::string line;
            int64_t ms = 0;
            while (std::chrono::steady_clock::now() < limit) {
                const int64_t want = served.load();
                if (want >= 0 && lines.load() >= want) break;
                b->GetReport(line, ms);
                if (line.empty()) continue;
                readHash = Mix(readHash, line);
                ++lines;
            }
        });
        uint64_t hash = 0xCBF29CE484222325ull;
        int64_t fetched = 0;
        const auto start = std::chrono::steady_clock::now();
        while (a->HasDevice()) {
            // At most a ring's worth of lines on their way: a live stream that outruns its reader
            // by more loses what the full ring cannot take, and the reader's pace is measured.
            while (fetched - lines.load() > kInFlight) std::this_thread::yield();
            std::string line;
            int64_t ms = 0;
            if (a->GetReport(line, ms) != QV_No_Err) break;
            if (line.empty()) continue;
            hash = Mix(hash, line);
            ++fetched;
        }
        served = fetched;
        reader.join();
        const auto end = std::chrono::steady_clock::now();
        b->CloseConnection();
        a->StopTcpServer();
        a->CloseConnection();
        if (lines.load() != fetched || readHash != hash) {
            state.SkipWithError(("B did not read every line in order: " + std::to_string(lines.load()) + " of " +
                                 std::to_string(fetched))
                                    .c_str());
            return;
        }
        read += lines.load();
        seconds += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["lines_per_s_at_B"] = seconds > 0 ? static_cast<double>(read) / seconds : 0;
    state.SetItemsProcessed(read);
}
BENCHMARK(BM_ReplayToRemoteSource)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An open "TCP:" source (and the server it reads) while nothing arrives: CPU per second of the
// whole process, beside the same second with no source open.
void BM_IdleRemoteSourceCpu(benchmark::State& state) {
    QVLibraryInit();
    const bool open = state.range(0) != 0;
    TSourceItem* a = GetSource(CreateSource());
    TSourceItem* b = GetSource(CreateSource());
    if (open) {
        a->PrepareTcpServer()->SetBindAddress("127.0.0.1");
        uint16_t port = 0;
        if (!a->StartTcpServer(port) ||
            b->OpenConnection(255, "TCP:127.0.0.1", std::to_string(port), false, false) != QV_No_Err) {
            state.SkipWithError("TCP: does not open");
            return;
        }
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += ProcessCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    b->CloseConnection();
    a->StopTcpServer();
    state.counters["cpu_ms_per_s"] = wall > 0 ? 1000.0 * cpu / wall : 0;
}
BENCHMARK(BM_IdleRemoteSourceCpu)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// Baseline: the same lines written straight to one loopback socket, one write per line.
void BM_PlainSocketWrite(benchmark::State& state) {
    Subscriber sub;
    platform::TcpClient c;
    if (!c.Connect({127, 0, 0, 1}, sub.port, kWaitMs).Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    (void)c.WriteLine(kTcpDataAuthLine);
    const std::string line = "0300;" + std::string(24 * 12, '1');
    int64_t n = 0;
    for (auto _ : state) {
        (void)c.WriteLine(line);
        ++n;
    }
    c.Shutdown();
    sub.reader.join();
    if (sub.lines.load() != n) state.SkipWithError("lines lost");
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_PlainSocketWrite);

}  // namespace

BENCHMARK_MAIN();
