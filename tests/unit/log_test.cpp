// Log service: line layout, open and close, limits, the ring with its exception logs, and
// the service's behaviour for unknown ids, failing disks and unloading.
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/QV_Exceptions.h"
#include "log_test_support.h"
#include "slow_disk.h"
#include "test_output.h"

namespace logtest {
namespace {

TEST_F(LogTest, FileLayoutPrintsTimeAndThreadOnlyWhenTheyChange) {
    const std::string path = dir_.File("layout.log");
    ASSERT_TRUE(LogOpen(id_, path));
    EXPECT_TRUE(LogIsOpen(id_));
    EXPECT_EQ(LogGetFileName(id_), path);
    EXPECT_EQ(LogGetLastError(id_), "");
    LogLine(id_, "first");
    // 5 ms later the time column is printed again (.123 plus 5 gives .128), while the thread
    // column stays blank because the thread is the same.
    clock_.Advance(5);
    LogLine(id_, "second");
    LogError(id_, "bad");
    LogLine(id_,
            "Gr\xC3\xBC\xC3\x9F"
            "e");  // bytes pass unchanged
    ASSERT_TRUE(LogOpen(id_, ""));
    EXPECT_FALSE(LogIsOpen(id_));
    EXPECT_EQ(LogGetFileName(id_), "");

    // A printed time is followed by 18 blanks: the separator, the 16-character thread column left
    // empty, and the second separator, for 30 characters before the message.
    const std::string expected = Prefix(kStartTime) + kNowText + " Log file opened: " + path + "\r\n" +  //
                                 Blank() + "ID=" + std::to_string(id_) + ", SizeLimit=0, Type=logUnlimited\r\n" +
                                 "\r\n" +                 // a new logger's line counts as open: its first line ends it
                                 Blank() + "first\r\n" +  //
                                 "07:08:09.128" + std::string(18, ' ') + "second\r\n" +  //
                                 Blank() + "ERROR: bad\r\n" +                            //
                                 Blank() +
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e\r\n" +  //
                                 Blank() +
                                 "Log file closed, 2024-05-06 07:08:09\r\n";
    EXPECT_EQ(ReadFile(path), expected);
}

// Operations after opening a file, written as one letter each: L line, E error, W write,
// N end line; the text is the letter's argument.
struct WriteCase {
    const char* name;
    std::vector<std::pair<char, std::string>> ops;
    std::vector<std::string> lines;  // the file's lines after the two opened lines
};

TEST_F(LogTest, WriteAndEndLineContinueAndEndTheOpenLine) {
    const std::string B = Blank();
    const WriteCase cases[] = {
        {"write joins until the next line",
         {{'L', "p"}, {'W', "a"}, {'W', "b"}, {'L', "c"}},
         {"", B + "p", B + "ab", B + "c"}},
        {"end line ends a written line once",
         {{'L', "p"}, {'W', "a"}, {'N', ""}, {'N', ""}, {'L', "c"}},
         {"", B + "p", B + "a", B + "c"}},
        {"end line without an open line writes nothing", {{'L', "p"}, {'N', ""}, {'L', "c"}}, {"", B + "p", B + "c"}},
        {"an error ends a written line", {{'L', "p"}, {'W', "a"}, {'E', "x"}}, {"", B + "p", B + "a", B + "ERROR: x"}},
        // A new logger's line counts as open, so a first write continues it without a prefix.
        {"first write of a new logger", {{'W', "a"}, {'N', ""}, {'L', "c"}}, {"a", B + "c"}},
    };
    // A new logger for each case, so that a fresh logger's open line applies to every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = CreateLogger();
        const std::string path = dir_.File("write.log");
        ASSERT_TRUE(LogOpen(id, path));
        for (const auto& [op, text] : c.ops) {
            switch (op) {
                case 'L':
                    LogLine(id, text);
                    break;
                case 'E':
                    LogError(id, text);
                    break;
                case 'W':
                    LogWrite(id, text);
                    break;
                case 'N':
                    LogEndLine(id);
                    break;
            }
        }
        // The opened and ID lines are skipped. lines[2] is the line a new logger counts as open:
        // it is empty when a line call ends it, and it holds the text when a write comes first.
        const auto lines = Split(ReadFile(path));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines);
        LogOpen(id, "");
    }
}

