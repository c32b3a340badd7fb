// The measuring-data archive on a manual clock in a temporary folder: minute and hour turnovers,
// restarts that resume what a previous run was writing, the lock file, the state file and the
// record loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "archive_test_support.h"
#include "log_test_support.h"
#include "network/StoreData.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;

using archivetest::At;
using archivetest::Item;
using archivetest::Names;
using archivetest::Range;
using archivetest::Rec;
using archivetest::RecordBytes;
using archivetest::Records;
using archivetest::WriteText;

// Each test gets its own temporary folder and a manual clock. All time-dependent behaviour of the
// store, such as turnovers, restarts and lock retries, is driven through clock_.
class StoreTest : public logtest::LoggedTest {
protected:
    // clock_ is declared before scoped_, so it is built first and outlives the ScopedClock that
    // points at it.
    StoreTest() : clock_(1000, At(9, 0, 0)), scoped_(&clock_) {}
    void SetUp() override {
        LoggedTest::SetUp();
        // The trailing slash matters: the path helpers below append folder and file names to root_
        // directly.
        root_ = dir_.Path() + "/4711/";
    }

    // The clock is set before the store is built, so the store starts at that time. With active
    // false, storing stays off.
    std::unique_ptr<TStoreDataClass> Open(double now, bool active = true) {
        clock_.SetNow(now);
        auto s = std::make_unique<TStoreDataClass>(log_, root_);
        if (active) s->SetActive(true);
        return s;
    }
    // The clock is set first, so the item is stamped with time t and any minute or hour turnover
    // is judged against t.
    void Add(TStoreDataClass& s, double t, uint32_t k) {
        clock_.SetNow(t);
        s.AddData(Item(k));
    }
    // A run: opened at start, items numbered from next at the times given, closed.
    void Run(double start, const std::vector<double>& times, uint32_t& next) {
        auto s = Open(start);
        for (double t : times) Add(*s, t, next++);
        // Destroying the store is its close, which writes the running minute, the hour file and
        // the state file.
        s.reset();
    }
    std::string Current() const { return root_ + "MeasuringData_Current/"; }
    std::string Archive() const { return root_ + "MeasuringData_Archive/"; }
    std::string Minute(double t) const { return Current() + DateTimeToArchiveTimeStr(t) + ".dat"; }
    std::string Hour(double t) const { return Archive() + DateTimeToArchiveTimeStr(t) + ".dat"; }
    // Every item of every hour file, with how often it occurs.
    std::map<uint32_t, int> ItemsInHours() const {
        std::map<uint32_t, int> seen;
        for (const std::string& name : Names(Archive())) {
            for (const Rec& r : Records(Archive() + name)) {
                // A record lies in the hour of its file.
                EXPECT_EQ(DateTimeToArchiveTimeStr(TruncToHour(0, r.start)) + ".dat", name);
                for (uint32_t k : r.items) ++seen[k];
            }
        }
        return seen;
    }

    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
    std::string root_;
};

// ---- turnovers ----------------------------------------------------------------------------------

