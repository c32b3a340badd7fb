// The second-generation reader over a real ring: the FPGA-time grid and continuity checks with
// their 7FF4 reports, the 7016 made on each whole 100 ms, the device time, the rebuilt version
// answer, frames that are no frames, frames still arriving, and recovery and overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "feed_test_support.h"
#include "report_test_support.h"

using namespace feedtest;
using reptest::LogCapture;
using reptest::THookDevice;

namespace {

// Marks an EspCase field as not checked. It is -2 because -1 is a real value here: FLastFPGATime
// is -1 after the off-grid time stamp row and after an overflow.
constexpr int64_t kAny = -2;

struct Step {
    TQV_Result result;
    std::string data;
};

// A table row: the frames are joined and fed in one write, and each expect entry is one GetReport
// call, in order. The two fields are read after all calls and are skipped when left at kAny.
struct EspCase {
    const char* name;
    std::vector<std::string> frames;
    std::vector<Step> expect;
    int32_t lastFPGATime = kAny;
    int64_t deviceMs = kAny;
};

// Sets the peer type before returning the device, so the reader that EspRig builds from the result
// already sees ptESP when it is constructed.
THookDevice* SecondGeneration(THookDevice& dev) {
    dev.FPeerType = ptESP;
    return &dev;
}

// A reader of a second-generation card on a test device.
struct EspRig {
    // Members are built in declaration order: the log first because the device takes its id, and
    // the reader last, after SecondGeneration has marked the device.
    LogCapture log;
    THookDevice dev{log.Id(), QV_CDC};
    TQV_ReportDevice reader{SecondGeneration(dev)};
};

// First row: counter 40 at FPGA time 900 gives a 7016 of 40. The data at 1000 lies on a whole 100
// ms, so a 7016 of 41 comes first and FDeviceMs ends at 41 × 100 = 4100. In the gap row, type $63
// expects 1000 + 10 = 1010, so 1030 puts a 7FF4 ahead of the data.
TEST(EspReader, FramesGiveReportsInOrder) {
    const Step ts10{QV_No_Err, Timestamp(0x7016, 10)};
    const Step data63{QV_No_Err, EspDataReport(0x63)};
    // Wrap row: 19990 + 10 reaches 20000 and wraps to 0, so 0 is on time. Its 7016 carries 200,
    // the 100 ms count of 20000. The off-grid time stamp, 40 at 950, is not passed on but still
    // sets FDeviceMs to 4000 + 50.
    const EspCase cases[] = {
        {"a 7016 before data on a whole 100 ms",
         {EspTimestamp(40, 900), EspData(0x62, 1000)},
         {{QV_No_Err, Timestamp(0x7016, 40)}, {QV_No_Err, Timestamp(0x7016, 41)}, {QV_No_Err, EspDataReport(0x62)}},
         1000,
         4100},
        {"a gap in the FPGA times gives a 7FF4 ahead of the data",
         {EspData(0x63, 1000), EspData(0x63, 1030)},
         {ts10, data63, {QV_No_Err, FPGAError("FPGA time Error, expected=1010 found=1030")}, data63},
         1030},
        {"the first frame off its interval's grid gives a 7FF4",
         {EspData(0x63, 1005)},
         {{QV_No_Err, FPGAError("FPGA time Error, expected=1000 found=1005")}, data63},
         1005},
        {"the expected time wraps at 20000",
         {EspData(0x63, 19990), EspData(0x63, 0)},
         {data63, {QV_No_Err, Timestamp(0x7016, 200)}, data63},
         0},
        {"type $60 at FPGA time 0 stands for 19999", {EspData(0x60, 0)}, {{QV_No_Err, EspDataReport(0x60)}}, 19999},
        {"a frame without interval passes on and restarts the check",
         {EspData(0x6E, 1234), EspData(0x63, 1005)},
         {{QV_No_Err, EspDataReport(0x6E)}, {QV_No_Err, FPGAError("FPGA time Error, expected=1000 found=1005")}, data63},
         1005},
        {"a time stamp off the 100 ms grid is not passed on", {EspTimestamp(40, 950)}, {{QV_No_Err, ""}}, -1, 4050},
        {"a new mode rate restarts the check",
         {EspData(0x63, 1000), EspData(0x62, 1035)},
         {ts10, data63, {QV_No_Err, EspDataReport(0x62)}},
         1035},
        {"a re-sync message restarts the check",
         {EspData(0x63, 1000), EspMessage(0x7F51, "x"), EspData(0x63, 1050)},
         {ts10, data63, {QV_No_Err, std::string("\x7F\x51x", 3)}, data63},
         1050},
        {"a gap on a whole 100 ms: 7016, 7FF4, data",
         {EspData(0x63, 1000), EspData(0x63, 1100)},
         {ts10, data63, {QV_No_Err, Timestamp(0x7016, 11)},
          {QV_No_Err, FPGAError("FPGA time Error, expected=1010 found=1100")}, data63},
         1100},
        {"bytes that are no frame are skipped up to the next magic",
         {"garbage before a frame", EspTimestamp(5, 0)},
         {{QV_No_Err, ""}, {QV_No_Err, Timestamp(0x7016, 5)}}},
        {"bytes without any magic are dropped", {"0123456789abcdefgh"}, {{QV_No_Err, ""}}},
        {"a frame claiming more than 24 values is skipped whole",
         {EspFrame(0x63, "", 1000, 0, 0, 25), EspTimestamp(6, 0)},
         {{QV_No_Err, ""}, {QV_No_Err, Timestamp(0x7016, 6)}}},
        {"status, flag and tools frames are converted",
         {EspFrame('s', "", 255), EspFrame('s', "", 0x0963), EspFrame('t', LE(0x12345678, 8))},
         {{QV_No_Err, std::string("\x70\x22", 2)},
          {QV_No_Err, std::string("\x70\x20\x63\x09", 4)},
          {QV_No_Err, std::string("\x71\x00", 2) + " 12345678"}}},
    };
    for (const EspCase& c : cases) {
        SCOPED_TRACE(c.name);
        EspRig rig;
        std::string all;
        for (const std::string& f : c.frames) all += f;
        // All frames are in the ring before the first call. One frame can still give several
        // calls' worth of reports, such as a 7016, a 7FF4 and the data.
        ASSERT_TRUE(rig.dev.Feed(all));
        for (size_t i = 0; i < c.expect.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            std::string data;
            EXPECT_EQ(rig.reader.GetReport(data), c.expect[i].result);
            EXPECT_EQ(StrToHex(data), StrToHex(c.expect[i].data));
        }
        // One call beyond the expected ones must give no error and no data, with the ring empty,
        // so no report or byte was left behind.
        std::string rest;
        EXPECT_EQ(rig.reader.GetReport(rest), QV_No_Err);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(rig.dev.GetBufferAmount(), 0);
        if (c.lastFPGATime != kAny) {
            EXPECT_EQ(rig.reader.FLastFPGATime, c.lastFPGATime);
        }
        if (c.deviceMs != kAny) {
            EXPECT_EQ(rig.reader.FDeviceMs, c.deviceMs);
        }
    }
}

// The 16 junk bytes hold no magic. They are skipped together and logged once with the hex of their
// first four bytes and the count 16.
TEST(EspReader, SkippedBytesAreLogged) {
    EspRig rig;
    rig.dev.Feed(std::string("JUNKJUNKJUNKJUNK") + EspTimestamp(5, 0));
    std::string data;
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err);
    const std::string text = rig.log.Text();
    EXPECT_NE(text.find("ERROR: TQV_ReportDevice[1].GetESPReport invalid TransmitReport (wrong magic 4A554E4B), 16 "
                        "Bytes skipped up to the next ZRA2"),
              std::string::npos)
        << text;
}

