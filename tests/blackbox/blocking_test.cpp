// A fetch that waits for the card never holds up other sources nor calls on its own source, and
// only a close (or a reopen) of its source ends the wait.
#include <atomic>
#include <chrono>
#include <thread>

#include "blackbox/qv_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Far above what any of these calls needs, far below the 20 s the blocked fetch waits: a loaded
// machine never flakes, and a call that waited for the fetch always fails.
constexpr int64_t kPromptMs = 3000;

TEST(Blocking, AWaitingFetchHoldsUpNeitherOtherSourcesNorCallsOnItsOwn) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    TempDir dir;
    // Measurements with a gate of 20 s (gate code 13): a paced replay waits 20 s between them.
    std::string slow;
    for (int i = 0; i < 3; ++i) slow += EscapedFrame(Bytes({0x2D, 0x00, 0xD0, 0, 0, 0, 0, 0, 1}));
    std::string fast;
    for (int i = 0; i < 200; ++i) fast += EscapedFrame(Bytes({0x70, 0x15, 0, 0, (i >> 8) & 0xFF, i & 0xFF}));
    const std::string slowFile = dir.Write("slow.bin", slow);
    const std::string fastFile = dir.Write("fast.bin", fast);

    const int32_t a = NewSource();
    const int32_t b = NewSource();
    {
        GuardedBuffer buf(slowFile + " WAIT_INTERVAL");
        ASSERT_EQ(QV(Multi_OpenConnection)(a, buf.bytes, 1), 1) << buf.Text();  // blocking I/O
        GuardedBuffer first;
        ASSERT_EQ(QV(Multi_GetReport)(a, first.bytes), 1);
        ASSERT_FALSE(first.Text().empty());  // the next report is 20 s away
    }
    {
        GuardedBuffer buf(fastFile + " LOOP_FOR_EVER");
        ASSERT_EQ(QV(Multi_OpenConnection)(b, buf.bytes, 0), 1) << buf.Text();
    }

    std::atomic<bool> stop{false};
    std::atomic<int> fetches{0}, lines{0};
    std::atomic<int64_t> longest{0};
    std::thread waiter([&] {
        while (!stop) {
            GuardedBuffer buf;
            const auto t = Clock::now();
            QV(Multi_GetReport)(a, buf.bytes);
            const int64_t took = MsSince(t);
            if (took > longest) longest = took;
            ++fetches;
            if (!buf.Text().empty()) ++lines;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the waiter is in its wait

    // Another source fetches and answers as if source A were idle.
    auto t = Clock::now();
    for (int i = 0; i < 100; ++i) {
        GuardedBuffer buf;
        ASSERT_EQ(QV(Multi_GetReport)(b, buf.bytes), 1);
    }
    EXPECT_GE(QV(Multi_GetBufferAmount)(b), 0);
    EXPECT_LT(MsSince(t), kPromptMs);

    // A command and a query on source A get the source at once, and leave the fetch waiting
    // for the next measurement.
    t = Clock::now();
    GuardedBuffer cmd(std::string("\x01"));
    EXPECT_EQ(QV(Multi_SendCommand)(a, cmd.bytes, 1), 1);
    EXPECT_LT(MsSince(t), kPromptMs);
    t = Clock::now();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(QV(Multi_IsFileDevice)(a), 1);
        EXPECT_GE(QV(Multi_GetBufferAmount)(a), 0);
        EXPECT_EQ(QV(Multi_GetPendingCmdsCount)(a), 0);
    }
    EXPECT_LT(MsSince(t), kPromptMs);
    EXPECT_EQ(fetches.load(), 0);

    // A close too; the fetch then answers as for a closed connection, at once.
    t = Clock::now();
    QV(Multi_CloseConnection)(a);
    EXPECT_LT(MsSince(t), kPromptMs);
    EXPECT_EQ(QV(Multi_GetActualDevice)(a), nullptr);
    const int before = fetches;
    t = Clock::now();
    while (fetches < before + 3 && MsSince(t) < kPromptMs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(fetches.load(), before + 3);
    stop = true;
    waiter.join();
    EXPECT_EQ(lines.load(), 0);  // no report came before its time
    EXPECT_LT(longest.load(), 20000);
    QV(Multi_CloseConnection)(b);
}

}  // namespace
