// Speed of the measuring-data archive.
//
// AddData: one simulated hour per iteration of 24-channel reports at 10 per second (36000 items of
// 171 bytes) on a manual clock, so every minute file and the hour file are written as in real
// use; beside it the same bytes written with a plain buffered stdio write, and AddData on the
// system clock (each item reads the real clock; the store's close writes minute and hour).
//
// GetData: the hour file of that hour sent to one subscriber on loopback: from the GETDATA
// request to the last byte read at the subscriber; beside it reading the same file.
//
// Fetch_AcrossTurns/1: the application's fetch (Multi_GetReport of a replayed recording of
// 24-channel reports) with the archive on, over one hour of 50 MB on a manual clock (a report
// every 12 ms from 10:00:00), across its 59 minute turns and its hour turn into 11:00; /0: the same
// fetch with the archive off. Each call is timed; the figures are the longest call at a turn (the
// call that brings the turn and the 2000 after it, about 25 s of reports) and over the whole hour.
// The reports come far faster than a card sends them, so before each turn the writer is given the
// time to catch up, as it has in real use; the turn itself, with its minute write or hour build,
// is measured. Printed at the end: the longest calls with and without the archive, and their
// difference (goal: at most 20 ms).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "qv_library.h"
#include "sources/LibraryMain.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"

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
        if (!server->FlushArchive(kWaitMs * 10)) return;  // the archive's writer has built the hour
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


// ---- the fetch across minute and hour turns ----

constexpr int kFetchesPerHour = 300000;  // 50 MB of 171-byte items: a report every 12 ms
constexpr int kTurnWindow = 2000;        // the calls after a turn that count as "at the turn"
constexpr double kFetchStep = 3600.0 / kFetchesPerHour / 86400.0;

// Figures of the run by name, printed after it.
std::map<std::string, double>& Figures() {
    static std::map<std::string, double> f;
    return f;
}

// A recording of an hour and a window of 24-channel packed phase reports, written once.
const std::string& HourRecording() {
    static const std::string name = [] {
        const std::string dir = TempFolder();
        const std::string file = dir + "/hour.bin";
        std::ofstream out(file, std::ios::binary);
        for (int f = 0; f < kFetchesPerHour + kTurnWindow + 10; ++f) {
            std::string report = {0x03, 0x00};
            for (int c = 0; c < kChannels; ++c) bench::AppendPacked(report, 7, bench::PhaseMantissa(c, uint64_t(f)));
            out << bench::EscapedFrame(report);
        }
        return file;
    }();
    return name;
}

void BM_Fetch_AcrossTurns(benchmark::State& state) {
    QVLibraryInit();
    const bool archive = state.range(0) != 0;
    const std::string recording = HourRecording();
    platform::ManualClock clock(1000, Start() + 10.0 / 24);
    platform::ScopedClock scoped(&clock);
    double longestMinuteTurn = 0, longestHourTurn = 0, longestElsewhere = 0, hourMB = 0;
    int64_t fetches = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = TempFolder();
        clock.SetNow(Start() + 10.0 / 24);
        const int32_t id = CreateMultiSource();
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%s", dir.c_str());
        Multi_SetupArchive(id, buf);
        Multi_EnableArchive(id, archive ? 1 : 0);
        uint16_t port = 0;
        std::snprintf(buf, sizeof buf, "%s", recording.c_str());
        if (Multi_OpenConnection(id, buf, 0) != 1 || Multi_StartTcpServer(id, &port) != 1) {
            state.SkipWithError("no source");
            break;
        }
        std::shared_ptr<TQV_TcpServer> server;
        {
            TSourceItem* s = GetSource(id);
            TSourceAccess g(*s);
            server = s->TcpServer();
        }
        state.ResumeTiming();
        int sinceTurn = kTurnWindow;
        bool hourTurn = false, failed = false;
        int empty = 0;
        for (int i = 0; i < kFetchesPerHour + kTurnWindow; ++i) {
            if (i > 0 && i % 5000 == 0 && sinceTurn > 0) {
                // A turn comes with this call: the writer has had the time to catch up with the
                // reports before it, as it has in real use.
                server->FlushArchive(kWaitMs * 10);
                sinceTurn = 0;
                hourTurn = i == kFetchesPerHour;
            }
            clock.SetNow(Start() + 10.0 / 24 + i * kFetchStep);
            const auto t0 = std::chrono::steady_clock::now();
            const int32_t r = Multi_GetReport(id, buf);
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            double& longest = sinceTurn < kTurnWindow ? (hourTurn ? longestHourTurn : longestMinuteTurn) : longestElsewhere;
            longest = std::max(longest, us);
            ++fetches;
            // A replay whose next bytes are not yet in the ring answers an empty line: the same
            // report is asked for again.
            if (r == 1 && buf[0] == '\0' && ++empty < 1000) {
                --i;
                continue;
            }
            if (r != 1 || buf[0] != '0') {
                failed = true;
                break;
            }
            empty = 0;
            ++sinceTurn;
        }
        state.PauseTiming();
        server->FlushArchive(kWaitMs * 10);
        std::error_code ec;
        const auto hourBytes = std::filesystem::file_size(
            dir + "/" + std::to_string(port) + "/MeasuringData_Archive/20240506_100000.dat", ec);
        if (archive) hourMB = std::max(hourMB, ec ? 0.0 : static_cast<double>(hourBytes) / 1e6);
        Multi_StopTcpServer(id);
        Multi_CloseConnection(id);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
        if (failed) {
            state.SkipWithError("a fetch failed");
            break;
        }
    }
    state.counters["longest_at_minute_turn_ms"] = longestMinuteTurn / 1000;
    state.counters["longest_at_hour_turn_ms"] = longestHourTurn / 1000;
    state.counters["longest_elsewhere_ms"] = longestElsewhere / 1000;
    if (archive) state.counters["hour_file_MB"] = hourMB;
    state.SetItemsProcessed(fetches);
    const std::string key = archive ? "on" : "off";
    Figures()["minute_" + key] = longestMinuteTurn / 1000;
    Figures()["hour_" + key] = longestHourTurn / 1000;
    Figures()["elsewhere_" + key] = longestElsewhere / 1000;
}

void PrintTurns() {
    auto& f = Figures();
    if (!f.count("hour_on") || !f.count("hour_off")) return;
    const double on = std::max({f["minute_on"], f["hour_on"], f["elsewhere_on"]});
    const double off = std::max({f["minute_off"], f["hour_off"], f["elsewhere_off"]});
    std::printf("\nLongest fetch call, archive on / off (ms):\n");
    std::printf("  at a minute turn  %8.3f / %8.3f\n", f["minute_on"], f["minute_off"]);
    std::printf("  at the hour turn  %8.3f / %8.3f\n", f["hour_on"], f["hour_off"]);
    std::printf("  elsewhere         %8.3f / %8.3f\n", f["elsewhere_on"], f["elsewhere_off"]);
    std::printf("  any call          %8.3f / %8.3f  difference %.3f ms (goal: at most 20 ms)\n", on, off, on - off);
}

}  // namespace

// Rates in wall-clock time: the file writes are part of the work.
BENCHMARK(BM_AddData_ManualClock10PerSecond)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_AddData_BaselineBufferedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddData_SystemClock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetData_FullHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetData_BaselineReadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fetch_AcrossTurns)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) { return bench::RunThenPrint(argc, argv, PrintTurns); }
