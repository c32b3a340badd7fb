// Ping through a fake "ping" first on PATH, the millisecond and microsecond conversions, and the
// one-shot worker thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/LogUnit.h"
#include "log_test_support.h"
#include "network/LinuxPing.h"
#include "network/QV_MicroClock.h"
#include "network/TCPThread.h"
#include "platform/Event.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;

// Puts a fake ping into a temporary folder first on PATH. The script writes each argument on a
// line of its own into args.txt, prints the text of output.txt and exits with the code in code.txt.
class FakePing : public ::testing::Test {
protected:
    // Writes the fake script, then puts its folder in front of the old PATH so this ping is found
    // before any real one. It also sets a default answer of a header line, one reply line and exit
    // code 0, which Ping treats as a success.
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        const char* path = std::getenv("PATH");
        // getenv can return null; that case is kept as an empty string so TearDown has something
        // to restore.
        oldPath_ = path ? path : "";
        // The script empties args.txt on each run, so Args() only shows the last call. If code.txt
        // is missing, the script exits with 0.
        Script("#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               ": > \"$d/args.txt\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args.txt\"; done\n"
               "cat \"$d/output.txt\" 2>/dev/null\n"
               "exit $(cat \"$d/code.txt\" 2>/dev/null || echo 0)\n");
        setenv("PATH", (dir_.Path() + ":" + oldPath_).c_str(), 1);
        Answer("PING host 56 data bytes\n64 bytes from host: icmp_seq=1 ttl=64 time=0.1 ms\n", 0);
    }
    // Restores PATH after every test, including tests that point it at a folder with no ping.
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

    // The stream is a temporary, so it closes at the end of its statement and the script is
    // complete before chmod makes it executable.
    void Script(const std::string& body) {
        const std::string p = dir_.File("ping");
        std::ofstream(p) << body;
        ::chmod(p.c_str(), 0755);
    }
    void Answer(const std::string& output, int code) {
        std::ofstream(dir_.File("output.txt")) << output;
        std::ofstream(dir_.File("code.txt")) << code;
    }
    std::string Args() { return ReadFile(dir_.File("args.txt")); }

    TempDir dir_;
    std::string oldPath_;
};

// The -W value is the millisecond limit rounded to whole seconds. Halves go to the even number
// (1500 and 2500 both give 2), and the result is never below 1 (400 and 0 give 1). The error
// starts as "old" to show that a successful Ping clears it.
TEST_F(FakePing, RunsPingWithExactlyThreeArgumentsAndRoundedSeconds) {
    const struct {
        int32_t ms;
        const char* wait;
    } cases[] = {{1500, "-W 2"}, {2500, "-W 2"}, {400, "-W 1"}, {0, "-W 1"}, {3600, "-W 4"}};
    for (const auto& c : cases) {
        std::string error = "old";
        EXPECT_TRUE(Ping("10.0.0.7", c.ms, error)) << c.ms;
        EXPECT_EQ(error, "");
        EXPECT_EQ(Args(), std::string("-c 1\n") + c.wait + "\n10.0.0.7\n") << c.ms;
    }
    std::string error;
    // Blanks and a semicolon reach the script unchanged as a single argument.
    EXPECT_TRUE(Ping("a host; with blanks", 1000, error));
    EXPECT_EQ(Args(), "-c 1\n-W 1\na host; with blanks\n") << "the host is one argument, never a shell text";
}

// Each case fails: exit code 1 even with two lines, a single line with or without its newline, an
// empty second line, or no output at all. A failed ping leaves the error text empty; that text is
// kept for faults of the call itself.
TEST_F(FakePing, FailsOnExitCodeOneLineOrEmptySecondLine) {
    const struct {
        const char* output;
        int code;
    } cases[] = {{"PING x\n64 bytes from x\n", 1}, {"PING x\n", 0}, {"PING x", 0}, {"PING x\n\nrest\n", 0}, {"", 0}};
    for (const auto& c : cases) {
        Answer(c.output, c.code);
        std::string error;
        EXPECT_FALSE(Ping("10.0.0.7", 1000, error)) << c.output << " / " << c.code;
        EXPECT_EQ(error, "");
    }
}

// PATH names a folder that does not exist, so no ping program can be started.
TEST_F(FakePing, NoPingProgramGivesFalse) {
    setenv("PATH", dir_.File("nothing-here").c_str(), 1);
    std::string error;
    EXPECT_FALSE(Ping("10.0.0.7", 1000, error));
}

// With SIGCHLD ignored, the child's exit status cannot be collected. The old handler is put back
// before the checks, so later tests run with normal signal handling.
TEST_F(FakePing, IgnoredSigchldFailsWithItsOwnText) {
    struct sigaction ign {};
    struct sigaction old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &old);
    std::string error;
    const bool ok = Ping("10.0.0.7", 1000, error);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("SIGCHLD"), std::string::npos) << error;
}

