// Report processing: bytes to lines per decoder, the counters and flags of the data/timestamp
// checks, the ignore countdown after a repeated timestamp, packed blocks over several fetches,
// text lines, and the effects of status reports on device and reader.
#include <gtest/gtest.h>

#include "core/QV_ReportDecoder.h"
#include "core/QV_Utils.h"
#include "processing_test_support.h"

namespace {

using dectest::DoubleBytes;
using dectest::LittleEndian;
using dectest::TaggedDouble;
using proctest::BigEndian32;
using proctest::Bytes;
using proctest::Measurement;
using proctest::Packed;
using proctest::Rig;
using proctest::Seconds;
using proctest::Status;
using proctest::Tenths;
using proctest::Word;

// Right-aligns text in a field of width by padding spaces on the left, and returns text as it is
// when it already fills the field. For example, R(5, "12") gives "   12" and R(1, "12") gives
// "12".
std::string R(size_t width, const std::string& text) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// One table row: the report bytes, and the line expected both as the processor's return value and
// as the only line saved.
struct LineCase {
    const char* name;
    std::string report;
    std::string line;
};

// Each case gets a fresh Rig, so no counter, flag or countdown carries over from an earlier case.
// FUserID 2 is what the 7FFA line names. ASSERT_EQ returns from ExpectLines itself, so a case that
// saves no line or several lines also skips the cases after it.
void ExpectLines(TQV_PeerType peer, const std::vector<LineCase>& cases) {
    for (const LineCase& c : cases) {
        Rig rig(QV_CDC, peer);
        rig.dev.FUserID = 2;
        EXPECT_EQ(rig.Bin(c.report), c.line) << c.name;
        ASSERT_EQ(rig.saver.lines.size(), 1u) << c.name;
        EXPECT_EQ(rig.saver.lines[0], c.line) << c.name;
    }
}

// First-generation cases: a measurement keeps bit 15 in its printed header, and 7016 tenths only
// become a "7015" seconds line when they make a whole second; 120 tenths give 12, and 121 give the
// bare "7000;".
TEST(ProcessBinReport, FirstGenerationLines) {
    // The default Measurement carries 1.5, printed with 11 decimals and right-aligned to 26
    // characters after the semicolon.
    const std::string onePointFive = ";" + R(26, "1.50000000000");
    ExpectLines(ptColdfire,
                {
                    {"phase", Measurement(0x0300), "0300" + onePointFive},
                    {"lost data keeps bit 15 in the line", Measurement(0x8300), "8300" + onePointFive},
                    {"raw-data mode", Word(0x6300) + Packed(3, 1), "7FF0; unsupported mode"},
                    {"empty", Status(0x7000), "7000;"},
                    {"block done", Status(0x7003, "x"), "7003; Block done"},
                    {"seconds", Seconds(256), "7015; 256"},
                    {"seconds, short payload reads zeros", Status(0x7015, Bytes({0x00, 0x01})), "7015; 65536"},
                    {"tenths, whole second", Tenths(120), "7015; 12"},
                    {"tenths, empty payload is 0", Status(0x7016), "7015; 0"},
                    {"tenths, not a whole second", Tenths(121), "7000;"},
                    {"header changed", Status(0x7020, Word(0x0300)), "7020; $0300"},
                    {"channel selection", Status(0x7021, "ab"), ""},
                    {"buffer cleared", Status(0x7022), "7022; Buffer cleared"},
                    {"repeated seconds", Status(0x7114, BigEndian32(5)), ""},
                    {"repeated tenths", Status(0x7115, BigEndian32(5)), ""},
                    {"FRAM block of $FF", Status(0x7901, std::string(8, '\xFF')),
                     "7901;" + R(14, "0.000") + ";" + R(14, "0.000") + ";"},
                    {"FRAM block 2 read by the device", Status(0x7902, " answer "), "7902; 20616E73 77657220"},
                    {"overflow", Status(0x7F23), "7F23; Buffer cleared after buffer overflow"},
                    {"re-sync", Status(0x7F51, "again"), "7F51: again"},
                    {"clock ok", Status(0x7FF8, "ok"), "7FF8: ok"},
                    {"user in use", Status(0x7FFA, "busy"), "7FFA: UserID 2 already in use"},
                    {"unknown code", Status(0x7ABC, "\x01 text\r\n"), "7ABC: text"},
                });
}

// Second-generation cases over ptESP: values come as TaggedDouble, and a word with bit 15 set is
// text, not a lost-data measurement. A repeated 7114 is printed here, where the first generation
// printed nothing.
TEST(ProcessBinReport, SecondGenerationLines) {
    ExpectLines(ptESP, {
                           {"phase", Word(0x0300) + TaggedDouble(1234.5, 3),
                            "0300; " + std::string(10, ' ') + "1234.5000000000"},
                           {"bit 15 is no measurement", Word(0x9000) + "abc", "9000: abc"},
                           {"block done", Status(0x7003, "done"), "7003: done"},
                           {"tenths, whole second", Tenths(50), "7015; 5"},
                           {"tenths, not a whole second", Tenths(51), "7000;"},
                           {"repeated seconds", Status(0x7114, "again"), "7114: again"},
                           {"channel selection", Status(0x7021), ""},
                           {"buffer cleared", Status(0x7022), "7022; Buffer cleared"},
                       });
}

// A second-generation word above the status range, 0x9000, must leave both remembered headers at
// the last measurement's 0x0300.
TEST(ProcessBinReport, SecondGenerationWordAboveStatusRangeLeavesTheDataHeader) {
    Rig rig(QV_CDC, ptESP);
    rig.Bin(Word(0x0300) + TaggedDouble(1.0, 0));
    rig.Bin(Word(0x9000) + TaggedDouble(1.0, 0));
    EXPECT_EQ(rig.st.FLastDataHeader, 0x0300u);
    EXPECT_EQ(rig.st.FLastHeader, 0x0300u);
}

// With FSend7016 set, 121 tenths are passed on unchanged as a 7016 line instead of the "7000;" of
// the table. The device's FReceivedSec takes the raw 121.
TEST(ProcessBinReport, TenthsPassedOnWhenAskedAndLoggedPerGeneration) {
    Rig first;
    first.st.FSend7016 = true;
    EXPECT_EQ(first.Bin(Tenths(121)), "7016; 121");
    EXPECT_TRUE(first.Logged("TSourceItem[7].ProcessBinReport: FirstTimestampReceived"));
    EXPECT_EQ(first.dev.FReceivedSec.load(), 121);

    // The second generation logs the first timestamp under ProcessESPBinData for seconds and under
    // ProcessESPBinReport for tenths; only the log text tells them apart.
    Rig second(QV_CDC, ptESP);
    second.Bin(Seconds(3));
    EXPECT_TRUE(second.Logged("TSourceItem[7].ProcessESPBinData: FirstTimestampReceived"));
    Rig third(QV_CDC, ptESP);
    third.Bin(Tenths(3));
    EXPECT_TRUE(third.Logged("TSourceItem[7].ProcessESPBinReport: FirstTimestampReceived"));
}

// Walks the data and timestamp counters from the first measurement through two seconds lines, then
// checks each report that restarts the checks.
TEST(ProcessBinReport, CountersFollowMeasurementsAndTimestamps) {
    Rig rig;
    rig.Bin(Measurement(0x0300));
    EXPECT_TRUE(rig.st.FFirstDataReceived);
    // Measurements before the first timestamp are not counted, so the counter still reads 0.
    EXPECT_EQ(rig.st.FDataCounter, 0u) << "no timestamp yet";
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinReport: FirstDataReceived"));

    rig.Bin(Seconds(7));
    EXPECT_TRUE(rig.st.FFirstTimestampReceived);
    EXPECT_FALSE(rig.st.FFirstCheckFlag) << "the check right after a measurement ends the restart";
    EXPECT_EQ(rig.dev.FReceivedSec.load(), 7);
    rig.Measurements(3, 0x0300);
    EXPECT_EQ(rig.st.FDataCounter, 3u);
    // At the next seconds line the 3 measurements move to FPreviousDataCounter and FDataCounter
    // restarts at 0.
    rig.Bin(Seconds(8));
    EXPECT_EQ(rig.st.FPreviousDataCounter, 3u);
    EXPECT_EQ(rig.st.FDataCounter, 0u);
    // Both "first" messages are logged only once, although measurements and timestamps came again.
    EXPECT_EQ(rig.LogCount(".ProcessBinData: FirstTimestampReceived"), 1u);
    EXPECT_EQ(rig.LogCount(".ProcessBinReport: FirstDataReceived"), 1u);
    EXPECT_EQ(rig.st.FLastDataHeader, 0x0300u);
    // The check after the seconds line: 3 measurements in a second of 10 ms gates.
    EXPECT_EQ(rig.kept, "7F22: Measurement missing: expected 100, found 3");
    // The seconds line becomes FLastHeader, while FLastDataHeader still holds the measurement's
    // 0x0300.
    EXPECT_EQ(rig.st.FLastHeader, 0x7015u);

    // Every reason to restart the checks.
    for (const std::string& report :
         {Status(0x7020, Word(0x0300)), Status(0x7022), Status(0x7F23), Status(0x7F51), Measurement(0x8300)}) {
        // Each round first rebuilds a started state: a measurement, then seconds with the
        // first-timestamp flag set. The check flag is then cleared by hand, so only the report
        // under test can set it again.
        rig.Bin(Measurement(0x0300));
        rig.Bin(Seconds(9));
        ASSERT_TRUE(rig.st.FFirstTimestampReceived);
        rig.st.FFirstCheckFlag = false;
        rig.Bin(report);
        EXPECT_FALSE(rig.st.FFirstTimestampReceived) << StrToHex(report);
        EXPECT_EQ(rig.st.FTimestampCounter, 0u) << StrToHex(report);
        EXPECT_TRUE(rig.st.FFirstCheckFlag) << StrToHex(report);
    }
    // The expected texts are matched exactly as the processor writes them: this one has no dot
    // after "[7]". The two buffer-cleared texts differ only in a doubled space, so 7022 and 7F23
    // are each matched on their own.
    EXPECT_TRUE(rig.Logged("TSourceItem[7]ProcessBinData: header changed -> reset data/timestamp checks"));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinData: receive buffer cleared -> reset data/timestamp checks"));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinData: receive buffer cleared  -> reset data/timestamp checks"));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinData: Re-Sync -> reset data/timestamp checks"));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].CheckHeader: Device reports lost data -> reset data/timestamp checks"));
}

