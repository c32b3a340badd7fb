// Two sources of the loaded library over loopback, through the exports only: A replays a
// recording and serves it; B reads it through "TCP:", subscribes to A's log stream and sends A
// application data.
#include <chrono>
#include <thread>

#include "blackbox/qv_loader.h"

namespace {

constexpr int kWaitMs = 5000;

// Fetches until n non-empty lines came (or the time is up).
std::vector<std::string> FetchLines(int32_t id, size_t n) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (lines.size() < n && std::chrono::steady_clock::now() < end) {
        GuardedBuffer buf;
        const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
        EXPECT_EQ(r, 1) << buf.Text();
        if (buf.Text().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            lines.push_back(buf.Text());
    }
    return lines;
}

TEST(RemoteSources, BReadsWhatAServesAndTalksBack) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    TempDir dir;
    std::string bytes;
    // Measurements only: B's own check of the data per time stamp would add lines of its own.
    for (int i = 0; i < 100; ++i) bytes += EscapedFrame(Bytes({0x01, 0x00, 0, 0, 0, i & 0xFF, 0, 0, 0, 1}));
    int32_t result = 0;
    const int32_t a = OpenNew(dir.Write("served.bin", bytes), result);
    ASSERT_EQ(result, 1);
    uint16_t port = 0;
    ASSERT_EQ(QV(Multi_StartTcpServer)(a, &port), 1);
    const std::string server = "127.0.0.1:" + std::to_string(port);

    const int32_t b = OpenNew("TCP:" + server, result);
    ASSERT_EQ(result, 1);
    EXPECT_GE(static_cast<uint32_t>(QV(Multi_GetSerialNumber)(b)), 0x12000001u);
    GuardedBuffer cmd("\x01");  // the refusal comes back in the command's buffer
    EXPECT_EQ(QV(Multi_SendCommand)(b, cmd.bytes, 1), 11);
    EXPECT_EQ(cmd.Text(), "TcpDevice do not send cmd to TCP server: 01");
    EXPECT_TRUE(cmd.CanaryIntact());
    const Replay served = FetchUntilEnd(a);
    ASSERT_EQ(served.lastResult, 7);
    ASSERT_FALSE(served.lines.empty());
    EXPECT_EQ(FetchLines(b, served.lines.size()), served.lines);

    // A log stream with a time prefix, of a log type A has sent a line of.
    QV(Multi_TcpReportLog)(a, "first", 2);
    const int32_t logger = NewSource();
    GuardedBuffer address(server);
    ASSERT_EQ(QV(Multi_OpenTcpLogType)(logger, address.bytes, 2, "hh:nn:ss"), 1) << address.Text();
    EXPECT_EQ(address.Text(), server) << "written only on failure";
    QV(Multi_TcpReportLog)(a, "difference", 2);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (line.empty() && std::chrono::steady_clock::now() < end) {
        GuardedBuffer buf;
        EXPECT_EQ(QV(Multi_GetTcpLog)(logger, buf.bytes), 1);
        EXPECT_TRUE(buf.CanaryIntact());
        line = buf.Text();
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(line.size(), 8u + 1u + 10u) << line;  // "hh:nn:ss difference"
    EXPECT_EQ(line.substr(8), " difference");

    // Application data of both subscriptions reach A's application first.
    GuardedBuffer hello("hello from the log level");
    EXPECT_EQ(QV(Multi_TcpAppData)(logger, hello.bytes), 1);
    EXPECT_EQ(hello.Text(), "OK");
    GuardedBuffer device("hello from the device");
    EXPECT_EQ(QV(Multi_TcpAppData)(b, device.bytes), 1);
    EXPECT_EQ(device.Text(), "OK");
    EXPECT_EQ(FetchUntilEnd(a, 3).lines,
              (std::vector<std::string>{"7F40; hello from the log level", "7F40; hello from the device"}));

    QV(Multi_CloseTcpLog)(logger);
    GuardedBuffer none("x");
    EXPECT_EQ(QV(Multi_GetTcpLog)(logger, none.bytes), 1);
    EXPECT_EQ(none.Text(), "");
    QV(Multi_CloseConnection)(b);
    EXPECT_EQ(QV(Multi_GetActualDevice)(b), nullptr);
    EXPECT_EQ(QV(Multi_StopTcpServer)(a), 1);
    QV(Multi_CloseConnection)(a);
}

TEST(RemoteSources, ALogLineLongerThanTheBufferComesCutWithSix) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    const int32_t a = NewSource();
    uint16_t port = 0;
    ASSERT_EQ(QV(Multi_StartTcpServer)(a, &port), 1);
    QV(Multi_TcpReportLog)(a, "first", 0);
    const int32_t logger = NewSource();
    GuardedBuffer address("127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(QV(Multi_OpenTcpLog)(logger, address.bytes, "PHASELOG"), 1) << address.Text();
    std::string longLine(900 * 1024, ' ');
    for (size_t i = 0; i < longLine.size(); ++i) longLine[i] = static_cast<char>('a' + i % 26);
    QV(Multi_TcpReportLog)(a, longLine.c_str(), 0);
    QV(Multi_TcpReportLog)(a, "short", 0);
    std::vector<std::pair<int32_t, std::string>> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
        GuardedBuffer buf;
        const int32_t r = QV(Multi_GetTcpLog)(logger, buf.bytes);
        EXPECT_TRUE(buf.CanaryIntact());
        if (buf.Text().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            got.emplace_back(r, buf.Text());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 6);
    EXPECT_EQ(got[0].second, longLine.substr(0, 1023));
    EXPECT_EQ(got[1], std::make_pair(1, std::string("short")));
    QV(Multi_CloseTcpLog)(logger);
    EXPECT_EQ(QV(Multi_StopTcpServer)(a), 1);
}

}  // namespace