TEST_F(FakePing, TheSourcesCancelTokenEndsAPingAtOnce) {
    // A ping that would run into its limit (its 2 s answer time plus the grace) is killed as soon
    // as the source's interrupter is raised, and answers as a failed ping.
    Script("#!/bin/sh\nexec sleep 60\n");
    // The -1 start value shows whether the thread ever stored a result. The 50 ms pause lets the
    // ping start before the interrupter is raised. The 5 s limit is far below the script's 60 s
    // sleep.
    platform::Interrupter interrupter;
    std::atomic<int> ok{-1};
    const auto start = std::chrono::steady_clock::now();
    std::thread pinger([&] {
        std::string error;
        ok = Ping("10.0.0.7", 2000, error, &interrupter.CancelFd()) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interrupter.Raise();
    pinger.join();
    EXPECT_EQ(ok.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The first CheckIP gets the default answer and must log nothing. The empty answer with exit code
// 1 makes the second call fail and write an ERROR line.
TEST_F(FakePing, CheckIPLogsAFailedPing) {
    const int32_t log = CreateLogger();
    ASSERT_TRUE(LogOpen(log, dir_.File("check.log")));
    std::string pingError;
    EXPECT_TRUE(CheckIP(log, "10.0.0.7", pingError));
    Answer("", 1);
    EXPECT_FALSE(CheckIP(log, "10.0.0.8", pingError));
    LogOpen(log, "");
    const std::string text = ReadFile(dir_.File("check.log"));
    EXPECT_EQ(text.find("CheckIP(10.0.0.7)"), std::string::npos);
    EXPECT_NE(text.find("ERROR: TQV_NetworkDevice.CheckIP(10.0.0.8): Ping failed () after ticks="), std::string::npos)
        << text;
}

// One day, 86400000 ms, is 1.0, so day 0 is 1899-12-30. The seconds text is cut to tenths, not
// rounded: 999 ms gives "0.9". Adding 3723004 ms adds 1 h 2 min 3 s 4 ms.
TEST(MsConversions, DateTimeAndTexts) {
    EXPECT_DOUBLE_EQ(MsToDateTime(86400000), 1.0);
    EXPECT_DOUBLE_EQ(MsToDateTime(43200000), 0.5);
    EXPECT_EQ(MsToSecondsText(12345, ','), "12,3");
    EXPECT_EQ(MsToSecondsText(999, '.'), "0.9");
    EXPECT_EQ(MsToDateTimeText(86400000 + 3723004, "hh:nn:ss.zzz"), "01:02:03.004");
    EXPECT_EQ(MsToDateTimeText(86400000, ""), "1899-12-31 00:00:00");
}

// Microseconds are rounded to the nearest millisecond with halves to even: 1500 and 2500 both give
// 2, 2501 gives 3. GetMicroSecs counts from 1970, which the lower bound of 1.6e15 checks.
TEST(MicroClock, ConversionsAndGrowth) {
    EXPECT_EQ(MicroSecsToMs(1500), 2);
    EXPECT_EQ(MicroSecsToMs(2500), 2);
    EXPECT_EQ(MicroSecsToMs(2501), 3);
    EXPECT_EQ(MicroSecsToMs(1499), 1);
    EXPECT_DOUBLE_EQ(MicroSecsToMsFloat(1500), 1.5);
    EXPECT_DOUBLE_EQ(MicroSecsToSeconds(2500000), 2.5);
    EXPECT_DOUBLE_EQ(MicroSecsToFloat(7), 7.0);
    EXPECT_EQ(MicroSecsToInt64(-5), -5);
    const int64_t a = GetMicroSecs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t b = GetMicroSecs();
    EXPECT_GE(b - a, 15000);
    EXPECT_LT(b - a, 5000000);
    EXPECT_GT(a, int64_t{1600000000} * 1000000) << "microseconds since 1970";
}

// Each test logs to its own file in a temporary folder. Log() reopens the logger with an empty
// name before reading that file.
class WorkerThread : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = CreateLogger();
        ASSERT_TRUE(LogOpen(log_, dir_.File("worker.log")));
    }
    std::string Log() {
        LogOpen(log_, "");
        return ReadFile(dir_.File("worker.log"));
    }
    TempDir dir_;
    int32_t log_ = -1;
};

// One request returns true and the other false. Each must run exactly once, so runs ends at 2.
TEST_F(WorkerThread, RunsTheRequestOnceAndLogsItsOutcome) {
    std::atomic<int> runs{0};
    {
        TTCPThread ok(log_, [&] { return ++runs > 0; });
        TTCPThread failed(log_, [&] { return ++runs < 0; });
        EXPECT_TRUE(ok.Started());
    }  // the owner joins
    EXPECT_EQ(runs.load(), 2);
    const std::string log = Log();
    for (const char* line : {"TTCPThread.Created", "TTCPThread.Execute", "### TTCPThread.Execute -> ok ###",
                             "ERROR: ### TTCPThread.Execute failed ###", "TTCPThread.Execute END"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The exception is caught inside the worker, so Join returns and the thread counts as finished.
// The exception's text ends up in the log.
TEST_F(WorkerThread, ARequestThatThrowsEndsItsThread) {
    {
        TTCPThread t(log_, []() -> bool { throw std::runtime_error("request broke"); });
        t.Join();
        EXPECT_TRUE(t.Finished());
    }
    EXPECT_NE(Log().find("request broke"), std::string::npos);
}

}  // namespace