// A repeated seconds report with the value last received starts a countdown equal to the
// measurements counted in that second. The measurements the device sends again are then dropped.
TEST(ProcessBinReport, RepeatedTimestampDropsTheMeasurementsSentAgain) {
    Rig rig;
    rig.Bin(Measurement(0x0300));
    rig.Bin(Seconds(7));
    rig.Measurements(3, 0x0300);
    const size_t saved = rig.saver.lines.size();

    // 6 differs from the 7 received, so it starts no countdown.
    rig.Bin(Status(0x7114, BigEndian32(6)));
    EXPECT_EQ(rig.st.FIgnoreDataPerSecondCounter, 0u) << "another value starts no countdown";
    // 7 matches, so the countdown takes FDataCounter's 3, and the report itself gives an empty
    // line.
    EXPECT_EQ(rig.Bin(Status(0x7114, BigEndian32(7))), "");
    EXPECT_EQ(rig.st.FIgnoreDataPerSecondCounter, 3u);
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinData START ignore Data"));
    // The END message is checked before each drop, so it must come with the third drop and not
    // before.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(rig.Logged("END ignore Data"));
        EXPECT_EQ(rig.Bin(Measurement(0x0300)), "");
    }
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinReport END ignore Data"));
    // saved + 2 counts the two 7114 reports; the three dropped measurements add nothing.
    EXPECT_EQ(rig.saver.lines.size(), saved + 2)
        << "the repeated timestamps are saved as empty lines, the dropped values not at all";
    EXPECT_EQ(rig.st.FDataCounter, 3u) << "dropped measurements are not counted";
    // With the countdown at 0 the fourth measurement is delivered and counted again: 3 becomes 4.
    EXPECT_NE(rig.Bin(Measurement(0x0300)), "");
    EXPECT_EQ(rig.st.FDataCounter, 4u);
}