TEST_F(StoreTest, MinuteAndHourTurnovers) {
    struct Expect {
        double file;  // a minute file (in the current folder) or an hour file
        std::vector<std::pair<double, std::vector<uint32_t>>> records;  // start, items
    };
    // Running is the minute still open after the last item. Listed is how many minute files the
    // store then lists for the current hour.
    const struct {
        const char* name;
        std::vector<double> times;
        std::vector<Expect> minutes, hours;
        double running;  // the running minute
        size_t listed;
    } cases[] = {
        {"a minute ends with the item that finds it over, which it holds",
         {At(10, 0, 30), At(10, 0, 40), At(10, 0, 50), At(10, 1, 0), At(10, 1, 10)},
         {{At(10, 0, 0), {{At(10, 0, 30), Range(0, 3)}}}},
         {},
         At(10, 1, 0),
         1},
        {"the first item in a new hour ends the minute and builds the hour from the listed minutes",
         {At(10, 58, 10), At(10, 58, 40), At(10, 59, 10), At(10, 59, 50), At(11, 0, 20)},
         {},
         {{At(10, 0, 0), {{At(10, 58, 10), Range(0, 2)}, {At(10, 59, 10), Range(3, 4)}}}},
         At(11, 0, 0),
         0},
        {"an hour whose first minute brought nothing still turns over",
         {At(10, 59, 10), At(10, 59, 50), At(11, 1, 30), At(11, 1, 40), At(11, 2, 5)},
         {{At(11, 1, 0), {{At(11, 1, 30), Range(3, 4)}}}},
         {{At(10, 0, 0), {{At(10, 59, 10), Range(0, 2)}}}},
         At(11, 2, 0),
         1},
        {"a clock set back within a run: the minute runs until its own end, no name repeats",
         {At(11, 5, 10), At(10, 5, 20), At(10, 30, 0), At(11, 5, 50), At(11, 6, 0), At(11, 6, 10)},
         {{At(11, 5, 0), {{At(11, 5, 10), Range(0, 4)}}}},
         {},
         At(11, 6, 0),
         1},
        {"a day later",
         {At(10, 0, 10), At(10, 0, 20, 7)},
         {},
         {{At(10, 0, 0), {{At(10, 0, 10), Range(0, 1)}}}},
         At(10, 0, 0, 7),
         0},
    };
    // Each case starts from an empty root, so no state file of an earlier case is resumed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        auto s = Open(c.times.front());
        uint32_t k = 0;
        for (double t : c.times) Add(*s, t, k++);
        // The record count is asserted first, so the loop never indexes past the end of e.records.
        auto check = [](const std::string& file, const Expect& e) {
            const std::vector<Rec> recs = Records(file);
            ASSERT_EQ(recs.size(), e.records.size()) << file;
            for (size_t i = 0; i < recs.size(); ++i) {
                EXPECT_EQ(recs[i].start, e.records[i].first);
                EXPECT_EQ(recs[i].items, e.records[i].second);
            }
        };
        std::vector<std::string> minutes, hours;
        for (const Expect& e : c.minutes) {
            minutes.push_back(DateTimeToArchiveTimeStr(e.file) + ".dat");
            check(Minute(e.file), e);
        }
        // Nothing else: an hour's minute files are gone once its hour file was built.
        EXPECT_EQ(Names(Current()), minutes);
        for (const Expect& e : c.hours) {
            hours.push_back(DateTimeToArchiveTimeStr(e.file) + ".dat");
            // The store is asked with a time a little after the hour's start, not the start
            // itself.
            EXPECT_TRUE(s->HourFileExists(e.file + 0.01));
            check(Hour(e.file), e);
        }
        EXPECT_EQ(Names(Archive()), hours);
        EXPECT_EQ(s->CurrentFileName(), Minute(c.running));
        EXPECT_EQ(s->ArchiveFileName(), Hour(TruncToHour(0, c.running)));
        // In the first case, the finished 10:00 minute is listed. After an hour build, as in the
        // second case, the list is empty again.
        EXPECT_EQ(s->ArchiveFiles().size(), c.listed);
        s.reset();
    }
}

// Closing writes the open 10:06 minute and builds hour 10 from both listed minutes. It deletes the
// lock file and writes the state. The minute files stay, so a later run can resume.
TEST_F(StoreTest, CloseWritesTheMinuteTheHourAndTheState) {
    auto s = Open(At(10, 5, 0));
    EXPECT_TRUE(Logged("### Store.RootPath=" + root_));
    EXPECT_TRUE(Logged("### Store.Archivepath created: " + Archive()));
    EXPECT_TRUE(Logged("### Store.Currentpath created: " + Current()));
    EXPECT_TRUE(Logged("### Store.LockExclusive File created: " + root_ + kArchiveLockFileName));
    Add(*s, At(10, 5, 10), 0);
    Add(*s, At(10, 6, 10), 1);  // ends 10:05
    Add(*s, At(10, 6, 20), 2);
    Add(*s, At(10, 6, 30), 3);
    s.reset();
    EXPECT_TRUE(Logged("### Store.SaveToFile: " + Minute(At(10, 6, 0))));
    EXPECT_TRUE(Logged("### Store.SaveArchive: " + Hour(At(10, 0, 0))));
    EXPECT_TRUE(Logged("### Store.UnLockExclusive File deleted: " + root_ + kArchiveLockFileName));
    EXPECT_FALSE(std::filesystem::exists(root_ + kArchiveLockFileName));
    const std::vector<Rec> hour = Records(Hour(At(10, 0, 0)));
    ASSERT_EQ(hour.size(), 2u);
    EXPECT_EQ(hour[0].items, Range(0, 1));
    EXPECT_EQ(hour[1].items, Range(2, 3));
    // A record's end is the time of its last item, 10:06:30, even though the minute runs longer.
    EXPECT_EQ(hour[1].end, At(10, 6, 30));
    EXPECT_TRUE(std::filesystem::exists(Minute(At(10, 5, 0)))) << "the minute files stay for the next run";
    // The state names the running minute's start, its item count, the hour file and both listed
    // minute files.
    EXPECT_EQ(ReadFile(Current() + kArchiveStateFileName),
              "AutoSaveSettings=False\nCurrentStartTime=20240506_100600\nDataListCount=2\n"
              "ArchivFileName=" + Hour(At(10, 0, 0)) + "\nArchivListCount=2\n"
              "CurrentFile1=" + Minute(At(10, 5, 0)) + "\nCurrentFile2=" + Minute(At(10, 6, 0)) + "\nINI_Version=0\n");
}

