// Speed of the data server's fan-out: one source replays 24-channel phase reports as fast as it
// can while 0, 1, 10 or 100 subscribers on loopback read every line, beside a baseline in the
// same run: a plain program part that sends the same lines over as many loopback connections,
// one thread per connection, in 64 KiB writes, to readers of the same kind.
//
// Library: each iteration opens the recording, fetches every report (each line goes to every
// subscriber) and waits until every subscriber has read every line. Counters: lines fetched per
// second (the fetch loop alone), bytes delivered per second (all subscribers together, from the
// first fetch to the last byte read), the fetching thread's CPU per subscriber-line and its
// write-like system calls per line (/proc/thread-self/io). Every subscriber's lines are checked
// against the fetched ones (count and an order-sensitive hash); a difference fails the run.
//
// The same replay read by a second source of the library through "TCP:" (its receiver, ring,
// report reader and fetch): lines per second at that source, beside the lines per second of the
// one plain subscriber above. And the CPU an open "TCP:" source costs while nothing arrives.
//
// At the end the run prints the library's bytes per second against the baseline's, per count of
// subscribers, and the "TCP:" source's lines per second against the plain subscriber's:
// bench/data_server_bench --benchmark_filter=. (see the README).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpServer.h"
#include "platform/TcpClient.h"
#include "sources/LibraryMain.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"

namespace {

// Closes a source's connection as the close export does: under the source's lock, which the
// close lets go of while the device's own close runs.
void CloseSource(TSourceItem* s) {
    TSourceAccess access(*s, TSourceAccess::kEndsWaits);
    s->CloseConnection();
}

constexpr int kReports = 20000;
constexpr int kChannels = 24;
constexpr int kWaitMs = 60000;
constexpr size_t kBatch = 64 * 1024;
// Lines of 24 channels on their way from source A to source B: well below what B's 1 MiB ring holds.
constexpr int64_t kInFlight = 1500;

// Order-sensitive hash of a line, eight bytes at a time (the readers must not be what limits).
uint64_t Mix(uint64_t h, const char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    uint64_t tail = n;
    std::memcpy(&tail, p + i, n - i);
    h = (h ^ tail) * 0x100000001B3ull;
    return h ^ (h >> 31);
}
constexpr uint64_t kHashStart = 0xCBF29CE484222325ull;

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

// The reading side of one connection: its own listening socket on 127.0.0.1, a thread that
// accepts one connection and reads it to its end in large reads, checking the first line and
// hashing every other.
struct Reader {
    int listenFd = -1;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<int64_t> lines{0};
    int64_t bytes = 0;
    uint64_t hash = kHashStart;
    bool authenticated = false;
    std::atomic<bool> ready{false};  // accepted, and the first line read
    std::atomic<bool> ended{false};

