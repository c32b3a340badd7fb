// Sources whose fetches wait for the card (blocking reads), used by several threads at random:
// the card's bytes arrive in pieces that split frames, connections are reopened and closed,
// commands and queries come in between and a second thread fetches from the same source. Two
// sources share one receive event, as sources given a global receive event do. Whatever the
// interleaving: every report of a connection reaches a fetch once and in order, nothing of a
// connection comes after the next one has begun, no call fails or hangs, and each source fetches
// alone afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/QV_BaseDevice.h"
#include "core/QV_Utils.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"
#include "test_device.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// A report 7004 whose two words are the connection's number and the report's number in it, as a
// card of the kind frames it: an escaped frame, or a record of a remote data server's archive.
std::string Report(TQV_DeviceType kind, uint32_t connection, uint32_t n) {
    const char bytes[] = {'\x70',
                          '\x04',
                          static_cast<char>((connection >> 8) & 0xFF),
                          static_cast<char>(connection & 0xFF),
                          static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>(n & 0xFF)};
    const std::string report(bytes, sizeof bytes);
    return kind == QV_TCP_Archive ? std::string(1, static_cast<char>(report.size())) + report : FrameUsbReport(report);
}

// "7004; $CCCC, $NNNN"
bool ParseLine(const std::string& line, uint32_t& connection, uint32_t& n) {
    unsigned c = 0, k = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "7004; $%4X, $%4X%c", &c, &k, &rest) != 2) return false;
    connection = c;
    n = k;
    return true;
}

// One source with its threads' shared state.
struct StressedSource {
    TSourceItem* source = NewSource();
    TQV_Event* event;
    // The number of the connection open now, 0 = none; and what of its reports has not been fed.
    // Both change only under the source's lock.
    uint32_t connection = 0;
    TQV_DeviceType kind = QV_CDC;
    uint32_t nextConnection = 1;
    uint32_t fed = 0;
    std::string pending;

    std::mutex m;  // guards what follows
    std::vector<std::string> failures;
    // Per fetching thread, the (connection, number) of each report in the order it came.
    std::map<int, std::vector<std::pair<uint32_t, uint32_t>>> seen;

    explicit StressedSource(TQV_Event* shared) : event(shared) {}

    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        if (failures.size() < 10) failures.push_back(what);
    }

    // A new connection with a card that reads blocking, with a short read time-out.
    void Reopen(std::mt19937& rng) REQUIRES(source->SourceLock()) {
        source->CloseConnection();
        kind = rng() % 2 ? QV_CDC : QV_TCP_Archive;
        auto dev = std::make_unique<TTestDevice>(source->LoggerID(), kind, source->ID(), event, true);
        dev->SetBlockingIO(true);
        dev->SetReadTimeoutMs(1 + rng() % 30);
        std::string error;
        if (!dev->OpenPort(error)) Fail("open: " + error);
        source->SetActualDevice(std::move(dev), true);
        connection = nextConnection++;
        fed = 0;
        pending.clear();
    }
    void Close() REQUIRES(source->SourceLock()) {
        source->CloseConnection();
        connection = 0;
        pending.clear();
    }
    // Feeds a random piece of the next frames of the open connection.
    void FeedPiece(std::mt19937& rng) REQUIRES(source->SourceLock()) {
        auto* dev = static_cast<TTestDevice*>(source->Device());
        if (!dev || connection == 0) return;
        if (pending.empty())
            for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) pending += Report(kind, connection, fed++);
        const size_t n = 1 + rng() % pending.size();
        if (dev->Feed(pending.substr(0, n))) pending.erase(0, n);
    }

    void Fetched(int thread, int32_t result, const std::string& line) {
        // An archive record whose rest comes later than one read time-out: the fetch says so, and
        // a later one reads the whole record.
        if (result == 0 && line.rfind("GetReport: Format error, not enough bytes. Expected: ", 0) == 0) return;
        if (result != 1) Fail("result " + std::to_string(result) + ": " + line);
        if (line.empty()) return;
        uint32_t c = 0, n = 0;
        if (!ParseLine(line, c, n)) return Fail("line: " + line);
        std::lock_guard<std::mutex> g(m);
        seen[thread].emplace_back(c, n);
    }

    // Each thread got its reports in order; no report came twice; of each connection, the reports
    // that came are its first ones, without a gap.
    void Check() {
        std::lock_guard<std::mutex> g(m);
        for (const std::string& f : failures) ADD_FAILURE() << f;
        std::set<std::pair<uint32_t, uint32_t>> all;
        for (const auto& [thread, reports] : seen) {
            for (size_t i = 1; i < reports.size(); ++i)
                EXPECT_LT(reports[i - 1], reports[i]) << "thread " << thread << ", report " << i;
            for (const auto& r : reports) EXPECT_TRUE(all.insert(r).second) << r.first << "/" << r.second << " twice";
        }
        std::map<uint32_t, uint32_t> counts;
        for (const auto& r : all) ++counts[r.first];
        for (const auto& r : all) EXPECT_LT(r.second, counts[r.first]) << "gap before " << r.first << "/" << r.second;
    }
};