// For a repeated 7115 tenths value the countdown is taken from FSavedDataCounter, here 2. That
// count is also put back into FDataCounter.
TEST(ProcessBinReport, RepeatedTenthsAfterClearedBufferUsesTheSavedCount) {
    Rig rig;
    rig.Bin(Measurement(0x0300));
    rig.Bin(Tenths(40));
    rig.st.FSavedDataCounter = 2;  // the fetch saved the count when the buffer was cleared
    rig.Bin(Status(0x7115, BigEndian32(40)));
    EXPECT_EQ(rig.st.FDataCounter, 2u);
    EXPECT_EQ(rig.st.FIgnoreDataPerSecondCounter, 2u);
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinData START ignore Data, ignoreDataPerSecondCounter=2"));
}

// The 0xF3 prefix opens a packed block. The Bin call returns its first sample, and each later
// Packed() fetch returns one more, until FSamplesLeft reaches 0.
TEST(ProcessBinReport, PackedBlockGivesOneLinePerFetch) {
    Rig rig;
    // Four samples of two values each; sample k carries (k + 1) / 2 on both channels.
    std::string block = Bytes({0xF3}) + Word(0x8300);
    for (uint64_t k = 1; k <= 4; ++k) block += Packed(3, k * 0x80000000) + Packed(3, k * 0x80000000);

    // After the first sample three are left, so the loop makes three more fetches, four lines in
    // all.
    std::vector<std::string> lines{rig.Bin(block)};
    EXPECT_EQ(rig.st.FSamplesLeft, 3);
    while (rig.st.FSamplesLeft > 0) lines.push_back(rig.Packed());
    const char* values[] = {"0.50000000000", "1.00000000000", "1.50000000000", "2.00000000000"};
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Only the first sample's line keeps the 8300 header as sent; the following samples print
        // 0300.
        EXPECT_EQ(lines[i], std::string(i == 0 ? "8300" : "0300") + ";" + R(26, values[i]) + ";" + R(26, values[i]));
    }
    EXPECT_EQ(rig.saver.lines, lines);
    // With no samples left, a fetch returns an empty line and saves nothing, so the saved count
    // stays 4.
    EXPECT_EQ(rig.Packed(), "") << "nothing left";
    EXPECT_EQ(rig.saver.lines.size(), 4u);
}