// While storing is off, items are dropped and no folder is created. An item whose leading length
// byte does not match its size is refused and logged. Switching off keeps the lock file.
TEST_F(StoreTest, NothingIsStoredWhileOffAndMismatchedItemsAreRefused) {
    auto s = Open(At(10, 0, 0), false);
    EXPECT_FALSE(std::filesystem::exists(Current())) << "a store that never stored creates nothing";
    s->AddData(Item(1));
    EXPECT_EQ(s->PendingItems(), 0);
    s->SetActive(true);
    // The length byte says 5, but only 3 bytes are given. The empty string after it is not stored
    // either.
    s->AddData(std::string("\x05\x01\x02", 3));
    s->AddData(std::string());
    EXPECT_EQ(s->PendingItems(), 0);
    EXPECT_TRUE(Logged("### Store.AddData: item of 3 bytes does not match its length byte 5, not stored"));
    s->AddData(Item(2));
    s->SetActive(false);
    EXPECT_TRUE(std::filesystem::exists(root_ + kArchiveLockFileName)) << "switched off, the lock stays";
    s->AddData(Item(3));
    // The one pending item is item 2, stored while storing was on. Item 3 came while it was off
    // and was dropped.
    EXPECT_EQ(s->PendingItems(), 1);
    s->SetActive(true);
    s->AddData(Item(4));
    EXPECT_EQ(s->PendingItems(), 2);
}

// ---- restarts -----------------------------------------------------------------------------------

