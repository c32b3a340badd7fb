// The archive writer on a manual clock in a temporary folder: the fetch only queues, the writer's
// own thread writes minute files and builds hour files at the turnovers the items' arrival times
// decide; every minute record begins with the item naming its decoder; a close during an hour
// build waits for it and writes the state, and a restart resumes; storing switched on holds the
// folder when the switch returns, while the resume may still build an hour; a fetch waits for a
// writer that is behind without holding its source.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "core/QV_ArchiveDecoder.h"
#include "core/QV_Utils.h"
#include "log_test_support.h"
#include "network/QV_ArchiveWriter.h"
#include "network/QV_TcpServer.h"
#include "platform/Clock.h"
#include "slow_disk.h"
#include "source_test_support.h"

namespace {

using archivetest::At;
using archivetest::Item;
using archivetest::Names;
using archivetest::Range;
using archivetest::Rec;
using archivetest::RecordBytes;
using archivetest::Records;
using archivetest::WriteText;
using logtest::ReadFile;

constexpr int kWaitMs = 5000;

// The items of every record of file as they are (decoder items too), each as its bytes.
std::vector<std::vector<std::string>> RawRecords(const std::string& file) {
    const std::string b = ReadFile(file);
    std::vector<std::vector<std::string>> out;
    size_t p = 0;
    while (p + 20 <= b.size()) {
        int32_t n = 0;
        std::memcpy(&n, &b[p + 16], 4);
        p += 20;
        if (n < 0 || p + static_cast<size_t>(n) > b.size()) break;
        std::vector<std::string> items;
        for (size_t q = p; q < p + static_cast<size_t>(n);) {
            const size_t len = static_cast<uint8_t>(b[q]);
            items.push_back(b.substr(q, len + 1));
            q += len + 1;
        }
        out.push_back(std::move(items));
        p += static_cast<size_t>(n);
    }
    EXPECT_EQ(p, b.size()) << file;
    return out;
}

template <typename T>
bool Ready(std::future<T>& f, int ms = kWaitMs) {
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

class ArchiveWriterTest : public logtest::LoggedTest {
protected:
    ArchiveWriterTest() : clock_(1000, At(9, 0, 0)), scoped_(&clock_) {}
    void SetUp() override {
        LoggedTest::SetUp();
        root_ = dir_.Path() + "/4711/";
    }

    std::unique_ptr<TArchiveWriter> Open(double now, size_t bound = TArchiveWriter::kDefaultMaxQueuedBytes) {
        clock_.SetNow(now);
        auto w = std::make_unique<TArchiveWriter>(log_, root_, bound);
        w->SetActive(true);
        return w;
    }
    // Queued at t; true when the writer is behind (the fetch would wait).
    bool Add(TArchiveWriter& w, double t, uint32_t k, TArchiveDecoder d = TArchiveDecoder::None) {
        clock_.SetNow(t);
        return w.AddItem(Item(k), d);
    }
    std::string Current() const { return root_ + "MeasuringData_Current/"; }
    std::string Archive() const { return root_ + "MeasuringData_Archive/"; }
    std::string Minute(double t) const { return Current() + DateTimeToArchiveTimeStr(t) + ".dat"; }
    std::string Hour(double t) const { return Archive() + DateTimeToArchiveTimeStr(t) + ".dat"; }
    // What a previous run left that the next one's resume puts away first: the minutes 10:05
    // (items 0 and 1) and 10:06 (item 2), listed in the state file.
    void WritePreviousRun() {
        std::filesystem::create_directories(Current());
        std::filesystem::create_directories(Archive());
        WriteText(Minute(At(10, 5, 0)), RecordBytes(At(10, 5, 10), At(10, 6, 0), Item(0) + Item(1)));
        WriteText(Minute(At(10, 6, 0)), RecordBytes(At(10, 6, 10), At(10, 7, 0), Item(2)));
        WriteText(Current() + kArchiveStateFileName, "ArchivListCount=2\nCurrentFile1=" + Minute(At(10, 5, 0)) +
                                                         "\nCurrentFile2=" + Minute(At(10, 6, 0)) + "\n");
    }

    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
    std::string root_;
};

// The turnovers come where the items' arrival times put them, whenever the writer gets to them:
// here the writer's disk is held up while the items are queued.
TEST_F(ArchiveWriterTest, TurnoversFollowTheTimesTheItemsArrivedAt) {
    const struct {
        const char* name;
        std::vector<double> times;
        std::vector<std::pair<double, std::vector<uint32_t>>> minutes;  // minute files and items
        std::vector<std::pair<double, std::vector<std::vector<uint32_t>>>> hours;  // hour files, records
    } cases[] = {
        {"minute turn: the item that finds the minute over is its last",
         {At(10, 5, 10), At(10, 5, 50), At(10, 6, 10), At(10, 6, 20)},
         {{At(10, 5, 0), Range(0, 2)}},
         {}},
        {"hour turn: the first item in a new hour builds the hour",
         {At(10, 58, 30), At(10, 59, 10), At(10, 59, 40), At(11, 0, 5), At(11, 0, 30)},
         {},
         {{At(10, 0, 0), {Range(0, 1), Range(2, 3)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        auto w = Open(c.times.front());
        ASSERT_TRUE(w->Flush(kWaitMs));  // folders and lock file made
        slowdisk::SlowDisk disk(Minute(TruncToMinute(0, c.times.front())) + ".tmp");
        disk.Hold();
        // Queued while the writer waits for the disk: not one call waits for it.
        auto queued = std::async(std::launch::async, [&] {
            uint32_t k = 0;
            for (double t : c.times) Add(*w, t, k++);
        });
        ASSERT_TRUE(Ready(queued));
        ASSERT_TRUE(disk.WaitBlocked()) << "the writer writes the first minute";
        EXPECT_FALSE(std::filesystem::exists(Minute(TruncToMinute(0, c.times.front()))));
        clock_.SetNow(At(12, 0, 0));  // the writer goes by the items' times, not by the clock's
        disk.Release();
        ASSERT_TRUE(w->Flush(kWaitMs));
        std::vector<std::string> minutes;
        for (const auto& [t, items] : c.minutes) {
            minutes.push_back(DateTimeToArchiveTimeStr(t) + ".dat");
            const std::vector<Rec> recs = Records(Minute(t));
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].items, items);
        }
        EXPECT_EQ(Names(Current()), minutes);
        std::vector<std::string> hours;
        for (const auto& [t, records] : c.hours) {
            hours.push_back(DateTimeToArchiveTimeStr(t) + ".dat");
            const std::vector<Rec> recs = Records(Hour(t));
            ASSERT_EQ(recs.size(), records.size());
            for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].items, records[i]);
            EXPECT_TRUE(w->HasHourFile(t + 0.001));
        }
        EXPECT_EQ(Names(Archive()), hours);
        w.reset();
    }
}

TEST_F(ArchiveWriterTest, EveryMinuteRecordBeginsWithTheItemNamingItsDecoder) {
    const auto first = TArchiveDecoder::FirstGeneration, second = TArchiveDecoder::SecondGeneration;
    auto w = Open(At(10, 5, 0));
    Add(*w, At(10, 5, 10), 0, first);
    Add(*w, At(10, 5, 10), 1, first);
    Add(*w, At(10, 5, 20), 2, second);  // the source's decoder changed within the minute
    Add(*w, At(10, 6, 5), 3, second);   // ends 10:05
    Add(*w, At(10, 6, 10), 4, second);
    Add(*w, At(10, 6, 20), 5);          // not named: the minute's decoder stays
    w->Close();
    const std::string one = ArchiveDecoderItem(first), two = ArchiveDecoderItem(second);
    EXPECT_EQ(one, std::string("\x14\x7F\x60", 3) + "1 first generation");
    EXPECT_EQ(two, std::string("\x15\x7F\x60", 3) + "2 second generation");
    const std::vector<std::vector<std::string>> recs = RawRecords(Hour(At(10, 0, 0)));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], (std::vector<std::string>{one, Item(0), Item(1), two, Item(2), Item(3)}));
    EXPECT_EQ(recs[1], (std::vector<std::string>{two, Item(4), Item(5)}));
    // Counted as items of the minute in the state.
    EXPECT_NE(ReadFile(Current() + kArchiveStateFileName).find("DataListCount=3\n"), std::string::npos);
}

