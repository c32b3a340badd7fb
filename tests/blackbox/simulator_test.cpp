// The simulated card through the exports, as an application uses it, at the shortest gate: its
// first lines, the version answer and the hardware features after it, channel configuration,
// gate and mode commands, the FHR round trip, and a close while lines stream.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

class DemoData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
        QV(Multi_ConfigSimulator)(1);
        int32_t result = 0;
        std::string error;
        id = OpenNew("DemoData", result, &error);
        ASSERT_EQ(result, 1) << error;
    }
    void TearDown() override {
        QV(Multi_CloseConnection)(id);
        QV(Multi_ConfigSimulator)(1);
    }

    int32_t Send(const std::string& cmd) {
        GuardedBuffer buf(cmd);
        return QV(Multi_SendCommand)(id, buf.bytes, static_cast<int32_t>(cmd.size()));
    }

    // Fetches until done says so for a line (given with its result), within a bound of time;
    // the lines with result 1 are kept in order.
    bool FetchUntil(const std::function<bool(int32_t, const std::string&)>& done) {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            GuardedBuffer buf;
            const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
            EXPECT_TRUE(buf.CanaryIntact());
            const std::string line = buf.Text();
            if (r == 1 && !line.empty()) lines.push_back(line);
            if ((!line.empty() || r != 1) && done(r, line)) return true;
            if (line.empty() && r == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    bool FetchLine(const std::function<bool(const std::string&)>& wanted) {
        return FetchUntil([&](int32_t r, const std::string& line) { return r == 1 && wanted(line); });
    }

    int32_t id = -1;
    std::vector<std::string> lines;
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The values of a measurement line.
std::vector<double> Values(const std::string& line) {
    std::vector<double> v;
    size_t p = line.find(';');
    while (p != std::string::npos) {
        v.push_back(std::strtod(line.c_str() + p + 1, nullptr));
        p = line.find(';', p + 1);
    }
    return v;
}

TEST_F(DemoData, FirstLinesAndTheVersionAnswer) {
    EXPECT_EQ(QV(Multi_GetHardFeature)(id), 0);
    EXPECT_GT(QV(Multi_GetSerialNumber)(id), 0);
    ASSERT_EQ(Send("\x20"), 1);  // the shortest gate: 1 ms
    ASSERT_TRUE(FetchLine([](const std::string& l) { return StartsWith(l, "0000;"); }));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "7015;1");
    EXPECT_EQ(lines[1], "7100: FFFFFFFE");
    EXPECT_EQ(lines[2], "7020; $0000");
    EXPECT_EQ(Values(lines[3]).size(), 4u);

    ASSERT_EQ(Send("\x01"), 1);
    ASSERT_TRUE(FetchLine([](const std::string& l) { return StartsWith(l, "7001"); }));
    EXPECT_EQ(lines.back(), "7001VERSION Simulator: 3.0 221214 / 20.0.0 23-09-06");
    EXPECT_EQ(QV(Multi_GetHardFeature)(id), 0x4005);
    EXPECT_TRUE(QV(Multi_HasFRam)(id));

    // Without FDI reports from the next measurement on: once the blocks made before are read,
    // measurements follow each other without them (until now each one had its FDI report).
    QV(Multi_ConfigSimulator)(0);
    int inARow = 0;
    ASSERT_TRUE(FetchLine([&](const std::string& l) {
        if (StartsWith(l, "7100")) inARow = 0;
        return StartsWith(l, "0000;") && ++inARow == 50;
    }));
}

TEST_F(DemoData, ChannelsGateAndMode) {
    EXPECT_EQ(QV(Multi_ConfigSimulatorChannel)(id, 1, 5000000.0, 0.0), 1);
    EXPECT_EQ(QV(Multi_ConfigSimulatorChannel)(id, 2, 4000000.0, 0.0), 1);
    EXPECT_EQ(QV(Multi_ConfigSimulatorChannel)(id, 25, 1.0, 0.0), 1);  // ignored
    ASSERT_EQ(Send("\x42"), 1);  // frequency
    ASSERT_EQ(Send("\x32"), 1);  // two channels
    ASSERT_EQ(Send("\x22"), 1);  // 5 ms
    ASSERT_TRUE(FetchLine([](const std::string& l) { return StartsWith(l, "2200;"); }));
    EXPECT_EQ(Values(lines.back()), (std::vector<double>{5000.0, 4000.0}));

    // A command the card refuses: the fetch that sends it gives the reason. (The source itself
    // already refuses the raw-data mode.)
    EXPECT_EQ(Send("\x46"), 11);
    ASSERT_EQ(Send("\x0A"), 1);
    std::string refusal;
    ASSERT_TRUE(FetchUntil([&](int32_t r, const std::string& l) {
        if (r == 1) return false;
        refusal = std::to_string(r) + " " + l;
        return true;
    }));
    EXPECT_EQ(refusal, "11 Unsupported command 0A");
    ASSERT_EQ(Send("\x40"), 1);
    ASSERT_TRUE(FetchLine([](const std::string& l) { return StartsWith(l, "0200;"); }));

    // A source without the simulator has no channels to configure.
    const int32_t other = NewSource();
    EXPECT_EQ(QV(Multi_ConfigSimulatorChannel)(other, 1, 1.0, 0.0), 0);
}

std::string FHRValue(double v) {
    if (v == 0.0) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.12f", v);
    return buf;
}

TEST_F(DemoData, FHRRoundTrip) {
    QV_FHRSettings settings{};
    settings.Items[0].Value1 = 1.5;
    settings.Items[0].Value2 = 0.5;
    settings.Items[0].Flag = 1;
    settings.Items[23].Value1 = 2.25;
    settings.Items[23].Value2 = 1.0;
    QV(Multi_SimulatorFHR)(settings);
    std::string expected = "7902; ";
    for (int i = 0; i < 24; ++i) {
        if (i > 0) expected += "/";
        expected += FHRValue(settings.Items[i].Value1) + ";" + FHRValue(settings.Items[i].Value2) + ";" +
                    (settings.Items[i].Flag ? "1" : "0");
    }

    ASSERT_EQ(Send("\x20"), 1);
    EXPECT_EQ(QV(Multi_ReadFHRData)(id), 1);
    ASSERT_TRUE(FetchLine([](const std::string& l) { return StartsWith(l, "7902"); }));
    EXPECT_EQ(lines.back(), expected);

    // Written through the card's own FHR export, the table comes back the same way.
    EXPECT_EQ(QV(Multi_SetFHRData)(id, "3.5;1.25;1"), 1);
    std::string written = "7902; " + FHRValue(3.5) + ";" + FHRValue(1.25) + ";1";
    for (int i = 1; i < 24; ++i) written += "/0;0;0";
    lines.clear();
    EXPECT_EQ(QV(Multi_ReadFHRData)(id), 1);
    ASSERT_TRUE(FetchLine([&](const std::string& l) { return l == written; }));
}

TEST_F(DemoData, CloseWhileLinesStream) {
    ASSERT_EQ(Send("\x20"), 1);
    std::atomic<int> fetched{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            GuardedBuffer buf;
            const int32_t r = QV(Multi_GetReport)(id, buf.bytes);
            EXPECT_TRUE(r == 1 || r == 7) << r << " " << buf.Text();
            if (!buf.Text().empty()) fetched.fetch_add(1);
        }
    });
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (fetched.load() < 200 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(fetched.load(), 200);
    const auto start = Clock::now();
    QV(Multi_CloseConnection)(id);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    const int atClose = fetched.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    reader.join();
    EXPECT_LE(fetched.load(), atClose + 1);
    EXPECT_EQ(QV(Multi_GetBufferAmount)(id), 0);

    // The source opens the simulated card again.
    GuardedBuffer buf("DemoData");
    ASSERT_EQ(QV(Multi_OpenConnection)(id, buf.bytes, 0), 1);
    ASSERT_EQ(Send("\x20"), 1);
    ASSERT_TRUE(FetchLine([](const std::string& l) { return StartsWith(l, "0000;"); }));
}

}  // namespace
