// One source used from several application threads at once, as a measuring application does: one
// thread fetches the reports while others poll the source's state (a GUI thread asking for the
// buffer fill level and the pending commands). Each scenario runs beside its baseline without
// pollers in the same run, and the ratios are printed at the end:
//
// - FastReplay: a looping replay, not paced: lines per second with 3 pollers at 1000 polls per
//   second each, and with one poller in a tight loop, against no pollers;
// - DemoData: the simulated card at its fastest gate (1 ms): lines per second with 3 pollers, and
//   whether every simulated line arrived (time stamps in a row, 1000 measurements between two of
//   them, no overflow or cleared-buffer report);
// - PacedReplay: a replay paced at a 1 ms gate with blocking I/O: fetch calls per delivered line
//   and the fetching thread's CPU, with 3 pollers against none;
// - IdlePacedReplay: a replay paced at a 20 s gate with a blocking fetch loop: the process's CPU
//   while the fetch waits for the next measurement.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "qv_library.h"
#include "sources/LibraryMain.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kChannels = 4;
constexpr int kExponent = 7;
constexpr int kPollers = 3;
constexpr auto kPollPeriod = std::chrono::microseconds(1000);  // 1000 polls per second per poller

// Figures of the scenarios by name, for the ratios printed after the run.
std::map<std::string, double>& Figures() {
    static std::map<std::string, double> figures;
    return figures;
}