// A close while the writer builds an hour file waits for it, writes what was queued meanwhile and
// the state, and lets go of the folder; the next run opens the archive and continues the minute.
TEST_F(ArchiveWriterTest, ACloseDuringAnHourBuildFinishesItAndARestartResumes) {
    auto w = Open(At(10, 58, 5));
    Add(*w, At(10, 58, 10), 0);
    Add(*w, At(10, 59, 10), 1);  // ends 10:58
    ASSERT_TRUE(w->Flush(kWaitMs));
    slowdisk::SlowDisk disk(Hour(At(10, 0, 0)) + ".tmp");
    disk.Hold();
    Add(*w, At(11, 0, 10), 2);  // ends 10:59 and builds the hour 10
    ASSERT_TRUE(disk.WaitBlocked()) << "the writer builds the hour file";
    Add(*w, At(11, 0, 20), 3);  // queued behind the build
    auto closed = std::async(std::launch::async, [&] { w->Close(); });
    EXPECT_FALSE(Ready(closed, 100)) << "the close waits for the hour build";
    EXPECT_TRUE(std::filesystem::exists(root_ + kArchiveLockFileName));
    disk.Release();
    ASSERT_TRUE(Ready(closed));
    EXPECT_FALSE(std::filesystem::exists(root_ + kArchiveLockFileName));
    w->AddData(Item(99));  // nothing is taken after a close
    const std::vector<Rec> hour = Records(Hour(At(10, 0, 0)));
    ASSERT_EQ(hour.size(), 2u);
    EXPECT_EQ(hour[0].items, Range(0, 1));
    EXPECT_EQ(hour[1].items, Range(2, 2));
    EXPECT_EQ(Records(Minute(At(11, 0, 0))).at(0).items, Range(3, 3)) << "written by the close";
    EXPECT_EQ(Records(Hour(At(11, 0, 0))).at(0).items, Range(3, 3));
    const std::string state = ReadFile(Current() + kArchiveStateFileName);
    EXPECT_NE(state.find("CurrentStartTime=20240506_110000\nDataListCount=1\n"), std::string::npos) << state;
    w.reset();

    // Started again within the minute: the minute goes on under its name and first start.
    w = Open(At(11, 0, 40));
    Add(*w, At(11, 0, 50), 4);
    Add(*w, At(11, 1, 5), 5);  // ends 11:00
    ASSERT_TRUE(w->Flush(kWaitMs));
    EXPECT_TRUE(w->Archive().Locked());
    const std::vector<Rec> minute = Records(Minute(At(11, 0, 0)));
    ASSERT_EQ(minute.size(), 1u);
    EXPECT_EQ(minute[0].items, Range(3, 5));
    EXPECT_EQ(minute[0].start, At(11, 0, 10)) << "begun by the item that ended 10:59";
    w.reset();
    const std::vector<Rec> hour11 = Records(Hour(At(11, 0, 0)));
    ASSERT_EQ(hour11.size(), 1u) << "the longer 11:00 of the second run took the place of the first run's";
    EXPECT_EQ(hour11[0].items, Range(3, 5));
}

