// Log service: size limits (overwrite, change to the next file with and without deleting the
// finished one) and many threads logging into one logger at once.
#include <map>
#include <memory>
#include <set>

#include "log_test_support.h"

namespace logtest {
namespace {

// Logs numbered lines until the logger changes its file; gives the new file name.
std::string FillUntilNextFile(int32_t id, const std::string& tag) {
    // The loop stops at 200 lines, so a logger that never changes its file still ends; callers
    // compare the returned name with the old one to see whether a change happened.
    const std::string before = LogGetFileName(id);
    for (int i = 0; i < 200 && LogGetFileName(id) == before; ++i) LogLine(id, tag + " " + std::to_string(i));
    return LogGetFileName(id);
}

TEST_F(LogTest, OverwriteStartsAgainAtTheTopAndMarksTheEndWhenClosed) {
    const std::string path = dir_.File("ow.log");
    // The limit is set before opening, so the file is under it from its first line.
    LogSetLimit(id_, logOverwrite, 1000);
    ASSERT_TRUE(LogOpen(id_, path));
    for (int i = 0; i < 100; ++i) LogLine(id_, "line " + std::to_string(i));

    std::string content = ReadFile(path);
    EXPECT_LT(content.size(), 1200u);  // the limit plus the line that crossed it
    EXPECT_NE(content.find(Blank() + "LogSizeLimit (1000) reached 2024-05-06 07:08:09\r\n"), std::string::npos);
    auto lines = Split(content);
    ASSERT_FALSE(lines.empty());
    // Both columns are printed again at the top.
    EXPECT_EQ(lines[0], Prefix(kStartTime) + "Log file overwritten: " + path + ", 2024-05-06 07:08:09");

    ASSERT_TRUE(LogOpen(id_, ""));
    lines = Split(ReadFile(path));
    size_t last = 0;
    while (last < lines.size() && Message(lines[last]) != "line 99") ++last;
    ASSERT_LT(last + 6, lines.size());
    const std::string stars(57, '*');
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + last + 1, lines.begin() + last + 7),
        (std::vector<std::string>{"", stars, stars, Blank() + "Log file closed, 2024-05-06 07:08:09", stars, stars}));
}

TEST_F(LogTest, CreateNewNamesCarryTheTimeAndNeverReuseAFinishedFile) {
    LogSetLimit(id_, logCreateNew, 400);
    ASSERT_TRUE(LogOpen(id_, dir_.File("cn.log")));
    const std::string first = LogGetFileName(id_);
    // The opened file's name carries the time before its extension, not the bare "cn.log" that was
    // given.
    EXPECT_EQ(first, dir_.File("cn_20240506_070809.log"));

    // Within the same second the next file gets a counter instead of emptying the first.
    const std::string second = FillUntilNextFile(id_, "a");
    EXPECT_EQ(second, dir_.File("cn_20240506_070809_1.log"));
    const auto firstLines = Split(ReadFile(first));
    ASSERT_GE(firstLines.size(), 4u);
    // The finished file ends in three lines: the limit marker, the name of the next file, and the
    // close message.
    EXPECT_EQ(Message(firstLines[firstLines.size() - 3]), "LogSizeLimit (400) reached 2024-05-06 07:08:09");
    EXPECT_EQ(Message(firstLines[firstLines.size() - 2]), "Continue in next Log file: " + second);
    EXPECT_EQ(Message(firstLines.back()), "Log file closed, 2024-05-06 07:08:09");

    LogLine(id_, "after");
    const auto secondLines = Split(ReadFile(second));
    ASSERT_EQ(secondLines.size(), 3u);
    // The next file holds only its opened line with the full prefix and its ID line before
    // "after": a logger that already existed has no open empty line to end.
    EXPECT_EQ(secondLines[0], Prefix(kStartTime) + "2024-05-06 07:08:09 Log file opened: " + second);
    EXPECT_EQ(Message(secondLines[1]), "ID=" + std::to_string(id_) + ", SizeLimit=400, Type=logCreateNew");
    // The first file has three head lines (opened, ID, empty) and three tail lines, so its last
    // "a" number is size-7. For example, 20 lines hold "a 0" to "a 13", with "a 13" fourth from
    // the end.
    EXPECT_EQ(Message(firstLines[firstLines.size() - 4]), "a " + std::to_string(firstLines.size() - 7));
    EXPECT_EQ(Message(secondLines[2]), "after");

    // Two seconds later the time in the name is different, so no counter is needed, and both
    // earlier files are kept.
    clock_.Advance(2000);
    EXPECT_EQ(FillUntilNextFile(id_, "b"), dir_.File("cn_20240506_070811.log"));
    EXPECT_TRUE(Exists(first));
    EXPECT_TRUE(Exists(second));

    // Without an extension the time goes at the end; a dot in a folder name is no extension.
    std::filesystem::create_directory(dir_.File("x.d"));
    // With no extension the time goes at the end of the whole name; the dot in "x.d" is not taken
    // as one.
    ASSERT_TRUE(LogOpen(id_, dir_.File("x.d/plain")));
    EXPECT_EQ(LogGetFileName(id_), dir_.File("x.d/plain_20240506_070811"));
}

