// Our thin layer over POSIX: threads that stop on request, waits that a wake-up or an
// interrupter cuts short, owned descriptors, and the file open policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/LogUnit.h"
#include "log_test_support.h"
#include "platform/Process.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Poll.h"
#include "platform/Sleep.h"
#include "platform/Thread.h"
#include "platform/UniqueFd.h"

namespace {

using Ms = std::chrono::milliseconds;

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - since).count();
}

// Generous bound for "at once" on a loaded machine: far below the waits the tests cut short.
constexpr int64_t kPromptMs = 2000;

TEST(PlatformThread, StopWakesABodyThatWaitsAndJoinsIt) {
    std::atomic<int> rounds{0};
    platform::Thread t("waiter", [&](platform::Thread& self) {
        while (!self.Terminated()) {
            self.WaitWake(60000);
            ++rounds;
        }
    });
    ASSERT_TRUE(t.Start());
    const auto start = std::chrono::steady_clock::now();
    t.Stop();
    EXPECT_LT(ElapsedMs(start), kPromptMs);
    EXPECT_TRUE(t.Finished());
    EXPECT_LE(rounds.load(), 1);
}

TEST(PlatformThread, WakeEndsOneWaitAndIsConsumed) {
    platform::ManualEvent woke;
    std::atomic<int> early{0};
    platform::Thread t("wake", [&](platform::Thread& self) {
        if (self.WaitWake(60000)) ++early;
        woke.Set();
        // A consumed wake-up does not end the next wait.
        if (!self.WaitWake(20)) ++early;
    });
    ASSERT_TRUE(t.Start());
    t.Wake();
    EXPECT_TRUE(woke.Wait(10000));
    t.Join();
    EXPECT_EQ(early.load(), 2);
}

TEST(PlatformThread, SuspendedThreadRunsOnlyAfterResumeAndNeverWhenTerminatedFirst) {
    std::atomic<bool> ran{false};
    {
        platform::Thread t("never", [&](platform::Thread&) { ran = true; });
        ASSERT_TRUE(t.Start(true));
        t.Stop();
    }
    EXPECT_FALSE(ran.load());
    platform::Thread t("later", [&](platform::Thread&) { ran = true; });
    ASSERT_TRUE(t.Start(true));
    EXPECT_FALSE(ran.load());
    t.Resume();
    t.Join();
    EXPECT_TRUE(ran.load());
}

TEST(PlatformThread, AThreadStartedRunningRunsItsBodyEvenWhenStoppedAtOnce) {
    for (int i = 0; i < 50; ++i) {
        std::atomic<bool> ran{false};
        platform::Thread t("stopped", [&](platform::Thread&) { ran = true; });
        ASSERT_TRUE(t.Start());
        t.Stop();
        EXPECT_TRUE(ran.load()) << i;
    }
}

TEST(PlatformThread, AThrowingBodyEndsItsThreadThroughTheHandler) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string expected;  // what() seen by the handler, "" = not a std::exception
    } cases[] = {
        {"std", [] { throw std::runtime_error("broken"); }, "broken"},
        {"other", [] { throw 42; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen = "none", thread;
        platform::Thread t(c.name, [&](platform::Thread&) { c.body(); });
        t.SetExceptionHandler([&](const platform::Thread& th, const std::exception* e) {
            thread = th.Name();
            seen = e ? e->what() : "";
        });
        ASSERT_TRUE(t.Start());
        t.Join();
        EXPECT_TRUE(t.Finished());
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(thread, c.name);
    }
}

TEST(PlatformThread, WithoutAHandlerTheExceptionLineGoesToTheDefaultLogger) {
    logtest::TempDir dir;
    ASSERT_TRUE(LogOpen(0, dir.File("default.log")));
    {
        platform::Thread t("thrower", [](platform::Thread&) { throw std::runtime_error("lost card"); });
        ASSERT_TRUE(t.Start());
        t.Join();
    }
    const std::string log = logtest::ReadFile(dir.File("default.log"));
    LogOpen(0, "");
    EXPECT_NE(log.find("ERROR: Thread thrower ended by an exception"), std::string::npos) << log;
    EXPECT_NE(log.find("EXCEP: runtime_error lost card"), std::string::npos) << log;
}

TEST(PlatformPoll, ReportsReadyWokenAndTimedOut) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    platform::WakeFd wake;
    ASSERT_TRUE(wake.Valid());
    pollfd p{readEnd.Get(), POLLIN, 0};

    EXPECT_EQ(platform::PollWait(&p, 1, &wake, 10), platform::PollResult::TimedOut);
    ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);
    EXPECT_EQ(platform::PollWait(&p, 1, &wake, 10000), platform::PollResult::Ready);
    EXPECT_TRUE(p.revents & POLLIN);

    wake.Signal();
    EXPECT_EQ(platform::PollWait(&p, 1, &wake, 10000), platform::PollResult::Woken);
    EXPECT_TRUE(wake.Signalled());  // a wake-up stays until consumed
    EXPECT_TRUE(wake.Consume());
    EXPECT_FALSE(wake.Signalled());

    writeEnd.Reset();
    char c;
    ASSERT_EQ(::read(readEnd.Get(), &c, 1), 1);
    EXPECT_EQ(platform::PollWait(&p, 1, &wake, 10000), platform::PollResult::Ready);
    EXPECT_TRUE(p.revents & POLLHUP);  // a hang-up is seen at once
}