// Storing switched on, by a data server's start or on a running server, holds the folder when the
// call returns: the folders are there and the lock file is ours, or the refusal is logged, so a
// second program starting on the folder right then finds it taken. The writer's first step, the
// resume, may still be building an hour file (held up by the disk here): that is not waited for,
// and the writer's switch finds the lock already decided.
TEST_F(ArchiveWriterTest, StoringSwitchedOnHoldsTheFolderWhenTheCallReturns) {
    const struct {
        const char* name;
        bool atStart;       // on when the server starts, else switched on while it runs
        bool resume;        // the previous run listed minutes of an hour that is over
        bool otherProgram;  // another program's lock file appeared after the store was opened
    } cases[] = {
        {"a fresh folder, on at the start", true, false, false},
        {"a fresh folder, switched on while the server runs", false, false, false},
        {"a resume that builds an hour first, on at the start", true, true, false},
        {"a resume that builds an hour first, switched on while the server runs", false, true, false},
        {"another program's lock file, on at the start", true, true, true},
        {"another program's lock file, switched on while the server runs", false, true, true},
    };
    const std::string other = "/opt/other/program";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.SetNow(At(11, 30, 0));
        TQV_TcpServer server(log_);
        // Declared after the server: let go of before the server's close waits for its writer.
        std::unique_ptr<slowdisk::SlowDisk> disk;
        TArchiveWriter* w = nullptr;  // the server's store, until it stops
        server.SetBindAddress("127.0.0.1");
        std::string message;
        server.SetArchivePath(message, dir_.Path() + "/case" + std::to_string(n++));
        server.SetArchiveStoreFactory([&](int32_t log, const std::string& root) {
            root_ = root;
            if (c.resume) {
                WritePreviousRun();
                disk = std::make_unique<slowdisk::SlowDisk>(Hour(At(10, 0, 0)) + ".tmp");
                disk->Hold();
            }
            auto made = std::make_unique<TArchiveWriter>(log, root);
            w = made.get();
            if (c.resume) {
                EXPECT_TRUE(disk->WaitBlocked()) << "the writer's resume builds the hour 10";
            }
            if (c.otherProgram) {
                std::filesystem::create_directories(root);
                WriteText(root + kArchiveLockFileName, other);
            }
            return made;
        });
        if (!c.atStart) {
            ASSERT_TRUE(server.StartServer(0));
        }
        auto on = std::async(std::launch::async, [&] {
            server.SetStorageEnabled(true);
            return !c.atStart || server.StartServer(0);
        });
        const bool returned = Ready(on);
        if (!returned && disk) disk->Release();  // a failure, not a hang
        ASSERT_TRUE(returned) << "the switch does not wait for the resume's hour build";
        EXPECT_TRUE(on.get());

        // Right at the return.
        const std::string lock = root_ + kArchiveLockFileName;
        const std::string refusal = "### Store.Storage Root Directory " + root_ + " is already used by " + other;
        EXPECT_TRUE(std::filesystem::is_directory(Current()));
        EXPECT_TRUE(std::filesystem::is_directory(Archive()));
        if (c.otherProgram) {
            EXPECT_EQ(ReadFile(lock), other) << "another program's lock file is left alone";
            EXPECT_TRUE(Logged(refusal));
        } else {
            EXPECT_EQ(ReadFile(lock), GetExeName()) << "the lock file is there when the call returns";
        }
        if (c.resume) {
            EXPECT_FALSE(std::filesystem::exists(Hour(At(10, 0, 0)))) << "the hour is still being built";
        }

        if (disk) disk->Release();
        ASSERT_TRUE(server.FlushArchive(kWaitMs));
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->Archive().Active());
        EXPECT_EQ(w->Archive().Locked(), !c.otherProgram);
        if (c.resume) {
            const std::vector<Rec> hour = Records(Hour(At(10, 0, 0)));
            ASSERT_EQ(hour.size(), 2u);
            EXPECT_EQ(hour[0].items, Range(0, 1));
            EXPECT_EQ(hour[1].items, Range(2, 2));
            EXPECT_FALSE(std::filesystem::exists(Minute(At(10, 5, 0))));
        }
        if (c.otherProgram) {
            EXPECT_EQ(CountLogged(refusal), 1u) << "refused once when switched on, not again by the writer";
            // A refused lock is tried again once a minute: gone by then, it is taken by the next item.
            std::filesystem::remove(lock);
            clock_.SetNow(At(11, 31, 5));
            server.StoreArchiveData(Item(3));
            ASSERT_TRUE(server.FlushArchive(kWaitMs));
            EXPECT_TRUE(w->Archive().Locked());
            EXPECT_EQ(ReadFile(lock), GetExeName());
        }
        w = nullptr;
        ASSERT_TRUE(server.StopServer());
        EXPECT_FALSE(std::filesystem::exists(lock)) << "the close lets go of the folder";
    }
}