// The countdown set to 2 drops the block's first sample, returned by Bin, and its second, the
// first Packed(). ProcessPackedReport logs the END, and samples 3 and 4 (1.5 and 2.0) are
// delivered and counted. FDataCounter had restarted at the seconds line, so it ends at 2.
TEST(ProcessBinReport, PackedSamplesCountAndFollowTheIgnoreCountdown) {
    Rig rig;
    rig.Bin(Measurement(0x0300));
    rig.Bin(Seconds(1));
    rig.st.FIgnoreDataPerSecondCounter = 2;
    std::string block = Bytes({0xF3}) + Word(0x0300);
    for (uint64_t k = 1; k <= 4; ++k) block += Packed(3, k * 0x80000000);

    EXPECT_EQ(rig.Bin(block), "");
    EXPECT_EQ(rig.st.FSamplesLeft, 3);
    EXPECT_EQ(rig.Packed(), "");
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessPackedReport END ignore Data"));
    EXPECT_EQ(rig.Packed(), "0300;" + R(26, "1.50000000000"));
    EXPECT_EQ(rig.Packed(), "0300;" + R(26, "2.00000000000"));
    EXPECT_EQ(rig.st.FSamplesLeft, 0);
    EXPECT_EQ(rig.st.FDataCounter, 2u);
    // The four saved lines are the measurement, the seconds line and the two delivered samples;
    // dropped samples are not saved.
    EXPECT_EQ(rig.saver.lines.size(), 4u) << "a measurement, a timestamp and the two samples delivered";
}

// A packed block in the 0x6300 mode gives the unsupported-mode line, both for the sample returned
// by Bin and for the next fetch.
TEST(ProcessBinReport, PackedBlockOfRawDataAndStatusMode) {
    Rig rig;
    EXPECT_EQ(rig.Bin(Bytes({0xF1}) + Word(0x6300) + Packed(3, 1) + Packed(3, 2)), "7FF0; unsupported mode");
    EXPECT_EQ(rig.Packed(), "7FF0; unsupported mode");
}

// A short report still gives a line. No bytes read as header 0000, and one byte 0x03 reads as
// 0300, the byte taken as the high one. A packed prefix with nothing behind it gives 0000 for
// itself and for any sample the loop still fetches.
TEST(ProcessBinReport, EmptyAndShortReportsGiveLinesWithoutValues) {
    Rig rig;
    EXPECT_EQ(rig.Bin(""), "0000");
    EXPECT_EQ(rig.Bin(Bytes({0x03})), "0300");
    EXPECT_EQ(rig.Bin(Bytes({0xF3})), "0000");  // a packed prefix with nothing behind it
    while (rig.st.FSamplesLeft > 0) EXPECT_EQ(rig.Packed(), "0000");
}

