// The data-per-second check, driven through the report processors as a card's stream would:
// measurements of a gate time interleaved with seconds or tenths timestamps, the check run after
// every "7015;" line as the report fetch does and inside the decoder for other tenths.
#include <gtest/gtest.h>

#include "processing_test_support.h"

namespace {

using proctest::Measurement;
using proctest::Rig;
using proctest::Seconds;
using proctest::Tenths;

// Runs one timestamp and gives the check's text, whichever path produced it: the decoder's line
// for tenths that are no whole second, the text the fetch keeps after a "7015;" line.
std::string Timestamp(Rig& rig, const std::string& report) {
    // rfind at position 0 is a prefix test for "7F22".
    const std::string line = rig.Bin(report);
    return line.rfind("7F22", 0) == 0 ? line : rig.kept;
}

// A stream that ends the restart of the checks: one measurement, then a timestamp.
void Settle(Rig& rig, uint16_t word, bool tenths) {
    // The ASSERT in this void helper returns only from the helper, so a failed settle does not
    // stop the calling test.
    rig.Bin(Measurement(word));
    rig.Bin(tenths ? Tenths(1) : Seconds(1));
    ASSERT_FALSE(rig.st.FFirstCheckFlag);
}

TEST(DataCheck, NothingToCheckBeforeDataTimestampAndDataHeader) {
    Rig rig;
    // With neither data nor a timestamp received, the check returns nothing and logs why, with the
    // header in hex.
    EXPECT_EQ(CheckDataPerSecondCounter(rig.st), "");
    EXPECT_TRUE(
        rig.Logged("TSourceItem[7].CheckDataPerSecondCounter NO data/timestamp checks: FirstDataReceived=False, "
                   "FirstTimestampReceived=False, Header=0000"));
    rig.st.FFirstDataReceived = true;
    rig.st.FFirstTimestampReceived = true;
    rig.st.FHeader = 0x0300;
    EXPECT_EQ(CheckDataPerSecondCounter(rig.st), "");
    EXPECT_TRUE(rig.Logged("FirstDataReceived=True, FirstTimestampReceived=True, Header=0300"));
    rig.st.FHeader = 0x7015;
    // The first data, the timestamp and header 0x7015 are all present, but this test never set a
    // data header, so the check stops there.
    rig.st.FPreviousDataCounter = 3;
    EXPECT_EQ(CheckDataPerSecondCounter(rig.st), "");
    EXPECT_TRUE(rig.Logged("TSourceItem[7].CheckDataPerSecondCounter NO data/timestamp checks:  invalid DataHeader"));
}

TEST(DataCheck, SecondsWithShortGates) {
    Rig rig;
    rig.Bin(Measurement(0x0300));  // 10 ms: 100 per second
    EXPECT_EQ(Timestamp(rig, Seconds(1)), "") << "the first interval is incomplete";
    EXPECT_TRUE(rig.Logged("CheckDataPerSecondCounter reset FirstCheckFlag and counter"));
    EXPECT_TRUE(rig.Logged("CheckDataPerSecondCounter ignore error message"));

    // Exactly 100 measurements in a second pass. 99 are too few and 101 too many, and each is
    // reported with expected and found counts. The seconds path logs without the "TSourceItem[7]."
    // prefix that the tenths path shows.
    rig.Measurements(100, 0x0300);
    EXPECT_EQ(Timestamp(rig, Seconds(2)), "");
    rig.Measurements(99, 0x0300);
    EXPECT_EQ(Timestamp(rig, Seconds(3)), "7F22: Measurement missing: expected 100, found 99");
    EXPECT_TRUE(rig.Logged("CheckDataPerSecondCounter failed: Measurement missing: expected 100, found 99"));
    EXPECT_FALSE(rig.Logged("TSourceItem[7].CheckDataPerSecondCounter failed"));
    rig.Measurements(101, 0x0300);
    EXPECT_EQ(Timestamp(rig, Seconds(4)), "7F22: Timestamp missing: expected 100, found 101");
    // After a failure the count starts afresh, and the last header is the timestamp's 0x7015.
    EXPECT_EQ(rig.st.FTimestampCounter, 0u);
    EXPECT_EQ(rig.st.FLastHeader, 0x7015u);

    Rig slow;
    // With a 1 s gate, a second without a measurement already fails.
    Settle(slow, 0x0900, false);  // 1 s: one per second
    EXPECT_EQ(Timestamp(slow, Seconds(2)), "7F22: Measurement missing: expected 1, found 0");
    slow.Measurements(1, 0x0900);
    EXPECT_EQ(Timestamp(slow, Seconds(3)), "");
}

TEST(DataCheck, SecondsWithLongGates) {
    Rig rig;
    Settle(rig, 0x0B00, false);  // 5 s: one measurement every fifth second
    // Settled at second 1 with a 5 s gate: a measurement before second 4 comes after only 3 s and
    // is too early; one before second 9, five seconds after 4, passes; none by second 14, five
    // seconds after 9, is missing.
    EXPECT_EQ(Timestamp(rig, Seconds(2)), "");
    EXPECT_EQ(Timestamp(rig, Seconds(3)), "");
    rig.Bin(Measurement(0x0B00));
    EXPECT_EQ(Timestamp(rig, Seconds(4)), "7F22: Timestamp missing: 1 measurements found after 3s");

    for (uint32_t s = 5; s <= 8; ++s) EXPECT_EQ(Timestamp(rig, Seconds(s)), "");
    rig.Bin(Measurement(0x0B00));
    EXPECT_EQ(Timestamp(rig, Seconds(9)), "") << "a measurement at the fifth second passes";
    EXPECT_EQ(rig.st.FTimestampCounter, 0u);

    for (uint32_t s = 10; s <= 13; ++s) EXPECT_EQ(Timestamp(rig, Seconds(s)), "");
    EXPECT_EQ(Timestamp(rig, Seconds(14)), "7F22: Measurement missing: expected 1, found 0 after 5s");
    EXPECT_EQ(rig.st.FTimestampCounter, 0u) << "the count restarts";
    EXPECT_EQ(Timestamp(rig, Seconds(15)), "");
}

TEST(DataCheck, TenthsWithShortGates) {
    Rig rig;
    Settle(rig, 0x0600, true);  // 100 ms: one per tenth
    // Two measurements in one tenth are too many for a 100 ms gate, and the next tenth, with none,
    // has too few.
    rig.Measurements(2, 0x0600);
    EXPECT_EQ(Timestamp(rig, Tenths(2)), "7F22: Timestamp missing: expected 1, found 2");
    EXPECT_TRUE(rig.Logged("TSourceItem[7].CheckDataPerSecondCounter failed: Timestamp missing: expected 1, found 2"));
    EXPECT_EQ(Timestamp(rig, Tenths(3)), "7F22: Measurement missing: expected 1, found 0");
    rig.Measurements(1, 0x0600);
    EXPECT_EQ(Timestamp(rig, Tenths(4)), "");
    rig.Measurements(1, 0x0600);
    EXPECT_EQ(Timestamp(rig, Tenths(10)), "") << "a whole second checks through the fetch";
    EXPECT_EQ(Timestamp(rig, Tenths(20)), "7F22: Measurement missing: expected 1, found 0");
}

TEST(DataCheck, TenthsWithLongGates) {
    Rig rig;
    Settle(rig, 0x0800, true);  // 500 ms: a measurement every fifth tenth
    // Settled at tenth 1 with a 500 ms gate: a measurement at tenth 5 arrives after 400 ms and is
    // too early; one at tenth 10 passes; none by tenth 15 is missing.
    for (uint32_t v = 2; v <= 4; ++v) EXPECT_EQ(Timestamp(rig, Tenths(v)), "");
    rig.Bin(Measurement(0x0800));
    EXPECT_EQ(Timestamp(rig, Tenths(5)), "7F22: Timestamp missing: 1 measurements, found after 400ms");
    for (uint32_t v = 6; v <= 9; ++v) EXPECT_EQ(Timestamp(rig, Tenths(v)), "");
    rig.Bin(Measurement(0x0800));
    EXPECT_EQ(Timestamp(rig, Tenths(10)), "");
    for (uint32_t v = 11; v <= 14; ++v) EXPECT_EQ(Timestamp(rig, Tenths(v)), "");
    EXPECT_EQ(Timestamp(rig, Tenths(15)), "7F22: Measurement missing: expected 1, found 0 after 500ms");

    Rig two;
    Settle(two, 0x0A00, true);  // 2 s: a measurement every twentieth tenth
    for (uint32_t v = 2; v <= 15; ++v) EXPECT_EQ(Timestamp(two, Tenths(v)), "");
    two.Bin(Measurement(0x0A00));
    // With the 2 s gate, a measurement at tenth 16 comes 1.5 s after the settle at tenth 1.
    EXPECT_EQ(Timestamp(two, Tenths(16)), "7F22: Timestamp missing: 1 measurements, found after 1.5s");
    for (uint32_t v = 17; v <= 36; ++v) Timestamp(two, Tenths(v));
    EXPECT_EQ(Timestamp(two, Tenths(37)), "");
    // Setting the count to 19 makes tenth 38 close a twenty-tenth window that has no measurement.
    two.st.FTimestampCounter = 19;
    EXPECT_EQ(Timestamp(two, Tenths(38)), "7F22: Measurement missing: expected 1, found 0 after 2s");
}

TEST(DataCheck, GatesBeyondTheTablesAreNotChecked) {
    // Of these gate words only 0x0D00, the 20 s gate, has an expectation, so after 30 seconds
    // three measurements at second 31 produce a report. The others must log the gate index and
    // never report.
    for (uint16_t word : {0x0D00, 0x0E00, 0x0F00, 0x0102, 0x0602, 0x0702, 0x0F02}) {
        Rig rig;
        Settle(rig, word, false);
        const bool checked = word == 0x0D00;  // 20 s is the longest gate with an expectation
        for (uint32_t s = 2; s <= 30; ++s) Timestamp(rig, Seconds(s));
        rig.Measurements(3, word);
        EXPECT_EQ(Timestamp(rig, Seconds(31)) != "", checked) << std::hex << word;
        Rig tenths;
        Settle(tenths, word, true);
        tenths.Measurements(3, word);
        EXPECT_EQ(Timestamp(tenths, Tenths(2)) != "", checked) << std::hex << word;
        if (!checked) {
            EXPECT_TRUE(rig.Logged("NO data/timestamp checks: gate index")) << std::hex << word;
        }
    }
}

TEST(DataCheck, RestartSwallowsFailuresUntilAMeasurementPrecedesTheTimestamp) {
    Rig rig;
    TDecodeState& st = rig.st;
    // State set by hand so that only FLastHeader decides whether the restart ends.
    st.FFirstDataReceived = true;
    st.FFirstTimestampReceived = true;
    st.FHeader = 0x7015;
    st.FLastDataHeader = 0x0300;
    st.FLastHeader = 0x7016;
    st.FPreviousDataCounter = 5;
    EXPECT_EQ(CheckDataPerSecondCounter(st), "");
    EXPECT_TRUE(st.FFirstCheckFlag) << "the report before was no measurement";
    EXPECT_EQ(st.FPreviousDataCounter, 5u);
    EXPECT_TRUE(rig.Logged("CheckDataPerSecondCounter ignore error message"));

    // With a measurement as the report before the timestamp, the restart ends and the count resets
    // to 0. The next call then reports that 0 against the 100 expected.
    st.FLastHeader = 0x0300;
    EXPECT_EQ(CheckDataPerSecondCounter(st), "");
    EXPECT_FALSE(st.FFirstCheckFlag);
    EXPECT_EQ(st.FPreviousDataCounter, 0u);
    EXPECT_EQ(CheckDataPerSecondCounter(st), "7F22: Measurement missing: expected 100, found 0");
}

TEST(DataCheck, EndlessReplayNeverLeavesTheRestart) {
    struct Case {
        TQV_DeviceType kind;
        bool loop;
        bool restartEnds;
    };
    // Looping file replays, whether binary, text or raw, stay in the restart and swallow the
    // 50-of-100 shortfall. A non-looping file and a CDC card end the restart and report it.
    for (const Case& c : {Case{QV_BinFile, true, false}, Case{QV_TxtFile, true, false}, Case{QV_RawFile, true, false},
                          Case{QV_BinFile, false, true}, Case{QV_CDC, true, true}}) {
        Rig rig(c.kind);
        rig.saver.loop = c.loop;
        rig.Bin(Measurement(0x0300));
        rig.Bin(Seconds(1));
        rig.Measurements(50, 0x0300);
        const std::string text = Timestamp(rig, Seconds(2));
        EXPECT_EQ(rig.st.FFirstCheckFlag, !c.restartEnds) << static_cast<int>(c.kind);
        EXPECT_EQ(text.empty(), !c.restartEnds) << static_cast<int>(c.kind);
        EXPECT_EQ(rig.Logged("CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset"), !c.restartEnds)
            << static_cast<int>(c.kind);
    }
    // Without the source at hand the loop option is unknown: the restart ends.
    Rig rig(QV_BinFile);
    rig.saver.loop = true;
    ProcessBinReport(rig.st, rig.saver, Measurement(0x0300));
    ProcessBinReport(rig.st, rig.saver, Seconds(1));
    CheckDataPerSecondCounter(rig.st);
    EXPECT_FALSE(rig.st.FFirstCheckFlag);
}

}  // namespace
