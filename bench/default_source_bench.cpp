// The default-source report call against the numbered one it stands for, on the same looping
// recording in one run: BM_ZR_GetReport (source 0, its separator and WLT mode set by every call,
// the line handed out in the shared report buffer) beside BM_Multi_GetReport (a source of its own
// with the same settings). Items are report lines; the wrapper should cost a few percent at most.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_support.h"
#include "qv_library.h"
#include "sources/LibraryMain.h"

namespace {

constexpr int64_t kLinesPerRun = 20000;

const std::string& Connection() {
    static const std::string* connection = new std::string(bench::WritePhaseRecording(20000, 4, 7) + " LOOP_FOR_EVER");
    return *connection;
}

void BM_ZR_GetReport(benchmark::State& state) {
    QVLibraryInit();
    std::string connection = Connection();
    char* s = connection.data();
    if (ZR_OpenPort(&s) != 1) {
        state.SkipWithError("recording not opened");
        return;
    }
    char separator[] = ".";
    for (auto _ : state) {
        for (int64_t got = 0; got < kLinesPerRun;) {
            char* p = separator;
            if (ZR_GetReport(&p) != 1) {
                state.SkipWithError("fetch failed");
                break;
            }
            if (p) ++got;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerRun);
    ZR_ClosePort();
}
BENCHMARK(BM_ZR_GetReport)->Unit(benchmark::kMillisecond);

void BM_Multi_GetReport(benchmark::State& state) {
    QVLibraryInit();
    const int32_t id = CreateMultiSource();
    char buf[1024];
    std::memcpy(buf, Connection().c_str(), Connection().size() + 1);
    if (Multi_OpenConnection(id, buf, 0) != 1) {
        state.SkipWithError("recording not opened");
        return;
    }
    Multi_SetDecimalSeparator(id, '.');
    Multi_SetWLT(id, 1);
    for (auto _ : state) {
        for (int64_t got = 0; got < kLinesPerRun;) {
            if (Multi_GetReport(id, buf) != 1) {
                state.SkipWithError("fetch failed");
                break;
            }
            if (buf[0] != '\0') ++got;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerRun);
    Multi_CloseConnection(id);
}
BENCHMARK(BM_Multi_GetReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
