// Report fetches through the exports, as an application does: each fetching thread (or process)
// replays its own looping recording of phase measurements on a source of its own. Every fetch
// must succeed and every line come in the recording's order (a time stamp after each 100
// measurements), or the benchmark fails. Each figure is taken beside its baseline in the same
// run, and the ratios are printed at the end:
//
// - BM_Fetch_ThreadsVsProcesses/N: N threads of this process fetch 200,000 lines each, then N
//   separate processes (fork) do the same, in turn; "threads_vs_processes" is the median over the
//   pairs of the threads' lines per second against the processes' (sources must not wait for
//   each other: want at least 0.8).
// - BM_Fetch_Line/C: one thread fetches 4-channel (C = 4) or 24-channel lines and formats the
//   same values with std::to_chars (bench::BaselineLine, the least any fetch must do per line), in
//   turn; "vs_to_chars" is the median over the pairs of the fetch's CPU time against the
//   baseline's (want at most 1.5 for 4 and 1.1 for 24 channels), with the heap allocations and
//   lock acquisitions of the fetch per line.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qv_library.h"
#include "sources/LibraryMain.h"

// Heap allocations and lock acquisitions of the calling thread, for the figures per line of the
// fetch path; counted per thread, so that counting adds no memory that the threads share. (The
// replacement pairs malloc with free, which gcc cannot see through; the locks are counted through
// the linker's --wrap of pthread_mutex_lock, which covers every lock of the library.)
thread_local int64_t t_allocations = 0;
thread_local int64_t t_locks = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void* operator new(size_t n, std::align_val_t a) {
    ++t_allocations;
    const auto align = static_cast<size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* m);
extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
    ++t_locks;
    return __real_pthread_mutex_lock(m);
}

#include "bench_support.h"

namespace {

constexpr int kExponent = 7;
constexpr int kFrames = 20000;
constexpr int64_t kLinesPerRun = 200000;

// Figures of the benchmarks by name, for the ratios printed after the run.
std::map<std::string, double>& Figures() {
    static std::map<std::string, double> figures;
    return figures;
}

// 10 ms gate, a seconds time stamp after every 100 measurements; one file per channel count.
const std::string& Recording(int channels) {
    static std::mutex m;
    static std::map<int, std::string> files;
    std::lock_guard<std::mutex> g(m);
    std::string& file = files[channels];
    if (file.empty()) file = bench::WritePhaseRecording(kFrames, channels, kExponent);
    return file;
}

// Whether frame f of the recording is a time stamp (bench::WritePhaseRecording).
bool IsTimestampFrame(int64_t f) { return f % 101 == 100; }

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of some figures (reordered).
double Median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One source replaying the recording, and where in it the next line must come from.
class Fetcher {
public:
    explicit Fetcher(int channels) {
        static std::mutex m;  // sources are made one at a time, as an application would
        std::lock_guard<std::mutex> g(m);
        QVLibraryInit();
        id_ = CreateMultiSource();
        char buf[1024];
        const std::string connection = Recording(channels) + " LOOP_FOR_EVER";
        std::snprintf(buf, sizeof buf, "%s", connection.c_str());
        if (Multi_OpenConnection(id_, buf, 0) != 1) id_ = -1;
    }
    ~Fetcher() {
        if (id_ >= 0) Multi_CloseConnection(id_);
    }
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    bool Opened() const { return id_ >= 0; }
    // Fetches until n lines came; false on a failed fetch or a line out of the recording's order.
    bool Lines(int64_t n) {
        char buf[1024];
        for (int64_t got = 0; got < n;) {
            if (Multi_GetReport(id_, buf) != 1) return false;
            if (buf[0] == '\0') continue;
            const bool stamp = std::strncmp(buf, "7015;", 5) == 0;
            if (stamp != IsTimestampFrame(frame_) || (!stamp && std::strncmp(buf, "0300;", 5) != 0)) return false;
            frame_ = (frame_ + 1) % kFrames;
            ++got;
        }
        return true;
    }

private:
    int32_t id_ = -1;
    int64_t frame_ = 0;
};

// n workers, each fetching kLinesPerRun lines from a source of its own (opened and closed in
// the time), as threads of this process or as processes; the wall time from the start of the
// first to the end of the last, or a negative time when a worker failed.
double RunThreads(int n) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> ok(static_cast<size_t>(n), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&ok, i] {
            Fetcher f(4);
            ok[static_cast<size_t>(i)] = f.Opened() && f.Lines(kLinesPerRun);
        });
    for (std::thread& t : threads) t.join();
    const double seconds = Since(start);
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; }) ? seconds : -1;
}

double RunProcesses(int n) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool ok;
            {
                Fetcher f(4);
                ok = f.Opened() && f.Lines(kLinesPerRun);
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        const bool exited = pid > 0 && ::waitpid(pid, &status, 0) == pid;  // every child is waited for
        ok = ok && exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds = Since(start);
    return ok ? seconds : -1;
}

