// The simulated card: its generation steps with exact values (standard deviation 0) into its real
// receive ring, the commands it takes and refuses, the FRAM image, the channel configuration, the
// pacing of its periods, and its thread at the shortest gate, closed while it streams.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/QV_Utils.h"
#include "feed_test_support.h"
#include "local_devices/QV_Simulator.h"
#include "report_test_support.h"

using namespace feedtest;
using reptest::B;
using reptest::LogCapture;

namespace {

struct Block {
    bool status;
    uint16_t word;
    std::string payload;  // values or data bytes
    size_t size;
};

// Every block in the ring, taken out.
std::vector<Block> Drain(TQV_SimulDevice& dev) {
    std::vector<Block> blocks;
    TCircularBuffer* ring = dev.ReceiveBuffer();
    for (;;) {
        const std::string head = ring->PeekAnsiString(7);
        if (head.empty()) break;
        const bool status = static_cast<uint8_t>(head[3]) == 0xFC;
        const size_t n = static_cast<uint8_t>(head[6]);
        const size_t size = 7 + (status ? n : 8 * n);
        const std::string block = ring->ReadAnsiString(static_cast<uint32_t>(size));
        EXPECT_EQ(block.substr(0, 3), "\xFB\xFB\xFB");
        if (block.size() != size) break;
        blocks.push_back({status, static_cast<uint16_t>((static_cast<uint8_t>(block[4]) << 8) | static_cast<uint8_t>(block[5])),
                          block.substr(7), size});
    }
    return blocks;
}

std::vector<double> Values(const Block& b) {
    std::vector<double> v;
    for (size_t i = 0; i + 8 <= b.payload.size(); i += 8) v.push_back(LEDoubleAt(b.payload, i));
    return v;
}

// Words of the blocks, status codes and measurement headers alike.
std::vector<uint16_t> Words(const std::vector<Block>& blocks) {
    std::vector<uint16_t> w;
    for (const Block& b : blocks) w.push_back(b.word);
    return w;
}

class Simulator : public ::testing::Test {
protected:
    Simulator() {
        SetSimulateFDI(false);
        // Exact values: no noise on any channel.
        for (int c = 1; c <= 24; ++c) dev.ConfigChannel(c, 10000000.0, 0.0);
    }
    ~Simulator() override { SetSimulateFDI(true); }

    // Open without a running thread: the test drives the periods.
    void OpenStepped() {
        dev.SetStartThreadForTest(false);
        std::string error;
        ASSERT_TRUE(dev.OpenPort(error));
        Drain(dev);
    }
    bool Write(std::initializer_list<int> bytes) { return dev.DeviceWrite(B(bytes)); }

    LogCapture log;
    TQV_SimulDevice dev{log.Id(), 3, nullptr, true};
};

TEST_F(Simulator, GenerationStepsWithExactValues) {
    dev.GenerateTimeStamp();
    SetSimulateFDI(true);
    dev.GenerateData();
    dev.GenerateData();
    SetSimulateFDI(false);
    dev.GenerateData();
    const std::vector<Block> blocks = Drain(dev);
    ASSERT_EQ(Words(blocks), (std::vector<uint16_t>{0x7015, 0x7100, 0x0900, 0x7100, 0x0900, 0x0900}));
    EXPECT_EQ(blocks[0].payload, BE(1, 4));
    EXPECT_EQ(blocks[0].size, 11u);
    EXPECT_EQ(blocks[1].payload, " FFFFFFFE");
    EXPECT_EQ(blocks[1].size, 16u);
    EXPECT_EQ(blocks[3].payload, " FFFFFFFB");
    // Phase: each measurement adds gate time x base / 1000 = 10000000.
    EXPECT_EQ(Values(blocks[2]), (std::vector<double>{1e7, 1e7, 1e7, 1e7}));
    EXPECT_EQ(Values(blocks[4]), (std::vector<double>{2e7, 2e7, 2e7, 2e7}));
    EXPECT_EQ(Values(blocks[5]), (std::vector<double>{3e7, 3e7, 3e7, 3e7}));
    EXPECT_EQ(blocks[2].size, 39u);

    // The FDI word toggles bit 0 each time, bit 2 every second and bit 5 every fifth time.
    for (int i = 0; i < 3; ++i) dev.GenerateFDI();
    const std::vector<Block> fdi = Drain(dev);
    ASSERT_EQ(fdi.size(), 3u);
    EXPECT_EQ(fdi[0].payload, " FFFFFFFA");
    EXPECT_EQ(fdi[1].payload, " FFFFFFFF");
    EXPECT_EQ(fdi[2].payload, " FFFFFFDE");
    EXPECT_EQ(dev.State().timeStampCount, 1u);
}

TEST_F(Simulator, ModesGatesAndScramblerSetTheHeaderWord) {
    OpenStepped();
    ASSERT_TRUE(Write({0x42}));  // frequency
    dev.GenerateData();
    std::vector<Block> b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7020, 0x2900}));
    EXPECT_EQ(b[0].payload, B({0x29, 0x00}));
    EXPECT_EQ(Values(b[1]), (std::vector<double>{10000.0, 10000.0, 10000.0, 10000.0}));

    ASSERT_TRUE(Write({0x44}));  // phase difference: channel 1 is the reference
    dev.GenerateData();
    b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7020, 0x4900}));
    EXPECT_EQ(Values(b[1]), (std::vector<double>{0.0, 0.0, 0.0, 0.0}));

    // A scrambler alone sends no settings block.
    ASSERT_TRUE(Write({0x5E}));
    dev.GenerateData();
    EXPECT_EQ(Words(Drain(dev)), (std::vector<uint16_t>{0x4910}));

    ASSERT_TRUE(Write({0x40}));
    ASSERT_TRUE(Write({0x21}));  // 2 ms
    EXPECT_EQ(dev.Thread()->PeriodMs(), 2);
    EXPECT_EQ(dev.Thread()->DataPerTimestamp(), 500);
    EXPECT_EQ(dev.Thread()->TimestampPerData(), 0);
    dev.GenerateData();
    b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7020, 0x0110}));
    EXPECT_EQ(b[0].payload, B({0x01, 0x10}));
    // The settings block starts the phase afresh: 2 ms x 10000000 / 1000.
    EXPECT_EQ(Values(b[1])[0], 20000.0);
}