TEST_F(StoreTest, RestartsStoreEveryItemOnce) {
    const struct {
        const char* name;
        std::vector<double> first;
        double restart;
        std::vector<double> second;
    } cases[] = {
        {"pending in the same minute", {At(10, 5, 10), At(10, 5, 20)}, At(10, 5, 40),
         {At(10, 5, 45), At(10, 5, 50), At(10, 6, 5), At(10, 6, 20)}},
        {"pending, restarted in the next minute", {At(10, 5, 10), At(10, 5, 20)}, At(10, 6, 10),
         {At(10, 6, 20), At(10, 7, 30)}},
        {"restarted later in the same hour", {At(10, 5, 10), At(10, 6, 20), At(10, 6, 40)}, At(10, 30, 0),
         {At(10, 30, 5), At(10, 31, 0), At(10, 31, 5)}},
        {"restarted in a later hour", {At(10, 5, 10), At(10, 59, 50), At(10, 59, 55)}, At(12, 10, 0),
         {At(12, 10, 5), At(12, 11, 5)}},
        {"the clock set back an hour", {At(11, 5, 10), At(11, 5, 20)}, At(10, 5, 30),
         {At(10, 5, 40), At(10, 6, 10), At(11, 5, 10), At(11, 5, 15), At(11, 6, 10)}},
        {"stopped before the first item", {}, At(10, 5, 40), {At(10, 5, 45)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        uint32_t next = 0;
        // A first run with no items is opened at the restart time, which gives the "stopped before
        // the first item" case.
        Run(c.first.empty() ? c.restart : c.first.front(), c.first, next);
        Run(c.restart, c.second, next);
        // A run a day later puts every earlier minute into its hour file.
        Run(At(0, 0, 10, 7), {At(0, 0, 20, 7)}, next);
        const std::map<uint32_t, int> seen = ItemsInHours();
        ASSERT_EQ(seen.size(), next) << "every item is in an hour file";
        for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << "item " << k;
        // Only the last run's minute file is left.
        EXPECT_EQ(Names(Current()),
                  (std::vector<std::string>{DateTimeToArchiveTimeStr(At(0, 0, 0, 7)) + ".dat", kArchiveStateFileName}));
    }
}

// A restart within the same minute picks up its two items and its file name. The file stays until
// the minute is written again. The first start of the resumed record is kept across the resume.
TEST_F(StoreTest, AResumedMinuteContinuesUnderItsNameAndStartAndItsFileStaysUntilWritten) {
    uint32_t next = 0;
    Run(At(10, 5, 10), {At(10, 5, 10), At(10, 5, 20)}, next);
    auto s = Open(At(10, 5, 40));
    EXPECT_EQ(s->PendingItems(), 2);
    EXPECT_EQ(s->CurrentFileName(), Minute(At(10, 5, 0)));
    EXPECT_TRUE(std::filesystem::exists(Minute(At(10, 5, 0)))) << "kept until the minute is written again";
    EXPECT_EQ(s->ArchiveFiles().size(), 0u);
    Add(*s, At(10, 5, 50), next++);
    Add(*s, At(10, 6, 0), next++);
    const std::vector<Rec> minute = Records(Minute(At(10, 5, 0)));
    ASSERT_EQ(minute.size(), 1u);
    // The record starts at the first run's first item, not at the restart time.
    EXPECT_EQ(minute[0].start, At(10, 5, 10)) << "the resumed minute keeps its first start";
    EXPECT_EQ(minute[0].items, Range(0, 3));
    s.reset();
    // Stopped again before its first item: the resumed items are written back, nothing is lost.
    s = Open(At(10, 6, 30));
    EXPECT_EQ(s->PendingItems(), 0) << "the minute 10:06 had no item";
    s.reset();
}

// A store that is never switched on still loads the resumed items. It never took the lock, though,
// so its close leaves the state file and the minute file exactly as they were.
TEST_F(StoreTest, AResumedMinuteIsKeptWhenStoringNeverStarts) {
    uint32_t next = 0;
    Run(At(10, 5, 10), {At(10, 5, 10), At(10, 5, 20)}, next);
    const std::string state = ReadFile(Current() + kArchiveStateFileName);
    auto s = Open(At(10, 5, 40), false);
    EXPECT_EQ(s->PendingItems(), 2);
    s.reset();
    EXPECT_EQ(ReadFile(Current() + kArchiveStateFileName), state) << "a store that never locked writes nothing";
    EXPECT_EQ(Records(Minute(At(10, 5, 0))).at(0).items, Range(0, 1));
}

// Opening an hour later builds hour 10 from the listed minutes into the existing hour file. A
// listed minute with the same start and the same first items replaces the older record. A record
// with the same start but other items is added. A minute listed twice is taken once, and one that
// cannot be read is logged and skipped.
TEST_F(StoreTest, AnHourBuildKeepsTheRecordsOfAnotherRunAndReplacesOnlyTheirExtensions) {
    std::filesystem::create_directories(Archive());
    std::filesystem::create_directories(Current());
    // Items a to b, both included.
    const auto items = [](uint32_t a, uint32_t b) {
        std::string d;
        for (uint32_t k = a; k <= b; ++k) d += Item(k);
        return d;
    };
    // The hour file of an earlier run: minutes 10:01 and 10:02; the listed minutes: 10:02 again
    // (the same start, extended after a resume), 10:02 of another pass (the same start, other
    // items), 10:03 (listed twice) and a minute that is gone.
    WriteText(Hour(At(10, 0, 0)), RecordBytes(At(10, 1, 5), At(10, 2, 0), items(0, 1)) +
                                      RecordBytes(At(10, 2, 5), At(10, 2, 30), items(2, 3)));
    WriteText(Minute(At(10, 2, 0)), RecordBytes(At(10, 2, 5), At(10, 3, 0), items(2, 5)));
    // This minute file holds a record with the 10:02:05 start of the other file but different
    // items.
    WriteText(Current() + "20240506_100400.dat", RecordBytes(At(10, 2, 5), At(10, 3, 0), items(20, 21)));
    WriteText(Minute(At(10, 3, 0)), RecordBytes(At(10, 3, 5), At(10, 4, 0), items(6, 6)));
    WriteText(Current() + kArchiveStateFileName,
              "ArchivListCount=5\nCurrentFile1=" + Minute(At(10, 2, 0)) + "\nCurrentFile2=" + Current() +
                  "20240506_100400.dat\nCurrentFile3=" + Minute(At(10, 3, 0)) + "\nCurrentFile4=" +
                  Minute(At(10, 9, 0)) + "\nCurrentFile5=" + Minute(At(10, 3, 0)) + "\n");
    // The build happens while the store is being opened, even with storing off, because the listed
    // minutes belong to an hour that has already passed.
    auto s = Open(At(11, 30, 0), false);
    const std::vector<Rec> recs = Records(Hour(At(10, 0, 0)));
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].items, Range(0, 1));
    // Items 2 and 3 appear once, inside the longer record, and not also in their own record.
    EXPECT_EQ(recs[1].items, Range(2, 5)) << "the extended copy replaces the older one";
    EXPECT_EQ(recs[2].items, Range(20, 21)) << "another record of the same start is kept";
    EXPECT_EQ(recs[3].items, Range(6, 6));
    EXPECT_TRUE(Logged("### Store.SaveArchive: Can't read file: " + Minute(At(10, 9, 0))));
    EXPECT_TRUE(Logged("### SaveArchive: File deleted: " + Minute(At(10, 2, 0))));
    EXPECT_EQ(Names(Current()), std::vector<std::string>{kArchiveStateFileName});
    // Only the final hour file is left in the folder.
    EXPECT_EQ(Names(Archive()), std::vector<std::string>{"20240506_100000.dat"}) << "no temporary file left";
    // The state says so at once, though this run never stored.
    EXPECT_EQ(ReadFile(Current() + kArchiveStateFileName).find("CurrentFile"), std::string::npos);
}