// Two identical 7001 reports on a card whose reader has FHardFeature 0x0002 set the WLT-only flag
// and a 1200 ms read timeout. They log SetIsWLTonly only once.
TEST(ProcessBinReport, StatusEffectsOnDeviceAndReader) {
    Rig rig;
    rig.reader->FHardFeature = 0x0002;  // a WLT-only card
    rig.Bin(Status(0x7001, "VERSION 1 User1"));
    rig.Bin(Status(0x7001, "VERSION 1 User1"));
    EXPECT_TRUE(rig.st.FIsWLTonly);
    EXPECT_EQ(rig.dev.FReadTimeoutMs.load(), 1200u);
    EXPECT_EQ(rig.LogCount(".SetIsWLTonly True"), 1u);

    // 7FF9 (clock error) leaves the unwrap offset of 5 alone. 7FF8 (clock ok) zeroes it and
    // forgets the last data header.
    rig.st.FUnwrapOffset[0] = 5;
    rig.st.FLastDataHeader = 0x0300;
    rig.Bin(Status(0x7FF9, "clock"));
    EXPECT_TRUE(rig.dev.FReferenceClockError.load());
    EXPECT_EQ(rig.st.FUnwrapOffset[0], 5);
    rig.Bin(Status(0x7FF8, "clock"));
    EXPECT_FALSE(rig.dev.FReferenceClockError.load());
    EXPECT_EQ(rig.st.FUnwrapOffset[0], 0) << "the phase data restarts with the clock";
    EXPECT_EQ(rig.st.FLastDataHeader, kNoHeader);

    // A 7F51 re-sync sets the reader's FDeviceMs from 1234 back to 0.
    rig.reader->FDeviceMs = 1234;
    rig.Bin(Status(0x7F51));
    EXPECT_EQ(rig.reader->FDeviceMs, 0);
    EXPECT_TRUE(rig.Logged("TSourceItem.ReSync"));

    // A 7900 report with 3 payload bytes gives no line and sets the device's received seconds from
    // 77 to 1.
    rig.dev.FReceivedSec = 77;
    EXPECT_EQ(rig.Bin(Status(0x7900, std::string(3, '\0'))), "") << "too short for a WLT value";
    EXPECT_EQ(rig.dev.FReceivedSec.load(), 1);

    // A 7021 channel selection is saved as an empty line and logged as withheld from the
    // application.
    rig.Bin(Status(0x7021));
    EXPECT_EQ(rig.saver.lines.back(), "") << "an empty line is still saved";
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessBinData Do NOT report ChannelSelection data to app"));
}

// The state here has no FActualDevice reader, unlike in a Rig. Status reports that would touch the
// device or reader still decode without throwing. 7FFA then prints its payload text instead of the
// user message.
TEST(ProcessBinReport, WithoutReaderStatusReportsStillDecode) {
    dectest::LoggedState ls;
    proctest::RecordingSaver saver;
    for (const std::string& report : {Status(0x7001, "VERSION"), Seconds(1), Status(0x7114, BigEndian32(0)),
                                      Status(0x7F51), Status(0x7FF8), Status(0x7900, std::string(6, '\0'))}) {
        EXPECT_NO_THROW(ProcessBinReport(ls.state, saver, report)) << StrToHex(report);
    }
    EXPECT_EQ(ProcessBinReport(ls.state, saver, Status(0x7FFA, "taken")), "7FFA: taken");
}

// Nothing is logged while FReportLog is false. Once it is set, each non-empty line is logged after
// nine spaces, and 7021's empty line is not logged.
TEST(ProcessBinReport, ReportLogWritesTheLineIndented) {
    Rig rig;
    rig.Bin(Status(0x7022));
    EXPECT_FALSE(rig.Logged("         7022; Buffer cleared"));
    rig.st.FReportLog = true;
    rig.Bin(Status(0x7022));
    rig.Bin(Status(0x7021));  // an empty line is not logged
    EXPECT_TRUE(rig.Logged("         7022; Buffer cleared"));
}

