// The card's flash and FRAM commands on the abstract device: the bytes of the calibration, FHR
// and flash-read commands, the refusals of bad texts, the FHR slice chain through a real report
// reader, the 7902 answers, and the steps of the flash read on the manual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "log_test_support.h"
#include "platform/Clock.h"
#include "unit/test_device.h"
#include "unit/test_thread.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;

// Builds a raw byte string from ints; each value is narrowed to char, so values above 127 such as
// 0x85 keep their bit pattern and can be compared with what the device wrote.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// Four bytes, most significant first; for example 0x0007E000 gives 00 07 E0 00, the layout of the
// addresses and values in the commands below.
std::string BE32(uint32_t v) { return DWordToBEBytes(v); }

// Fixture shared by all flash tests: one CDC test device with a calibration factor of 1000, a
// report reader bound to it, and a manual clock that the tests advance by hand.
class FlashTest : public logtest::LoggedTest {
protected:
    // Members are built in declaration order, so clock_ exists before scoped_ takes its address;
    // the clock starts at 5000 and moves only through Advance.
    FlashTest() : clock_(5000), scoped_(&clock_) {}

    void SetUp() override {
        LoggedTest::SetUp();
        dev_ = std::make_unique<TTestDevice>(log_, QV_CDC);
        dev_->FCalibFactorFloatToInt = 1000;
        // The reader holds a raw pointer to dev_, so it is made after the device and must be
        // destroyed before it.
        reader_ = std::make_unique<TQV_ReportDevice>(dev_.get());
    }
    // The pending delay is cleared first, then the reader goes before the device, since destroying
    // the reader clears the device's FFHRReportDevice (see AReaderThatGoesAwayEndsTheChain) and so
    // needs the device alive.
    void TearDown() override {
        dev_->SetDelayNextCmdTicks(0);
        reader_.reset();
        dev_.reset();
        LoggedTest::TearDown();
    }

    std::vector<std::string> Written() { return dev_->Written(); }

    platform::ManualClock clock_;
    platform::ScopedClock scoped_;
    std::unique_ptr<TTestDevice> dev_;
    std::unique_ptr<TQV_ReportDevice> reader_;
};

// ---- calibration table ----

