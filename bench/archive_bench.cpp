// Speed of the measuring-data archive.
//
// AddData: one simulated hour per iteration of 24-channel reports at 10 per second (36000 items of
// 171 bytes) on a manual clock, so every minute file and the hour file are written as in real
// use; beside it the same bytes written with a plain buffered stdio write, and AddData on the
// system clock (each item reads the real clock; the store's close writes minute and hour).
//
// GetData: the hour file of that hour sent to one subscriber on loopback: from the GETDATA
// request to the last byte read at the subscriber; beside it reading the same file.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/LogUnit.h"
#include "network/QV_TcpServer.h"
#include "network/StoreData.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/TcpClient.h"
#include "sources/LibraryMain.h"

namespace {

constexpr int kChannels = 24;
constexpr int kItemsPerHour = 36000;  // 10 reports per second
constexpr int kWaitMs = 20000;

// Items of 24-channel packed phase reports: a length byte and the report.
const std::vector<std::string>& Items() {
    static const std::vector<std::string> items = [] {
        std::vector<std::string> v;
        for (int f = 0; f < kItemsPerHour; ++f) {
            std::string report = {0x03, 0x00};
            for (int c = 0; c < kChannels; ++c) bench::AppendPacked(report, 7, bench::PhaseMantissa(c, uint64_t(f)));
            v.push_back(std::string(1, static_cast<char>(report.size())) + report);
        }
        return v;
    }();
    return items;
}

int64_t HourBytes() {
    int64_t n = 0;
    for (const std::string& i : Items()) n += static_cast<int64_t>(i.size());
    return n;
}

std::string TempFolder() {
    char name[] = "/tmp/qv_bench_archiveXXXXXX";
    const char* made = ::mkdtemp(name);
    return made ? made : "/tmp";
}

// 2024-05-06 00:00 (made when first used: the date-time unit's own constants are set up by then).
double Start() { return platform::EncodeDateTime(2024, 5, 6, 0, 0, 0, 0); }
constexpr double kTenth = 0.1 / 86400.0;

void BM_AddData_ManualClock10PerSecond(benchmark::State& state) {
    QVLibraryInit();
    const std::string dir = TempFolder();
    platform::ManualClock clock(1000, Start());
    platform::ScopedClock scoped(&clock);
    const int32_t log = CreateLogger();
    int hour = 0;
    {
        TStoreDataClass store(log, dir + "/4711");
        store.SetActive(true);
        const std::vector<std::string>& items = Items();
        for (auto _ : state) {
            const double base = Start() + hour / 24.0;
            for (int i = 0; i < kItemsPerHour; ++i) {
                clock.SetNow(base + i * kTenth);
                store.AddData(items[static_cast<size_t>(i)]);
            }
            state.PauseTiming();
            // The hour before the last was built when the first item of this hour came: gone again,
            // so that the disk holds at most two hours.
            if (hour > 0) std::filesystem::remove(store.HourFileName(base - 1.0 / 24));
            ++hour;
            state.ResumeTiming();
        }
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * kItemsPerHour);
    state.SetBytesProcessed(state.iterations() * HourBytes());
}

void BM_AddData_BaselineBufferedWrite(benchmark::State& state) {
    const std::string dir = TempFolder();
    const std::string file = dir + "/plain.dat";
    const std::vector<std::string>& items = Items();
    for (auto _ : state) {
        FILE* f = std::fopen(file.c_str(), "wb");
        for (const std::string& i : items) std::fwrite(i.data(), 1, i.size(), f);
        std::fclose(f);
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * kItemsPerHour);
    state.SetBytesProcessed(state.iterations() * HourBytes());
}

void BM_AddData_SystemClock(benchmark::State& state) {
    QVLibraryInit();
    const std::string dir = TempFolder();
    const int32_t log = CreateLogger();
    const std::vector<std::string>& items = Items();
    for (auto _ : state) {
        {
            // A store's life: the items go into the running minute, which its close writes (with
            // the hour file and the state) like a minute and hour turnover.
            TStoreDataClass store(log, dir + "/4711");
            store.SetActive(true);
            for (const std::string& i : items) store.AddData(i);
        }
        state.PauseTiming();
        std::filesystem::remove_all(dir + "/4711");  // the next store starts afresh
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * kItemsPerHour);
    state.SetBytesProcessed(state.iterations() * HourBytes());
}

// A data server whose archive holds one full hour, and an archive subscriber of it.
struct ArchiveServer {
    std::string dir = TempFolder();
    std::unique_ptr<TQV_TcpServer> server;
    std::string hourFile;
    int listenFd = -1;
    platform::TcpClient data, control;
    std::string key;
    bool ok = false;

    ArchiveServer() {
        QVLibraryInit();
        platform::ManualClock clock(1000, Start());
        platform::ScopedClock scoped(&clock);
        server = std::make_unique<TQV_TcpServer>(CreateLogger());
        server->SetBindAddress("127.0.0.1");
        std::string message;
        server->SetArchivePath(message, dir);
        server->SetStorageEnabled(true);
        if (!server->StartServer(0)) return;
        const std::vector<std::string>& items = Items();
        for (int i = 0; i <= kItemsPerHour; ++i) {  // one more, in the next hour: the hour file is built
            clock.SetNow(Start() + i * kTenth);
            server->StoreArchiveData(items[static_cast<size_t>(i % kItemsPerHour)]);
        }
        hourFile = dir + "/" + std::to_string(server->Port()) + "/MeasuringData_Archive/20240506_000000.dat";

        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd, 1) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        key = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
        if (!control.Connect({127, 0, 0, 1}, server->Port(), kWaitMs).Ok() ||
            !control.WriteLine("ARCHIVE " + key + " 20240506_000000").Ok())
            return;
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return;
        data.Adopt(platform::UniqueFd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)));
        std::string line;
        ok = control.ReadLine(line, 1024, kWaitMs).Ok() && line == "OK" && data.ReadLine(line, 1024, kWaitMs).Ok() &&
             line.size() == 18;
    }
    ~ArchiveServer() {
        data.Close();
        control.Close();
        server.reset();
        if (listenFd >= 0) ::close(listenFd);
        std::filesystem::remove_all(dir);
    }
};

void BM_GetData_FullHour(benchmark::State& state) {
    ArchiveServer a;
    int err = 0;
    platform::File f = platform::File::Open(a.hourFile, platform::kFileRead, err);
    const int64_t size = f.IsOpen() ? f.Size(err) : -1;
    if (!a.ok || size <= 0) {
        state.SkipWithError("no archive server");
        return;
    }
    std::string blocks, reply;
    for (auto _ : state) {
        blocks.clear();
        if (!a.control.WriteLine("GETDATA " + a.key + " 20240506_000000").Ok() ||
            !a.data.ReadExact(blocks, static_cast<size_t>(size), kWaitMs).Ok() ||
            !a.control.ReadLine(reply, 1024, kWaitMs).Ok() || reply != "OK") {
            state.SkipWithError("GETDATA failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_GetData_BaselineReadFile(benchmark::State& state) {
    ArchiveServer a;
    std::string bytes;
    int err = 0;
    for (auto _ : state) {
        if (!platform::ReadWholeFile(a.hourFile, bytes, err)) {
            state.SkipWithError("no hour file");
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

// Rates in wall-clock time: the file writes are part of the work.
BENCHMARK(BM_AddData_ManualClock10PerSecond)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_AddData_BaselineBufferedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddData_SystemClock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetData_FullHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetData_BaselineReadFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
