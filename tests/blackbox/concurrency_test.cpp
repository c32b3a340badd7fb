// Several application threads use one source at once: fetching, reopening, commanding and
// querying never crash, never race, never hang and never starve the fetch.
#include <atomic>
#include <chrono>
#include <thread>

#include "blackbox/qv_loader.h"

namespace {

TEST(Concurrency, OneSourceUsedFromFourThreads) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 2000; ++i) bytes += EscapedFrame(Bytes({0x70, 0x15, 0, 0, (i >> 8) & 0xFF, i & 0xFF}));
    const std::string file = dir.Write("shared.bin", bytes);
    const std::string text = dir.Write("shared_QV_ReportData.txt", "7015; 1\r\n7015; 2\r\n");
    const int32_t id = NewSource();
    {
        GuardedBuffer buf(file + " LOOP_FOR_EVER");
        ASSERT_EQ(QV(Multi_OpenConnection)(id, buf.bytes, 0), 1);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // fetches
        while (!stop) {
            GuardedBuffer buf;
            const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
            if (r == 1 && !buf.Text().empty()) ++lines;
            if (r != 1 && r != 7) ++unexpected;
            if (!buf.CanaryIntact()) ++unexpected;
        }
    });
    // The contention lasts at least 400 reopens, and until the fetching thread has had its turns
    // (on a loaded machine it may not run at all during 400 reopens): a fetch is never starved.
    const auto start = std::chrono::steady_clock::now();
    const auto contended = [&](int i) {
        return i < 400 || (lines.load() < 10 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30));
    };
    threads.emplace_back([&] {  // reopens, alternating recordings
        for (int i = 0; contended(i) && !stop; ++i) {
            GuardedBuffer buf((i % 2 ? text : file) + " LOOP_FOR_EVER");
            if (QV(Multi_OpenConnection)(id, buf.bytes, 0) != 1) ++unexpected;
            if (i % 7 == 0) QV(Multi_CloseConnection)(id);
        }
    });
    threads.emplace_back([&] {  // commands
        while (!stop) {
            GuardedBuffer buf(std::string("\x81"));
            const int32_t r = QV(Multi_SendCommand)(id, buf.bytes, 1);
            if (r != 1 && r != 11) ++unexpected;
        }
    });
    threads.emplace_back([&] {  // queries and settings
        while (!stop) {
            QV(Multi_GetBufferAmount)(id);
            QV(Multi_IsFileDevice)(id);
            QV(Multi_GetSerialNumber)(id);
            QV(Multi_SetDecimalSeparator)(id, ',');
            QV(Multi_GetPendingCmdsCount)(id);
            GuardedBuffer tools;
            QV(Multi_GetToolsData)(id, tools.bytes);
        }
    });
    threads[1].join();
    stop = true;
    for (size_t i = 0; i < threads.size(); ++i)
        if (threads[i].joinable()) threads[i].join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(lines.load(), 0);

    // Nothing of the contention is left behind: alone again, the fetch delivers lines.
    {
        GuardedBuffer buf(file + " LOOP_FOR_EVER");
        ASSERT_EQ(QV(Multi_OpenConnection)(id, buf.bytes, 0), 1) << buf.Text();
    }
    int alone = 0;
    for (int i = 0; i < 100; ++i) {
        GuardedBuffer buf;
        EXPECT_EQ(QV(Multi_GetReport)(id, buf.bytes), 1);
        if (!buf.Text().empty()) ++alone;
    }
    EXPECT_GT(alone, 0);
    QV(Multi_CloseConnection)(id);
}

// A thread that polls the state of a source in a tight loop slows the fetching thread down, but
// neither starves it nor cuts its waits: each blocking fetch of a paced replay brings its line.
TEST(Concurrency, PollingThreadsNeverStarveAFetch) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    TempDir dir;
    // Measurements with a gate of 2 ms (gate code 1): a paced replay waits 2 ms before each.
    std::string bytes;
    for (int i = 0; i < 50; ++i) bytes += EscapedFrame(Bytes({0x01, 0x00, 0, 0, 0, 0, 0, i & 0xFF, 1}));
    const std::string file = dir.Write("paced.bin", bytes);
    const int32_t id = NewSource();
    {
        GuardedBuffer buf(file + " WAIT_INTERVAL LOOP_FOR_EVER");
        ASSERT_EQ(QV(Multi_OpenConnection)(id, buf.bytes, 1), 1) << buf.Text();  // blocking I/O
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int p = 0; p < 3; ++p)
        pollers.emplace_back([&] {
            while (!stop) {
                QV(Multi_GetBufferAmount)(id);
                QV(Multi_GetPendingCmdsCount)(id);
            }
        });
    int empty = 0;
    for (int i = 0; i < 200; ++i) {
        GuardedBuffer buf;
        EXPECT_EQ(QV(Multi_GetReport)(id, buf.bytes), 1);
        if (buf.Text().empty()) ++empty;
    }
    stop = true;
    for (std::thread& t : pollers) t.join();
    QV(Multi_CloseConnection)(id);
    // A blocking fetch waits for the pacing deadline and reads then; a poll never cuts the wait.
    EXPECT_EQ(empty, 0);
}

}  // namespace