TEST_F(FlashTest, CalibrationCommandBytes) {
    // Every calibration command is this 6-byte head followed by 24 big-endian values, 2 + 4 + 24 *
    // 4 = 102 bytes.
    const std::string head = Bytes({0x85, 0x23}) + BE32(0x0007E000);
    struct Case {
        const char* text;
        int32_t factor;
        std::vector<uint32_t> values;  // the first values; the rest of the 24 are 0
    };
    // With factor 1000, "1.5" gives 1500 = 0x5DC and "2,5" gives 2500 = 0x9C4, so both separators
    // are read; with factor 1, halves round to even (2.5 to 2, -1.5 to -2 = 0xFFFFFFFE);
    // 2147483.647 * 1000 is exactly the int32 maximum and -2147483.648 * 1000 the minimum; spaces
    // and an exponent are accepted.
    const Case cases[] = {
        {"1.5;2,5", 1000, {0x5DC, 0x9C4}},
        {"0.5;1.5;2.5;-0.5;-1.5;-2.5;3.5", 1, {0, 2, 2, 0, 0xFFFFFFFEu, 0xFFFFFFFEu, 4}},  // halves to even
        {"0.4;0.6;-0.6", 1, {0, 1, 0xFFFFFFFFu}},
        {"2147483.647;-2147483.648", 1000, {0x7FFFFFFF, 0x80000000u}},
        {" 1E-3 ", 1000, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh device per case, so Written() holds only this case's single command.
        TTestDevice dev(log_, QV_CDC);
        dev.FCalibFactorFloatToInt = c.factor;
        EXPECT_TRUE(dev.SetCalibrationDataString(c.text));
        std::string expected = head;
        // Values beyond those listed are padded with zero words up to 24.
        for (size_t i = 0; i < 24; ++i) expected += BE32(i < c.values.size() ? c.values[i] : 0);
        ASSERT_EQ(dev.Written().size(), 1u);
        EXPECT_EQ(dev.Written()[0], expected);
        EXPECT_EQ(expected.size(), 102u);
    }
    // A separate device for the log check; the logged hex is the head, 0x5DC and 0x9C4, then 22
    // zero words of 8 hex digits each.
    TTestDevice dev(log_, QV_CDC);
    dev.FCalibFactorFloatToInt = 1000;
    ASSERT_TRUE(dev.SetCalibrationDataString("1.5;2,5"));
    EXPECT_TRUE(Logged("TQV_BaseDevice.SetCalibrationDataString: 1.5;2,5"));
    EXPECT_TRUE(Logged("TQV_BaseDevice.SetCalibrationData\r\n"));
    EXPECT_TRUE(Logged("{85230007E000000005DC000009C4" + std::string(22 * 8, '0') + "}"));
}

TEST_F(FlashTest, CalibrationTextsThatAreRefusedSendNothing) {
    // "1" then ";1" up to ";24" makes 25 entries, one more than the 24 slots, which the error
    // reports as index 25.
    const std::string tooMany = [] {
        std::string t = "1";
        for (int i = 1; i < 25; ++i) t += ";" + std::to_string(i);
        return t;
    }();
    struct Case {
        std::string text;
        std::vector<std::string> lines;  // error lines, each expected once
    };
    // An empty field logs "not a float: " straight before the line end; nan, inf and 1e400 are
    // refused as numbers, while 2147484 * 1000 = 2147484000 passes the int32 maximum of 2147483647
    // and is refused as out of range, as is 1e300.
    const Case cases[] = {
        {tooMany, {"ERROR: TQV_BaseDevice.SetCalibrationDataString invalid index: 25"}},
        {"x;2;y",
         {"ERROR: TQV_BaseDevice.SetCalibrationDataString not a float: x",
          "ERROR: TQV_BaseDevice.SetCalibrationDataString not a float: y"}},
        {"", {"ERROR: TQV_BaseDevice.SetCalibrationDataString not a float: \r\n"}},
        {"1;", {"ERROR: TQV_BaseDevice.SetCalibrationDataString not a float: \r\n"}},
        {"1;;3", {"ERROR: TQV_BaseDevice.SetCalibrationDataString not a float: \r\n"}},
        {"nan;inf;1e400", {"not a float: nan", "not a float: inf", "not a float: 1e400"}},
        {"2147484;1;-2147484", {"out of range: 2147484", "out of range: -2147484"}},
        {"1e300", {"out of range: 1e300"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TTestDevice dev(log_, QV_CDC);
        dev.FCalibFactorFloatToInt = 1000;
        // Only the log text added by this call is searched, since log_ is shared by all cases.
        const size_t before = Log().size();
        EXPECT_FALSE(dev.SetCalibrationDataString(c.text));
        EXPECT_TRUE(dev.Written().empty());
        const std::string added = Log().substr(before);
        for (const std::string& line : c.lines) EXPECT_NE(added.find(line), std::string::npos) << line << "\n" << added;
        // That line marks the send step; its absence shows a refused text stops before anything is
        // built.
        EXPECT_EQ(added.find("TQV_BaseDevice.SetCalibrationData\r\n"), std::string::npos);
    }
}

// A write failure does not change the result: the text parsed, so the call returns true and only
// the error line, beginning with the head and the first word 1 * 1000 = 0x3E8, records the
// failure.
TEST_F(FlashTest, CalibrationWriteFailureIsLoggedButTheTextWasGood) {
    dev_->failWrite = true;
    EXPECT_TRUE(dev_->SetCalibrationDataString("1"));
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.SetCalibrationData failed cmd=85230007E000000003E8"));
}

// Zero and negative factors are refused and leave the fresh device's 0; setting 250 twice produces
// the change line from 0 exactly once.
TEST_F(FlashTest, CalibrationFactor) {
    TTestDevice dev(log_, QV_CDC);
    dev.SetCalibFactorFloatToInt(0);
    dev.SetCalibFactorFloatToInt(-3);
    EXPECT_EQ(dev.FCalibFactorFloatToInt.load(), 0);
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.SetCalibFactorFloatToInt invalid 0"));
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.SetCalibFactorFloatToInt invalid -3"));
    dev.SetCalibFactorFloatToInt(250);
    dev.SetCalibFactorFloatToInt(250);
    EXPECT_EQ(dev.FCalibFactorFloatToInt.load(), 250);
    EXPECT_EQ(CountLogged("TQV_BaseDevice.SetCalibFactorFloatToInt old=0, new=250"), 1u);
}

// ---- FHR table ----

TFHRSettings SampleTable() {
    // Item i gets Value1 = i + 1.5 and Value2 = 0.25, and every third item (0, 3, 6, ...) is
    // flagged; UpdateFHRSettings runs last so derived fields such as FlaggedCount match the items.
    TFHRSettings t;
    InitFHRSettings(t);
    for (int i = 0; i < kFHRItemCount; ++i) {
        t.Items[static_cast<size_t>(i)].Value1 = i + 1.5;
        t.Items[static_cast<size_t>(i)].Value2 = 0.25;
        t.Items[static_cast<size_t>(i)].Flag = i % 3 == 0;
    }
    UpdateFHRSettings(t);
    return t;
}

// The table image is split into 128-byte blocks, each sent with the head and its own address, 0x80
// apart: 2 + 4 + 128 = 134 bytes per command.
TEST_F(FlashTest, FHRBlocksGoToTheirAddresses) {
    const TFHRSettings t = SampleTable();
    ASSERT_TRUE(dev_->SetFHRDataString(FHRSettingsToText(t)));
    const std::string image = FHRSettingsToBytes(t);
    const std::vector<std::string> w = Written();
    ASSERT_EQ(w.size(), 4u);
    const uint32_t addresses[] = {0x0007E080, 0x0007E100, 0x0007E180, 0x0007E200};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w[i].size(), 134u);
        EXPECT_EQ(w[i], Bytes({0x85, 0x23}) + BE32(addresses[i]) + image.substr(128 * i, 128));
        // Byte 6, the first byte after the address, is the block number 1 to 4 carried inside the
        // image itself.
        EXPECT_EQ(static_cast<uint8_t>(w[i][6]), i + 1) << "block number";
        EXPECT_TRUE(Logged("{" + StrToHex(w[i]) + "}"));
    }
    // The text begins with item 0 as 1.5, 0.25 and the flag 1, written with 12 decimals, with
    // items separated by '/'.
    EXPECT_TRUE(Logged("TQV_BaseDevice.SetFHRDataString 1.500000000000;0.250000000000;1/"));
}

TEST_F(FlashTest, FHRWriteStopsAtTheFirstFailure) {
    // The first write succeeds and the second fails; two attempts and one written command show
    // that blocks 3 and 4 are not tried after a failure.
    dev_->writesBeforeFailure = 1;
    dev_->SetFHRData(SampleTable());
    EXPECT_EQ(dev_->writeAttempts.load(), 2);
    ASSERT_EQ(Written().size(), 1u);
    // The failure line names block 2: address 0x0007E100 and block number 02.
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.SetFHRData failed cmd=85230007E10002"));
}

TEST_F(FlashTest, FHRTextThatDoesNotParseSendsNothing) {
    // Three fields per item are needed, so "1.5;2" is a format error; "abc" fails as a float;
    // neither sends anything.
    EXPECT_FALSE(dev_->SetFHRDataString("1.5;2"));
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.SetFHRDataString failed Format error"));
    EXPECT_FALSE(dev_->SetFHRDataString("abc;1;1"));
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.SetFHRDataString failed 'abc' is not a valid floating point value"));
    EXPECT_TRUE(Written().empty());
    // The device's separator reads the text: with ',' a "1,5" is 1.5.
    dev_->FFormatSettings.DecimalSeparator = ',';
    EXPECT_TRUE(dev_->SetFHRDataString("1,5;0.5;1"));
    ASSERT_EQ(Written().size(), 4u);
    double v1 = 0;
    // Value1 of item 0 starts at offset 7, after 6 bytes of head and 1 block-number byte, and is
    // copied as a raw double.
    std::memcpy(&v1, Written()[0].data() + 7, 8);
    EXPECT_EQ(v1, 1.5);
}

// ---- FHR read: slice requests and 7902 answers ----

// The 7902 answer of slice n of a table: the flash block (slice number, six items, zeros).
std::string SliceAnswer(const TFHRSettings& t, int n) { return FHRSettingsToBytes(t).substr(128 * (n - 1), 128); }

// The two-byte request ReadFHRData sends for slice n, for example 03 02 for slice 2.
std::string Slice(int n) { return Bytes({0x03, n}); }

// A count of 5 is refused, and the refusal resets the read state to FFHRReadCount 0 and
// FLastFHRReadCount -1 without sending a request.
TEST_F(FlashTest, ReadFHRDataRefusesABadCount) {
    dev_->FFHRReadCount = 5;
    EXPECT_FALSE(dev_->ReadFHRData(reader_.get()));
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.ReadFHRData failed: invalid FHRReadCount=5"));
    EXPECT_EQ(dev_->FFHRReadCount, 0);
    EXPECT_EQ(dev_->FLastFHRReadCount, -1);
    EXPECT_TRUE(Written().empty());
}

// ReadFHRData sends the slice 1 request; each 7902 answer for slice n is stored, returns an empty
// line and sends the request for n + 1, until slice 4's answer returns the whole table as text.
TEST_F(FlashTest, SliceChainReadsTheWholeTable) {
    const TFHRSettings t = SampleTable();
    ASSERT_TRUE(dev_->ReadFHRData(reader_.get()));
    EXPECT_TRUE(Logged("TQV_BaseDevice.ReadFHRData: FHRReadCount=0"));
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Written().back(), Slice(n));
        EXPECT_EQ(dev_->Check7902Report(SliceAnswer(t, n)), "");
        EXPECT_TRUE(Logged("TQV_BaseDevice.Check7902Report slice=" + std::to_string(n)));
        EXPECT_TRUE(Logged("TQV_BaseDevice.Check7902Report next read " + std::to_string(n)));
    }
    ASSERT_EQ(Written(), (std::vector<std::string>{Slice(1), Slice(2), Slice(3), Slice(4)}));
    const std::string line = dev_->Check7902Report(SliceAnswer(t, 4));
    EXPECT_EQ(line, "7902; " + FHRSettingsToText(t));
    EXPECT_TRUE(Logged("TQV_BaseDevice.Check7902Report Result=" + line));
    // 8 flagged items are the indices divisible by 3, showing the flags survived the round trip.
    EXPECT_EQ(dev_->FFHRSettings.FlaggedCount, 8);
    // After the last slice the read state is reset and the reader released, so no fifth request
    // follows.
    EXPECT_EQ(dev_->FFHRReadCount, 0);
    EXPECT_EQ(dev_->FLastFHRReadCount, -1);
    EXPECT_EQ(dev_->FFHRReportDevice, nullptr);
    EXPECT_EQ(Written().size(), 4u) << "nothing after the last slice";
    EXPECT_EQ(CountLogged("ERROR: TQV_BaseDevice.ReadFHRData repeat"), 0u);
}

