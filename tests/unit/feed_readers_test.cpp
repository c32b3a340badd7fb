// The simulator-block reader and the two data-server feed readers over a real ring: blocks and
// records whole, in two writes, after garbage, with a bad length; and a source that decodes feed
// lines that are empty or carry no header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "feed_test_support.h"
#include "report_test_support.h"
#include "source_test_support.h"
#include "sources/MultiSource.h"

using namespace feedtest;
using reptest::LogCapture;
using reptest::THookDevice;

namespace {

// One expected GetReport call: its result and the bytes it gives, compared as hex so that every
// differing byte shows.
struct Step {
    TQV_Result result;
    std::string data;
};

// A table row for RunCases: each string in writes is a separate ring write, and every expected
// call comes after the last write.
struct ReaderCase {
    const char* name;
    std::vector<std::string> writes;  // one ring write each, the calls of a step after all of them
    std::vector<Step> expect;
};

// Feeds the writes, then makes one call per expected step; at the end the ring is empty and a
// further call has nothing.
void RunCases(TQV_DeviceType kind, const std::vector<ReaderCase>& cases) {
    // Each row gets its own log, device and reader, so skipped bytes or a resync state from one
    // row cannot reach the next.
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        THookDevice dev(log.Id(), kind);
        // Only the simulator kind gets FDemoData. Without it a simulator device is read by the USB
        // reader instead, as HandsOverToTheUsbReaderWithoutDemoData shows.
        dev.FDemoData = kind == QV_Simul;
        TQV_ReportDevice reader(&dev);
        for (const std::string& w : c.writes) ASSERT_TRUE(dev.Feed(w));
        for (size_t i = 0; i < c.expect.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            std::string data;
            EXPECT_EQ(reader.GetReport(data), c.expect[i].result);
            EXPECT_EQ(StrToHex(data), StrToHex(c.expect[i].data));
        }
        // A last call must give no error and no data, and the ring must be empty, so no byte was
        // left unread.
        std::string rest;
        EXPECT_EQ(reader.GetReport(rest), QV_No_Err);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(dev.GetBufferAmount(), 0);
    }
}

// The text expected for an all-zero 128-byte FRAM answer: 7902, then 24 groups of 0;0;0, with a
// slash before every group except the first.
std::string EmptyFHRText() {
    std::string text = "7902; ";
    for (int i = 0; i < 24; ++i) text += i == 0 ? "0;0;0" : "/0;0;0";
    return text;
}

// In every garbage row the junk costs one call with QV_Err_BadFormat and empty data before the
// block is read. $FB bytes in the junk are never taken as part of the next $FB $FB $FB $FB mark:
// not two of them just before it, not one that begins a refused mark, not three without a fourth.
TEST(DemoReader, BlocksGiveTheirReports) {
    const std::string ts = DemoStatus(0x7015, BE(1, 4));
    RunCases(QV_Simul,
             {
                 {"a status block", {DemoStatus(0x7016, BE(10, 4))}, {{QV_No_Err, Timestamp(0x7016, 10)}}},
                 {"a measurement block",
                  {DemoData(0x0900, {1.5, -2.0})},
                  {{QV_No_Err, BE(0x0900, 2) + LEDouble(1.5) + LEDouble(-2.0)}}},
                 {"a version answer",
                  {DemoStatus(0x7001, "VERSION Simulator: 3.0 221214")},
                  {{QV_No_Err, BE(0x7001, 2) + "VERSION Simulator: 3.0 221214"}}},
                 {"an FRAM answer becomes its text", {DemoStatus(0x7902, std::string(128, '\0'))}, {{QV_No_Err, EmptyFHRText()}}},
                 {"garbage before a block: one format error, then the block",
                  {"xyz" + ts},
                  {{QV_Err_BadFormat, ""}, {QV_No_Err, Timestamp(0x7015, 1)}}},
                 {"garbage ending in $FB bytes stays out of the next mark",
                  {std::string("ab\xFB\xFB", 4) + DemoData(0x0900, {1.0}) + ts},
                  {{QV_Err_BadFormat, ""}, {QV_No_Err, BE(0x0900, 2) + LEDouble(1.0)}, {QV_No_Err, Timestamp(0x7015, 1)}}},
                 {"garbage without any $FB is dropped", {"garbage"}, {{QV_Err_BadFormat, ""}, {QV_No_Err, ""}}},
                 {"a refused mark that begins with $FB is passed over",
                  {std::string("\xFB\x01\x02\x03\x04\x05\x06", 7) + ts},
                  {{QV_Err_BadFormat, ""}, {QV_No_Err, Timestamp(0x7015, 1)}}},
                 {"three $FB without a fourth are no mark",
                  {std::string("x\xFB\xFB\xFByz", 6) + ts},
                  {{QV_Err_BadFormat, ""}, {QV_No_Err, Timestamp(0x7015, 1)}}},
             });
}