TEST_F(Simulator, ChannelCountChangesTheBlocksAtOnce) {
    OpenStepped();
    dev.GenerateData();
    ASSERT_TRUE(Write({0x3F, 0x14}));
    dev.GenerateData();
    ASSERT_TRUE(Write({0x30}));
    dev.GenerateData();
    const std::vector<Block> b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x0900, 0x0900, 0x0900}));
    EXPECT_EQ(b[1].size, 167u);
    EXPECT_EQ(b[2].size, 7u + 8 * 24);
    // No settings block and the accumulators kept: channel 1 goes on, channel 21 starts.
    EXPECT_EQ(Values(b[1])[0], 2e7);
    EXPECT_EQ(Values(b[2])[0], 3e7);
    EXPECT_EQ(Values(b[2])[20], 1e7);
}

TEST_F(Simulator, RefusedCommands) {
    OpenStepped();
    struct Case {
        std::string cmd;
        std::string text;
        bool logged;
    };
    const Case cases[] = {
        {B({0x46}), "Unsupported command mode raw data", false},
        {B({0x0A}), "Unsupported command 0A", false},
        {B({0x8A}), "Unsupported command 8A", false},
        {B({0x3C}), "Unknown command 3C", true},
        {B({0x5A}), "Unsupported scrambler command 5A", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(dev.DeviceWrite(c.cmd));
        EXPECT_EQ(dev.GetLastErrorCode(), QV_CmdIgnored);
        EXPECT_EQ(dev.GetLastErrorText(), c.text);
        EXPECT_EQ(log.Text().find("ERROR: TQV_SimulDevice.DeviceWrite: " + c.text) != std::string::npos, c.logged);
        dev.ClearLastError();
    }
    EXPECT_EQ(dev.State().mode, 0);
}

TEST_F(Simulator, AnswersComeWithTheNextMeasurement) {
    OpenStepped();
    dev.StepForTest();  // the first period: a time stamp alone
    ASSERT_TRUE(Write({0x2B}));  // 5 s: a time stamp every second, a measurement with every fifth
    ASSERT_TRUE(Write({0x01}));
    ASSERT_TRUE(Write({0x0F}));
    for (int i = 0; i < 4; ++i) dev.StepForTest();
    EXPECT_EQ(Words(Drain(dev)), (std::vector<uint16_t>{0x7015, 0x7015, 0x7015, 0x7015, 0x7015}));
    dev.StepForTest();
    const std::vector<Block> b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7015, 0x7001, 0x7F51, 0x7020, 0x0B00}));
    EXPECT_EQ(b[0].payload, BE(6, 4));
    EXPECT_EQ(b[1].payload, "VERSION Simulator: 3.0 221214");
    EXPECT_EQ(b[1].size, 36u);
    EXPECT_EQ(b[2].payload, "Measurement re-synchronized");
    EXPECT_EQ(b[2].size, 34u);
    EXPECT_EQ(Values(b[4])[0], 5e7);
}