TEST_F(FlashTest, ShortSliceAnswerReadsItsWholeItems) {
    const TFHRSettings t = SampleTable();
    // 1 + 17 * 2 + 5 bytes: the slice-number byte, two whole 17-byte items and 5 bytes of a third;
    // only the whole items are read, so item 2 keeps 0.
    std::string answer = SliceAnswer(t, 1).substr(0, 1 + 17 * 2 + 5);  // two whole items and a part
    dev_->Check7902Report(answer);
    EXPECT_EQ(dev_->FFHRSettings.Items[0].Value1, 1.5);
    EXPECT_EQ(dev_->FFHRSettings.Items[1].Value1, 2.5);
    EXPECT_EQ(dev_->FFHRSettings.Items[2].Value1, 0.0);
    // With no reader registered, an answer stores its items but sends no next request.
    EXPECT_TRUE(Written().empty()) << "no read was started";
}

// Each case sets up a read in progress at slice 2 with a 20-tick delay, then checks which answers
// end that read and what line they return.
TEST_F(FlashTest, AnswersThatAreNoSlice) {
    const std::string emptyTable = [] {
        TFHRSettings t;
        InitFHRSettings(t);
        return "7902; " + FHRSettingsToText(t);
    }();
    struct Case {
        std::string data;
        uint16_t hardFeature;
        std::string line;
        std::string logged;
        bool endsRead;  // counters and reader reset: the table counts as read
    };
    // 0xFF first on a flash card (FHardFeature 0) and zeros or nothing on a 0x4000 card count as
    // an empty table; other answers return "7902;" plus their whole 4-byte words after the first
    // byte: 9 bytes give two words and drop the last, 3 bytes give none.
    const Case cases[] = {
        {Bytes({0xFF, 1, 2}), 0x0000, emptyTable, "TQV_BaseDevice.Check7902Report empty Flash Result=" + emptyTable, true},
        {std::string(20, '\0'), 0x4000, emptyTable, "TQV_BaseDevice.Check7902Report empty FRAM Result=" + emptyTable, true},
        {"", 0x0000, emptyTable, "empty FRAM Result=", true},
        {Bytes({0, 1, 2, 3, 4, 5}), 0x0000, "7902; 00010203", "TQV_BaseDevice.Check7902Report Result=7902; 00010203", false},
        {Bytes({0x10, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5}), 0x4000, "7902; 10ABCDEF 01020304", "Result=7902; 10ABCDEF", false},
        {Bytes({5, 0, 0}), 0x0000, "7902;", "TQV_BaseDevice.Check7902Report Result=7902;\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StrToHex(c.data));
        dev_->FHardFeature = c.hardFeature;
        dev_->FFHRReadCount = 2;
        dev_->FLastFHRReadCount = 2;
        dev_->FFHRReportDevice = reader_.get();
        dev_->SetDelayNextCmdTicks(20);
        EXPECT_EQ(dev_->Check7902Report(c.data), c.line);
        EXPECT_TRUE(Logged(c.logged));
        EXPECT_TRUE(Logged("TQV_BaseDevice.Check7902Report " + StrToHex(c.data)));
        // Every answer here clears the delay, whether or not it ends the read.
        EXPECT_EQ(dev_->GetDelayNextCmdTicks(), 0u) << "the answer ends the delay";
        EXPECT_EQ(dev_->FFHRReadCount, c.endsRead ? 0 : 2);
        EXPECT_EQ(dev_->FLastFHRReadCount, c.endsRead ? -1 : 2);
        EXPECT_EQ(dev_->FFHRReportDevice, c.endsRead ? nullptr : reader_.get());
    }
    EXPECT_TRUE(Written().empty());
}

// On a 0x4000 card an 0xFF answer is not an empty table: each one triggers a repeat of the slice 1
// request, so the first request plus three repeats give four writes.
TEST_F(FlashTest, FRAMCardAnsweringFFIsAskedAgainEachTime) {
    dev_->FHardFeature = 0x4000;
    ASSERT_TRUE(dev_->ReadFHRData(reader_.get()));
    for (int i = 1; i <= 3; ++i) {
        dev_->SetDelayNextCmdTicks(20);  // as the USB thread does after the request
        EXPECT_EQ(dev_->Check7902Report(Bytes({0xFF})), "");
        EXPECT_EQ(CountLogged("TQV_BaseDevice.Check7902Report repeat read 0"), static_cast<size_t>(i));
        EXPECT_EQ(CountLogged("ERROR: TQV_BaseDevice.ReadFHRData repeat FHRReadCount=0"), static_cast<size_t>(i));
        EXPECT_EQ(dev_->GetDelayNextCmdTicks(), 0u);
    }
    EXPECT_EQ(Written(), (std::vector<std::string>(4, Slice(1))));
    // Without a read in progress the answer only ends the delay.
    dev_->FFHRReportDevice = nullptr;
    dev_->SetDelayNextCmdTicks(20);
    EXPECT_EQ(dev_->Check7902Report(Bytes({0xFF})), "");
    EXPECT_EQ(dev_->GetDelayNextCmdTicks(), 0u);
    EXPECT_EQ(Written().size(), 4u);
}

TEST_F(FlashTest, RepeatedSliceRequestEndsADelayThatRanOut) {
    ASSERT_TRUE(dev_->ReadFHRData(reader_.get()));
    ASSERT_EQ(Written().size(), 1u);
    // The request went out and the card never answered: the delay holds the repeat back...
    dev_->SetDelayNextCmdTicks(20);
    clock_.Advance(5);
    ASSERT_TRUE(dev_->ReadFHRData(reader_.get()));
    EXPECT_EQ(Written().size(), 1u);
    EXPECT_EQ(reader_->FCmdList.size(), 1u) << "queued behind the running delay";
    // ...until it has run out, which the next repeat ends, so the request leaves at once.
    clock_.Advance(20);
    ASSERT_TRUE(dev_->ReadFHRData(reader_.get()));
    EXPECT_EQ(dev_->GetDelayNextCmdTicks(), 0u);
    EXPECT_EQ(CountLogged("ERROR: TQV_BaseDevice.ReadFHRData repeat FHRReadCount=0"), 2u);
    EXPECT_TRUE(Logged("TQV_BaseDevice.SetDelayNextCmdTicks delay finished"));
}

TEST_F(FlashTest, AReaderThatGoesAwayEndsTheChain) {
    ASSERT_TRUE(dev_->ReadFHRData(reader_.get()));
    // Destroying the reader clears the device's pointer to it, so a later slice answer has nowhere
    // to send the next request.
    reader_.reset();
    EXPECT_EQ(dev_->FFHRReportDevice, nullptr);
    EXPECT_EQ(dev_->Check7902Report(SliceAnswer(SampleTable(), 1)), "");
    EXPECT_EQ(Written().size(), 1u) << "no further request";
}

// ---- flash read ----

// The identification block: 76 bytes, the serial number in bytes 49..52 (1-based).
std::string FlashBlock(uint32_t serial, char fill) {
    // 76 fill bytes with the serial big-endian at zero-based offsets 48 to 51; 0x12345678 puts 12
    // 34 56 78 there.
    std::string b(76, fill);
    const std::string s = BE32(serial);
    b.replace(48, 4, s);
    return b;
}

// The seven bytes ReadFlash sends to request the identification block.
const std::string kFlashReadCmd = Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C});