struct DeleteCase {
    bool deletePrevious;
    bool errorInFirst;
};

TEST_F(LogTest, CreateNewDeletesTheFinishedFileOnlyWithoutErrors) {
    const DeleteCase cases[] = {{false, false}, {true, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("delete=") + (c.deletePrevious ? "1" : "0") +
                     " error=" + (c.errorInFirst ? "1" : "0"));
        TempDir dir;
        const int32_t id = CreateLogger();
        LogSetLimit(id, logCreateNew, 400);
        LogSetDeletePrevious(id, c.deletePrevious);
        ASSERT_TRUE(LogOpen(id, dir.File("d.log")));
        const std::string first = LogGetFileName(id);
        // An error logged into the first file is what keeps it from being deleted.
        if (c.errorInFirst) LogError(id, "keep me");
        const std::string second = FillUntilNextFile(id, "x");
        ASSERT_NE(second, first);
        const bool firstKept = !c.deletePrevious || c.errorInFirst;
        EXPECT_EQ(Exists(first), firstKept);
        const auto lines = Split(ReadFile(second));
        ASSERT_GE(lines.size(), 2u);
        // lines[2] exists only when something follows the two head lines; it must be the deletion
        // message exactly when the first file was removed.
        EXPECT_EQ(lines.size() > 2 && Message(lines[2]) == "Previous logfile deleted: " + first, !firstKept);

        // The new file starts without an error: it goes when delete-previous is set.
        const std::string third = FillUntilNextFile(id, "y");
        ASSERT_NE(third, second);
        EXPECT_EQ(Exists(second), !c.deletePrevious);
        if (firstKept) {
            EXPECT_TRUE(Exists(first));
            // A first file that was kept is not reused as the name of the third file.
            EXPECT_NE(third, first);
        }
        LogOpen(id, "");
    }
}

class LoggingThread {
public:
    // Each thread logs "T<index> <i>" for i from 0 to count-1, and every seventh line (i = 0, 7,
    // 14, ...) is an error, so error lines and plain lines mix.
    LoggingThread(int32_t id, int index, int count)
        : thread_("logging", [id, index, count](platform::Thread&) {
              for (int i = 0; i < count; ++i) {
                  const std::string text = "T" + std::to_string(index) + " " + std::to_string(i);
                  if (i % 7 == 0)
                      LogError(id, text);
                  else
                      LogLine(id, text);
              }
          }) {}
    // Start(true) is followed by a separate Resume, which the test calls for every thread only
    // after all have been started.
    bool Start() { return thread_.Start(true); }
    void Resume() { thread_.Resume(); }
    void WaitFor() { thread_.Join(); }

private:
    platform::Thread thread_;
};

struct ThreadCase {
    const char* name;
    uint8_t limitType;
    uint32_t size;
};