const std::string& BenchFolder() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qv_contention_bench_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// A recording of `frames` 4-channel measurements whose header carries gateCode, with a seconds
// time stamp after every 100 measurements when stamps is set.
std::string MakeRecording(const std::string& name, int gateCode, int frames, bool stamps) {
    std::string bytes;
    for (int f = 0; f < frames; ++f) {
        std::string report;
        if (stamps && f % 101 == 100) {
            report = bench::SecondsTimestamp(static_cast<uint32_t>(f / 101));
        } else {
            report = {static_cast<char>(gateCode), 0x00};
            for (int c = 0; c < kChannels; ++c)
                bench::AppendPacked(report, kExponent, bench::PhaseMantissa(c, static_cast<uint64_t>(f)));
        }
        bytes += bench::EscapedFrame(report);
    }
    const std::string path = BenchFolder() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A new source opened on the connection; -1 (and the benchmark skipped) when it does not open.
int32_t Open(benchmark::State& state, const std::string& connection, bool blockingIO) {
    QVLibraryInit();
    const int32_t id = CreateMultiSource();
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", connection.c_str());
    if (Multi_OpenConnection(id, buf, blockingIO ? 1 : 0) == 1) return id;
    state.SkipWithError(("not opened: " + connection).c_str());
    return -1;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Threads that poll a source's state while they run: paced (1000 polls per second each,
// alternating the two queries) or in a tight loop.
class Pollers {
public:
    Pollers(int32_t id, int count, bool tight) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, id, tight] {
                auto next = SteadyClock::now();
                for (uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
                    if (n % 2 == 0)
                        benchmark::DoNotOptimize(Multi_GetBufferAmount(id));
                    else
                        benchmark::DoNotOptimize(Multi_GetPendingCmdsCount(id));
                    polls_.fetch_add(1, std::memory_order_relaxed);
                    if (!tight) {
                        next += kPollPeriod;
                        std::this_thread::sleep_until(next);
                    }
                }
            });
    }
    ~Pollers() { Stop(); }
    void Stop() {
        stop_.store(true);
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    uint64_t Polls() const { return polls_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> polls_{0};
    std::vector<std::thread> threads_;
};

// What one fetching thread saw in a given time.
struct FetchRun {
    double seconds = 0;
    double cpuSeconds = 0;  // of the fetching thread
    int64_t calls = 0;
    int64_t lines = 0;
    int64_t failures = 0;  // results other than 1
    std::vector<std::string> kept;  // the lines, when asked for
};

FetchRun FetchFor(int32_t id, std::chrono::milliseconds duration, bool keepLines) {
    FetchRun run;
    char buf[1024];
    const double cpu0 = ThreadCpuSeconds();
    const auto start = SteadyClock::now();
    const auto end = start + duration;
    while (SteadyClock::now() < end) {
        const int32_t r = Multi_GetReport(id, buf);
        ++run.calls;
        if (r != 1) ++run.failures;
        if (buf[0] != '\0') {
            ++run.lines;
            if (keepLines) run.kept.emplace_back(buf);
        }
    }
    run.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    run.cpuSeconds = ThreadCpuSeconds() - cpu0;
    return run;
}

// The benchmark's iterations: each fetches for duration while the pollers run and reports its
// time. Gives the totals of all of them; onRun sees each run with the polls made meanwhile.
template <typename OnRun>
FetchRun Iterate(benchmark::State& state, int32_t id, int pollers, bool tight, std::chrono::milliseconds duration,
                 bool keepLines, OnRun onRun) {
    FetchRun total;
    for (auto _ : state) {
        Pollers p(id, pollers, tight);
        const FetchRun run = FetchFor(id, duration, keepLines);
        p.Stop();
        state.SetIterationTime(run.seconds);
        total.seconds += run.seconds;
        total.cpuSeconds += run.cpuSeconds;
        total.calls += run.calls;
        total.lines += run.lines;
        total.failures += run.failures;
        onRun(run, p.Polls());
    }
    return total;
}

// ---- FastReplay ----

// Arg: 0 = no pollers, 1 = 3 paced pollers, 2 = one tight poller.
void BM_Contention_FastReplay(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    static const std::string path = MakeRecording("fast.bin", 3, 20000, true);  // 10 ms gate
    const int32_t id = Open(state, path + " LOOP_FOR_EVER", false);
    if (id < 0) return;
    FetchFor(id, std::chrono::milliseconds(100), false);  // warm up
    uint64_t polls = 0;
    const FetchRun total = Iterate(state, id, mode == 0 ? 0 : mode == 1 ? kPollers : 1, mode == 2,
                                   std::chrono::milliseconds(1000), false,
                                   [&](const FetchRun&, uint64_t n) { polls += n; });
    Multi_CloseConnection(id);
    const double linesPerSecond = static_cast<double>(total.lines) / total.seconds;
    state.counters["lines_per_s"] = linesPerSecond;
    state.counters["polls_per_s"] = static_cast<double>(polls) / total.seconds;
    state.counters["failed_fetches"] = static_cast<double>(total.failures);
    state.SetItemsProcessed(total.lines);
    const char* names[] = {"fast/none", "fast/3 pollers", "fast/tight poller"};
    Figures()[names[mode]] = linesPerSecond;
}
BENCHMARK(BM_Contention_FastReplay)
    ->ArgName("pollers_none0_paced1_tight2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- DemoData ----

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whether every simulated line arrived: the time stamps follow each other and between two of
// them come exactly as many measurements as one second holds; no overflow or cleared buffer.
struct DemoCheck {
    int64_t stamps = 0;
    int64_t gaps = 0;          // time stamps missing, or seconds with measurements missing
    int64_t clearedOrOverflow = 0;
};

DemoCheck CheckDemoLines(const std::vector<std::string>& lines, int64_t perSecond) {
    DemoCheck c;
    long lastStamp = -1;
    int64_t measurements = -1;  // -1 until the first time stamp
    for (const std::string& l : lines) {
        if (StartsWith(l, "7F23") || StartsWith(l, "7022")) ++c.clearedOrOverflow;
        if (StartsWith(l, "7015;")) {
            const long stamp = std::strtol(l.c_str() + 5, nullptr, 10);
            if (lastStamp >= 0 && stamp != lastStamp + 1) ++c.gaps;
            if (measurements >= 0 && measurements != perSecond) ++c.gaps;
            lastStamp = stamp;
            measurements = 0;
            ++c.stamps;
        } else if (measurements >= 0 && l.size() > 5 && l[4] == ';' && l[0] < '7') {
            ++measurements;
        }
    }
    return c;
}

void BM_Contention_DemoData(benchmark::State& state) {
    const int pollers = static_cast<int>(state.range(0));
    const int32_t id = Open(state, "DemoData", false);
    if (id < 0) return;
    char cmd[1024] = "\x20";  // gate code 0: 1 ms
    Multi_SendCommand(id, cmd, 1);
    FetchFor(id, std::chrono::milliseconds(1500), false);  // the new gate is running
    DemoCheck check;
    const FetchRun total =
        Iterate(state, id, pollers, false, std::chrono::milliseconds(5000), true, [&](const FetchRun& run, uint64_t) {
            const DemoCheck c = CheckDemoLines(run.kept, 1000);
            check.stamps += c.stamps;
            check.gaps += c.gaps;
            check.clearedOrOverflow += c.clearedOrOverflow;
        });
    Multi_CloseConnection(id);
    const double linesPerSecond = static_cast<double>(total.lines) / total.seconds;
    state.counters["lines_per_s"] = linesPerSecond;
    state.counters["time_stamps"] = static_cast<double>(check.stamps);
    state.counters["seconds_with_lines_lost"] = static_cast<double>(check.gaps);
    state.counters["overflow_or_cleared"] = static_cast<double>(check.clearedOrOverflow);
    state.counters["failed_fetches"] = static_cast<double>(total.failures);
    state.SetItemsProcessed(total.lines);
    Figures()[pollers == 0 ? "demo/none" : "demo/3 pollers"] = linesPerSecond;
    Figures()[pollers == 0 ? "demo/none lost" : "demo/3 pollers lost"] =
        static_cast<double>(check.gaps + check.clearedOrOverflow);
}
BENCHMARK(BM_Contention_DemoData)
    ->ArgName("pollers")
    ->Arg(0)
    ->Arg(kPollers)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- PacedReplay ----

void BM_Contention_PacedReplay(benchmark::State& state) {
    const int pollers = static_cast<int>(state.range(0));
    static const std::string path = MakeRecording("paced_1ms.bin", 0, 5000, false);  // 1 ms gate
    const int32_t id = Open(state, path + " WAIT_INTERVAL LOOP_FOR_EVER", true);
    if (id < 0) return;
    FetchFor(id, std::chrono::milliseconds(100), false);
    const FetchRun total =
        Iterate(state, id, pollers, false, std::chrono::milliseconds(1000), false, [](const FetchRun&, uint64_t) {});
    Multi_CloseConnection(id);
    const double callsPerLine = total.lines ? static_cast<double>(total.calls) / static_cast<double>(total.lines) : 0;
    const double cpuPercent = 100.0 * total.cpuSeconds / total.seconds;
    state.counters["lines_per_s"] = static_cast<double>(total.lines) / total.seconds;
    state.counters["calls_per_line"] = callsPerLine;
    state.counters["fetch_cpu_pct"] = cpuPercent;
    state.SetItemsProcessed(total.lines);
    Figures()[pollers == 0 ? "paced/none calls" : "paced/3 pollers calls"] = callsPerLine;
    Figures()[pollers == 0 ? "paced/none cpu" : "paced/3 pollers cpu"] = cpuPercent;
}
BENCHMARK(BM_Contention_PacedReplay)
    ->ArgName("pollers")
    ->Arg(0)
    ->Arg(kPollers)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- IdlePacedReplay ----

void BM_Contention_IdlePacedReplay(benchmark::State& state) {
    // Gate code 13: 20 s between two measurements.
    static const std::string path = MakeRecording("paced_20s.bin", 13, 10, false);
    const int32_t id = Open(state, path + " WAIT_INTERVAL", true);
    if (id < 0) return;
    char buf[1024];
    Multi_GetReport(id, buf);  // the first measurement; the next one is 20 s away
    double cpuPercent = 0;
    int64_t lines = 0, calls = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread fetcher([&] {
            char b[1024];
            while (!stop.load()) {
                Multi_GetReport(id, b);
                ++calls;
                if (b[0] != '\0') ++lines;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in its wait
        const double cpu0 = ProcessCpuSeconds();
        const auto start = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        cpuPercent = 100.0 * (ProcessCpuSeconds() - cpu0) / seconds;
        state.SetIterationTime(seconds);
        stop.store(true);
        Multi_CloseConnection(id);  // ends the wait of the fetch
        fetcher.join();
    }
    state.counters["process_cpu_pct"] = cpuPercent;
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["fetch_calls"] = static_cast<double>(calls);
    Figures()["idle paced cpu"] = cpuPercent;
}
BENCHMARK(BM_Contention_IdlePacedReplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void PrintRatios() {
    std::map<std::string, double>& f = Figures();
    auto get = [&](const char* k) { return f.count(k) ? f[k] : 0.0; };
    auto ratio = [&](const char* a, const char* b) { return get(b) > 0 ? 100.0 * get(a) / get(b) : 0.0; };
    std::printf("\nContention against the baseline without pollers (same run):\n");
    std::printf("  fast replay, 3 pollers at 1000/s:   %10.0f lines/s = %5.1f %% of %10.0f (want >= 80 %%)\n",
                get("fast/3 pollers"), ratio("fast/3 pollers", "fast/none"), get("fast/none"));
    std::printf("  fast replay, 1 tight-loop poller:   %10.0f lines/s = %5.1f %% of %10.0f (want >= 30 %%)\n",
                get("fast/tight poller"), ratio("fast/tight poller", "fast/none"), get("fast/none"));
    std::printf("  DemoData 1 ms gate, 3 pollers:      %10.0f lines/s = %5.1f %% of %10.0f (want >= 80 %%);"
                " lost: %.0f (none: %.0f)\n",
                get("demo/3 pollers"), ratio("demo/3 pollers", "demo/none"), get("demo/none"),
                get("demo/3 pollers lost"), get("demo/none lost"));
    std::printf("  paced 1 ms, blocking, 3 pollers:    %.2f calls per line (none: %.2f; want <= 3);"
                " fetch CPU %.1f %% (none: %.1f %%)\n",
                get("paced/3 pollers calls"), get("paced/none calls"), get("paced/3 pollers cpu"),
                get("paced/none cpu"));
    std::printf("  idle paced replay (20 s gate):      %.3f %% of a core (want < 0.1 %%)\n", get("idle paced cpu"));
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenPrint(argc, argv, PrintRatios); }