// Settings that pass the ReadFlash checks: a Coldfire peer and firmware 19, while 18 is refused
// below.
class FlashReadTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        dev_->FPeerType = ptColdfire;
        dev_->FFirmwareVersionNumber = 19;
    }
};

TEST_F(FlashReadTest, OnlyFirstGenerationUsbAndNetworkCards) {
    struct Case {
        TQV_DeviceType kind;
        TQV_PeerType peer;
        int32_t firmware;
        const char* line;
    };
    const Case cases[] = {
        {QV_Serial, ptColdfire, 19, "ERROR: TQV_BaseDevice.ReadFlash not supported for device type QV_Serial"},
        {QV_HID, ptColdfire, 19, "ERROR: TQV_BaseDevice.ReadFlash not supported for device type QV_HID"},
        {QV_CDC, ptESP, 19, "ERROR: TQV_BaseDevice.ReadFlash not supported for peer type ESP"},
        {QV_Remote, ptUnknown, 19, "ERROR: TQV_BaseDevice.ReadFlash not supported for peer type unknown"},
        {QV_CDC, ptColdfire, 18, "ERROR: TQV_BaseDevice.ReadFlash not supported FirmwareVersion=18"},
    };
    // Each refusal logs its reason, leaves the status at 0 and sends nothing; no status line is
    // logged for any case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TTestDevice dev(log_, c.kind);
        dev.FPeerType = c.peer;
        dev.FFirmwareVersionNumber = c.firmware;
        dev.ReadFlash();
        EXPECT_TRUE(Logged(c.line));
        EXPECT_EQ(dev.FReadFlashStatus, 0);
        EXPECT_TRUE(dev.Written().empty());
    }
    EXPECT_FALSE(Logged("TQV_BaseDevice.ReadFlash status="));
}