// ---- lock file ------------------------------------------------------------------------------------

TEST_F(StoreTest, LockFiles) {
    std::filesystem::create_directories(root_);
    const std::string lock = root_ + kArchiveLockFileName;
    WriteText(lock, "/opt/other/program");
    const std::string refusal = "Storage Root Directory " + root_ + " is already used by /opt/other/program";
    try {
        Open(At(10, 0, 0));
        ADD_FAILURE() << "opened";
    } catch (const EQVException& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
    }
    // A lock file naming another program is left untouched.
    EXPECT_EQ(ReadFile(lock), "/opt/other/program") << "another program's lock file is left alone";
    EXPECT_TRUE(Logged("### Store." + refusal));

    // An old one of this same program is deleted.
    WriteText(lock, GetExeName());
    auto s = Open(At(10, 0, 0));
    EXPECT_TRUE(Logged("### Store.CheckExclusive: Delete own old exclusive file " + GetExeName()));
    EXPECT_TRUE(s->Locked());
    EXPECT_EQ(ReadFile(lock), GetExeName());
    // A second data server of this program on the same folder is kept out while the first stores.
    EXPECT_THROW(std::make_unique<TStoreDataClass>(log_, root_), EQVException);
    EXPECT_EQ(ReadFile(lock), GetExeName());
    s.reset();
    EXPECT_FALSE(std::filesystem::exists(lock));
}