// The block is 4 mark bytes, 2 header bytes, one count byte and two 8-byte values, 23 bytes in
// all. A cut at 10 ends inside the first value, and the reader leaves those 10 bytes in the ring.
TEST(DemoReader, ABlockStillArrivingStaysInTheRing) {
    THookDevice dev(0, QV_Simul);
    dev.FDemoData = true;
    TQV_ReportDevice reader(&dev);
    const std::string block = DemoData(0x0900, {1.0, 2.0});
    dev.Feed(block.substr(0, 10));
    std::string data;
    EXPECT_EQ(reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, "");
    EXPECT_EQ(dev.GetBufferAmount(), 10);
    dev.Feed(block.substr(10));
    EXPECT_EQ(reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, BE(0x0900, 2) + LEDouble(1.0) + LEDouble(2.0));
}

TEST(DemoReader, TimeStampsVersionAndResyncState) {
    LogCapture log;
    THookDevice dev(log.Id(), QV_Simul);
    dev.FDemoData = true;
    TQV_ReportDevice reader(&dev);
    dev.Feed(DemoStatus(0x7016, BE(10, 4)) + DemoStatus(0x7001, "VERSION Simulator: 3.0 221214") + "??????" +
             DemoStatus(0x7015, BE(2, 4)));
    // The calls follow feed order. The 7016 of 10 sets FDeviceMs to 10 × 100 = 1000. The version
    // sets FHardFeature on reader and device. The six '?' give one format error and set
    // FMissingKennung. The 7015 of 2 clears it and sets FDeviceMs to 2000.
    std::string data;
    reader.GetReport(data);
    EXPECT_EQ(reader.FDeviceMs, 1000);
    reader.GetReport(data);
    EXPECT_EQ(reader.FHardFeature, 0x4005);
    EXPECT_EQ(dev.FHardFeature.load(), 0x4005);
    EXPECT_EQ(reader.GetReport(data), QV_Err_BadFormat);
    EXPECT_TRUE(reader.FMissingKennung);
    EXPECT_EQ(reader.GetReport(data), QV_No_Err);
    EXPECT_FALSE(reader.FMissingKennung);
    EXPECT_EQ(reader.FDeviceMs, 2000);
    // The log shows the first four bad bytes as a wrong mark, then all six as skipped.
    const std::string text = log.Text();
    EXPECT_NE(text.find("TQV_ReportDevice[1].DemoGetReport VERSION Simulator: 3.0 221214"), std::string::npos);
    EXPECT_NE(text.find("TQV_ReportDevice[1].DemoGetReport falsche Kennung: 3F3F3F3F"), std::string::npos);
    EXPECT_NE(text.find("ERROR: TQV_ReportDevice[1].DemoGetReport missingKennung überlesen (6): 3F3F3F3F3F3F"),
              std::string::npos);
}