// Lines of the simulated card: header 0x2300 prints 15 decimals where 0x0300 prints 11; seconds
// print without a space; tenths and 7003 give only their code. 7FFA gets a "$" prefix and user 3.
// A 7902 report, as text or binary, comes back as it went in. All eight reports are saved, and
// index 6 is the text 7902.
TEST(ProcessDemoReport, SimulatedCardLines) {
    Rig rig(QV_Simul);
    rig.dev.FUserID = 3;
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, Word(0x0300) + DoubleBytes(-0.5)),
              "0300;" + R(26, "-0.50000000000"));
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, Word(0x2300) + DoubleBytes(0.25)),
              "2300;" + R(26, "0.250000000000000"));
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, Seconds(5)), "7015;5");
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, Tenths(5)), "7016");
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, Status(0x7003, "x")), "7003");
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, Status(0x7FFA)), "$7FFA: UserID 3 already in use");
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, "7902; 1.0; 2.0"), "7902; 1.0; 2.0");
    const std::string binary7902 = Status(0x7902, Bytes({1, 2}));
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, binary7902), binary7902);
    EXPECT_EQ(rig.saver.lines.size(), 8u);
    EXPECT_EQ(rig.saver.lines[6], "7902; 1.0; 2.0");
}

// In the demo processor, seconds reach the counters but not the device's FReceivedSec. FLastHeader
// stays at the measurement's 0x0300 after a seconds line, unlike the binary processor's 0x7015.
TEST(ProcessDemoReport, CountersAndResets) {
    Rig rig(QV_Simul);
    ProcessDemoReport(rig.st, rig.saver, Word(0x0300) + DoubleBytes(1.0));
    ProcessDemoReport(rig.st, rig.saver, Seconds(9));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessDemoReport: FirstDataReceived"));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessDemoReport: FirstTimestampReceived"));
    EXPECT_EQ(rig.dev.FReceivedSec.load(), 0) << "the simulated card's seconds do not reach the device";
    ProcessDemoReport(rig.st, rig.saver, Word(0x0300) + DoubleBytes(1.0));
    ProcessDemoReport(rig.st, rig.saver, Word(0x0300) + DoubleBytes(1.0));
    EXPECT_EQ(rig.st.FDataCounter, 2u);
    ProcessDemoReport(rig.st, rig.saver, Seconds(10));
    EXPECT_EQ(rig.st.FPreviousDataCounter, 2u);
    EXPECT_EQ(rig.st.FTimestampCounter, 2u);
    EXPECT_EQ(rig.st.FLastHeader, 0x0300u);

    // A countdown of 1 drops exactly the next measurement and logs the END.
    rig.st.FIgnoreDataPerSecondCounter = 1;
    EXPECT_EQ(ProcessDemoReport(rig.st, rig.saver, Word(0x0300) + DoubleBytes(1.0)), "");
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessDemoReport END ignore Data"));

    // 7022, 7020 and 7F23 each restart the checks under their own log text; the 7022 text has no
    // space after the colon.
    ProcessDemoReport(rig.st, rig.saver, Status(0x7022));
    EXPECT_FALSE(rig.st.FFirstDataReceived);
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessDemoReport:receive buffer cleared -> reset data/timestamp checks"));
    ProcessDemoReport(rig.st, rig.saver, Status(0x7020));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessDemoReport: header changed -> reset data/timestamp checks"));
    ProcessDemoReport(rig.st, rig.saver, Status(0x7F23));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessDemoReport: receive buffer cleared -> reset data/timestamp checks"));
}

// The FPGA header 0x0301 is printed with bit zero cleared as 0300, while FLastDataHeader keeps
// 0x0301. The 25-value report is cut to 24 channels: 4 header characters plus 24 times 27 gives
// 652. The 27 is the semicolon, 17 right-aligned integer digits and ".25000000".
TEST(ProcessFPGAReport, ValuesWithBitZeroClearedAndStatusLines) {
    Rig rig;
    const std::string value = LittleEndian(5) + DoubleBytes(0.25);
    EXPECT_EQ(ProcessFPGAReport(rig.st, rig.saver, Word(0x0301) + value), "0300;" + R(17, "5") + ".25000000");
    EXPECT_EQ(rig.st.FLastDataHeader, 0x0301u);
    std::string many = Word(0x0300);
    for (int i = 0; i < 25; ++i) many += value;
    EXPECT_EQ(ProcessFPGAReport(rig.st, rig.saver, many).size(), 4u + 27u * 24u);
    EXPECT_TRUE(rig.Logged("25 channels reported, truncated to 24 channels"));
    EXPECT_EQ(ProcessFPGAReport(rig.st, rig.saver, Status(0x7003)), "7003; Block done");
    EXPECT_EQ(rig.saver.lines.size(), 3u);
}