// SetActive does not take a lock held by another program. Items in the same minute are dropped
// without throwing. The first item of the next minute tries again and throws the refusal, and
// later items in that minute do not. Once the file is gone, the next minute's first item takes the
// lock and is stored.
TEST_F(StoreTest, ALockFileThatAppearsBeforeStoringKeepsStoringOff) {
    auto s = Open(At(10, 0, 0), false);
    std::filesystem::create_directories(root_);
    const std::string lock = root_ + kArchiveLockFileName;
    WriteText(lock, "/opt/other/program");
    s->SetActive(true);
    EXPECT_FALSE(s->Locked());
    // Refused once a minute, not for every item.
    EXPECT_NO_THROW(s->AddData(Item(1)));
    EXPECT_NO_THROW(s->AddData(Item(2)));
    clock_.SetNow(At(10, 1, 5));
    EXPECT_THROW(s->AddData(Item(3)), EQVException);
    EXPECT_NO_THROW(s->AddData(Item(4)));
    EXPECT_EQ(s->PendingItems(), 0);
    EXPECT_EQ(ReadFile(lock), "/opt/other/program");
    std::filesystem::remove(lock);
    clock_.SetNow(At(10, 2, 5));
    s->AddData(Item(5));
    EXPECT_TRUE(s->Locked());
    EXPECT_EQ(s->PendingItems(), 1);
}

// The hold on the folder taken ahead of the switch (as the archive writer takes it on the thread
// that switches storing on): the switch stands by its outcome without trying again, a refusal is
// tried again once a minute as ever, and once the close began no lock file is taken any more.
TEST_F(StoreTest, ALockFileTakenAheadOfTheSwitch) {
    const std::string other = "/opt/other/program";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "another program's lock file" : "a free folder");
        std::filesystem::remove_all(root_);
        const std::string lock = root_ + kArchiveLockFileName;
        const std::string refusal = "### Store.Storage Root Directory " + root_ + " is already used by " + other;
        const size_t refusals = CountLogged(refusal);
        auto s = Open(At(10, 0, 0), false);
        if (refused) {
            std::filesystem::create_directories(root_);
            WriteText(lock, other);
        }
        s->TakeLockFile(At(10, 0, 0));
        EXPECT_TRUE(std::filesystem::is_directory(Current()));
        EXPECT_TRUE(std::filesystem::is_directory(Archive()));
        EXPECT_EQ(ReadFile(lock), refused ? other : GetExeName());
        EXPECT_EQ(s->Locked(), !refused);
        EXPECT_EQ(CountLogged(refusal), refusals + (refused ? 1 : 0));
        // The lock outcome taken just before is reused, so this switch logs no new refusal.
        s->SetActive(true, At(10, 0, 0), true);
        EXPECT_TRUE(s->Active());
        // The arguments are one item, a count of 1, its time and no decoder.
        EXPECT_NO_THROW(s->AddItems(Item(1), 1, At(10, 0, 5), TArchiveDecoder::None));
        EXPECT_EQ(CountLogged(refusal), refusals + (refused ? 1 : 0)) << "not tried again within the minute";
        EXPECT_EQ(s->PendingItems(), refused ? 0 : 1);
        if (refused) {
            std::filesystem::remove(lock);
            EXPECT_NO_THROW(s->AddItems(Item(2), 1, At(10, 1, 5), TArchiveDecoder::None));
            EXPECT_TRUE(s->Locked()) << "taken by the first item of the next minute";
            EXPECT_EQ(s->PendingItems(), 1);
        }
        // Close deletes the lock file if it was taken. After that, TakeLockFile takes no lock and
        // creates no file.
        s->Close();
        EXPECT_FALSE(std::filesystem::exists(lock));
        s->TakeLockFile(At(10, 2, 0));
        EXPECT_FALSE(std::filesystem::exists(lock)) << "none taken after the close";
        EXPECT_FALSE(s->Locked());
    }
}

// ---- state file -----------------------------------------------------------------------------------

TEST_F(StoreTest, StateEntriesNamingOtherPathsAreNeverReadOrDeleted) {
    std::filesystem::create_directories(Current());
    std::filesystem::create_directories(Archive());
    const std::string victim = dir_.File("victim.dat");
    const std::string content = RecordBytes(At(10, 4, 0), At(10, 4, 30), Item(9));
    WriteText(victim, content);
    const std::string other = Archive() + "20240506_100500.dat";  // a minute name in the hour folder
    WriteText(other, content);
    WriteText(Current() + kArchiveStateFileName,
              "CurrentStartTime=20240506_100400\nDataListCount=1\nArchivFileName=" + victim +
                  "\nArchivListCount=4\nCurrentFile1=" + Current() + "../../victim.dat\nCurrentFile2=" + other +
                  "\nCurrentFile3=" + Current() + "20240506_100430.dat\nCurrentFile4=" + victim + "\n");
    // Opening an hour later and storing one item makes the close run both the resume and the hour
    // build over these entries.
    auto s = Open(At(11, 4, 10));
    s->AddData(Item(1));
    s.reset();
    EXPECT_EQ(ReadFile(victim), content);
    EXPECT_EQ(ReadFile(other), content);
    EXPECT_TRUE(Logged("### Store.LoadSettings: not a file of this archive, left alone: " + victim));
    EXPECT_TRUE(Logged("### Store.LoadSettings: not a file of this archive, left alone: " + Current() +
                       "../../victim.dat"));
    EXPECT_TRUE(Logged("### Store.LoadSettings: not a file of this archive, left alone: " + Current() +
                       "20240506_100430.dat"));
}