// The frame is 16 header bytes plus one 8-byte value. A cut at 10 falls inside the header, a cut
// at 20 inside the value. Either way the ring keeps all the bytes until the rest arrives. Once
// whole, 1005 is off the grid of 10, so a 7FF4 expecting 1000 comes first.
TEST(EspReader, AFrameStillArrivingStaysInTheRing) {
    const std::string frame = EspData(0x63, 1005);
    for (size_t part : {size_t{10}, size_t{20}}) {
        SCOPED_TRACE(part);
        EspRig r;
        r.dev.Feed(frame.substr(0, part));
        std::string data;
        EXPECT_EQ(r.reader.GetReport(data), QV_No_Err);
        EXPECT_EQ(data, "");
        EXPECT_EQ(r.dev.GetBufferAmount(), static_cast<int32_t>(part));
        r.dev.Feed(frame.substr(part));
        EXPECT_EQ(r.reader.GetReport(data), QV_No_Err);
        EXPECT_EQ(data, FPGAError("FPGA time Error, expected=1000 found=1005"));
        if (part == 20) {
            EXPECT_NE(r.log.Text().find("GetESPReport Header=Magic: ZRA2 Type: 0x63 ValueCount: 1 FPGAtime: 1005"),
                      std::string::npos);
        }
    }
}

// With blocking reads a fetch first notes the wait for the rest of a frame and waits for it without
// its source's lock: the frame is missing only on the fetch's last try, as after a blocking read.
TEST(EspReader, AFrameTheFetchWaitsForIsNotLoggedMissingBeforeItsWait) {
    const std::string frame = EspData(0x63, 1005);
    EspRig r;
    r.dev.SetBlockingIO(true);
    r.dev.Feed(frame.substr(0, 20));
    std::string data;
    // Defer makes the fetch hand its wait back instead of blocking, so the log can be checked at
    // the moment the wait is noted.
    r.dev.SetWaitMode(TQV_WaitMode::Defer);
    EXPECT_EQ(r.reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, "");
    TQV_DeferredWait wait;
    EXPECT_TRUE(r.dev.TakeDeferredWait(wait));
    EXPECT_EQ(r.log.Text().find("GetESPReport Header="), std::string::npos) << r.log.Text();
    // With NoWait this is the fetch's last try. Only now is the header logged, and all 20 bytes
    // stay in the ring because the value is still incomplete.
    r.dev.SetWaitMode(TQV_WaitMode::NoWait);
    EXPECT_EQ(r.reader.GetReport(data), QV_No_Err);
    EXPECT_NE(r.log.Text().find("GetESPReport Header=Magic: ZRA2 Type: 0x63 ValueCount: 1 FPGAtime: 1005"),
              std::string::npos);
    EXPECT_EQ(r.dev.GetBufferAmount(), 20);
}