TEST_F(LogTest, EightThreadsWriteWellFormedLinesInTheirOwnOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    // Unlimited keeps everything in one file; logCreateNew with 8000 bytes forces file changes
    // during the run, and the check at the end requires more than 3 files.
    const ThreadCase cases[] = {{"one file", logUnlimited, 0}, {"next files", logCreateNew, 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const int32_t id = CreateLogger();
        LogSetLimit(id, c.limitType, c.size);
        ASSERT_TRUE(LogOpen(id, dir.File("mt.log")));
        const std::string firstFile = LogGetFileName(id);
        {
            std::vector<std::unique_ptr<LoggingThread>> threads;
            for (int k = 0; k < kThreads; ++k) {
                threads.push_back(std::make_unique<LoggingThread>(id, k, kLines));
                ASSERT_TRUE(threads.back()->Start());
            }
            for (auto& t : threads) t->Resume();
            for (auto& t : threads) t->WaitFor();
        }
        ASSERT_TRUE(LogOpen(id, ""));

        // Follow the chain of files; check every line's columns and each thread's order.
        std::vector<int> next(kThreads, 0);
        std::map<std::string, int> threadOfId;
        int previousThread = -1;
        int files = 0;
        std::string file = firstFile;
        while (!file.empty()) {
            ++files;
            const std::string content = ReadFile(file);
            // Every file ends with CRLF, so no line was cut short by a file change.
            ASSERT_EQ(content.substr(content.size() - 2), "\r\n");
            file.clear();
            for (const auto& line : Split(content)) {
                if (line.empty()) continue;
                ASSERT_GT(line.size(), 30u) << line;
                // Fixed columns: time in 0 to 11, a blank at 12, the thread id in 13 to 28, a
                // blank at 29, then the message.
                ASSERT_TRUE(line[12] == ' ' && line[29] == ' ') << line;
                const std::string time = TimeColumn(line);
                // The test's clock is never advanced, so the time column holds either the start
                // time or blanks.
                ASSERT_TRUE(time == kStartTime || time == std::string(12, ' ')) << line;
                std::string msg = Message(line);
                // The text after the 27-character prefix names the next file to read; the loop
                // ends when a file names none.
                if (msg.rfind("Continue in next Log file: ", 0) == 0) file = msg.substr(27);
                if (msg.rfind("ERROR: ", 0) == 0) msg = msg.substr(7);
                const std::string tid = ThreadColumn(line);
                // Lines that do not start with T come from the service itself (opened, ID, limit
                // and closed lines).
                if (msg[0] != 'T') {
                    // The service's own lines carry the id of the thread that caused them.
                    if (tid != std::string(16, ' ')) {
                        const auto it = threadOfId.find(tid);
                        previousThread = it == threadOfId.end() ? -1 : it->second;
                    }
                    continue;
                }
                const size_t blank = msg.find(' ');
                ASSERT_NE(blank, std::string::npos) << line;
                const int k = std::stoi(msg.substr(1, blank - 1));
                const int i = std::stoi(msg.substr(blank + 1));
                ASSERT_TRUE(k >= 0 && k < kThreads) << line;
                // Each thread's numbers must appear in order with no gaps across the whole chain
                // of files.
                EXPECT_EQ(i, next[k]) << line;
                next[k] = i + 1;
                // A blank thread column means the thread did not change from the line before, so
                // the line must belong to the last thread seen.
                if (tid == std::string(16, ' ')) {
                    EXPECT_EQ(k, previousThread) << line;
                } else {
                    ASSERT_EQ(tid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
                    // A printed id must be hexadecimal and must always map to the same thread.
                    const auto [it, added] = threadOfId.emplace(tid, k);
                    EXPECT_EQ(it->second, k) << line;
                    (void)added;
                }
                previousThread = k;
            }
        }
        // All 250 lines of every thread were found.
        for (int k = 0; k < kThreads; ++k) EXPECT_EQ(next[k], kLines) << "thread " << k;
        if (c.limitType == logCreateNew) {
            EXPECT_GT(files, 3);
        }
        LogOpen(id, "");
    }
}

}  // namespace
}  // namespace logtest
