// Two sources of one process over loopback, with a manual clock: source A replays a recording
// and serves it with the library's own data server; source B reads it through "TCP:" and
// "ARCHIVE:", subscribes to A's log stream and sends A application data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/QV_BaseDevice.h"
#include "core/QV_Utils.h"
#include "decode_test_support.h"
#include "log_test_support.h"
#include "network/QV_TcpDevice.h"
#include "network/QV_TcpServer.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "remote_test_support.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"
#include "tcp_test_support.h"

namespace {

using tcptest::kWaitMs;

// An archive of A's data server as another run left it: the records the test puts there.
class FixedStore final : public TQV_ArchiveStore {
public:
    void SetActive(bool) override {}
    void AddData(const std::string&) override {}
    bool HasHourFile(double time) override {
        bool any = false;
        return ReadHourRecords(time, [&](TStoreDataRecord&) { return !(any = true); }) && any;
    }
    bool ReadHourRecords(double time, const TStoreRecordHandler& each) override {
        const double hour = TruncToHour(0, time);
        std::lock_guard<std::mutex> g(m_);
        for (const TStoreDataRecord& r : records_) {
            TStoreDataRecord copy = r;
            if (TruncToHour(0, r.StartTime) == hour && !each(copy)) break;
        }
        return true;
    }
    void Put(const TStoreDataRecord& r) {
        std::lock_guard<std::mutex> g(m_);
        records_.push_back(r);
    }

private:
    std::mutex m_;
    std::vector<TStoreDataRecord> records_;
};

// A recording of n measurements of four channels, each an escaped frame.
std::string Recording(const std::string& path, int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) {
        std::string report = dectest::Word(0x0300);
        for (int c = 0; c < 4; ++c)
            report += dectest::Packed(7, (uint64_t(c + 1) * 0x12345678ABull + uint64_t(i) * 0x3B9ACA07ull) &
                                             ((uint64_t(1) << 52) - 1));
        bytes += FrameUsbReport(report);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

struct Fetched {
    TQV_Result result = QV_No_Err;
    std::string line;
};

Fetched Fetch(TSourceItem* s) {
    Fetched f;
    int64_t ms = 0;
    TSourceAccess g(*s);
    f.result = s->GetReport(f.line, ms);
    return f;
}

// Fetches until `until` holds for a fetch (every fetch goes to `each`), at most kWaitMs.
template <typename Until, typename Each>
bool FetchUntil(TSourceItem* s, Until until, Each each) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        const Fetched f = Fetch(s);
        each(f);
        if (until(f)) return true;
        if (f.line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TQV_Result Open(TSourceItem* s, const std::string& connection) {
    TSourceAccess g(*s);
    uint8_t user = 255;
    std::string name, parameter;
    s->SplitConnectionString(connection, user, name, parameter);
    s->CloseConnection();
    return s->OpenConnection(user, name, parameter, false, false);
}

class RemoteSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        a_ = NewSource();
        b_ = NewSource();
        ASSERT_TRUE(LogOpen(a_->LoggerID(), dir_.File("a.log")));
        ASSERT_TRUE(LogOpen(b_->LoggerID(), dir_.File("b.log")));
        TSourceAccess g(*a_);
        // The archive of A's data server lives in the test's folder.
        std::string message;
        a_->SetupArchive(message, dir_.File("archive"));
        server_ = a_->PrepareTcpServer();
        server_->SetBindAddress("127.0.0.1");
        ASSERT_TRUE(a_->StartTcpServer(port_));
        address_ = "127.0.0.1:" + std::to_string(port_);
    }
    // A's data server with the archive given instead of its own.
    void ServeArchive(std::shared_ptr<FixedStore> store) {
        TSourceAccess g(*a_);
        a_->StopTcpServer();
        server_->SetArchiveStoreFactory([store](int32_t, const std::string&) -> std::unique_ptr<TQV_ArchiveStore> {
            return std::make_unique<StoreView>(store);
        });
        uint16_t port = port_;
        ASSERT_TRUE(a_->StartTcpServer(port));
        ASSERT_EQ(port, port_);
    }
    void TearDown() override {
        for (TSourceItem* s : {b_, a_}) {
            TSourceAccess g(*s);
            s->CloseConnection();
            s->CloseTcpLog();
            s->StopTcpServer();
            LogOpen(s->LoggerID(), "");
        }
    }
    std::string Log(const char* name) { return logtest::ReadFile(dir_.File(name)); }
    size_t CountInLog(const char* name, const std::string& text) {
        const std::string log = Log(name);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Hands a test's store to the server, which owns what it is given.
    class StoreView final : public TQV_ArchiveStore {
    public:
        explicit StoreView(std::shared_ptr<FixedStore> s) : s_(std::move(s)) {}
        void SetActive(bool on) override { s_->SetActive(on); }
        void AddData(const std::string& item) override { s_->AddData(item); }
        bool HasHourFile(double t) override { return s_->HasHourFile(t); }
        bool ReadHourRecords(double t, const TStoreRecordHandler& each) override { return s_->ReadHourRecords(t, each); }

    private:
        std::shared_ptr<FixedStore> s_;
    };

    platform::ManualClock clock_{1000, platform::EncodeDateTime(2023, 1, 1, 12, 0, 30, 0)};
    platform::ScopedClock scoped_{&clock_};
    logtest::TempDir dir_;
    TSourceItem* a_ = nullptr;
    TSourceItem* b_ = nullptr;
    std::shared_ptr<TQV_TcpServer> server_;
    uint16_t port_ = 0;
    std::string address_;
};

TEST_F(RemoteSourceTest, BReadsTheLinesAServesInOrder) {
    ASSERT_EQ(Open(b_, "TCP:" + address_), QV_No_Err);
    {
        TSourceAccess g(*b_);
        ASSERT_NE(b_->Device(), nullptr);
        EXPECT_EQ(b_->GetDeviceType(), QV_TCP_Device);
        EXPECT_GE(static_cast<uint32_t>(b_->GetSerialNumber()), TQV_TcpDevice::kSerialNumberBase + 1);
        // Commands go nowhere, and the caller learns it.
        std::string cmd("\x01", 1);
        EXPECT_EQ(b_->SendCommand(cmd), QV_CmdIgnored);
        EXPECT_EQ(cmd, "TcpDevice do not send cmd to TCP server: 01");
    }
    ASSERT_EQ(Open(a_, Recording(dir_.File("run.bin"), 50)), QV_No_Err);
    std::vector<std::string> served, read;
    ASSERT_TRUE(FetchUntil(
        a_, [](const Fetched& f) { return f.result != QV_No_Err; },
        [&](const Fetched& f) {
            if (f.result == QV_No_Err && !f.line.empty()) served.push_back(f.line);
        }));
    ASSERT_EQ(served.size(), 50u);
    ASSERT_TRUE(FetchUntil(
        b_, [&](const Fetched&) { return read.size() >= served.size(); },
        [&](const Fetched& f) {
            EXPECT_EQ(f.result, QV_No_Err) << f.line;
            if (!f.line.empty()) read.push_back(f.line);
        }));
    EXPECT_EQ(read, served);
}

TEST_F(RemoteSourceTest, BsLogStreamGetsAsLogLinesWithAndWithoutTimePrefix) {
    TSourceItem* b2 = NewSource();
    ASSERT_TRUE(LogOpen(b2->LoggerID(), dir_.File("b2.log")));
    {
        TSourceAccess g(*a_);
        a_->TcpReportLog("first", 0);  // the log type is available from now on
    }
    std::string text = address_;
    {
        TSourceAccess g(*b_);
        ASSERT_EQ(b_->OpenTcpLog(text, "PHASELOG", false, ""), QV_No_Err) << text;
        std::string refused = address_;
        EXPECT_EQ(b_->OpenTcpLog(refused, "USERLOG1", false, ""), QV_Err_RequestDenied);
        EXPECT_EQ(refused.substr(0, 16), "Request CONNECT ");
        EXPECT_EQ(refused.substr(refused.find(" failed: ")), " failed: ERR mode not available: MODE=USERLOG1");
        text = address_;
        ASSERT_EQ(b_->OpenTcpLog(text, "PHASELOG", false, ""), QV_No_Err) << text;
    }
    {
        TSourceAccess g(*b2);
        text = address_;
        ASSERT_EQ(b2->OpenTcpLog(text, "PHASELOG", true, "hh:nn:ss.zzz"), QV_No_Err) << text;
    }
    {
        TSourceAccess g(*a_);
        a_->TcpReportLog("hello", 0);
        a_->TcpReportLog("other type", 1);
    }
    auto next = [](TSourceItem* s) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (line.empty() && std::chrono::steady_clock::now() < end) {
            TSourceAccess g(*s);
            EXPECT_EQ(s->GetTcpLog(line), QV_No_Err);
            if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return line;
    };
    EXPECT_EQ(next(b_), "hello");
    EXPECT_EQ(next(b2), "12:00:30.000 hello");
    // Application data on the log level reach A's application first.
    {
        TSourceAccess g(*b2);
        std::string data = "from b2";
        EXPECT_EQ(b2->TcpAppData(data), QV_No_Err);
        EXPECT_EQ(data, "OK");
    }
    EXPECT_EQ(Fetch(a_).line, "7F40; from b2");
    {
        TSourceAccess g(*b2);
        b2->CloseTcpLog();
        std::string line = "x";
        EXPECT_EQ(b2->GetTcpLog(line), QV_No_Err);
        EXPECT_EQ(line, "");
    }
    EXPECT_EQ(server_->GetClientCount(), 1) << "the closed subscription left the server";
    EXPECT_NE(Log("b2.log").find("TSourceItem.TcpAppData LOG Level: from b2"), std::string::npos);
    LogOpen(b2->LoggerID(), "");
}

TEST_F(RemoteSourceTest, BsApplicationDataReachA) {
    ASSERT_EQ(Open(b_, "TCP:" + address_), QV_No_Err);
    {
        TSourceAccess g(*b_);
        std::string data = "hello A";
        EXPECT_EQ(b_->TcpAppData(data), QV_No_Err);
        EXPECT_EQ(data, "OK");
    }
    EXPECT_EQ(Fetch(a_).line, "7F40; hello A");
    EXPECT_NE(Log("b.log").find("TSourceItem.TcpAppData Library Level: hello A"), std::string::npos);
    // Without a remote data server there is nobody to send to.
    TSourceItem* c = NewSource();
    TSourceAccess g(*c);
    std::string data = "x";
    EXPECT_EQ(c->TcpAppData(data), QV_Err_ServerDown);
    EXPECT_EQ(data, "No TCP-Server connection");
}

TEST_F(RemoteSourceTest, AStopsAndBHearsThatTheServerHasClosed) {
    ASSERT_EQ(Open(b_, "TCP:" + address_), QV_No_Err);
    // B has its first line: its subscription stands.
    ASSERT_EQ(Open(a_, Recording(dir_.File("run.bin"), 1)), QV_No_Err);
    const std::string first = Fetch(a_).line;
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(FetchUntil(
        b_, [&](const Fetched& f) { return f.line == first; }, [](const Fetched&) {}));
    {
        TSourceAccess g(*a_);
        EXPECT_FALSE(a_->StopTcpServer());
    }
    Fetched last;
    ASSERT_TRUE(FetchUntil(
        b_, [](const Fetched& f) { return f.result != QV_No_Err; }, [&](const Fetched& f) { last = f; }));
    EXPECT_EQ(last.result, QV_Err_ServerDown);
    EXPECT_EQ(last.line, "TCP-Server has closed");
    // Nothing can come any more: the device has closed with the report, and the silence after
    // it brings no second one.
    {
        TSourceAccess g(*b_);
        ASSERT_NE(b_->Device(), nullptr);
        EXPECT_FALSE(b_->Device()->IsConnected());
    }
    clock_.Advance(10001);
    const Fetched after = Fetch(b_);
    EXPECT_EQ(after.result, QV_No_Err);
    EXPECT_EQ(after.line, "");
}

// A archives a binary replay across an hour; B reads the archive from the first hour's start to
// a time in the next hour and gets the lines A fetched for what it archived up to then.
TEST_F(RemoteSourceTest, ArchiveAcrossAnHourToItsEnd) {
    {
        TSourceAccess g(*a_);
        a_->EnableArchive(true);
    }
    ASSERT_EQ(Open(a_, Recording(dir_.File("run.bin"), 121)), QV_No_Err);
    std::vector<std::string> served;
    std::vector<double> times;
    for (int i = 0; i < 300 && served.size() < 121; ++i) {
        const double now = platform::Now();
        const Fetched f = Fetch(a_);
        if (f.result == QV_No_Err && !f.line.empty()) {
            served.push_back(f.line);
            times.push_back(now);
            clock_.Advance(60000);  // one report a minute: 12:00:30 to 14:00:30
        }
    }
    ASSERT_EQ(served.size(), 121u);
    // The report of 14:00:30 begins a minute of another hour: the hour files of 12 and 13 exist
    // once the archive's writer has caught up.
    ASSERT_TRUE(server_->FlushArchive(kWaitMs));
    const double end = platform::EncodeDateTime(2023, 1, 1, 13, 30, 0, 0);
    ASSERT_EQ(Open(b_, "ARCHIVE:" + address_ + " 20230101_120000;20230101_133000"), QV_No_Err);
    {
        TSourceAccess g(*b_);
        EXPECT_EQ(b_->GetDeviceType(), QV_TCP_Archive);
        EXPECT_EQ(b_->GetSerialNumber(), -1) << "an archive has no serial number";
    }
    std::vector<std::string> read;
    Fetched last;
    ASSERT_TRUE(FetchUntil(
        b_, [](const Fetched& f) { return f.result != QV_No_Err; },
        [&](const Fetched& f) {
            if (f.result == QV_No_Err && !f.line.empty()) read.push_back(f.line);
            last = f;
        }));
    EXPECT_EQ(last.result, QV_Err_EndOfFile);
    EXPECT_EQ(ResultToExportCode(last.result), 7);
    EXPECT_EQ(last.line, "End of archive data");
    // What A fetched, in order, at least up to the end time: records hold whole minutes, so the
    // last one read may reach a little past it.
    size_t upToEnd = 0;
    while (upToEnd < times.size() && times[upToEnd] <= end) ++upToEnd;
    ASSERT_GE(read.size(), upToEnd);
    ASSERT_LE(read.size(), upToEnd + 2);
    for (size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], served[i]) << i;
}

// The data server answers GETDATA once it has queued the hour's records for its writer, so they
// can still be on their way when the next hour is answered "ERR no archive data". An empty last
// hour ends the archive only once those records have come: at the first silence after it.
TEST_F(RemoteSourceTest, AnEmptyLastHourEndsTheArchiveOnlyAfterTheRecordsOnTheirWay) {
    std::mutex m;
    platform::TcpClient data;
    remotetest::FakeRemote fake([&](const std::string& r) -> std::string {
        if (r.rfind("ARCHIVE ", 0) == 0) {
            std::lock_guard<std::mutex> g(m);
            return remotetest::ConnectBack(data, r) ? "OK" : remotetest::FakeRemote::kClose;
        }
        if (r.rfind("GETDATA ", 0) != 0 || r.substr(r.rfind(' ') + 1) == "20230101_120000") return "OK";
        return "ERR no archive data";
    });
    ASSERT_EQ(Open(b_, "ARCHIVE:127.0.0.1:" + std::to_string(fake.Port()) + " 20230101_120000;20230101_133000"),
              QV_No_Err);
    // B asks for 12:00 and then for 13:00, the last hour before the end, which has nothing.
    const std::string empty = "ERROR: TcpReceiver.GetArchiveData Request GETDATA ";
    ASSERT_TRUE(FetchUntil(
        b_, [&](const Fetched&) { return Log("b.log").find(empty) != std::string::npos; },
        [](const Fetched& f) { EXPECT_EQ(f.result, QV_No_Err) << f.line; }));
    EXPECT_EQ(fake.Request(2).substr(fake.Request(2).rfind(' ')), " 20230101_130000");
    // B's ring is empty while the records of 12:00 are still on their way.
    for (int i = 0; i < 50; ++i) {
        const Fetched f = Fetch(b_);
        ASSERT_EQ(f.result, QV_No_Err) << f.line;
        ASSERT_EQ(f.line, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double t = platform::EncodeDateTime(2023, 1, 1, 12, 5, 0, 0);
    std::string items;
    for (char second = 1; second <= 3; ++second) items += std::string("\x06\x70\x15\x00\x00\x00", 6) + second;
    {
        std::lock_guard<std::mutex> g(m);
        TStoreDataRecord record{t, t, items};
        ASSERT_TRUE(data.Write(ArchiveBlockHeader(record) + items).Ok());
    }
    std::vector<std::string> read;
    ASSERT_TRUE(FetchUntil(
        b_, [&](const Fetched&) { return read.size() == 3; },
        [&](const Fetched& f) {
            EXPECT_EQ(f.result, QV_No_Err) << f.line;
            if (!f.line.empty()) read.push_back(f.line);
        }));
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].substr(0, 5), "7015;") << read[i];
    // Then the silence ends it.
    EXPECT_EQ(Fetch(b_).result, QV_No_Err);
    clock_.Advance(10001);
    const Fetched last = Fetch(b_);
    EXPECT_EQ(last.result, QV_Err_EndOfFile);
    EXPECT_EQ(last.line, "End of archive data");
    EXPECT_EQ(fake.Request(3).substr(0, 8), "DISCONN ") << "no TRY: the close follows";
}

// Once the last hour to read is answered and its records have come, the archive ends at the
// silence after them: when every record starts before the end time, and when no end time was
// given (only the start's hour is read).
TEST_F(RemoteSourceTest, AnArchiveEndsAtTheSilenceAfterTheLastHoursRecords) {
    struct Case {
        const char* name;
        const char* span;
        std::vector<std::string> hours;  // asked for, in order
    };
    const std::vector<Case> cases = {
        {"an end time after every record", " 20230101_120000;20230101_133000", {"20230101_120000", "20230101_130000"}},
        {"no end time", " 20230101_120000", {"20230101_120000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        platform::TcpClient data;
        std::vector<std::string> asked;  // under m
        remotetest::FakeRemote fake([&](const std::string& r) -> std::string {
            std::lock_guard<std::mutex> g(m);
            if (r.rfind("ARCHIVE ", 0) == 0)
                return remotetest::ConnectBack(data, r) ? "OK" : remotetest::FakeRemote::kClose;
            if (r.rfind("GETDATA ", 0) == 0) asked.push_back(r.substr(r.rfind(' ') + 1));
            return "OK";
        });
        const size_t answeredBefore = CountInLog("b.log", "TcpReceiver.GetArchiveData successful");
        ASSERT_EQ(Open(b_, "ARCHIVE:127.0.0.1:" + std::to_string(fake.Port()) + c.span), QV_No_Err);
        // Each hour asked for gets three time stamps in a record of its fifth minute.
        std::vector<std::string> read;
        size_t sent = 0;
        ASSERT_TRUE(FetchUntil(
            b_,
            [&](const Fetched&) {
                return read.size() == 3 * c.hours.size() &&
                       CountInLog("b.log", "TcpReceiver.GetArchiveData successful") == answeredBefore + c.hours.size();
            },
            [&](const Fetched& f) {
                EXPECT_EQ(f.result, QV_No_Err) << f.line;
                if (!f.line.empty()) read.push_back(f.line);
                std::lock_guard<std::mutex> g(m);
                for (; sent < asked.size(); ++sent) {
                    const int hour = 12 + static_cast<int>(sent);
                    const double t = platform::EncodeDateTime(2023, 1, 1, static_cast<uint16_t>(hour), 5, 0, 0);
                    std::string items;
                    for (int second = 1; second <= 3; ++second)
                        items += std::string("\x06\x70\x15\x00\x00\x00", 6) + static_cast<char>(10 * hour + second);
                    TStoreDataRecord record{t, t, items};
                    ASSERT_TRUE(data.Write(ArchiveBlockHeader(record) + items).Ok());
                }
            }));
        {
            std::lock_guard<std::mutex> g(m);
            EXPECT_EQ(asked, c.hours);
        }

        for (const std::string& line : read) EXPECT_EQ(line.substr(0, 5), "7015;") << line;
        // The silence wait: nothing before it is over, the end at once after it.
        clock_.Advance(TQV_TcpReceiver::kSilenceMs);
        const Fetched quiet = Fetch(b_);
        EXPECT_EQ(quiet.result, QV_No_Err) << quiet.line;
        EXPECT_EQ(quiet.line, "");
        clock_.Advance(1);
        const Fetched last = Fetch(b_);
        EXPECT_EQ(last.result, QV_Err_EndOfFile);
        EXPECT_EQ(last.line, "End of archive data");
        EXPECT_EQ(fake.Request(1 + c.hours.size()).substr(0, 8), "DISCONN ") << "no TRY: the close follows";
        TSourceAccess g(*b_);
        b_->CloseConnection();
    }
}

// Threads at work while the other side goes: B closed while lines stream, A stopped while B's
// archive reading waits for its full ring.
TEST_F(RemoteSourceTest, BClosedWhileLinesStream) {
    ASSERT_EQ(Open(b_, "TCP:" + address_), QV_No_Err);
    ASSERT_EQ(Open(a_, Recording(dir_.File("run.bin"), 200) + " LOOP_FOR_EVER"), QV_No_Err);
    std::atomic<bool> stop{false};
    std::atomic<int> readByB{0};
    std::thread serving([&] {
        while (!stop) Fetch(a_);
    });
    std::thread reading([&] {
        while (!stop)
            if (!Fetch(b_).line.empty()) ++readByB;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (readByB < 100 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(readByB.load(), 100);
    {
        TSourceAccess g(*b_);
        b_->CloseConnection();
        EXPECT_FALSE(b_->HasDevice());
    }
    stop = true;
    serving.join();
    reading.join();
}

TEST_F(RemoteSourceTest, AStoppedWhileBsArchiveReadingWaitsForRoom) {
    // More than a ring holds, in one record of the hour.
    std::string items;
    while (items.size() < CircularBufferSize + 100000) items += std::string("\x06\x70\x15\x00\x00\x00\x01", 7);
    const double t = platform::EncodeDateTime(2023, 1, 1, 12, 5, 0, 0);
    auto store = std::make_shared<FixedStore>();
    store->Put({t, t, items});
    ServeArchive(store);
    ASSERT_EQ(Open(b_, "ARCHIVE:" + address_ + " 20230101_120000"), QV_No_Err);
    TQV_BaseDevice* device = nullptr;
    {
        TSourceAccess g(*b_);
        device = b_->Device();
    }
    // Fetches ask for the hour; then B's application reads nothing while the ring fills.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (device->ReceiveBuffer()->GetCount() == 0 && std::chrono::steady_clock::now() < end) {
        Fetch(b_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (device->ReceiveBuffer()->GetFreeSpace() >= TQV_TcpReceiver::kArchivePieceBytes &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LT(device->ReceiveBuffer()->GetFreeSpace(), TQV_TcpReceiver::kArchivePieceBytes);
    {
        TSourceAccess g(*a_);
        EXPECT_FALSE(a_->StopTcpServer());
    }
    const Fetched f = Fetch(b_);
    EXPECT_EQ(f.result, QV_No_Err);
    EXPECT_EQ(f.line.substr(0, 5), "7015;");
    TSourceAccess g(*b_);
    b_->CloseConnection();
}

// What a fetch of B does that waits for the remote server, the DISCONN at the end of an archive
// and the recovery's new CONNECT when the server no longer knows the subscription, it does
// without B's lock: a query of B answers at once while the server holds its answer.
TEST_F(RemoteSourceTest, AFetchWaitsForTheRemoteServerWithoutItsSource) {
    constexpr int kHoldMs = 1500;
    const struct {
        const char* name;
        const char* connection;  // before the fake's address
        const char* held;        // the request whose answer the server holds
        int32_t ends;            // the result of the fetch that meets the end; 0: none
    } cases[] = {
        {"the end of an archive", "ARCHIVE:", "DISCONN ", 7},
        {"the recovery of a subscription the server no longer knows", "TCP:", "CONNECT ", 0},
    };
    const auto steadyMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string held = c.held;
        std::mutex m;
        std::deque<platform::TcpClient> links;  // under m
        std::atomic<int64_t> heldAt{0};         // steady ms of the held request's arrival
        std::atomic<bool> opened{false};        // the first subscription stands
        std::atomic<bool> subscribedAgain{false};  // the held CONNECT connected back
        remotetest::FakeRemote fake([&](const std::string& r) -> std::string {
            if (opened && r.rfind(held, 0) == 0) {
                heldAt = steadyMs();
                std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
            }
            if (r.rfind("CONNECT ", 0) == 0 || r.rfind("ARCHIVE ", 0) == 0) {
                std::lock_guard<std::mutex> g(m);
                links.emplace_back();
                if (!remotetest::ConnectBack(links.back(), r)) return remotetest::FakeRemote::kClose;
                if (opened && r.rfind(held, 0) == 0) subscribedAgain = true;
                return "OK";
            }
            if (r.rfind("GETDATA ", 0) == 0) return "ERR no archive data";
            // The live subscription is no longer known; the archive's stands.
            if (r.rfind("TRYBABY ", 0) == 0) return c.ends ? "OK" : "Unknown client: " + r.substr(8);
            return "OK";
        });
        const size_t emptyHours = CountInLog("b.log", "TcpReceiver.GetArchiveData Request GETDATA ");
        const std::string address = "127.0.0.1:" + std::to_string(fake.Port());
        ASSERT_EQ(Open(b_, c.connection + address + (c.ends ? " 20230101_120000" : "")), QV_No_Err);
        if (!c.ends) {
            // A first line: the silence is counted from it.
            std::lock_guard<std::mutex> g(m);
            ASSERT_TRUE(links.back().WriteLine("7015; 1").Ok());
        }
        opened = true;
        // B fetches as the application does, until a fetch gives something else than 1.
        std::atomic<bool> stop{false};
        std::atomic<int32_t> ended{0};
        std::thread fetching([&] {
            while (!stop) {
                std::string line;
                const int32_t r = FetchLine(b_, line);
                if (r != 1) {
                    ended = r;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        struct Join {
            std::atomic<bool>& stop;
            std::thread& t;
            ~Join() {
                stop = true;
                if (t.joinable()) t.join();
            }
        } join{stop, fetching};
        // The archive ends at the first silence once its hour is answered (it has no data).
        if (c.ends) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            while (CountInLog("b.log", "TcpReceiver.GetArchiveData Request GETDATA ") == emptyHours &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Silences: the archive's end, or a TRY and then the judgement of its answer.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (heldAt == 0 && std::chrono::steady_clock::now() < end) {
            clock_.Advance(10001);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(heldAt.load(), 0) << "no " << held << "came";
        {
            TSourceAccess g(*b_);
            EXPECT_EQ(b_->GetBufferAmount(), 0);
        }
        EXPECT_LT(steadyMs() - heldAt, kHoldMs) << "the query waited for the server's answer";
        // Its port stays open meanwhile (or the archive is over): a command and the tools data
        // answer at once too, as for any remote data server.
        char command[1024] = "\x05";
        EXPECT_EQ(Multi_SendCommand(b_->ID(), command, 1), 11);
        if (!c.ends) {
            EXPECT_STREQ(command, "TcpDevice do not send cmd to TCP server: 05");
        }
        char tools[kTextBufferSize];
        Multi_GetToolsData(b_->ID(), tools);
        EXPECT_LT(steadyMs() - heldAt, kHoldMs) << "the command or the tools data waited for the server's answer";
        if (c.ends) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            while (ended == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(ended.load(), c.ends);
        } else {
            // Subscribed again once the server has answered: its next line reaches B.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldMs + kWaitMs);
            while (!subscribedAgain && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(subscribedAgain) << "the held CONNECT never connected back";
            stop = true;
            fetching.join();
            {
                std::lock_guard<std::mutex> g(m);
                ASSERT_EQ(links.size(), 2u);
                ASSERT_TRUE(links.back().WriteLine("7015; 2").Ok());
            }
            ASSERT_TRUE(FetchUntil(
                b_, [](const Fetched& f) { return f.line == "7015; 2"; }, [](const Fetched&) {}));
            EXPECT_EQ(ended.load(), 0);
        }
        TSourceAccess g(*b_);
        b_->CloseConnection();
    }
}

// A close from another thread cuts short the opening's wait for a remote server that does not
// answer its CONNECT (the reply time-out is 10 s). The server may have taken the subscription all
// the same: the close ends it with a DISCONN.
TEST_F(RemoteSourceTest, ACloseCutsShortAnOpeningThatWaitsForItsReply) {
    remotetest::FakeRemote silent([](const std::string& r) {
        return r.rfind("CONNECT ", 0) == 0 ? std::string(remotetest::FakeRemote::kSilent) : std::string("OK");
    });
    std::atomic<int> opened{-1};
    const auto start = std::chrono::steady_clock::now();
    std::thread opening([&] { opened = Open(b_, "TCP:127.0.0.1:" + std::to_string(silent.Port())); });
    const std::string connect = silent.Request(0);
    ASSERT_FALSE(connect.empty());
    {
        TSourceAccess g(*b_, TSourceAccess::kEndsWaits);  // as the close export takes the source
        b_->CloseConnection();
    }
    opening.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_NE(opened.load(), QV_No_Err);
    EXPECT_EQ(silent.Request(1, 0), "DISCONN " + connect.substr(8)) << "the close returned before the DISCONN";
    TSourceAccess g(*b_);
    EXPECT_FALSE(b_->HasDevice());
}

// The DISCONN at the end of an archive subscription that the fetch which found the end did not get
// to send is sent by the next fetch, also when the ring is empty by then and the fetch reads the
// closed device no more. A close that cuts that DISCONN short before it left sends it itself.
TEST_F(RemoteSourceTest, AnOwedDisconnIsSentByTheNextFetch) {
    const struct {
        const char* name;
        bool cut;  // the close cuts short the fetch's DISCONN before it leaves
    } cases[] = {
        {"the next fetch", false},
        {"a close that cut it short", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::deque<platform::TcpClient> links;  // under m
        std::atomic<int> disconns{0};
        remotetest::FakeRemote fake([&](const std::string& r) -> std::string {
            if (r.rfind("ARCHIVE ", 0) == 0) {
                std::lock_guard<std::mutex> g(m);
                links.emplace_back();
                return remotetest::ConnectBack(links.back(), r) ? "OK" : remotetest::FakeRemote::kClose;
            }
            if (r.rfind("GETDATA ", 0) == 0) return "ERR no archive data";
            if (r.rfind("DISCONN ", 0) == 0) ++disconns;
            return "OK";
        });
        const size_t emptyHours = CountInLog("b.log", "TcpReceiver.GetArchiveData Request GETDATA ");
        ASSERT_EQ(Open(b_, "ARCHIVE:127.0.0.1:" + std::to_string(fake.Port()) + " 20230101_120000"), QV_No_Err);
        // A fetch's read finds the end (the first silence once the hour is answered) and notes the
        // DISCONN, which that fetch does not make.
        bool ended = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!ended && std::chrono::steady_clock::now() < until) {
            {
                TSourceAccess g(*b_);
                TQV_BaseDevice* device = b_->Device();
                ASSERT_NE(device, nullptr);
                device->SetWaitMode(TQV_WaitMode::Defer);
                ended = device->CheckDeviceClosed();
                device->SetWaitMode(TQV_WaitMode::Inline);
            }
            if (CountInLog("b.log", "TcpReceiver.GetArchiveData Request GETDATA ") > emptyHours) clock_.Advance(10001);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(ended);
        {
            TSourceAccess g(*b_);
            EXPECT_EQ(b_->GetBufferAmount(), 0);
        }
        EXPECT_EQ(disconns.load(), 0);
        if (c.cut) {
            // The fetch makes the DISCONN as the device leaves the source: cut short at once.
            TSourceAccess g(*b_);
            TQV_BaseDevice* device = b_->Device();
            device->CutRecovery();
            ASSERT_TRUE(device->ClaimRecovery());
            device->RecoverDeferred();
            EXPECT_EQ(disconns.load(), 0);
        } else {
            std::string line;
            FetchLine(b_, line);
            EXPECT_EQ(disconns.load(), 1) << "the DISCONN waits for the application's close";
            FetchLine(b_, line);
        }
        TSourceAccess g(*b_);
        b_->CloseConnection();
        EXPECT_EQ(disconns.load(), 1) << "sent once";
    }
}

// An opening whose device is closed without the source's lock at its end (here: the remote server
// took the CONNECT and dropped the connection without an answer, so a DISCONN is owed) answers
// with its own text, also when another open of the source ran meanwhile.
TEST_F(RemoteSourceTest, AnOpeningAnswersWithItsOwnTextWhileAnotherOpenRuns) {
    std::atomic<int> disconns{0};
    remotetest::FakeRemote fake([&](const std::string& r) -> std::string {
        if (r.rfind("CONNECT ", 0) == 0) return remotetest::FakeRemote::kClose;
        if (r.rfind("DISCONN ", 0) == 0) ++disconns;
        return "OK";
    });
    const int32_t id = b_->ID();
    int32_t otherResult = -1;
    std::string otherText;
    {
        TSourceAccess g(*b_);
        b_->SetCloseEndedHookForTest([&] {
            std::thread other([&] {
                char buf[256] = "TCP:999.0.0.1:1";
                otherResult = Multi_OpenConnection(id, buf, 0);
                otherText = buf;
            });
            other.join();
        });
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "TCP:127.0.0.1:%u", static_cast<unsigned>(fake.Port()));
    EXPECT_EQ(Multi_OpenConnection(id, buf, 0), 0);
    EXPECT_STREQ(buf, "Start Data failed: TCP-Server closed connection");
    EXPECT_EQ(disconns.load(), 1) << "the server took the CONNECT";
    EXPECT_EQ(otherResult, 0) << "the other open ran while the first one's device closed";
    EXPECT_EQ(otherText, "Invalid TCP-Server address: TCP:999.0.0.1:1");
    TSourceAccess g(*b_);
    b_->SetCloseEndedHookForTest(nullptr);
}

}  // namespace