TEST(PlatformUniqueFd, ClosesOnceAndMoves) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd b(fds[1]);
    {
        platform::UniqueFd a(fds[0]);
        platform::UniqueFd moved(std::move(a));
        EXPECT_FALSE(a.Valid());
        EXPECT_EQ(moved.Get(), fds[0]);
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with its last owner
    EXPECT_EQ(errno, EBADF);
    const int raw = b.Release();
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(::close(raw), 0);
}

TEST(PlatformInterrupter, CutsShortEventWaitsAndSleepsAndStaysRaisedUntilLowered) {
    platform::Interrupter interrupter;
    platform::AutoEvent event;
    platform::ManualEvent waiting;
    std::atomic<bool> signalled{true};
    platform::Thread t("eventwait", [&](platform::Thread&) {
        waiting.Set();
        signalled = event.Wait(60000, &interrupter);
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(waiting.Wait(10000));
    interrupter.Raise();
    t.Join();
    EXPECT_LT(ElapsedMs(start), kPromptMs);
    EXPECT_FALSE(signalled.load());

    // Raised: every further wait returns at once, until the raise is lowered.
    EXPECT_FALSE(event.Wait(60000, &interrupter));
    EXPECT_TRUE(platform::SleepMs(60000, &interrupter));
    interrupter.Lower();
    EXPECT_FALSE(interrupter.Raised());
    EXPECT_FALSE(platform::SleepMs(1, &interrupter));
    event.Set();
    EXPECT_TRUE(event.Wait(0, &interrupter));
}

TEST(PlatformInterrupter, AnInterruptedWaitLeavesTheWakeUpForTheNextWaiter) {
    // Sources given one global receive event share it: a wait that a close cuts short must not
    // take the Set that another source's wait is there for.
    platform::Interrupter interrupter;
    platform::AutoEvent shared;
    interrupter.Raise();
    shared.Set();
    EXPECT_FALSE(shared.Wait(60000, &interrupter));  // at once, and nothing taken
    EXPECT_TRUE(shared.IsSet());
    interrupter.Lower();
    EXPECT_TRUE(shared.Wait(0));  // the other waiter gets it, once
    EXPECT_FALSE(shared.IsSet());

    // A wait that was signalled or timed out clears the flag, as before.
    shared.Set();
    EXPECT_TRUE(shared.Wait(0, &interrupter));
    EXPECT_FALSE(shared.Wait(0, &interrupter));
}

TEST(PlatformInterrupter, ItsCancelDescriptorIsReadableFromTheFirstRaiseToTheLastLower) {
    platform::Interrupter interrupter;
    const platform::WakeFd& cancel = interrupter.CancelFd();
    EXPECT_FALSE(cancel.Signalled());
    interrupter.Raise();
    interrupter.Raise();
    EXPECT_TRUE(cancel.Signalled());
    // A poll that includes it ends at once, and does not consume it.
    EXPECT_EQ(platform::PollWait(nullptr, 0, &cancel, 60000), platform::PollResult::Woken);
    interrupter.Lower();
    EXPECT_TRUE(cancel.Signalled());
    interrupter.Lower();
    EXPECT_FALSE(cancel.Signalled());
    EXPECT_EQ(platform::PollWait(nullptr, 0, &cancel, 0), platform::PollResult::TimedOut);
}

// WaitLowered lets the raiser go first: it returns at once while nothing is raised, waits for
// the last Lower of the raises outstanding, and gives up after its bound.
TEST(PlatformInterrupter, WaitLoweredWaitsForTheLastLowerWithinItsBound) {
    platform::Interrupter interrupter;
    interrupter.WaitLowered(60000);  // not raised: at once

    interrupter.Raise();
    interrupter.Raise();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        interrupter.WaitLowered(60000);
        returned = true;
    });
    interrupter.Lower();
    // One raise is still outstanding: the waiter must still be waiting once the second Lower
    // comes, which the join below then observes.
    EXPECT_FALSE(returned.load());
    interrupter.Lower();
    waiter.join();
    EXPECT_TRUE(returned.load());

    interrupter.Raise();
    interrupter.WaitLowered(10);  // never lowered: gives up after its bound
    EXPECT_TRUE(interrupter.Raised());
    interrupter.Lower();
}