TEST_F(FlashReadTest, AnswerInTheToolsRing) {
    struct Case {
        std::string tools;
        int32_t status;
        std::string line;
    };
    const Case cases[] = {
        {std::string(40, 'x'), 0, "TQV_BaseDevice.ReadFlash failed Amount=40, requested=76"},
        {FlashBlock(0x12345678, 'a'), 3, "TQV_BaseDevice.ReadFlash SerialNumberValue=12345678"},
        {FlashBlock(0x11111111, 'a') + FlashBlock(0xA1B2C3D4, 'b'), 3,
         "TQV_BaseDevice.ReadFlash SerialNumberValue=A1B2C3D4"},
        {FlashBlock(0x11111111, 'a') + FlashBlock(0x0000002A, 'c') + "tail", 3,
         "TQV_BaseDevice.ReadFlash SerialNumberValue=0000002A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TTestDevice dev(log_, QV_CDC);
        dev.FPeerType = ptColdfire;
        dev.FFirmwareVersionNumber = 80;
        // Stale bytes are put in the ring first to show that the request step empties it before
        // sending.
        dev.FeedTools("stale bytes of an earlier answer");
        dev.ReadFlash();
        // Status 1: the request is out and FReadFlashLength is set to 76.
        EXPECT_EQ(dev.FReadFlashStatus, 1);
        EXPECT_EQ(dev.ToolsBuffer()->GetCount(), 0u) << "cleared for the answer";
        ASSERT_EQ(dev.Written(), std::vector<std::string>{kFlashReadCmd});
        EXPECT_EQ(dev.FReadFlashLength, 76);
        ASSERT_TRUE(dev.FeedTools(c.tools));
        // Fewer than 76 bytes fail and drop the status to 0; otherwise the last whole 76-byte
        // block is taken, for example 76 * 2 + 4 = 156 bytes give block 2 and ignore the 4-byte
        // tail.
        dev.ReadFlash();
        EXPECT_EQ(dev.FReadFlashStatus, c.status);
        EXPECT_TRUE(Logged(c.line));
        if (c.status == 3) {
            // Integer division counts whole blocks only, which is how the test finds the same last
            // block.
            const size_t blocks = c.tools.size() / 76;
            const std::string answer = c.tools.substr(76 * (blocks - 1), 76);
            EXPECT_EQ(dev.FFlashData, answer);
            EXPECT_TRUE(Logged("TQV_BaseDevice.ReadFlash ToolsBuffer=" + StrToHex(answer)));
            EXPECT_TRUE(dev.FSerialNumberValid.load());
            EXPECT_EQ(dev.FSerialNumberValue.load(), (static_cast<uint32_t>(static_cast<uint8_t>(answer[48])) << 24) |
                                                         (static_cast<uint32_t>(static_cast<uint8_t>(answer[49])) << 16) |
                                                         (static_cast<uint32_t>(static_cast<uint8_t>(answer[50])) << 8) |
                                                         static_cast<uint8_t>(answer[51]));
            // Done stays done.
            dev.ReadFlash();
            EXPECT_EQ(dev.FReadFlashStatus, 3);
            EXPECT_EQ(dev.Written().size(), 1u);
        } else {
            // After a failure the serial stays invalid and the next step sends a second request.
            EXPECT_FALSE(dev.FSerialNumberValid.load());
            // The next step asks again.
            dev.ReadFlash();
            EXPECT_EQ(dev.FReadFlashStatus, 1);
            EXPECT_EQ(dev.Written().size(), 2u);
        }
    }
}

// Step 1 sends, step 2 finds the ring empty and starts a wait at tick 5000; 999 ticks later a
// partial answer of 10 bytes keeps waiting, and at 1000 ticks the wait fails back to status 0.
TEST_F(FlashReadTest, WaitsUpToOneSecondForTheAnswer) {
    dev_->ReadFlash();
    ASSERT_EQ(dev_->FReadFlashStatus, 1);
    dev_->ReadFlash();
    EXPECT_EQ(dev_->FReadFlashStatus, 2);
    EXPECT_TRUE(Logged("TQV_BaseDevice.ReadFlash start wait Amount=0"));
    clock_.Advance(999);
    dev_->FeedTools(std::string(10, 'z'));
    dev_->ReadFlash();
    EXPECT_EQ(dev_->FReadFlashStatus, 2);
    EXPECT_TRUE(Logged("TQV_BaseDevice.ReadFlash wait for Amount=76"));
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.ReadFlash wait again, Amount=10"));
    clock_.Advance(1);
    dev_->ReadFlash();
    EXPECT_EQ(dev_->FReadFlashStatus, 0);
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.ReadFlash wait Failed Amount=10, requested=76"));
    EXPECT_TRUE(Logged("TQV_BaseDevice.ReadFlash END status=0"));

    // Asked again; this time the answer comes while waiting.
    dev_->ReadFlash();
    ASSERT_EQ(Written(), (std::vector<std::string>{kFlashReadCmd, kFlashReadCmd}));
    dev_->ReadFlash();
    ASSERT_EQ(dev_->FReadFlashStatus, 2);
    clock_.Advance(500);
    dev_->FeedTools(FlashBlock(0xCAFE0001, 'q'));
    dev_->ReadFlash();
    EXPECT_EQ(dev_->FReadFlashStatus, 3);
    // The serial is returned as int32, so 0xCAFE0001 compares as its signed bit pattern.
    EXPECT_EQ(dev_->GetSerialNumberValue(), static_cast<int32_t>(0xCAFE0001));
}

TEST_F(FlashReadTest, FailedRequestStartsOverAtTheNextStep) {
    // A failed send leaves status 0 and logs the write error; once writes work again, the next
    // step sends normally.
    dev_->failWrite = true;
    dev_->ReadFlash();
    EXPECT_EQ(dev_->FReadFlashStatus, 0);
    EXPECT_TRUE(Logged("ERROR: TQV_BaseDevice.ReadFlash Block1 failed: ErrorCode=" + ResultToStr(QV_WriteError)));
    dev_->failWrite = false;
    dev_->ReadFlash();
    EXPECT_EQ(dev_->FReadFlashStatus, 1);
    EXPECT_EQ(Written().size(), 1u);
}

// Where a failed calibration, FHR or flash-read write leaves its failure is its caller's choice:
// in the error state, for the source's next fetch (a writer that holds its source's lock), or with
// the writer alone (a writer without it, whose source a fetch of another thread uses meanwhile).
// The error line names the failure either way.
TEST_F(FlashReadTest, AFailedWriteLeavesItsFailureWhereItsCallerSays) {
    // Each entry performs one failing write under the mode given and names the error line it must
    // produce.
    const struct {
        const char* name;
        std::function<void(TTestDevice& dev, TQV_WriteFailure failure)> write;
        std::string line;
    } writes[] = {
        {"the calibration table",
         [](TTestDevice& dev, TQV_WriteFailure failure) {
             EXPECT_TRUE(dev.SetCalibrationDataString("1", dev.FFormatSettings, failure));
         },
         "ERROR: TQV_BaseDevice.SetCalibrationData failed cmd=85230007E000000003E8"},
        {"the FHR table",
         [](TTestDevice& dev, TQV_WriteFailure failure) {
             EXPECT_TRUE(dev.SetFHRDataString(FHRSettingsToText(SampleTable()), dev.FFormatSettings, failure));
         },
         "ERROR: TQV_BaseDevice.SetFHRData failed cmd=85230007E08001"},
        {"the flash read",
         [](TTestDevice& dev, TQV_WriteFailure failure) {
             dev.ReadFlash(failure);
             EXPECT_EQ(dev.FReadFlashStatus, 0) << "the next step asks again";
         },
         "ERROR: TQV_BaseDevice.ReadFlash Block1 failed: ErrorCode=" + ResultToStr(QV_WriteError)},
    };
    // ToErrorState leaves QV_WriteError for GetLastErrorCode, while ToCaller leaves QV_No_Err
    // there.
    const struct {
        TQV_WriteFailure failure;
        TQV_Result left;  // what the error state holds afterwards
    } ways[] = {
        {TQV_WriteFailure::ToErrorState, QV_WriteError},
        {TQV_WriteFailure::ToCaller, QV_No_Err},
    };
    for (const auto& w : writes) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(w.name) + (way.failure == TQV_WriteFailure::ToCaller ? ", to the caller" : ""));
            TTestDevice dev(log_, QV_CDC);
            dev.FPeerType = ptColdfire;
            dev.FFirmwareVersionNumber = 19;
            dev.FCalibFactorFloatToInt = 1000;
            dev.failWrite = true;
            // The log is shared by all six runs, so the count before each run is taken and exactly
            // one new line is expected.
            const size_t before = CountLogged(w.line);
            w.write(dev, way.failure);
            // One attempt per call: none of the three writes retries after a failure.
            EXPECT_EQ(dev.writeAttempts.load(), 1);
            EXPECT_EQ(CountLogged(w.line), before + 1);
            EXPECT_EQ(dev.GetLastErrorCode(), way.left);
        }
    }
}

