// Report fetches through the exports, as an application does: each fetching thread (or process)
// replays its own looping recording of 4-channel phase measurements on a source of its own.
//
// BM_Fetch_Threads/threads:N runs N threads in one process; BM_Fetch_Processes/N runs N
// separate processes (fork) doing the same, and reports their wall time. Items are report lines:
// compare items_per_second of the two at each N (threads should reach most of what processes
// reach: sources must not wait for each other). BM_Fetch_Baseline formats the same values with
// std::to_chars, the least any fetch must do per line.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qv_library.h"
#include "sources/LibraryMain.h"

// Heap allocations of the whole process, for the allocations per line of the fetch path. (The
// replacement pairs malloc with free, which gcc cannot see through.)
std::atomic<int64_t> g_allocations{0};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#include "bench_support.h"

namespace {

using bench::EscapedFrame;

constexpr int kChannels = 4;
constexpr int kExponent = 7;
constexpr int kFrames = 20000;
constexpr int64_t kLinesPerRun = 200000;

// 10 ms gate, 4 channels, a seconds timestamp after every 100 measurements.
const std::string& Recording() {
    static const std::string* file = new std::string(bench::WritePhaseRecording(kFrames, kChannels, kExponent));
    return *file;
}

int32_t OpenSource() {
    static std::mutex m;  // sources are made one at a time, as an application would
    std::lock_guard<std::mutex> g(m);
    QVLibraryInit();
    const int32_t id = CreateMultiSource();
    char buf[1024];
    const std::string connection = Recording() + " LOOP_FOR_EVER";
    std::memcpy(buf, connection.c_str(), connection.size() + 1);
    if (Multi_OpenConnection(id, buf, 0) != 1) return -1;
    return id;
}

// Fetches until n lines came; false on a failed fetch.
bool FetchLines(int32_t id, int64_t n) {
    char buf[1024];
    for (int64_t got = 0; got < n;) {
        if (Multi_GetReport(id, buf) != 1) return false;
        if (buf[0] != '\0') ++got;
    }
    return true;
}

void BM_Fetch_Threads(benchmark::State& state) {
    const int32_t id = OpenSource();
    if (id < 0) {
        state.SkipWithError("recording not opened");
        return;
    }
    for (auto _ : state)
        if (!FetchLines(id, kLinesPerRun)) state.SkipWithError("fetch failed");
    state.SetItemsProcessed(state.iterations() * kLinesPerRun);
    Multi_CloseConnection(id);
}
BENCHMARK(BM_Fetch_Threads)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One thread: heap allocations per fetched line in the steady state (after the first lines).
void BM_Fetch_AllocationsPerLine(benchmark::State& state) {
    const int32_t id = OpenSource();
    if (id < 0 || !FetchLines(id, 1000)) {
        state.SkipWithError("recording not opened");
        return;
    }
    int64_t allocations = 0;
    for (auto _ : state) {
        const int64_t before = g_allocations.load();
        if (!FetchLines(id, kLinesPerRun)) state.SkipWithError("fetch failed");
        allocations += g_allocations.load() - before;
    }
    state.counters["allocs_per_line"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * kLinesPerRun);
    state.SetItemsProcessed(state.iterations() * kLinesPerRun);
    Multi_CloseConnection(id);
}
BENCHMARK(BM_Fetch_AllocationsPerLine)->Unit(benchmark::kMillisecond);

void BM_Fetch_Processes(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Recording();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> children;
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int32_t id = OpenSource();
                ::_exit(id >= 0 && FetchLines(id, kLinesPerRun) ? 0 : 1);
            }
            children.push_back(pid);
        }
        bool ok = true;
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!ok) state.SkipWithError("a process failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerRun * n);
}
BENCHMARK(BM_Fetch_Processes)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 4 values per line formatted with std::to_chars, right-aligned in 26 characters.
void BM_Fetch_Baseline(benchmark::State& state) {
    std::vector<std::vector<double>> values;
    for (int f = 0; f < 1000; ++f) {
        std::vector<double> v;
        for (int c = 0; c < kChannels; ++c)
            v.push_back(
                std::ldexp(static_cast<double>(bench::PhaseMantissa(c, static_cast<uint64_t>(f))), kExponent - 35));
        values.push_back(std::move(v));
    }
    std::string line;
    for (auto _ : state) {
        for (const std::vector<double>& v : values) {
            bench::BaselineLine(line, v);
            benchmark::DoNotOptimize(line.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_Fetch_Baseline);

}  // namespace

BENCHMARK_MAIN();