TEST(PlatformFiles, OpenPolicy) {
    logtest::TempDir dir;
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int err = 0;

    // A FIFO without a reader never blocks the writer: the open fails at once.
    platform::File w = platform::File::Open(fifo, platform::kFileWrite | platform::kFileAppend, err);
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(err, ENXIO);

    // Only regular files where asked: a FIFO and a folder are refused before they are opened.
    EXPECT_FALSE(platform::File::Open(fifo, platform::kFileRead | platform::kFileRegularOnly, err).IsOpen());
    EXPECT_EQ(platform::ErrorText(err), "Not a regular file");
    EXPECT_FALSE(platform::File::Open(dir.Path(), platform::kFileRead | platform::kFileRegularOnly, err).IsOpen());
    EXPECT_EQ(err, EISDIR);

    // A regular file: close-on-exec, blocking I/O, the lock keeps a second writer out.
    const std::string name = dir.File("data.bin");
    platform::File f = platform::File::Open(name, platform::kFileWrite | platform::kFileCreate | platform::kFileLock, err);
    ASSERT_TRUE(f.IsOpen()) << platform::ErrorText(err);
    EXPECT_TRUE(f.IsRegular());
    EXPECT_TRUE(::fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(f.Fd(), F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(f.WriteAll("abc", 3, err));
    EXPECT_FALSE(platform::File::Open(name, platform::kFileWrite | platform::kFileLock, err).IsOpen());
    EXPECT_EQ(err, EWOULDBLOCK);

    platform::File r = platform::File::Open(name, platform::kFileRead | platform::kFileRegularOnly, err);
    ASSERT_TRUE(r.IsOpen());
    char buf[8] = {};
    EXPECT_EQ(r.Read(buf, sizeof buf, err), 3);
    EXPECT_EQ(std::string(buf), "abc");
    EXPECT_EQ(r.Size(err), 3);

    // Exclusive creation never opens an existing name, nor follows a link.
    EXPECT_FALSE(platform::File::Open(name, platform::kFileWrite | platform::kFileExclusive, err).IsOpen());
    EXPECT_EQ(err, EEXIST);
    EXPECT_TRUE(platform::RemoveFile(name, err));
    EXPECT_FALSE(platform::RemoveFile(name, err));
    EXPECT_EQ(err, ENOENT);
}

}  // namespace

TEST(RunProgram, CollectsOutputAndStatusAndKillsWhatOutlivesItsLimit) {
    const platform::ProcessResult done = platform::RunProgram("sh", {"-c", "echo hi; exit 3"}, 5000);
    EXPECT_TRUE(done.started);
    EXPECT_TRUE(done.exited);
    EXPECT_EQ(done.exitStatus, 3);
    EXPECT_EQ(done.output, "hi\n");
    EXPECT_FALSE(done.killed);

    // Still running after it closed its output: the limit holds all the same.
    for (const char* script : {"exec sleep 30", "exec >&- 2>&-; exec sleep 30"}) {
        const platform::ProcessResult r = platform::RunProgram("sh", {"-c", script}, 200);
        EXPECT_TRUE(r.started) << script;
        EXPECT_TRUE(r.killed) << script;
        EXPECT_FALSE(r.exited) << script;
    }

    // A raised cancel token ends the wait at once, with or without the program's output open.
    for (const char* script : {"exec sleep 30", "exec >&- 2>&-; exec sleep 30"}) {
        platform::Interrupter cancel;
        cancel.Raise();
        const auto start = std::chrono::steady_clock::now();
        const platform::ProcessResult r = platform::RunProgram("sh", {"-c", script}, 60000, &cancel.CancelFd());
        EXPECT_LT(ElapsedMs(start), kPromptMs) << script;
        EXPECT_TRUE(r.killed) << script;
    }
}