// A state file with a count that is not a number, too large for the file, or negative is ignored
// as a whole. Nothing is resumed or listed, the reason is logged, and the minute file it names
// stays in place.
TEST_F(StoreTest, AStateFileThatDoesNotParseIsTakenAsAbsent) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"DataListCount=many\n", "'many' is not a valid integer value"},
        {"ArchivListCount=2000000000\nCurrentFile1=x\n", "ArchivListCount=2000000000 does not fit the file"},
        {"ArchivListCount=-1\n", "ArchivListCount=-1 does not fit the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(Current());
        const std::string listed = Minute(At(10, 5, 0));
        WriteText(listed, RecordBytes(At(10, 5, 0), At(10, 5, 30), Item(1)));
        WriteText(Current() + kArchiveStateFileName,
                  std::string(c.text) + "CurrentStartTime=20240506_100500\nCurrentFile1=" + listed + "\n");
        auto s = Open(At(12, 0, 0), false);
        EXPECT_EQ(s->PendingItems(), 0);
        EXPECT_TRUE(s->ArchiveFiles().empty());
        EXPECT_TRUE(Logged("### Store.LoadSettings: " + Current() + kArchiveStateFileName +
                           " does not parse, taken as absent: " + c.why));
        EXPECT_TRUE(std::filesystem::exists(listed));
    }
}

// The stored item count says 3, but only 2 whole items come before a length byte of 9 that runs
// past the record. The resumed minute gets items 1 and 2 and keeps its start, and the broken bytes
// are not written back.
TEST_F(StoreTest, AResumedRecordWithABrokenItemGivesTheWholeItemsBefore) {
    std::filesystem::create_directories(Current());
    const std::string file = Minute(At(10, 5, 0));
    WriteText(file, RecordBytes(At(10, 5, 3), At(10, 5, 30), Item(1) + Item(2) + std::string("\x09" "abc", 4)));
    WriteText(Current() + kArchiveStateFileName,
              "CurrentStartTime=20240506_100500\nDataListCount=3\nArchivListCount=1\nCurrentFile1=" + file + "\n");
    auto s = Open(At(10, 5, 40));
    EXPECT_EQ(s->PendingItems(), 2);
    // Each item here is 5 bytes, so the broken item starts after two of them, at offset 10.
    EXPECT_TRUE(Logged("### Store.LoadSettings: item at offset 10 of " + file + " runs past the end of its record"));
    Add(*s, At(10, 5, 50), 3);
    Add(*s, At(10, 6, 0), 4);
    const std::vector<Rec> recs = Records(file);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].items, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(recs[0].start, At(10, 5, 3));
}

// ---- readers --------------------------------------------------------------------------------------