// Without FDemoData the simulator device hands over to USBGetReport, which decodes the escaped
// 7016 frame.
TEST(DemoReader, HandsOverToTheUsbReaderWithoutDemoData) {
    THookDevice dev(0, QV_Simul);
    TQV_ReportDevice reader(&dev);
    dev.Feed(reptest::EscapedFrame(reptest::Ts7016(4)));
    std::string data;
    EXPECT_EQ(reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, Timestamp(0x7016, 4));
    EXPECT_TRUE(reader.FGetReport == &TQV_ReportDevice::USBGetReport);
}

// In the three error rows the error text carries the first 8 bytes in the ring, even when they run
// into the next record, and that record is still read whole on the next call. An empty line is a
// record of length 0 and gives empty data with no error.
TEST(FeedReader, RecordsGiveTheirLines) {
    const std::string good = FeedRecord("0900;       12.5;     13.25");
    RunCases(QV_TCP_Device,
             {
                 {"a 12-byte line", {FeedRecord("7015; 123456")}, {{QV_No_Err, "7015; 123456"}}},
                 {"a record in two writes", {good.substr(0, 10), good.substr(10)}, {{QV_No_Err, "0900;       12.5;     13.25"}}},
                 {"a length that is no number, then the next record",
                  {std::string("\x01" "1x\x02" "abc", 7) + FeedRecord("0900;1")},
                  {{QV_Err_BadFormat, std::string("GetReport: Format error, no TCP string: \x01" "1x\x02" "abc\x01")},
                   {QV_No_Err, "0900;1"}}},
                 {"bytes before the start byte",
                  {"junk" + FeedRecord("7015; 1")},
                  {{QV_Err_BadFormat, "GetReport: Format error, no TCP string: junk\x01" "7\x02" "7"}, {QV_No_Err, "7015; 1"}}},
                 {"a start byte without separator is passed over",
                  {std::string("\x01" "1234567xx") + FeedRecord("abcdefgh")},
                  {{QV_Err_BadFormat, "GetReport: Format error, no TCP string: \x01" "1234567"}, {QV_No_Err, "abcdefgh"}}},
                 {"an empty line", {FeedRecord("") + FeedRecord("7015; 12")}, {{QV_No_Err, ""}, {QV_No_Err, "7015; 12"}}},
             });
}

// The port is opened first because, on an open connection, a record still arriving is no error.
// The ended-connection test treats a cut record differently.
TEST(ArchiveReader, RecordsGiveTheirReports) {
    THookDevice dev(0, QV_TCP_Archive);
    std::string error;
    ASSERT_TRUE(dev.OpenPort(error));
    TQV_ReportDevice reader(&dev);
    std::string data;
    EXPECT_EQ(reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, "");
    // A record still arriving on an open connection is no error: it is read once it is whole.
    const std::string record = ArchiveRecord(Timestamp(0x7016, 5));
    // The record is one length byte plus the six bytes of the 7016, seven in all. The first 5 stay
    // in the ring through both calls.
    dev.Feed(record.substr(0, 5));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reader.GetReport(data), QV_No_Err);
        EXPECT_EQ(data, "");
        EXPECT_EQ(dev.GetBufferAmount(), 5);
    }
    // An empty archive record is a single zero length byte. It gives empty data and is consumed,
    // which leaves the ring empty.
    dev.Feed(record.substr(5) + ArchiveRecord(""));
    EXPECT_EQ(reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, Timestamp(0x7016, 5));
    EXPECT_EQ(reader.FDeviceMs, 500);
    EXPECT_EQ(reader.GetReport(data), QV_No_Err);
    EXPECT_EQ(data, "");
    EXPECT_EQ(dev.GetBufferAmount(), 0);
}