// Worked rebuild: the serial gains a # and the user id the word User, and the firmware drops its
// trailing letter. The IP hex is read from its last byte: C0 A8 00 01 gives 192.168.0.1.
TEST(EspReader, VersionAnswerIsRebuiltAndARepeatIsDropped) {
    EspRig rig;
    rig.dev.FLowLevelLog = true;
    std::string cmd = "\x01";
    ASSERT_EQ(rig.reader.SendCommand(cmd), QV_No_Err);
    rig.reader.FCmdList.push_back("\x01");  // a version command still waiting is answered too
    const std::string answer = EspMessage(0x7001, "ZRA2 / 1A2B3C4D 2 / FW: E1-1.23a 2023-01-02 / HW: 5 / IP: 0100A8C0");
    // The first copy answers both waiting commands and empties FCmdList. The second copy then has
    // no command to answer and is dropped with a log line.
    rig.dev.Feed(answer + answer);
    rig.reader.FReadMode = rxData;
    std::string data;
    ASSERT_EQ(rig.reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, std::string("\x70\x01", 2) +
                        "VERSION ZRA2 / # 1A2B3C4D User 2 / FW: E1-1.23 2023-01-02 / HW: 5 / IP: 192.168.0.1");
    EXPECT_TRUE(rig.reader.FCmdList.empty());
    EXPECT_TRUE(rig.reader.FVersionReceived);
    EXPECT_EQ(rig.dev.GetCFUserID(), 2);
    EXPECT_EQ(rig.dev.FESPFirmwareMajor.load(), 1);
    EXPECT_EQ(rig.dev.FESPFirmwareMinor.load(), 23);
    EXPECT_EQ(rig.dev.GetFFPGAVersion(), "5");
    EXPECT_EQ(rig.dev.FSerialNumberValue.load(), 0x1A2B3C4Du);
    EXPECT_EQ(rig.dev.FHardFeature.load(), 0x0001);

    // The same answer again, without a version command between: nothing is passed on.
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, "");
    EXPECT_NE(rig.log.Text().find("GetESPReport Ignore multiple version string: "), std::string::npos);
}

// The recovery is set after the frame is fed, yet its result and text come out first, then the
// 7016 for 1000 and then the data.
TEST(EspReader, RecoveryIsReportedFirstThenTheTimeStampAndTheData) {
    EspRig rig;
    rig.dev.Feed(EspData(0x63, 1000));
    rig.dev.SetLastError(QV_No_Err_Recovered, "card recovered");
    std::string data;
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err_Recovered);
    EXPECT_EQ(data, "card recovered");
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, Timestamp(0x7016, 10));
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, EspDataReport(0x63));

    // Off the 100 ms grid the data itself is held back behind the recovery.
    rig.dev.Feed(EspData(0x63, 1010));
    rig.dev.SetLastError(QV_No_Err_Recovered, "again");
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err_Recovered);
    EXPECT_EQ(data, "again");
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, EspDataReport(0x63));
}

TEST(EspReader, AnOverflowRestartsTheContinuityCheck) {
    EspRig rig;
    rig.dev.Feed(EspData(0x63, 1000));
    std::string data;
    // These two calls take the 7016 and the data, so FLastFPGATime holds 1000 before the overflow
    // arrives.
    rig.reader.GetReport(data);
    rig.reader.GetReport(data);
    ASSERT_EQ(rig.reader.FLastFPGATime, 1000);
    rig.dev.SetLastError(QV_Err_ReceiveBufferOverflow, "overflow");
    EXPECT_EQ(rig.reader.GetReport(data), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(data, "overflow");
    EXPECT_EQ(rig.reader.FLastFPGATime, -1);
    // The next frame starts afresh: no 7FF4 for the jump.
    rig.dev.Feed(EspData(0x63, 1500));
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err);
    // Without the restart, 1010 would be expected after 1000. With the check restarted, 1500
    // brings only its 7016 of 15 ahead of the data.
    EXPECT_EQ(data, Timestamp(0x7016, 15));
}

// With FDemoData set, the first call switches FGetReport to DemoGetReport and decodes the
// simulator block, giving 7015 with the value 3.
TEST(EspReader, DemoDataHandsOverToTheSimulatorReader) {
    EspRig rig;
    rig.dev.FDemoData = true;
    rig.dev.Feed(DemoStatus(0x7015, BE(3, 4)));
    std::string data;
    EXPECT_EQ(rig.reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, Timestamp(0x7015, 3));
    EXPECT_TRUE(rig.reader.FGetReport == &TQV_ReportDevice::DemoGetReport);
}

}  // namespace