TEST_F(Simulator, PacingOfThePeriods) {
    struct Case {
        std::initializer_list<int> gate;
        int steps;
        int stamps, measurements;
    };
    const Case cases[] = {
        {{0x29}, 3, 3, 3},    // 1 s: a time stamp and a measurement each period
        {{0x26}, 21, 2, 21},  // 100 ms: ten measurements per time stamp
        {{0x2B}, 10, 10, 2},  // 5 s: a measurement with every fifth time stamp
        {{0x20}, 2001, 2, 2001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        TQV_SimulDevice d(0, 1, nullptr, true);
        d.SetStartThreadForTest(false);
        std::string error;
        ASSERT_TRUE(d.OpenPort(error));
        d.StepForTest();
        ASSERT_EQ(Words(Drain(d)), (std::vector<uint16_t>{0x7015}));
        ASSERT_TRUE(d.DeviceWrite(B(c.gate)));
        int stamps = 0, measurements = 0;
        for (int i = 0; i < c.steps; ++i) {
            d.StepForTest();
            for (const Block& b : Drain(d)) {
                stamps += b.word == 0x7015;
                measurements += b.word < 0x7000;
            }
        }
        EXPECT_EQ(stamps, c.stamps);
        EXPECT_EQ(measurements, c.measurements);
    }
}

std::string FRAMWrite(uint32_t address, char fill) {
    return B({0x85, 0x23}) + BE(address, 4) + std::string(128, fill);
}

TEST_F(Simulator, FRAMWritesAndReads) {
    OpenStepped();
    const uint32_t addresses[] = {0x7E080, 0x7E100, 0x7E180, 0x7E200};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(dev.DeviceWrite(FRAMWrite(addresses[i], static_cast<char>('a' + i))));
    EXPECT_EQ(dev.State().framBlockFlags, 0x0F);
    // One answer per measurement, in the order of the image blocks.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        dev.GenerateData();
        const std::vector<Block> b = Drain(dev);
        ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7902, 0x0900}));
        EXPECT_EQ(b[0].payload, std::string(128, static_cast<char>('a' + i)));
        EXPECT_EQ(b[0].size, 135u);
    }
    dev.GenerateData();
    EXPECT_EQ(Words(Drain(dev)), (std::vector<uint16_t>{0x0900}));

    ASSERT_TRUE(dev.DeviceWrite(FRAMWrite(0x7E000, 'z')));
    ASSERT_TRUE(Write({0x03, 0x02}));
    dev.GenerateData();
    std::vector<Block> b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7901, 0x7902, 0x0900}));
    EXPECT_EQ(b[0].payload, std::string(128, 'z'));
    EXPECT_EQ(b[1].payload, std::string(128, 'b'));  // image bytes 256..383

    ASSERT_TRUE(Write({0x02}));
    ASSERT_TRUE(Write({0x03, 0x04}));
    dev.GenerateData();
    b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7901, 0x7902, 0x0900}));
    EXPECT_EQ(b[1].payload, std::string(128, 'd'));

    // A write between two blocks lands at its offset and asks for no answer.
    ASSERT_TRUE(dev.DeviceWrite(FRAMWrite(0x7E010, 'q')));
    EXPECT_EQ(dev.State().framBlockFlags, 0);
    EXPECT_FALSE(dev.State().sendFRAM1);
    EXPECT_EQ(SimulatorFRAMImage().substr(16, 128), std::string(128, 'q'));
}

TEST_F(Simulator, FHRTableGoesIntoTheImageAndSendsNothing) {
    OpenStepped();
    TFHRSettings table;
    InitFHRSettings(table);
    table.Items[6].Value1 = 1.5;
    table.Items[6].Value2 = 0.5;
    table.Items[6].Flag = true;
    SimulatorFHR(table);
    EXPECT_EQ(dev.GetBufferAmount(), 0);
    EXPECT_EQ(SimulatorFRAMImage().substr(128, 512), FHRSettingsToBytes(table));
    ASSERT_TRUE(Write({0x03, 0x02}));
    dev.GenerateData();
    const std::vector<Block> b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7902, 0x0900}));
    EXPECT_EQ(b[0].payload, FHRSettingsToBytes(table).substr(128, 128));
    EXPECT_EQ(b[0].payload[0], 2);  // the slice number leads the block
}