void BM_Fetch_ThreadsVsProcesses(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Recording(4);
    std::vector<double> ratios;
    double threadSeconds = 0, processSeconds = 0;
    for (auto _ : state) {
        // In turn, each first every other time: a drift of the machine's speed hits both alike.
        double t, p;
        if (ratios.size() % 2 == 0) {
            t = RunThreads(n);
            p = RunProcesses(n);
        } else {
            p = RunProcesses(n);
            t = RunThreads(n);
        }
        if (t <= 0 || p <= 0) {
            state.SkipWithError("a fetch failed or a line was lost");
            return;
        }
        threadSeconds += t;
        processSeconds += p;
        ratios.push_back(p / t);
        state.SetIterationTime(t);
    }
    const double median = Median(ratios);
    const auto lines = static_cast<double>(state.iterations() * kLinesPerRun * n);
    state.counters["threads_lines_per_s"] = lines / threadSeconds;
    state.counters["processes_lines_per_s"] = lines / processSeconds;
    state.counters["threads_vs_processes"] = median;
    Figures()["threads/" + std::to_string(n)] = median;
    state.SetItemsProcessed(state.iterations() * kLinesPerRun * n);
}
BENCHMARK(BM_Fetch_ThreadsVsProcesses)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The values of the recording's measurements, frame after frame (time stamps left out).
std::vector<std::vector<double>> MeasuredValues(int channels) {
    std::vector<std::vector<double>> values;
    for (int f = 0; f < kFrames; ++f) {
        if (IsTimestampFrame(f)) continue;
        std::vector<double> v;
        for (int c = 0; c < channels; ++c)
            v.push_back(
                std::ldexp(static_cast<double>(bench::PhaseMantissa(c, static_cast<uint64_t>(f))), kExponent - 35));
        values.push_back(std::move(v));
    }
    return values;
}

void BM_Fetch_Line(benchmark::State& state) {
    // The two are timed in turn on pieces of 10,000 lines, and the ratio is the median over the
    // pairs: a burst of other work on the machine moves few pairs, and no median.
    constexpr int64_t kPiece = 10000;
    const int channels = static_cast<int>(state.range(0));
    Fetcher fetcher(channels);
    if (!fetcher.Opened() || !fetcher.Lines(1000)) {
        state.SkipWithError("recording not opened");
        return;
    }
    const std::vector<std::vector<double>> values = MeasuredValues(channels);
    std::string line;
    size_t next = 0;
    double fetchSeconds = 0, baselineSeconds = 0;
    std::vector<double> ratios;
    int64_t allocations = 0, locks = 0;
    for (auto _ : state) {
        double iterationSeconds = 0;
        for (int64_t done = 0; done < kLinesPerRun; done += kPiece) {
            const int64_t allocationsBefore = t_allocations, locksBefore = t_locks;
            const double start = ThreadCpuSeconds();
            if (!fetcher.Lines(kPiece)) {
                state.SkipWithError("a fetch failed or a line was lost");
                return;
            }
            const double fetched = ThreadCpuSeconds();
            allocations += t_allocations - allocationsBefore;
            locks += t_locks - locksBefore;
            for (int64_t i = 0; i < kPiece; ++i) {
                bench::BaselineLine(line, values[next]);
                benchmark::DoNotOptimize(line.data());
                next = next + 1 < values.size() ? next + 1 : 0;
            }
            const double formatted = ThreadCpuSeconds();
            fetchSeconds += fetched - start;
            baselineSeconds += formatted - fetched;
            iterationSeconds += fetched - start;
            if (formatted > fetched) ratios.push_back((fetched - start) / (formatted - fetched));
        }
        state.SetIterationTime(iterationSeconds);
    }
    const auto lines = static_cast<double>(state.iterations() * kLinesPerRun);
    const std::string name = std::to_string(channels) + " channels";
    const double ratio = Median(ratios);
    state.counters["vs_to_chars"] = ratio;
    state.counters["allocs_per_line"] = static_cast<double>(allocations) / lines;
    state.counters["locks_per_line"] = static_cast<double>(locks) / lines;
    state.counters["fetch_lines_per_cpu_s"] = lines / fetchSeconds;
    state.counters["to_chars_lines_per_cpu_s"] = lines / baselineSeconds;
    Figures()[name + "/vs to_chars"] = ratio;
    Figures()[name + "/locks"] = static_cast<double>(locks) / lines;
    Figures()[name + "/allocs"] = static_cast<double>(allocations) / lines;
    state.SetItemsProcessed(state.iterations() * kLinesPerRun);
}
BENCHMARK(BM_Fetch_Line)->Arg(4)->Arg(24)->UseManualTime()->Unit(benchmark::kMillisecond);

// The figures of the benchmarks that ran (a filter may have left some out).
void PrintRatios() {
    std::map<std::string, double>& f = Figures();
    auto get = [&](const std::string& k) { return f.count(k) ? f[k] : 0.0; };
    std::printf("\nFetch path against its baselines (same run):\n");
    for (const char* n : {"2", "4", "8"})
        if (f.count(std::string("threads/") + n))
            std::printf("  %s threads fetching against %s processes: %.2f (want >= 0.8)\n", n, n,
                        get(std::string("threads/") + n));
    for (const char* channels : {"4 channels", "24 channels"})
        if (f.count(std::string(channels) + "/vs to_chars"))
            std::printf("  %-11s fetch against std::to_chars: %.2fx (want <= %s); per line %.2f lock acquisitions,"
                        " %.3f heap allocations\n",
                        channels, get(std::string(channels) + "/vs to_chars"), channels[0] == '4' ? "1.5x" : "1.1x",
                        get(std::string(channels) + "/locks"), get(std::string(channels) + "/allocs"));
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenPrint(argc, argv, PrintRatios); }