// Text lines update the counters and headers but are never saved. The first 7015 only marks the
// first timestamp: with no measurement yet, it counts nothing and sets no header.
TEST(ProcessTxtReport, CountersAndHeadersFromTextLines) {
    Rig rig(QV_TxtFile);
    TDecodeState& st = rig.st;
    ProcessTxtReport(st, "7015; 12");
    EXPECT_TRUE(st.FFirstTimestampReceived);
    EXPECT_EQ(st.FTimestampCounter, 0u) << "no measurement yet";
    EXPECT_EQ(st.FLastHeader, kNoHeader);

    ProcessTxtReport(st, "0300;   1.5");
    EXPECT_EQ(st.FDataCounter, 1u);
    EXPECT_EQ(st.FLastDataHeader, 0x0300u);
    EXPECT_EQ(st.FLastHeader, 0x0300u);
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessTxtReport: FirstDataReceived"));
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessTxtReport: dataCounter=1"));

    ProcessTxtReport(st, "7015; 13");
    EXPECT_EQ(st.FTimestampCounter, 1u);
    EXPECT_EQ(st.FPreviousDataCounter, 1u);
    EXPECT_EQ(st.FDataCounter, 0u);
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessTxtReport: timestampCounter=1"));

    ProcessTxtReport(st, "7016; 5");
    EXPECT_EQ(st.FLastHeader, 0x7016u);
    EXPECT_EQ(st.FTimestampCounter, 1u);

    // Lines without a hexadecimal header pass untouched.
    for (const char* line : {"xyz1 nothing", "70", "", "70G0; x"}) {
        EXPECT_NO_THROW(ProcessTxtReport(st, line));
        EXPECT_EQ(st.FHeader, 0x7016u) << line;
    }

    // 8300 is lost data: the timestamp flag restarts while the data flag stays set.
    // FLastDataHeader takes 0x0300 with bit 15 dropped.
    ProcessTxtReport(st, "8300;   1.5");
    EXPECT_FALSE(st.FFirstTimestampReceived);
    EXPECT_TRUE(st.FFirstDataReceived);
    EXPECT_EQ(st.FLastDataHeader, 0x0300u);
    EXPECT_TRUE(rig.Logged("TSourceItem[7].ProcessTxtReport: Device reports lost data -> reset data/timestamp checks"));

    ProcessTxtReport(st, "7FF9: clock");
    EXPECT_TRUE(rig.dev.FReferenceClockError.load());
    st.FUnwrapOffset[3] = 9;
    // The lower-case code is read as 7FF8 as well, clearing the clock error and the unwrap offset
    // set just before.
    ProcessTxtReport(st, "7ff8: clock");
    EXPECT_FALSE(rig.dev.FReferenceClockError.load());
    EXPECT_EQ(st.FUnwrapOffset[3], 0);
    rig.reader->FDeviceMs = 55;
    ProcessTxtReport(st, "7F51: again");
    EXPECT_EQ(rig.reader->FDeviceMs, 0);
    st.FFirstDataReceived = true;
    ProcessTxtReport(st, "7020; $0300");
    EXPECT_FALSE(st.FFirstDataReceived);
    ProcessTxtReport(st, "7F23; Buffer cleared after buffer overflow");
    // Each text must be logged, but never directly after "TSourceItem[7]"; that is the form the
    // text processor's messages take.
    for (const char* text : {"ProcessTxtReport: Reference Clock Error", "ProcessTxtReport: Reference Clock Ok",
                             "ProcessTxtReport: Re-Sync -> reset data/timestamp checks",
                             "ProcessTxtReport: header changed -> reset data/timestamp checks",
                             "ProcessTxtReport: receive buffer cleared -> reset data/timestamp checks"}) {
        EXPECT_TRUE(rig.Logged(text)) << text;
        EXPECT_FALSE(rig.Logged(std::string("TSourceItem[7]") + text)) << text;
    }
    EXPECT_TRUE(rig.saver.lines.empty()) << "text lines are not saved by the processor";
}

}  // namespace