// A source reading a replay of 7015 reports 1, 2, ... whose data server archives through a writer
// with a bound of one byte: every fetch that archives waits until its item is written. Its log
// goes to logFile.
class BehindArchiveTest : public ArchiveWriterTest {
protected:
    TSourceItem* OpenBehind(const std::string& logFile) {
        std::string bytes;
        for (int i = 0; i < 5; ++i) bytes += FrameUsbReport(std::string("\x70\x15\x00\x00\x00", 5) + char(i + 1));
        const std::string path = dir_.File("run.bin");
        std::ofstream(path, std::ios::binary) << bytes;
        TSourceItem* s = NewSource();
        EXPECT_TRUE(LogOpen(s->LoggerID(), logFile));
        TSourceAccess g(*s);
        std::shared_ptr<TQV_TcpServer> server = s->PrepareTcpServer();
        server->SetBindAddress("127.0.0.1");
        std::string message;
        s->SetupArchive(message, dir_.Path());
        server->SetArchiveStoreFactory([](int32_t log, const std::string& root) {
            return std::make_unique<TArchiveWriter>(log, root, 1);
        });
        s->EnableArchive(true);
        uint16_t port = 0;
        EXPECT_TRUE(s->StartTcpServer(port));
        root_ = dir_.Path() + "/" + std::to_string(port) + "/";
        EXPECT_EQ(s->OpenConnection(255, path, "", false, false), QV_No_Err) << s->ErrorText();
        return s;
    }
    // The first report fetched at 10:05:10; then, with the disk holding up the minute file, a
    // fetch at 10:06:10 on a thread of its own, whose item ends the minute: the writer is behind.
    std::future<std::string> FetchBehind(TSourceItem* s, slowdisk::SlowDisk& disk) {
        clock_.SetNow(At(10, 5, 10));
        std::string line;
        EXPECT_EQ(FetchLine(s, line), 1);
        EXPECT_EQ(line, "7015; 1");
        disk.Hold();
        clock_.SetNow(At(10, 6, 10));
        return std::async(std::launch::async, [s] {
            std::string l;
            FetchLine(s, l);
            return l;
        });
    }
};