TEST_F(LogTest, OpenAgainWithSameNameKeepsTheFileUntilTheLimitsChange) {
    const std::string path = dir_.File("same.log");
    ASSERT_TRUE(LogOpen(id_, path));
    LogLine(id_, "kept");
    const std::string before = ReadFile(path);
    ASSERT_TRUE(LogOpen(id_, path));
    LogSetLimit(id_, logUnlimited, 12345);  // same settings as a new logger: no change
    ASSERT_TRUE(LogOpen(id_, path));
    // Neither opening the same name again nor a limit call whose settings stay the same rewrote
    // the file.
    EXPECT_EQ(ReadFile(path), before);

    struct LimitCase {
        uint8_t type;
        uint32_t size;
        std::string idLine;
    };
    // Overwrite with size 0 is reported as 20971520. Unlimited reports size 0 whatever size is
    // given, and the unknown type 7 is kept and printed as its number.
    const LimitCase cases[] = {
        {logOverwrite, 0, "SizeLimit=20971520, Type=logOverwrite"},
        {logOverwrite, 4096, "SizeLimit=4096, Type=logOverwrite"},
        {logUnlimited, 999, "SizeLimit=0, Type=logUnlimited"},
        {7, 100, "SizeLimit=100, Type=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idLine);
        LogSetLimit(id_, c.type, c.size);
        // Each changed limit makes the same name open again from an empty file with just the two
        // head lines.
        ASSERT_TRUE(LogOpen(id_, path));
        const auto lines = Split(ReadFile(path));
        ASSERT_EQ(lines.size(), 2u);  // reopened: the file starts empty
        EXPECT_EQ(Message(lines[1]), "ID=" + std::to_string(id_) + ", " + c.idLine);
    }
}

TEST_F(LogTest, FailedOpenReportsTheNameAndForgetsIt) {
    const std::string bad = dir_.File("missing/folder/x.log");
    EXPECT_FALSE(LogOpen(id_, bad));
    EXPECT_FALSE(LogIsOpen(id_));
    EXPECT_EQ(LogGetLastError(id_), "Logfile not created: " + bad);
    EXPECT_EQ(LogGetFileName(id_), "");
    LogLine(id_, "goes nowhere");

    // The name was forgotten, so the same name is tried again.
    EXPECT_FALSE(LogOpen(id_, bad));
    ASSERT_TRUE(LogOpen(id_, dir_.File("good.log")));
    // A successful open clears the last error.
    EXPECT_EQ(LogGetLastError(id_), "");
}

TEST_F(LogTest, ExceptionLogListsTheLastThousandLinesOldestFirst) {
    LogSetExceptionLog(id_, true);
    LogSetExceptionLogDir(id_, dir_.File("ex/sub/"));  // created with its parents
    for (int i = 0; i <= 1000; ++i) LogLine(id_, "line " + std::to_string(i));
    LogWrite(id_, "not kept without a file");
    LogEndLine(id_);
    LogException(id_, "boom", EConvertError("bad value"));

    // The file name joins the logger id and the time to the millisecond.
    const std::string name = dir_.File("ex/sub/ExceptionLog_" + std::to_string(id_) + "_20240506_070809.123.txt");
    ASSERT_TRUE(Exists(name));
    const auto lines = Split(ReadFile(name), "\n");
    ASSERT_EQ(lines.size(), 1000u);
    for (size_t i = 0; i < 998; ++i) EXPECT_EQ(Message(lines[i]), "line " + std::to_string(i + 3));
    EXPECT_EQ(lines[998], Blank() + "ERROR: boom");
    EXPECT_EQ(lines[999], Blank() + "EXCEP: EConvertError bad value");

    // Within a minute of that file a further exception writes none: it stays in the ring and
    // comes out with the next file, a minute on.
    clock_.Advance(1);
    // Only 1 ms after the first file, so this exception writes no file of its own.
    LogExceptionText(id_, "again", "EAccessViolation", "at 0");
    EXPECT_FALSE(Exists(dir_.File("ex/sub/ExceptionLog_" + std::to_string(id_) + "_20240506_070809.124.txt")));
    clock_.Advance(60000);
    LogExceptionText(id_, "third", "EAccessViolation", "at 1");
    const auto again =
        Split(ReadFile(dir_.File("ex/sub/ExceptionLog_" + std::to_string(id_) + "_20240506_070909.124.txt")), "\n");
    ASSERT_EQ(again.size(), 1000u);
    EXPECT_EQ(Message(again[0]), "line 7");
    EXPECT_EQ(again[996], "07:08:09.124" + std::string(18, ' ') + "ERROR: again");
    EXPECT_EQ(again[997], Blank() + "EXCEP: EAccessViolation at 0");
    EXPECT_EQ(again[998], "07:09:09.124" + std::string(18, ' ') + "ERROR: third");
    EXPECT_EQ(again[999], Blank() + "EXCEP: EAccessViolation at 1");
}

TEST_F(LogTest, ExceptionLogBeforeTheRingFillsHoldsOnlyItsLines) {
    LogSetExceptionLog(id_, true);
    LogSetExceptionLogDir(id_, dir_.Path());
    LogLine(id_, "one");
    LogException(id_, "failed", std::runtime_error("why"));
    const auto lines =
        Split(ReadFile(dir_.File("ExceptionLog_" + std::to_string(id_) + "_20240506_070809.123.txt")), "\n");
    // Fewer lines than the ring holds, so the file has only these three; the first prints the
    // start time in full.
    EXPECT_EQ(lines, (std::vector<std::string>{Prefix(kStartTime) + "one", Blank() + "ERROR: failed",
                                               Blank() + "EXCEP: runtime_error why"}));
}

TEST_F(LogTest, NoExceptionLogWhenDisabledOrWhileAFileIsOpen) {
    const std::string exDir = dir_.File("ex");
    // Setting the folder creates it even while exception logs are off.
    LogSetExceptionLogDir(id_, exDir);
    ASSERT_TRUE(std::filesystem::is_directory(exDir));
    LogLine(id_, "not kept");
    LogException(id_, "disabled", std::runtime_error("x"));
    EXPECT_TRUE(std::filesystem::is_empty(exDir));

    LogSetExceptionLog(id_, true);
    const std::string path = dir_.File("open.log");
    ASSERT_TRUE(LogOpen(id_, path));
    // With a file open, the exception goes into that file as an ERROR line and an EXCEP line, and
    // the folder stays empty.
    LogException(id_, "with file", EConvertError("y"));
    EXPECT_TRUE(std::filesystem::is_empty(exDir));
    const auto lines = Split(ReadFile(path));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Message(lines[lines.size() - 2]), "ERROR: with file");
    EXPECT_EQ(Message(lines.back()), "EXCEP: EConvertError y");
}