// A card whose write is done by another thread that itself runs a flash-read step first (as the
// USB CDC thread does when tools data arrives): the step waiting for the write must not hold the
// flash lock, or both threads would wait for each other.
class HandOffDevice : public TTestDevice {
public:
    using TTestDevice::TTestDevice;
    // Runs a ReadFlash step on another thread while this thread is inside the write, as the CDC
    // thread can do when tools data arrives.
    bool DeviceWrite(const std::string& data) override {
        FnThread other([this] { ReadFlash(); });
        return TTestDevice::DeviceWrite(data);
    }
};

TEST_F(FlashReadTest, TheRequestIsWrittenWithoutTheFlashLock) {
    HandOffDevice dev(log_, QV_CDC);
    dev.FPeerType = ptColdfire;
    dev.FFirmwareVersionNumber = 40;
    dev.ReadFlash();  // the other thread's step finds no answer yet and starts waiting
    // Status 2 after the call shows the other thread's step ran and started waiting before this
    // ReadFlash returned.
    EXPECT_EQ(dev.FReadFlashStatus, 2);
    EXPECT_EQ(dev.Written(), std::vector<std::string>{kFlashReadCmd});
    dev.FeedTools(FlashBlock(7, 'k'));
    // The answer is then finished by a step on another thread, which reaches status 3 and reads
    // the serial 7 from bytes 48 to 51.
    FnThread other([&dev] { dev.ReadFlash(); });
    other.WaitFor();
    EXPECT_EQ(dev.FReadFlashStatus, 3);
    EXPECT_EQ(dev.FSerialNumberValue.load(), 7u);
}

}  // namespace