// The writer is behind (its disk holds up a minute file): the items stay queued, the fetch that
// finds the queue over its bound waits without the source's lock, so that a query of the same
// source goes on, and returns once the writer has caught up.
TEST_F(BehindArchiveTest, AFetchWaitsForAWriterBehindWithoutHoldingItsSource) {
    const std::string sourceLog = dir_.File("source.log");
    TSourceItem* s = OpenBehind(sourceLog);
    slowdisk::SlowDisk disk(Minute(At(10, 5, 0)) + ".tmp");
    auto fetch = FetchBehind(s, disk);
    ASSERT_TRUE(disk.WaitBlocked());
    auto query = std::async(std::launch::async, [&] {
        TSourceAccess g(*s);
        return s->GetDeviceType();
    });
    ASSERT_TRUE(Ready(query)) << "the source is free while its fetch waits for the archive";
    EXPECT_EQ(query.get(), QV_BinFile);
    EXPECT_FALSE(Ready(fetch, 50)) << "the fetch waits until its item is written";
    disk.Release();
    ASSERT_TRUE(Ready(fetch));
    EXPECT_EQ(fetch.get(), "7015; 2");
    {
        TSourceAccess g(*s);
        s->CloseConnection();
        s->StopTcpServer();
    }
    LogOpen(s->LoggerID(), "");
    const std::string log = ReadFile(sourceLog);
    EXPECT_NE(log.find("### Store.AddData: the writer is "), std::string::npos);
    EXPECT_NE(log.find(" bytes behind, the fetch waits until it has caught up"), std::string::npos);
    EXPECT_NE(log.find("### Store.AddData: the writer has caught up after "), std::string::npos);
    const std::vector<std::vector<std::string>> minute = RawRecords(Minute(At(10, 5, 0)));
    ASSERT_EQ(minute.size(), 1u);
    EXPECT_EQ(minute[0], (std::vector<std::string>{ArchiveDecoderItem(TArchiveDecoder::FirstGeneration),
                                                   std::string("\x06\x70\x15\x00\x00\x00\x01", 7),
                                                   std::string("\x06\x70\x15\x00\x00\x00\x02", 7)}));
}