TEST_F(LogTest, ExceptionLogThatCannotBeWrittenIsDropped) {
    const std::string blocker = dir_.File("plain");
    std::ofstream(blocker) << "a file, not a folder";
    LogSetExceptionLog(id_, true);
    LogSetExceptionLogDir(id_, blocker + "/sub");  // cannot be created; stored all the same
    LogLine(id_, "x");
    // A folder that cannot be made must not make LogException throw, and the file that blocks it
    // is left as it was.
    EXPECT_NO_THROW(LogException(id_, "lost", std::runtime_error("z")));
    EXPECT_EQ(ReadFile(blocker), "a file, not a folder");
}

namespace inner::deeper {
// Nested namespaces, to show that ExceptionClassName removes all of them.
struct ECustomFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace inner::deeper

// A logger whose disk stalls holds up only its own users: every other logger, the lookup of
// names and the making of loggers go on. The stalled lines are written in order once the disk
// moves again.
TEST_F(LogTest, ASlowDiskHoldsUpOnlyItsOwnLogger) {
    const std::string slowPath = dir_.File("slow.log");
    ASSERT_TRUE(LogOpen(id_, slowPath));
    const int32_t other = CreateLogger();
    ASSERT_TRUE(LogOpen(other, dir_.File("other.log")));
    slowdisk::SlowDisk disk(slowPath);
    // Hold stalls writes to slow.log, so the first LogLine blocks inside its write.
    disk.Hold();
    std::thread stuck([&] { LogLine(id_, "first, written slowly"); });
    std::thread second;
    bool othersWentOn = false;
    // Others are checked only once the first writer is seen blocked; the second writer on the same
    // logger queues behind it.
    if (disk.WaitBlocked()) {
        second = std::thread([&] { LogLine(id_, "second, waits for the first"); });
        // On its own thread, so a hang shows up as the 5-second timeout instead of stopping the
        // test.
        auto others = std::async(std::launch::async, [&] {
            LogLine(other, "not held up");
            LogError(other, "nor an error line");
            const int32_t made = CreateLogger();
            return made >= 0 && LogIsOpen(other) && LogGetFileName(other) == dir_.File("other.log") &&
                   LogOpen(made, dir_.File("made.log")) && LogOpen(made, "");
        });
        othersWentOn = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready && others.get();
        disk.Release();
        // If the others were held up, they can finish only after the release; waiting keeps the
        // references captured by the lambda alive until it ends.
        if (!othersWentOn) others.wait();
    }
    // Releases again for the path where the writer was never seen blocked, so the writer thread
    // can finish.
    disk.Release();
    stuck.join();
    if (second.joinable()) second.join();
    EXPECT_TRUE(othersWentOn) << "a stalled log file held up other loggers";

    ASSERT_TRUE(LogOpen(id_, ""));
    ASSERT_TRUE(LogOpen(other, ""));
    const auto lines = Split(ReadFile(slowPath));
    // Six lines: opened, ID, the empty open line, the two logged lines, and the close line, with
    // the stalled lines in the order they were called.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(Message(lines[3]), "first, written slowly");
    EXPECT_EQ(Message(lines[4]), "second, waits for the first");
    const auto otherLines = Split(ReadFile(dir_.File("other.log")));
    ASSERT_EQ(otherLines.size(), 6u);
    EXPECT_EQ(Message(otherLines[3]), "not held up");
    EXPECT_EQ(Message(otherLines[4]), "ERROR: nor an error line");
}

TEST(LogExceptionClassName, IsTheClassNameWithoutNamespaces) {
    EXPECT_EQ(ExceptionClassName(EConvertError("a")), "EConvertError");
    EXPECT_EQ(ExceptionClassName(std::runtime_error("a")), "runtime_error");
    EXPECT_EQ(ExceptionClassName(inner::deeper::ECustomFailure("a")), "ECustomFailure");
    // A base reference still gives the name of the dynamic type.
    const std::exception& base = EConvertError("dynamic type counts");
    EXPECT_EQ(ExceptionClassName(base), "EConvertError");
}

TEST(LogUnknownId, DoesNothingAndReturnsEmpty) {
    // CreateLogger() + 1000 is an id past any logger made so far.
    for (const int32_t id : {-1, -1000, CreateLogger() + 1000}) {
        SCOPED_TRACE(id);
        LogLine(id, "x");
        LogError(id, "x");
        LogWrite(id, "x");
        LogEndLine(id);
        LogException(id, "x", std::runtime_error("x"));
        LogSetLimit(id, logOverwrite, 1);
        LogSetDeletePrevious(id, true);
        LogSetExceptionLog(id, true);
        EXPECT_FALSE(LogOpen(id, "/tmp/never_created_by_qv.log"));
        EXPECT_FALSE(LogIsOpen(id));
        EXPECT_EQ(LogGetFileName(id), "");
        EXPECT_EQ(LogGetLastError(id), "");
    }
    EXPECT_FALSE(Exists("/tmp/never_created_by_qv.log"));
}

TEST(LogLimitType, TextIsTheNameOrTheNumber) {
    EXPECT_EQ(LogLimitTypeToStr(logUnlimited), "logUnlimited");
    EXPECT_EQ(LogLimitTypeToStr(logOverwrite), "logOverwrite");
    EXPECT_EQ(LogLimitTypeToStr(logCreateNew), "logCreateNew");
    // A type value with no name comes out as its decimal number.
    EXPECT_EQ(LogLimitTypeToStr(3), "3");
}

// Unloading and a full disk change process-wide state, so they run in a child process.
class LogProcessTest : public LogTest {
protected:
    void SetUp() override {
        // The threadsafe style runs the death-test child by starting the test binary again; these
        // tests start threads of their own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LogTest::SetUp();
    }
    // Ends the child at once; its own copies of the folders go first, no destructor runs.
    [[noreturn]] void ExitWith(bool ok) {
        std::error_code ec;
        std::filesystem::remove_all(dir_.Path(), ec);
        testoutput::RemoveDir();
        // _Exit skips static destructors and atexit handlers; the exit code carries the result to
        // EXPECT_EXIT.
        std::_Exit(ok ? 0 : 1);
    }
};

bool FinalizeClosesEveryFileAndLaterCallsDoNothing(const std::string& path) {
    const int32_t id = CreateLogger();
    if (!LogOpen(id, path)) return false;
    LogLine(id, "last words");
    // After unloading, CreateLogger returns -1 and every call on the old id does nothing,
    // including the LogLine below.
    FinalizeLogUnit();
    LogLine(id, "after unloading");
    const bool quiet = CreateLogger() == -1 && !LogIsOpen(id) && LogGetFileName(id).empty() && !LogOpen(id, path);
    const auto lines = Split(ReadFile(path));
    // Six lines: the three head lines, "last words", the logger's destroy line and the close line;
    // the line logged after unloading is absent.
    return quiet && lines.size() == 6 && Message(lines[3]) == "last words" &&
           Message(lines[4]) == "TLogger.Destroy(" + std::to_string(id) + ")" &&
           Message(lines[5]) == "Log file closed, 2024-05-06 07:08:09";
}

TEST_F(LogProcessTest, FinalizeClosesEveryFileAndLaterCallsDoNothing) {
    const std::string path = dir_.File("final.log");
    EXPECT_EXIT(ExitWith(FinalizeClosesEveryFileAndLaterCallsDoNothing(path)), ::testing::ExitedWithCode(0), "");
}

// Unloading while another thread's line waits for the disk: the logger stays alive for that
// writer, whose line comes before the logger's last lines; a writer that comes after them
// writes nothing.
bool FinalizeWaitsForAWriteInProgress(const std::string& path) {
    const int32_t id = CreateLogger();
    if (!LogOpen(id, path)) return false;
    slowdisk::SlowDisk disk(path);
    disk.Hold();
    std::thread slow([&] { LogLine(id, "slow words"); });
    if (!disk.WaitBlocked()) return false;
    std::thread late([&] { LogLine(id, "late words"); });
    std::thread unload([] { FinalizeLogUnit(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both reach the logger's lock
    disk.Release();
    slow.join();
    late.join();
    unload.join();
    LogLine(id, "after unloading");
    const auto lines = Split(ReadFile(path));
    // The late writer either gets its line in before the final lines (7 lines) or finds the logger
    // gone (6 lines); both are accepted.
    if (lines.size() < 6 || lines.size() > 7) return false;
    const size_t n = lines.size();
    const bool lateFirst = n == 7 && Message(lines[4]) == "late words";
    return Message(lines[3]) == "slow words" && (n == 6 || lateFirst) &&
           Message(lines[n - 2]) == "TLogger.Destroy(" + std::to_string(id) + ")" &&
           Message(lines[n - 1]) == "Log file closed, 2024-05-06 07:08:09";
}

TEST_F(LogProcessTest, FinalizeWaitsForAWriteInProgress) {
    const std::string path = dir_.File("busy.log");
    EXPECT_EXIT(ExitWith(FinalizeWaitsForAWriteInProgress(path)), ::testing::ExitedWithCode(0), "");
}

bool WriteErrorDropsTheFileButKeepsTheNames(const std::string& path) {
    ::signal(SIGXFSZ, SIG_IGN);
    const int32_t id = CreateLogger();
    LogSetExceptionLog(id, true);
    if (!LogOpen(id, path)) return false;
    // Files this process writes may not grow past 4096 bytes.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    // Logs until a write fails and the file is dropped, for at most 200 lines.
    for (int i = 0; i < 200 && LogIsOpen(id); ++i) LogLine(id, "filling the disk " + std::to_string(i));
    // Dropped: no longer open, yet the name is kept and no last error is set.
    const bool dropped = !LogIsOpen(id) && LogGetFileName(id) == path && LogGetLastError(id).empty();
    LogLine(id, "to the ring now");
    // The same name counts as already open: nothing happens until another name is given.
    const bool sameNameIgnored = !LogOpen(id, path) && !LogIsOpen(id);
    // The file stayed within the size limit.
    return dropped && sameNameIgnored && ReadFile(path).size() <= 4096;
}

TEST_F(LogProcessTest, WriteErrorDropsTheFileButKeepsTheNames) {
    const std::string path = dir_.File("full.log");
    EXPECT_EXIT(ExitWith(WriteErrorDropsTheFileButKeepsTheNames(path)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace logtest
