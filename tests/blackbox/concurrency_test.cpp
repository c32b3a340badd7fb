// Several application threads use one source at once: fetching, reopening, commanding and
// querying never crash, never race and never hang.
#include <atomic>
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
    threads.emplace_back([&] {  // reopens, alternating recordings
        for (int i = 0; i < 400 && !stop; ++i) {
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
    QV(Multi_CloseConnection)(id);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(lines.load(), 0);
}

}  // namespace