    Reader() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listenFd, 1) == 0 &&
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        thread = std::thread([this] { Read(); });
    }
    ~Reader() {
        if (thread.joinable()) thread.join();
        ::close(listenFd);
    }
    void Read() {
        pollfd p{listenFd, POLLIN, 0};
        if (platform::PollWait(&p, 1, nullptr, kWaitMs) == platform::PollResult::Ready) {
            platform::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
            std::vector<char> buf(256 * 1024);
            size_t have = 0;
            bool first = true;
            for (;;) {
                if (have == buf.size()) buf.resize(buf.size() * 2);
                const ssize_t n = ::recv(fd.Get(), buf.data() + have, buf.size() - have, 0);
                if (n <= 0) break;
                have += static_cast<size_t>(n);
                size_t at = 0;
                int64_t got = 0;
                for (;;) {
                    const char* lf = static_cast<const char*>(std::memchr(buf.data() + at, '\n', have - at));
                    if (!lf) break;
                    const size_t end = static_cast<size_t>(lf - buf.data());
                    const size_t len = end > at && buf[end - 1] == '\r' ? end - 1 - at : end - at;
                    if (first) {
                        authenticated = std::string(buf.data() + at, len) == kTcpDataAuthLine;
                        first = false;
                        ready = true;
                    } else {
                        hash = Mix(hash, buf.data() + at, len);
                        bytes += static_cast<int64_t>(end + 1 - at);
                        ++got;
                    }
                    at = end + 1;
                }
                std::memmove(buf.data(), buf.data() + at, have - at);
                have -= at;
                lines += got;
            }
        }
        ended = true;
    }
    // Waits until the reader reads (the measurement starts with every reader at work, not with
    // threads that the system has yet to schedule for the first time).
    void WaitReady() const {
        const auto start = std::chrono::steady_clock::now();
        while (!ready.load() && !ended.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Waits until lines have come (or the connection ended, or a minute passed).
    void WaitFor(int64_t n) const {
        const auto start = std::chrono::steady_clock::now();
        while (lines.load() < n && !ended.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

std::string Ask(uint16_t port, const std::string& request) {
    platform::TcpClient c;
    if (!c.Connect({127, 0, 0, 1}, port, kWaitMs).Ok() || !c.WriteLine(request).Ok()) return "<failed>";
    std::string reply;
    return c.ReadLine(reply, 1000, kWaitMs).Ok() ? reply : "<no reply>";
}

// Times the calling thread has waited so far (blocked on a lock or in a system call).
int64_t ThreadWaits() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Write-like system calls of the calling thread so far (eventfd wake-ups, socket and file writes).
int64_t ThreadWriteCalls() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// The lines of the recording as the library fetches them, and their hash.
struct Fetched {
    std::vector<std::string> lines;
    uint64_t hash = kHashStart;
};
const Fetched& ReferenceLines() {
    static const Fetched* f = [] {
        QVLibraryInit();
        auto* r = new Fetched();
        TSourceItem* s = GetSource(CreateSource());
        if (s->OpenConnection(255, Recording(), "", false, false) == QV_No_Err) {
            while (s->HasDevice()) {
                std::string line;
                int64_t ms = 0;
                if (s->GetReport(line, ms) != QV_No_Err) break;
                if (line.empty()) continue;
                r->hash = Mix(r->hash, line.data(), line.size());
                r->lines.push_back(std::move(line));
            }
            CloseSource(s);
        }
        return r;
    }();
    return *f;
}

// Per count of subscribers, for the summary printed at the end: bytes per second delivered by the
// library and by the baseline, lines fetched per second, the fetching thread's CPU seconds per line.
std::map<int, double> g_library, g_baseline, g_fetchRate, g_fetchCpu;
// Lines per second read by the one plain subscriber and by a source through "TCP:".
double g_plainSubscriberLines = 0, g_remoteSourceLines = 0;

void BM_ReplayToSubscribers(benchmark::State& state) {
    QVLibraryInit();
    const int subscribers = static_cast<int>(state.range(0));
    const std::string& recording = Recording();
    double fetchSeconds = 0, totalSeconds = 0, fetchCpu = 0;
    int64_t fetched = 0, delivered = 0, deliveredBytes = 0, writeCalls = 0, waits = 0;
    for (auto _ : state) {
        TSourceItem* s = GetSource(CreateSource());
        std::shared_ptr<TQV_TcpServer> server = s->PrepareTcpServer();
        server->SetBindAddress("127.0.0.1");
        uint16_t port = 0;
        if (!s->StartTcpServer(port)) {
            state.SkipWithError("the data server does not start");
            return;
        }
        std::vector<std::unique_ptr<Reader>> subs;
        for (int i = 0; i < subscribers; ++i) {
            subs.push_back(std::make_unique<Reader>());
            if (Ask(port, "CONNECT 127.0.0.1:" + std::to_string(subs.back()->port)) != "OK") {
                state.SkipWithError("CONNECT refused");
                return;
            }
        }
        for (auto& sub : subs) sub->WaitReady();
        if (s->OpenConnection(255, recording, "", false, false) != QV_No_Err) {
            state.SkipWithError("the recording does not open");
            return;
        }
        uint64_t hash = kHashStart;
        int64_t lines = 0;
        const int64_t calls0 = ThreadWriteCalls();
        const int64_t waits0 = ThreadWaits();
        const double cpu0 = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        while (s->HasDevice()) {
            std::string line;
            int64_t ms = 0;
            if (s->GetReport(line, ms) != QV_No_Err) break;
            if (line.empty()) continue;
            hash = Mix(hash, line.data(), line.size());
            ++lines;
        }
        const auto fetchedAt = std::chrono::steady_clock::now();
        fetchCpu += ThreadCpuSeconds() - cpu0;
        writeCalls += ThreadWriteCalls() - calls0;
        waits += ThreadWaits() - waits0;
        // Delivered when every subscriber has read every line (a stop drops what a writer has
        // not yet taken, so the stop comes after).
        for (auto& sub : subs) sub->WaitFor(lines);
        const auto end = std::chrono::steady_clock::now();
        s->StopTcpServer();
        for (auto& sub : subs) sub->thread.join();
        for (auto& sub : subs) {
            if (!sub->authenticated || sub->lines.load() != lines || sub->hash != hash) {
                // A subscriber more than a queue's bound behind is dropped: the server's error says so.
                const std::string why = "a subscriber did not receive every line in order (" +
                                        std::to_string(sub->lines.load()) + " of " + std::to_string(lines) +
                                        "; " + server->LastErrorText() + ")";
                state.SkipWithError(why.c_str());
                return;
            }
            delivered += sub->lines.load();
            deliveredBytes += sub->bytes;
        }
        CloseSource(s);
        fetched += lines;
        fetchSeconds += std::chrono::duration<double>(fetchedAt - start).count();
        totalSeconds += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["fetched_lines_per_s"] = fetchSeconds > 0 ? static_cast<double>(fetched) / fetchSeconds : 0;
    state.counters["delivered_lines_per_s"] = totalSeconds > 0 ? static_cast<double>(delivered) / totalSeconds : 0;
    state.counters["fetch_cpu_us_per_subscriber_line"] =
        subscribers > 0 && fetched > 0 ? fetchCpu * 1e6 / static_cast<double>(fetched * subscribers) : 0;
    state.counters["fetch_write_calls_per_line"] =
        fetched > 0 ? static_cast<double>(writeCalls) / static_cast<double>(fetched) : 0;
    state.counters["fetch_waits_per_line"] = fetched > 0 ? static_cast<double>(waits) / static_cast<double>(fetched) : 0;
    state.SetItemsProcessed(fetched);
    state.SetBytesProcessed(deliveredBytes);
    if (subscribers > 0 && totalSeconds > 0) g_library[subscribers] = static_cast<double>(deliveredBytes) / totalSeconds;
    if (subscribers == 1 && totalSeconds > 0) g_plainSubscriberLines = static_cast<double>(delivered) / totalSeconds;
    if (fetchSeconds > 0 && fetched > 0) {
        g_fetchRate[subscribers] = static_cast<double>(fetched) / fetchSeconds;
        g_fetchCpu[subscribers] = fetchCpu / static_cast<double>(fetched);
    }
}
BENCHMARK(BM_ReplayToSubscribers)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Baseline: the same lines, sent over as many loopback connections by a plain program part, one
// thread per connection, each writing 64 KiB at a time.
void BM_PlainBatchedWrites(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const Fetched& ref = ReferenceLines();
    const int64_t lines = static_cast<int64_t>(ref.lines.size());
    double seconds = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Reader>> readers;
        std::vector<std::unique_ptr<platform::TcpClient>> senders;
        for (int i = 0; i < connections; ++i) {
            readers.push_back(std::make_unique<Reader>());
            senders.push_back(std::make_unique<platform::TcpClient>());
            if (!senders.back()->Connect({127, 0, 0, 1}, readers.back()->port, kWaitMs).Ok() ||
                !senders.back()->WriteLine(kTcpDataAuthLine).Ok()) {
                state.SkipWithError("no connection");
                return;
            }
        }
        for (auto& r : readers) r->WaitReady();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (auto& c : senders) {
            platform::TcpClient* conn = c.get();
            threads.emplace_back([conn, &ref, &go] {
                while (!go.load()) std::this_thread::yield();
                std::string batch;
                batch.reserve(kBatch + 4096);
                for (const std::string& line : ref.lines) {
                    batch += line;
                    batch += "\r\n";
                    if (batch.size() >= kBatch) {
                        (void)conn->Write(batch);
                        batch.clear();
                    }
                }
                if (!batch.empty()) (void)conn->Write(batch);
                conn->Shutdown();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        go = true;
        for (auto& r : readers) r->WaitFor(lines);
        const auto end = std::chrono::steady_clock::now();
        for (auto& t : threads) t.join();
        for (auto& r : readers) {
            r->thread.join();
            if (!r->authenticated || r->lines.load() != lines || r->hash != ref.hash) {
                state.SkipWithError("a reader did not receive every line in order");
                return;
            }
            bytes += r->bytes;
        }
        seconds += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(lines * connections * static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(bytes);
    if (seconds > 0) g_baseline[connections] = static_cast<double>(bytes) / seconds;
}
BENCHMARK(BM_PlainBatchedWrites)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
        uint64_t readHash = kHashStart;
        std::thread reader([&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            std::string line;
            int64_t ms = 0;
            while (std::chrono::steady_clock::now() < limit) {
                const int64_t want = served.load();
                if (want >= 0 && lines.load() >= want) break;
                b->GetReport(line, ms);
                if (line.empty()) continue;
                readHash = Mix(readHash, line.data(), line.size());
                ++lines;
            }
        });
        uint64_t hash = kHashStart;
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
            hash = Mix(hash, line.data(), line.size());
            ++fetched;
        }
        served = fetched;
        reader.join();
        const auto end = std::chrono::steady_clock::now();
        CloseSource(b);
        a->StopTcpServer();
        CloseSource(a);
        if (lines.load() != fetched || readHash != hash) {
            const std::string why = "B did not read every line in order: " + std::to_string(lines.load()) + " of " +
                                    std::to_string(fetched);
            state.SkipWithError(why.c_str());
            return;
        }
        read += lines.load();
        seconds += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["lines_per_s_at_B"] = seconds > 0 ? static_cast<double>(read) / seconds : 0;
    state.SetItemsProcessed(read);
    if (seconds > 0) g_remoteSourceLines = static_cast<double>(read) / seconds;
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
    CloseSource(b);
    a->StopTcpServer();
    state.counters["cpu_ms_per_s"] = wall > 0 ? 1000.0 * cpu / wall : 0;
}
BENCHMARK(BM_IdleRemoteSourceCpu)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

void PrintRatios() {
    if (g_remoteSourceLines > 0 && g_plainSubscriberLines > 0)
        std::printf("\nLines per second read through \"TCP:\" against the one plain subscriber: %.0f against %.0f = %.2f\n",
                    g_remoteSourceLines, g_plainSubscriberLines, g_remoteSourceLines / g_plainSubscriberLines);
    if (g_library.empty() || g_baseline.empty()) return;
    std::printf("\nBytes per second delivered, library against the plain batched writes:\n");
    for (const auto& [n, lib] : g_library) {
        const auto b = g_baseline.find(n);
        if (b == g_baseline.end() || b->second <= 0) continue;
        std::printf("  %3d subscribers: %7.1f MB/s against %7.1f MB/s = %.2f\n", n, lib / 1e6, b->second / 1e6,
                    lib / b->second);
    }
    const auto none = g_fetchRate.find(0);
    const auto noneCpu = g_fetchCpu.find(0);
    if (none == g_fetchRate.end() || noneCpu == g_fetchCpu.end()) return;
    std::printf("Fetching thread, against the same fetch without subscribers (%.0f lines/s, %.2f us CPU per line):\n",
                none->second, noneCpu->second * 1e6);
    for (const auto& [n, rate] : g_fetchRate) {
        if (n == 0) continue;
        const double cpu = g_fetchCpu[n];
        std::printf("  %3d subscribers: lines/s %.2f, CPU per subscriber-line %.3f us (%.3f us over the fetch alone)\n",
                    n, rate / none->second, cpu * 1e6 / n, (cpu - noneCpu->second) * 1e6 / n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintRatios();
    benchmark::Shutdown();
    return 0;
}
