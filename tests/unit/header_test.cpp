// The report header word: its fields and texts, taking it off binary reports, and the lines of
// the status codes per decoder.
#include <gtest/gtest.h>

#include "core/QV_Exceptions.h"
#include "core/QV_Header.h"
#include "core/QV_ReportDecoder.h"
#include "decode_test_support.h"

namespace {

using dectest::Bytes;
using dectest::LoggedState;
using dectest::Packed;
using dectest::Word;

TEST(Header, DecodeFields) {
    struct Case {
        uint16_t word;
        bool dataLost, modeValid, gateValid;
        uint16_t cleared;
        int mode, gateIndex, gateValue, bits67, referenceMHz;
        const char* band;
        double scale;
        int scrambler;
    };
    // Worked through the table: mode is bits 12 to 14 ($5D18 gives 5), the scrambler bits 4 and 5
    // ($5D18 gives 1), and the gate index bits 8 to 11 plus 13 when bit 1 is set ($FFFF: 15 + 13 =
    // 28; $0602: 6 + 13 = 19); bit 15 is the lost-data flag and is cleared in FWord.
    const Case cases[] = {
        {0xFFFF, true, false, false, 0x7FFF, 7, 28, 2000000000, 0, 0, "BB", 1.0, 3},
        {0x0002, false, true, false, 0x0002, 0, 13, 20000, 0, 10, "NB", 1E+3, 0},
        {0x0E00, false, true, false, 0x0E00, 0, 14, 50000, 0, 10, "NB", 1E+3, 0},
        {0x0602, false, true, true, 0x0602, 0, 19, 2000000, 0, 10, "NB", 1E+3, 0},
        {0x0702, false, true, false, 0x0702, 0, 20, 5000000, 0, 10, "NB", 1E+3, 0},
        {0x0024, false, true, true, 0x0024, 0, 0, 1, 0, 0, "BB", 1.0, 2},
        {0x93E9, true, true, true, 0x13E9, 1, 3, 10, 3, 5, "NB", 1E+5, 2},
        {0x5D18, false, true, true, 0x5D18, 5, 13, 20000, 0, 10, "NB", 1E+3, 1},
    };
    for (const Case& c : cases) {
        const TQVHeader h(c.word);
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        EXPECT_EQ(h.FDataLost, c.dataLost);
        EXPECT_EQ(h.FModeValid, c.modeValid);
        EXPECT_EQ(h.FGateValid, c.gateValid);
        EXPECT_EQ(h.FWord, c.cleared);
        EXPECT_EQ(h.FMode, c.mode);
        EXPECT_EQ(h.FGateIndex, c.gateIndex);
        EXPECT_EQ(h.FGateValue, c.gateValue);
        EXPECT_EQ(h.FBits67, c.bits67);
        EXPECT_EQ(h.FReferenceMHz, c.referenceMHz);
        EXPECT_EQ(h.FBand, c.band);
        EXPECT_EQ(h.FScale, c.scale);
        EXPECT_EQ(h.FScrambler, c.scrambler);
        EXPECT_EQ(h.FHighScale, (c.word & 1) != 0);
        EXPECT_EQ(h.FBit3On, (c.word & 8) != 0);
        EXPECT_EQ(h.FBit4On, (c.word & 0x10) != 0);
        // A word is a measurement when, without bit 15, it is below $7000.
        EXPECT_EQ(h.IsMeasurement(), (c.word & 0x7FFF) < 0x7000);
    }
}

TEST(Header, DisplayTexts) {
    TQVHeader h(0x93E9);
    // $93E9 has gate index 3, shown as "10ms", with a gate digit of 0.
    EXPECT_EQ(h.GetGateText(), "10ms");
    EXPECT_EQ(h.GetModeText(), "Phase Average");
    EXPECT_EQ(h.GetScramblerText(), "Trim");
    EXPECT_EQ(h.GetBandText(), "Narrowband");
    EXPECT_EQ(h.GetReferenceText(), "5000000");
    EXPECT_EQ(h.GetScaleText(), "1E+5");
    EXPECT_EQ(h.GetBit3Text(), "ON");
    EXPECT_EQ(h.GetBit4Text(), "OFF");
    EXPECT_EQ(h.GetGateDigit(), 0);

    h.SetWord(0x0602);
    EXPECT_EQ(h.GetGateText(), "2000s");
    // With bit 1 set the gate digit is -1.
    EXPECT_EQ(h.GetGateDigit(), -1);
    EXPECT_EQ(h.GetScaleText(), "1E+3");
    EXPECT_EQ(h.GetReferenceText(), "10000000");
    h.SetWord(0x0702);
    // Gate index 20 has no gate text.
    EXPECT_EQ(h.GetGateText(), "");
    h.SetWord(0x0024);
    EXPECT_EQ(h.GetBandText(), "Broadband");
    EXPECT_EQ(h.GetScaleText(), "1");
    EXPECT_EQ(h.GetReferenceText(), "0");
    h.SetWord(0x7000);
    EXPECT_EQ(h.GetModeText(), "");
    EXPECT_FALSE(h.IsMeasurement());

    const struct {
        uint16_t word;
        int digit;
    } digits[] = {{0x0000, 0}, {0x0100, 1}, {0x0200, 2}, {0x0B00, 2}, {0x0C00, 0}, {0x0D00, 1}, {0x0102, -1}};
    // Without bit 1 the digit is bits 8 to 11 modulo 3: $0B00 gives 11 mod 3 = 2, $0D00 gives 13
    // mod 3 = 1.
    for (const auto& d : digits) EXPECT_EQ(TQVHeader(d.word).GetGateDigit(), d.digit) << std::hex << d.word;

    // Text with a leading $ is read as hex, other text as decimal: "4096" is $1000, mode 1.
    EXPECT_EQ(TQVHeader::CreateFromText("$13E9").FWord, 0x13E9);
    EXPECT_EQ(TQVHeader::CreateFromText("4096").FMode, 1);
    // Empty text, a bare $, stray characters, values above 65535 and negative numbers each throw
    // EConvertError.
    for (const char* bad : {"", "$", "12x", "$G1", "65536", "-1"})
        EXPECT_THROW(TQVHeader::CreateFromText(bad), EConvertError) << bad;
}

TEST(CheckHeaderTest, PlainMeasurementAndStatus) {
    LoggedState ls;
    TDecodeState& s = ls.state;
    const std::string value = Packed(3, 0x180000000);
    // Word builds the two header bytes, high byte first.
    const std::string report = Word(0x1300) + value;
    // CheckHeader stores the header in the state and returns the bytes after it.
    std::string_view payload = CheckHeader(s, report, false, ptColdfire);
    EXPECT_EQ(payload, value);
    EXPECT_EQ(s.FHeader, 0x1300u);
    EXPECT_TRUE(s.FIsMeasurement);
    EXPECT_FALSE(s.FPackedBlock);
    // A measurement header is kept as FLastDataHeader; the 0x7015 status that follows leaves it at
    // $1300.
    EXPECT_EQ(s.FLastDataHeader, 0x1300u);

    const std::string seconds = Word(0x7015) + Bytes({0, 0, 0, 9});
    payload = CheckHeader(s, seconds, false, ptColdfire);
    EXPECT_EQ(payload, Bytes({0, 0, 0, 9}));
    EXPECT_FALSE(s.FIsMeasurement);
    EXPECT_EQ(s.FLastDataHeader, 0x1300u);

    // Shorter than its header: missing bytes count as 0, the payload is empty.
    payload = CheckHeader(s, "\x20", false, ptColdfire);
    // The single byte is the high byte: $20 gives $2000.
    EXPECT_EQ(s.FHeader, 0x2000u);
    EXPECT_TRUE(payload.empty());
    payload = CheckHeader(s, "", false, ptColdfire);
    EXPECT_EQ(s.FHeader, 0u);
    EXPECT_TRUE(payload.empty());
}

TEST(CheckHeaderTest, LostDataResetsTheChecks) {
    LoggedState ls;
    TDecodeState& s = ls.state;
    s.FFirstDataReceived = s.FFirstTimestampReceived = true;
    s.FFirstCheckFlag = false;
    s.FDataCounter = 5;
    s.FTimestampCounter = 3;
    // $9000 is a measurement with the lost-data bit: FHeader keeps the bit, FLastDataHeader drops
    // it ($1000), and the first-received flags, the first-check flag and both counters go back to
    // their start.
    CheckHeader(s, Word(0x9000), false, ptColdfire);
    EXPECT_TRUE(s.FIsMeasurement);
    EXPECT_EQ(s.FHeader, 0x9000u);
    EXPECT_EQ(s.FLastDataHeader, 0x1000u);
    EXPECT_FALSE(s.FFirstDataReceived);
    EXPECT_FALSE(s.FFirstTimestampReceived);
    EXPECT_TRUE(s.FFirstCheckFlag);
    EXPECT_EQ(s.FDataCounter, 0u);
    EXPECT_EQ(s.FTimestampCounter, 0u);
    EXPECT_TRUE(ls.Logged("TSourceItem[7].CheckHeader: Device reports lost data -> reset data/timestamp checks"));

    // The line still begins with the word as received.
    std::string line;
    // AppendHeaderHex appends the word as four hex digits.
    AppendHeaderHex(line, s.FHeader);
    EXPECT_EQ(line, "9000");
}

TEST(CheckHeaderTest, SecondGenerationWord) {
    LoggedState ls;
    TDecodeState& s = ls.state;
    s.FLastDataHeader = 0x2300;
    // ReadESPHeader returns what follows the word; $9000 is not a measurement here and starts no
    // lost-data handling.
    EXPECT_EQ(ReadESPHeader(s, Word(0x9000) + "ab"), "ab");
    EXPECT_FALSE(s.FIsMeasurement);
    EXPECT_EQ(s.FLastDataHeader, 0x2300u);
    EXPECT_FALSE(s.FPackedBlock);
    EXPECT_FALSE(ls.Logged("lost data"));

    // No packed block, no cut: $F3 is just a status word here.
    std::string long_(30 * 8, '\x01');
    // A long payload of 30 eight-byte values comes back whole, with no cut to 24 channels.
    EXPECT_EQ(ReadESPHeader(s, Word(0x0100) + long_).size(), long_.size());
    EXPECT_EQ(s.FLastDataHeader, 0x0100u);
    // $F3 here is the high byte of a plain status word, not the start of a packed block.
    ReadESPHeader(s, Word(0xF300));
    EXPECT_FALSE(s.FPackedBlock);
    EXPECT_EQ(s.FHeader, 0xF300u);
    // One byte reads as a header with a zero low byte, $0100, with nothing after it.
    EXPECT_TRUE(ReadESPHeader(s, "\x01").empty());
    EXPECT_EQ(s.FHeader, 0x0100u);
}

TEST(CheckHeaderTest, PackedBlocks) {
    struct Case {
        int channels;
        bool tooLong;
    };
    for (const Case c : {Case{24, false}, Case{25, true}}) {
        LoggedState ls;
        TDecodeState& s = ls.state;
        std::string samples;
        for (int i = 0; i < 4 * c.channels; ++i) samples += Packed(3, 0x180000000);
        // A packed block starts with one byte, $F3 here, before the header word; its low four bits
        // plus one give the sample count, 3 + 1 = 4, and $FF gives 16.
        const std::string_view payload = CheckHeader(s, "\xF3" + Word(0x8000) + samples, false, ptColdfire);
        EXPECT_TRUE(s.FPackedBlock);
        EXPECT_EQ(s.FSamplesLeft, 4);
        EXPECT_EQ(s.FHeader, 0x8000u);
        // Bytes per sample follow the channels present, 7 bytes each: 24 × 7 = 168, or 175 with 25
        // channels, which is more than 24 and logged.
        EXPECT_EQ(s.FBytesPerSample, c.channels * 7);
        EXPECT_EQ(payload.size(), samples.size());  // the whole sample area
        EXPECT_EQ(s.FPackedPayload, samples);
        EXPECT_EQ(ls.Logged("TSourceItem[7].CheckHeader Measured data too long, 25 channels reported, truncated to "
                            "24 channels"),
                  c.tooLong);
        // Each sample keeps its size; only its first 24 values are decoded.
        std::string line;
        FormatPackedPhase(s, std::string_view(s.FPackedPayload).substr(0, static_cast<size_t>(s.FBytesPerSample)),
                          line);
        // Only the first 24 values of a sample are formatted, 27 characters each.
        EXPECT_EQ(line.size(), 24u * 27u);
    }

    // Eight-byte values (simulated card, or a second-generation peer) count differently.
    LoggedState ls;
    // With the third argument true, values take 8 bytes: 400 bytes over 2 samples is 200 per
    // sample, 25 channels, again logged as too many.
    CheckHeader(ls.state, "\xF1" + Word(0x0000) + std::string(2 * 25 * 8, '\0'), true, ptColdfire);
    EXPECT_EQ(ls.state.FBytesPerSample, 200);
    EXPECT_TRUE(ls.Logged("25 channels reported"));
    LoggedState esp;
    // For ptESP the same 8-byte layout with 24 channels logs no warning.
    CheckHeader(esp.state, "\xF0" + Word(0x0000) + std::string(24 * 8, '\0'), false, ptESP);
    EXPECT_FALSE(esp.Logged("too long"));

    // A block without samples: nothing to read past.
    LoggedState empty;
    // $FF with nothing after it: 16 samples of 0 bytes and an empty payload.
    EXPECT_TRUE(CheckHeader(empty.state, "\xFF", false, ptColdfire).empty());
    EXPECT_EQ(empty.state.FSamplesLeft, 16);
    EXPECT_EQ(empty.state.FBytesPerSample, 0);
}

TEST(CheckHeaderTest, PlainReportIsCutTo24Values) {
    LoggedState ls;
    std::string values;
    for (int i = 0; i < 26; ++i) values += Packed(3, 0x180000000);
    const std::string report = Word(0x0000) + values + "xy";
    const std::string_view payload = CheckHeader(ls.state, report, false, ptColdfire);
    // 26 seven-byte values and two stray bytes are cut to the first 24 values, 168 bytes, and the
    // cut is logged.
    EXPECT_EQ(payload.size(), 24u * 7u);
    EXPECT_TRUE(ls.Logged("Measured data too long, 26 channels reported, truncated to 24 channels"));
}

// ---- status lines ----

// What a column expects: a line, or that the processor builds it.
const std::string kProc = "<processor>";

// A status code, its payload, and the line expected from each column: first generation, second
// generation and simulated card ("demo").
struct StatusCase {
    uint16_t code;
    std::string payload;
    std::string first;
    std::string second;
    std::string demo;
};

// Version payload for 0x7001; each column appends the software version "20.0.0 23-09-06" in its
// own form.
const std::string kVersion = "VERSION ZRA: 23US CF 2023-01-02 User3 / FPGA 1";

TEST(StatusLines, EveryCodePerDecoder) {
    const std::string text = "  Clock ok\r\n";
    const std::string fields =
        Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    const std::string trimmed = fields.substr(1);  // $12 is a control character
    const StatusCase cases[] = {
        {0x7000, "", "7000;", "7000;", "7000;"},
        {0x7001, kVersion, "7001VERSION ZRA: 23US CF 2023-01-02 User3 / 20.0.0 23-09-06",
         "7001VERSION ZRA: 23US CF 2023-01-02 User3 / FPGA 1 / SW: 20.0.0 23-09-06",
         "7001VERSION ZRA: 23US CF 2023-01-02 User3 / FPGA 1 / 20.0.0 23-09-06"},
        {0x7001, " VER", "7001 VER / 20.0.0 23-09-06", "7001 VER / SW: 20.0.0 23-09-06", "7001VER / 20.0.0 23-09-06"},
        {0x7001, "VERSION X", "7001VERS / 20.0.0 23-09-06", "7001VERSION X / SW: 20.0.0 23-09-06",
         "7001VERSION X / 20.0.0 23-09-06"},
        {0x7001, "VERSION User", "7001VERSION User / 20.0.0 23-09-06", "7001VERSION User / SW: 20.0.0 23-09-06",
         "7001VERSION User / 20.0.0 23-09-06"},
        {0x7002, fields, "7002; $1234", "7002: " + trimmed, "7002"},
        {0x7003, "", "7003; Block done", "7003: ", "7003"},
        {0x7004, fields, "7004; $1234, $5678", "7004: " + trimmed, "7004"},
        {0x7005, fields, "7005; $123456", "7005; $123456", "7005"},
        {0x7015, Bytes({0, 1, 0xE2, 0x40}), "7015; 123456", "7015; 123456", "7015;123456"},
        {0x7015, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "7015; 4294967295", "7015; 4294967295", "7015;4294967295"},
        {0x7016, Bytes({0, 0, 0, 10}), kProc, kProc, "7016"},
        {0x7020, Bytes({0x13, 0xE9}), "7020; $13E9", "7020; $13E9", "7020; $13E9"},
        {0x7021, "x", "", "", "7021"},
        {0x7022, "", "7022; Buffer cleared", "7022; Buffer cleared", "7022; Buffer cleared"},
        {0x7040, Bytes({0x0A, 0xFF, 0x00}), "7040; 0AFF00", "7040; 0AFF00", "7040"},
        {0x7055, fields, "7055; $12; $3456; $789A; $BCDE; $F001; $2345; $6789; $ABCD", "7055: " + trimmed, "7055"},
        {0x7100, " FDI text ", "7100: FDI text", "7100: FDI text", "7100: FDI text"},
        {0x7114, Bytes({0, 0, 0, 0x41}), "", "7114: A", "7114"},
        {0x7115, Bytes({0, 0, 0, 0x41}), "", "7115: A", "7115"},
        {0x7900, "", kProc, kProc, "7900"},
        {0x7901, "", kProc, kProc, "7901"},
        {0x7902, "", kProc, kProc, kProc},
        {0x79A0, fields, "79A0; $12; $3456; $789ABCDE; $F0012345", "79A0: " + trimmed, "79A0"},
        {0x7ADC, Bytes({0x01, 0xAB}), "7ADC 01 AB", "7ADC: \xAB", "7ADC"},
        {0x7ADD, fields, "7ADD 12345678 9ABC DEF0 0123 4567 89AB CDEF", "7ADD: " + trimmed, "7ADD"},
        {0x7D1A, fields, "7D1A; $1234", "7D1A: " + trimmed, "7D1A"},
        {0x7E1A, fields, "7E1A; $12=$56: $789A; $BCDE; $F001; $2345", "7E1A: " + trimmed, "7E1A"},
        {0x7E1B, fields, "7E1B; $12; $3456; $789A; $BCDE; $0123", "7E1B: " + trimmed, "7E1B"},
        {0x7F21, "Read error on USB. USB frames lost", "7F21: Read error on USB. USB frames lost",
         "7F21: Read error on USB. USB frames lost", "7F21: Read error on USB. USB frames lost"},
        {0x7F23, "", "7F23; Buffer cleared after buffer overflow", "7F23; Buffer cleared after buffer overflow",
         "7F23; Buffer cleared after buffer overflow"},
        {0x7F51, text, "7F51: Clock ok", "7F51: Clock ok", "7F51"},
        {0x7F90, "", "7F90: Sync Error with WLT data", "7F90: Sync Error with WLT data", "7F90: "},
        {0x7FF0, "", "7FF0; unsupported mode", "7FF0; unsupported mode", "7FF0: "},
        {0x7FF8, text, "7FF8: Clock ok", "7FF8: Clock ok", "7FF8"},
        {0x7FF9, text, "7FF9: Clock ok", "7FF9: Clock ok", "7FF9"},
        {0x7FFA, "busy", "7FFA: busy", "7FFA: busy", "7FFA: busy"},
        {0x7123, "\x01 other \x7F", "7123: other \x7F", "7123: other \x7F", "7123: other \x7F"},
        {0xF015, "", "F015: ", "F015: ", "F015: "},
    };
    // Every case is built in all three columns with 255 as the user ID; with 255, 7FFA shows its
    // payload text.
    const TReportColumn columns[] = {TReportColumn::FirstGeneration, TReportColumn::SecondGeneration,
                                     TReportColumn::SimulatedCard};
    for (const StatusCase& c : cases) {
        const std::string* expected[] = {&c.first, &c.second, &c.demo};
        for (int col = 0; col < 3; ++col) {
            SCOPED_TRACE(testing::Message() << std::hex << c.code << " column " << col);
            std::string line = "unchanged";
            // A false result leaves line as it was, which "unchanged" makes visible.
            const bool built = BuildStatusLine(columns[col], c.code, c.payload, 255, line);
            if (*expected[col] == kProc) {
                EXPECT_FALSE(built);
                EXPECT_EQ(line, "unchanged");
            } else {
                EXPECT_TRUE(built);
                EXPECT_EQ(line, *expected[col]);
            }
        }
    }
}

TEST(StatusLines, ShortPayloadsReadZeros) {
    std::string line;
    // Missing payload bytes read as zero: only $12 is present, so every later field is $0000.
    BuildStatusLine(TReportColumn::FirstGeneration, 0x7E1A, "\x12", 255, line);
    EXPECT_EQ(line, "7E1A; $12=$00: $0000; $0000; $0000; $0000");
    BuildStatusLine(TReportColumn::FirstGeneration, 0x7ADD, "", 255, line);
    EXPECT_EQ(line, "7ADD 00000000 0000 0000 0000 0000 0000 0000");
    // The one byte becomes the high byte of the 32-bit count: $01000000 = 16777216.
    BuildStatusLine(TReportColumn::SecondGeneration, 0x7015, "\x01", 255, line);
    EXPECT_EQ(line, "7015; 16777216");
    // With no bytes, 7ADC prints only its code.
    BuildStatusLine(TReportColumn::FirstGeneration, 0x7ADC, "", 255, line);
    EXPECT_EQ(line, "7ADC");
}

TEST(StatusLines, UserAlreadyInUse) {
    std::string line;
    // A user ID other than 255 replaces the payload text with the ID; the simulated-card column
    // puts $ before the code.
    BuildStatusLine(TReportColumn::FirstGeneration, 0x7FFA, "x", 3, line);
    EXPECT_EQ(line, "7FFA: UserID 3 already in use");
    BuildStatusLine(TReportColumn::SecondGeneration, 0x7FFA, "x", 4, line);
    EXPECT_EQ(line, "7FFA: UserID 4 already in use");
    BuildStatusLine(TReportColumn::SimulatedCard, 0x7FFA, "x", 1, line);
    EXPECT_EQ(line, "$7FFA: UserID 1 already in use");
}

}  // namespace