TEST(FetchStress, ReopensCommandsQueriesAndSecondFetchesNeverLoseDoubleOrReorderAReport) {
    TQV_Event shared;
    std::vector<std::unique_ptr<StressedSource>> sources;
    for (int i = 0; i < 2; ++i) sources.push_back(std::make_unique<StressedSource>(&shared));
    for (auto& p : sources) {
        std::mt19937 rng(1);
        TSourceAccess access(*p->source, TSourceAccess::kEndsWaits);
        p->Reopen(rng);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    int seed = 0;
    for (auto& p : sources) {
        StressedSource& x = *p;
        for (int t = 0; t < 2; ++t)  // two fetching threads: mostly one is refused while the other runs
            threads.emplace_back([&x, t, &stop] {
                std::string line;
                while (!stop) x.Fetched(t, FetchLine(x.source, line), line);
            });
        threads.emplace_back([&x, &stop, s = ++seed] {  // the card
            std::mt19937 rng(s);
            while (!stop) {
                {
                    TSourceAccess access(*x.source);
                    x.FeedPiece(rng);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
            }
        });
        threads.emplace_back([&x, &stop, s = ++seed] {  // reopens and closes
            std::mt19937 rng(s);
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
                TSourceAccess access(*x.source, TSourceAccess::kEndsWaits);
                if (rng() % 4 == 0)
                    x.Close();
                else
                    x.Reopen(rng);
            }
        });
        threads.emplace_back([&x, &stop] {  // commands and queries
            while (!stop) {
                TSourceAccess access(*x.source);
                x.source->GetBufferAmount();
                x.source->GetPendingCmdsCount();
                std::string cmd("\x01");
                x.source->SendCommand(cmd);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread& t : threads) t.join();

    // Alone again: each source delivers a new connection's reports, all of them, in order.
    constexpr uint32_t kAlone = 50;
    for (auto& p : sources) {
        StressedSource& x = *p;
        uint32_t connection;
        {
            std::mt19937 rng(7);
            TSourceAccess access(*x.source, TSourceAccess::kEndsWaits);
            x.Reopen(rng);
            connection = x.connection;
            std::string all;
            for (uint32_t n = 0; n < kAlone; ++n) all += Report(x.kind, connection, n);
            ASSERT_TRUE(static_cast<TTestDevice*>(x.source->Device())->Feed(all));
        }
        uint32_t got = 0;
        const auto until = SteadyClock::now() + std::chrono::seconds(20);
        while (got < kAlone && SteadyClock::now() < until) {
            std::string line;
            const int32_t r = FetchLine(x.source, line);
            uint32_t c = 0, n = 0;
            if (line.empty()) continue;
            ASSERT_EQ(r, 1) << line;
            ASSERT_TRUE(ParseLine(line, c, n)) << line;
            ASSERT_EQ(c, connection);
            ASSERT_EQ(n, got);
            ++got;
        }
        EXPECT_EQ(got, kAlone);
        x.Check();
        TSourceAccess access(*x.source, TSourceAccess::kEndsWaits);
        x.Close();
    }
}

}  // namespace