// A close of the source from another thread ends its fetch's wait for the writer, as it ends the
// fetch's other waits: the fetch returns while the disk still holds the writer up, and the item it
// queued is written all the same.
TEST_F(BehindArchiveTest, ACloseEndsAFetchWaitingForTheWriter) {
    TSourceItem* s = OpenBehind(dir_.File("source.log"));
    slowdisk::SlowDisk disk(Minute(At(10, 5, 0)) + ".tmp");
    auto fetch = FetchBehind(s, disk);
    ASSERT_TRUE(disk.WaitBlocked());
    EXPECT_FALSE(Ready(fetch, 50)) << "the fetch waits for the writer";
    auto closed = std::async(std::launch::async, [&] {
        TSourceAccess g(*s);
        s->CloseConnection();
    });
    ASSERT_TRUE(Ready(closed));
    EXPECT_TRUE(Ready(fetch)) << "the close ends the fetch's wait while the disk still holds the writer";
    disk.Release();
    ASSERT_TRUE(Ready(fetch));
    EXPECT_EQ(fetch.get(), "7015; 2");
    {
        TSourceAccess g(*s);
        s->StopTcpServer();
    }
    LogOpen(s->LoggerID(), "");
    const std::vector<std::vector<std::string>> minute = RawRecords(Minute(At(10, 5, 0)));
    ASSERT_EQ(minute.size(), 1u);
    EXPECT_EQ(minute[0].back(), std::string("\x06\x70\x15\x00\x00\x00\x02", 7));
}

// A fetch that took its own device out (a fatal result) after it handed a report to the writer
// waits for the writer without a device: a close of the source ends that wait too, while the disk
// still holds the writer up, and returns.
TEST_F(BehindArchiveTest, ACloseEndsTheWriterWaitOfAFetchThatTookItsDeviceOut) {
    TSourceItem* s = OpenBehind(dir_.File("source.log"));
    slowdisk::SlowDisk disk(Minute(At(10, 5, 0)) + ".tmp");
    clock_.SetNow(At(10, 5, 10));
    std::string first;
    ASSERT_EQ(FetchLine(s, first), 1);
    ASSERT_EQ(first, "7015; 1");
    {
        // The production archives the next report and meets a fatal result.
        TSourceAccess g(*s);
        s->SetReportHookForTest([s](std::string& line, int64_t&) -> TQV_Result {
            SourceHeld(s);
            std::string raw;
            s->ProcessString(raw);
            s->DetachDevice();
            line = "No connection to device. Port closed";
            return QV_WriteError;
        });
    }
    disk.Hold();
    clock_.SetNow(At(10, 6, 10));
    auto fetch = std::async(std::launch::async, [s] {
        std::string l;
        return FetchLine(s, l);
    });
    ASSERT_TRUE(disk.WaitBlocked());
    EXPECT_FALSE(Ready(fetch, 50)) << "the fetch waits for the writer";
    auto closed = std::async(std::launch::async, [&] {
        TSourceAccess g(*s);
        s->CloseConnection();
    });
    EXPECT_TRUE(Ready(closed)) << "the close waited for the fetch's wait for the writer";
    EXPECT_TRUE(Ready(fetch)) << "the close does not end the fetch's wait while the disk holds the writer";
    disk.Release();
    ASSERT_TRUE(Ready(closed));
    ASSERT_TRUE(Ready(fetch));
    EXPECT_EQ(fetch.get(), 3);
    TSourceAccess g(*s);
    s->SetReportHookForTest(nullptr);
    s->StopTcpServer();
}

}  // namespace