TEST_F(StoreTest, TheLoaderReadsWholeRecordsAndStopsAtOneRunningPastTheEnd) {
    std::filesystem::create_directories(Archive());
    std::string bytes;
    for (int i = 0; i < 60; ++i) bytes += RecordBytes(At(10, i, 0), At(10, i, 59), Item(static_cast<uint32_t>(i)));
    const std::string file = Hour(At(10, 0, 0));
    WriteText(file, bytes);
    auto s = Open(At(10, 30, 0), false);
    TStoreDataLoader& loader = s->Loader();
    std::vector<std::string> messages;
    loader.SetOnMessage([&](const std::string& m) { messages.push_back(m); });
    int32_t n = 0;
    ASSERT_TRUE(loader.CountRecords(file, n));
    EXPECT_EQ(n, 60);
    std::vector<TStoreDataRecord> recs;
    // The last argument is the last index to read, inclusive: 59 gives 60 records and 9 gives 10.
    ASSERT_TRUE(loader.ReadRecords(file, recs, 59));
    ASSERT_EQ(recs.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(recs[static_cast<size_t>(i)].StartTime, At(10, i, 0));
        EXPECT_EQ(recs[static_cast<size_t>(i)].Data, Item(static_cast<uint32_t>(i)));
    }
    ASSERT_TRUE(loader.ReadRecords(file, recs, 9));
    EXPECT_EQ(recs.size(), 10u);
    EXPECT_EQ(TStoreDataClass::RecordTimesText(recs[1]), "2024-05-06 10:01:00-2024-05-06 10:01:59");
    EXPECT_TRUE(messages.empty());

    TStoreDataRecord found;
    EXPECT_TRUE(s->FindRecord(At(10, 7, 30), gdsExactly, true, found));
    EXPECT_EQ(found.StartTime, At(10, 7, 0));
    EXPECT_TRUE(s->FindRecord(At(10, 7, 30), gdsAfter, true, found));
    EXPECT_EQ(found.StartTime, At(10, 8, 0));
    // Asked for the time before 10:07:30, the search returns the hour's first record at 10:00.
    EXPECT_TRUE(s->FindRecord(At(10, 7, 30), gdsBefore, true, found));
    EXPECT_EQ(found.StartTime, At(10, 0, 0));
    // This time lies on another day, which has no hour file, so nothing is found.
    EXPECT_FALSE(s->FindRecord(At(10, 59, 59, 5), gdsExactly, true, found));

    // Cutting 3 bytes shortens the last record. The count drops to 59, and the message gives its
    // offset: each record with one 5-byte item is 25 bytes, so the 60th starts at 59 × 25.
    WriteText(file, bytes.substr(0, bytes.size() - 3));
    ASSERT_TRUE(loader.CountRecords(file, n));
    EXPECT_EQ(n, 59);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Error on reading file: " + file + "\r\n" + "record at offset " +
                               std::to_string(59 * 25) + " runs past the end of the file");
    std::string negative = RecordBytes(1, 2, "ab");
    // The header's last byte, byte 19, is set to 0xFF, and only the record before it is counted.
    negative[19] = '\xFF';
    WriteText(file, RecordBytes(1, 2, "x") + negative);
    ASSERT_TRUE(loader.CountRecords(file, n));
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(loader.CountRecords(dir_.File("none.dat"), n));
    EXPECT_EQ(messages.back().rfind("Error on reading file: " + dir_.File("none.dat") + "\r\n", 0), 0u);
    std::string whole;
    EXPECT_TRUE(loader.ReadFile(file, whole));
    // 43 bytes are a 21-byte record with one data byte and a 22-byte record with two. ReadFile
    // returns them all, whatever their content.
    EXPECT_EQ(whole.size(), 43u);
}

// Forty runs each close and so rebuild hour 10 while another thread counts its records again and
// again. A partly written hour file would show up as a "runs past the end" message, and none may
// appear.
TEST_F(StoreTest, AReaderNeverSeesAPartOfAnHourFile) {
    // The hour file is rebuilt by every close while a reader reads it again and again.
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, reads{0};
    const std::string file = Hour(At(10, 0, 0));
    TStoreDataLoader reader(log_);
    reader.SetOnMessage([&](const std::string& m) {
        if (m.find("runs past the end") != std::string::npos) ++partial;
    });
    std::thread t([&] {
        while (!done.load()) {
            int32_t n = 0;
            if (std::filesystem::exists(file) && reader.CountRecords(file, n)) ++reads;
        }
    });
    uint32_t next = 0;
    for (int m = 0; m < 40; ++m) {
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) times.push_back(At(10, m, i));
        // The item at the next minute's start ends minute m and is held by it. Each run therefore
        // adds one record to the hour, 40 in all.
        times.push_back(At(10, m + 1, 0));
        Run(At(10, m, 0), times, next);
    }
    done = true;
    t.join();
    // The count of successful reads is not asserted. Only the absence of partial reads is.
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(Records(file).size(), 40u);
}

}  // namespace