// Once the connection has ended (the device's port closed, its error recorded), the whole records
// still in the ring are read, an unfinished one is dropped with an error line, and then the error
// comes, once; nothing is left that keeps the device counting as connected.
TEST(FeedReaders, AnEndedConnectionLeavesNoUnfinishedRecord) {
    struct Case {
        const char* name;
        TQV_DeviceType kind;
        std::string whole;       // a record that came whole
        std::string wholeData;   // what the reader gives for it
        std::string unfinished;  // the start of the record the connection cut
        const char* reader;
    };
    const std::string feed = FeedRecord("7015; 123456");
    const std::string archive = ArchiveRecord(Timestamp(0x7016, 5));
    // The archive record is 7 bytes, cut after 1 (the length byte only) or after 4. The
    // report-feed record is 4 head bytes plus a 12-byte line, 16 in all, cut after 5 or after 10.
    const std::vector<Case> cases = {
        {"archive, cut after its length byte", QV_TCP_Archive, archive, Timestamp(0x7016, 5), archive.substr(0, 1),
         "TCPArchiveGetReport"},
        {"archive, cut inside a record", QV_TCP_Archive, archive, Timestamp(0x7016, 5), archive.substr(0, 4),
         "TCPArchiveGetReport"},
        {"archive, nothing cut", QV_TCP_Archive, archive, Timestamp(0x7016, 5), "", "TCPArchiveGetReport"},
        {"report feed, cut in its head", QV_TCP_Device, feed, "7015; 123456", feed.substr(0, 5), "TCPGetReport"},
        {"report feed, cut inside its line", QV_TCP_Device, feed, "7015; 123456", feed.substr(0, 10), "TCPGetReport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        THookDevice dev(log.Id(), c.kind);
        std::string error;
        ASSERT_TRUE(dev.OpenPort(error));
        TQV_ReportDevice reader(&dev);
        ASSERT_TRUE(dev.Feed(c.whole + c.unfinished));
        // The error is recorded and the port closed before any read, so the reader meets an ended
        // connection with both the whole record and the cut one still in the ring.
        dev.SetLastError(QV_Err_ServerDown, "TCP-Server has closed");
        dev.ClosePort();
        std::string data;
        // The whole record comes first, then the recorded error once with its text. After that a
        // call gives nothing, and the cut bytes are gone from the ring.
        EXPECT_EQ(reader.GetReport(data), QV_No_Err);
        EXPECT_EQ(StrToHex(data), StrToHex(c.wholeData));
        EXPECT_EQ(reader.GetReport(data), QV_Err_ServerDown);
        EXPECT_EQ(data, "TCP-Server has closed");
        EXPECT_EQ(dev.GetBufferAmount(), 0);
        EXPECT_FALSE(dev.IsConnected());
        EXPECT_EQ(reader.GetReport(data), QV_No_Err);
        EXPECT_EQ(data, "");
        // The drop line, with the count and hex of the cut bytes, is expected exactly when bytes
        // were cut. The nothing-cut row must not log it.
        const std::string dropped = "ERROR: TQV_ReportDevice[1]." + std::string(c.reader) +
                                    ": unfinished record dropped, the connection has ended (" +
                                    std::to_string(c.unfinished.size()) + " Bytes): " + StrToHex(c.unfinished);
        EXPECT_EQ(log.Text().find(dropped) != std::string::npos, !c.unfinished.empty()) << log.Text();
    }
}

// The source is given ',' as decimal separator, and only the 0900 line's 1.5 becomes 1,5. The
// empty line, the line with no header and the 7015 line pass through unchanged, one per call.
TEST(FeedReader, ASourcePassesEmptyAndHeaderlessLinesOn) {
    const TInstalledDevice installed = InstallTestDevice(QV_TCP_Device);
    TSourceItem* s = installed.source;
    TTestDevice* dev = installed.device;
    s->SetDecimalSeparator(',');
    dev->Feed(FeedRecord("") + FeedRecord("zz not a header") + FeedRecord("0900;  1.5") + FeedRecord("7015; 1234"));
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
        std::string line;
        int64_t ms = 0;
        EXPECT_EQ(s->GetReport(line, ms), QV_No_Err);
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"", "zz not a header", "0900;  1,5", "7015; 1234"}));
    CloseSource(s);
}

}  // namespace