TEST_F(Simulator, ChannelConfiguration) {
    dev.GenerateData();
    dev.GenerateData();
    Drain(dev);
    const std::string before = log.Text();
    dev.ConfigChannel(0, 1.0, 1.0);
    dev.ConfigChannel(25, 1.0, 1.0);
    EXPECT_EQ(log.Text(), before);
    EXPECT_EQ(dev.State().sumCount[0], 2);

    // A new deviation: the accumulated phase becomes the noise-free one.
    dev.ConfigChannel(1, 10000000.0, 0.5);
    EXPECT_EQ(dev.State().sum[0], 2e7);
    EXPECT_NE(log.Text().find("TQV_SimulDevice.ConfigChannel 1, base=10000000, stdDe=0.5"), std::string::npos);
    // A new base starts the channel afresh.
    dev.ConfigChannel(2, 4000000.0, 0.0);
    EXPECT_EQ(dev.State().sum[1], 0.0);
    EXPECT_EQ(dev.State().sumCount[1], 0);
    dev.ConfigChannel(1, 10000000.0, 0.0);
    dev.GenerateData();
    const std::vector<double> v = Values(Drain(dev)[0]);
    EXPECT_EQ(v[0], 3e7);
    EXPECT_EQ(v[1], 4e6);
}

TEST_F(Simulator, ClosedCard) {
    EXPECT_FALSE(Write({0x01}));
    EXPECT_EQ(dev.GetLastErrorCode(), QV_DeviceNotConnected);
    EXPECT_EQ(dev.GetLastErrorText(), "SimulDevice closed");
    EXPECT_NE(log.Text().find("ERROR: TQV_SimulDevice.DeviceWrite: no thread"), std::string::npos);
    dev.ClearLastError();
    EXPECT_TRUE(dev.CheckDeviceClosed());
    EXPECT_EQ(dev.GetLastErrorText(), "SimulDevice closed");
    EXPECT_EQ(dev.FDeviceType, QV_Simul);
    EXPECT_TRUE(dev.FDemoData.load());
    EXPECT_FALSE(dev.FWriteDirect);
}

TEST_F(Simulator, ReopeningGoesOnAndAnnouncesTheGate) {
    OpenStepped();
    dev.StepForTest();
    ASSERT_TRUE(Write({0x21}));
    dev.StepForTest();  // the gate is announced here already
    EXPECT_FALSE(dev.State().settingsChanged);
    dev.ClosePort();
    EXPECT_EQ(dev.Thread(), nullptr);
    OpenStepped();
    dev.StepForTest();  // the first period again: a time stamp alone
    dev.StepForTest();
    const std::vector<Block> b = Drain(dev);
    ASSERT_EQ(Words(b), (std::vector<uint16_t>{0x7015, 0x7020, 0x0100}));
    EXPECT_EQ(b[0].payload, BE(2, 4));  // the counter goes on
}

TEST_F(Simulator, ABlockThatDoesNotFitIsDropped) {
    TCircularBuffer* ring = dev.ReceiveBuffer();
    ASSERT_TRUE(ring->WriteAnsiStringAll(std::string(CircularBufferSize - 5, 'x')));
    dev.GenerateTimeStamp();
    EXPECT_EQ(ring->GetCount(), CircularBufferSize - 5);
    EXPECT_EQ(dev.State().timeStampCount, 1u);
}

TEST_F(Simulator, LowLevelLogShowsEveryBlock) {
    dev.SetLowLevelLog(true);
    dev.GenerateTimeStamp();
    dev.GenerateData();
    const std::string text = log.Text();
    EXPECT_NE(text.find("TQV_SimulDevice.GenerateTimeStamp FBFBFBFC70150400000001"), std::string::npos);
    EXPECT_NE(text.find("TQV_SimulDevice.GenerateData FBFBFBFB090004"), std::string::npos);
}

// Waits (bounded) until the ring holds at least n bytes.
bool WaitForBytes(TQV_SimulDevice& dev, uint32_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dev.ReceiveBuffer()->GetCount() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(Simulator, ThreadAtTheShortestGateAndCloseWhileItStreams) {
    std::string error;
    ASSERT_TRUE(dev.OpenPort(error));
    ASSERT_TRUE(Write({0x20}));  // 1 ms: the thread leaves its 1 s wait at once
    ASSERT_TRUE(WaitForBytes(dev, 2000));
    const auto start = std::chrono::steady_clock::now();
    dev.ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    const uint32_t after = dev.ReceiveBuffer()->GetCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dev.ReceiveBuffer()->GetCount(), after);
    // Only whole blocks, beginning with the first time stamp.
    const std::vector<Block> b = Drain(dev);
    ASSERT_GT(b.size(), 2u);
    EXPECT_EQ(b[0].word, 0x7015);
    EXPECT_EQ(dev.GetBufferAmount(), 0);

    // A close during the long wait of a 1 s gate returns at once as well.
    ASSERT_TRUE(dev.OpenPort(error));
    ASSERT_TRUE(Write({0x29}));
    const auto again = std::chrono::steady_clock::now();
    dev.ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
}

}  // namespace
