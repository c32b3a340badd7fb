/*
 * Checks the calibration and FHR-settings helpers from outside: clearing the calibration array,
 * parsing and writing the slash- and semicolon-separated settings text, deriving each item's
 * factor and the flagged count, packing the table into a 512-byte flash image and building it from
 * the plain C record. Every test starts from a fresh table, so any item a call must not touch
 * still shows the default state: zeros, factor 1 and flag off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/QV_CommonTypes.h"
#include "sources/QV_ExportRecords.h"

namespace {

void ExpectInitialised(const TFHRSetting& item) {
    EXPECT_EQ(item.Value1, 0.0);
    EXPECT_EQ(item.Value2, 0.0);
    EXPECT_EQ(item.Factor, 1.0L);
    EXPECT_FALSE(item.Flag);
}

// Reads a little-endian double at byte pos: byte i fills bits 8*i upward, and memcpy reinterprets
// the 64 bits as a double. The cast through uint8_t stops a byte such as '\xBF' from
// sign-extending into the high bits.
double LE64At(const std::string& bytes, size_t pos) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[pos + i])) << (8 * i);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

}  // namespace

TEST(CalibrationData, ClearSetsAll24ValuesToZero) {
    TCalibrationData data;
    data.fill(3.5);
    ClearCalibrationData(data);
    for (double v : data) EXPECT_EQ(v, 0.0);
}

TEST(FHRSettings, ParseFromText) {
    struct Case {
        const char* text;
        bool ok;
        std::string message;
        double v1, v2;
        bool flag;
    };
    // Each text fills item 0 only. Two pieces are a format error. Only a third piece of "0" reads
    // as a false flag, so "2", "x" and a blank all set it.
    const Case cases[] = {
        {"", true, "", 0.0, 0.0, false},
        {"1.5;2", false, "Format error", 0.0, 0.0, false},
        {"abc;1;1", false, "'abc' is not a valid floating point value", 0.0, 0.0, false},
        {"1,5;0.5;1", true, "", 1.5, 0.5, true},  // either separator is read
        {"1.5;-2.25E1; 0 ", true, "", 1.5, -22.5, false},
        {"1;2;2", true, "", 1.0, 2.0, true},
        {"1;2;x", true, "", 1.0, 2.0, true},
        {"1;2; ", true, "", 1.0, 2.0, true},  // a blank flag is not "0"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TFHRSettings t;
        // Set beforehand so the checks prove the text is replaced, either by the message or by an
        // empty string on success.
        t.Text = "stale";
        EXPECT_EQ(FHRSettingsFromText(t, c.text), c.ok);
        EXPECT_EQ(t.Text, c.message);
        EXPECT_EQ(t.Items[0].Value1, c.v1);
        EXPECT_EQ(t.Items[0].Value2, c.v2);
        EXPECT_EQ(t.Items[0].Flag, c.flag);
        for (int i = 1; i < kFHRItemCount; ++i) ExpectInitialised(t.Items[i]);
    }
}

TEST(FHRSettings, ParseStopsAtTheFirstBadItemAndIgnoresExtraPieces) {
    TFHRSettings t;
    // The second item "3;4" has only two pieces, so parsing fails there and item 0 keeps the
    // values it already read.
    EXPECT_FALSE(FHRSettingsFromText(t, "1;2;1/3;4/5;6;1"));
    EXPECT_EQ(t.Text, "Format error");
    EXPECT_EQ(t.Items[0].Value1, 1.0);
    ExpectInitialised(t.Items[1]);
    ExpectInitialised(t.Items[2]);  // not read after the failure

    std::string text;
    // Builds 26 items, "1;1;1/2;1;1/.../26;1;1". The call still succeeds, so pieces beyond the
    // table are no error.
    for (int i = 0; i < 26; ++i) text += (i ? "/" : "") + std::to_string(i + 1) + ";1;1";
    EXPECT_TRUE(FHRSettingsFromText(t, text));
    EXPECT_EQ(t.Items[23].Value1, 24.0);

    // A comma as the table's own decimal separator.
    t.FormatSettings.DecimalSeparator = ',';
    EXPECT_TRUE(FHRSettingsFromText(t, "2.5;0,25;0"));
    EXPECT_EQ(t.Items[0].Value1, 2.5);
    EXPECT_EQ(t.Items[0].Value2, 0.25);
}

TEST(FHRSettings, FactorAndFlaggedCount) {
    struct Case {
        double v1, v2;
        long double factor;
        double diff;
    };
    // Values 3 and 1 give difference 2 and factor 5,000,000, and 1 and 3 flip both signs. A zero
    // on either side, or two equal values, give difference 0 and factor 1.
    const Case cases[] = {
        {3.0, 1.0, 5000000.0L, 2.0},   {3.0, 0.0, 1.0L, 0.0},
        {0.0, 2.0, 1.0L, 0.0},         {2.0, 2.0, 1.0L, 0.0},  // equal values: no division by zero, the neutral factor
        {1.0, 3.0, -5000000.0L, -2.0},
    };
    for (const Case& c : cases) {
        TFHRSetting item;
        item.Value1 = c.v1;
        item.Value2 = c.v2;
        item.Factor = 7.0L;
        EXPECT_EQ(CalcFHRFactor(item), c.diff) << c.v1 << " " << c.v2;
        EXPECT_EQ(item.Factor, c.factor) << c.v1 << " " << c.v2;
    }

    TFHRSettings t;
    ASSERT_TRUE(FHRSettingsFromText(t, "3;1;1/1;1;0/4;2;1"));
    UpdateFHRSettings(t);
    EXPECT_EQ(t.FlaggedCount, 2);
    EXPECT_EQ(t.Items[2].Factor, 5000000.0L);
}

TEST(FHRSettings, TextForm) {
    TFHRSettings t;
    InitFHRSettings(t);
    t.Items[0] = {1.5, 0.0, 1.0L, true};
    t.Items[1] = {-2.0, 0.125, 1.0L, false};
    const std::string text = FHRSettingsToText(t);
    // Values get twelve decimals, except zero, which is written "0". Flags are "1" or "0", items
    // are joined by '/' and fields by ';'.
    std::string expected = "1.500000000000;0;1/-2.000000000000;0.125000000000;0";
    for (int i = 2; i < kFHRItemCount; ++i) expected += "/0;0;0";
    EXPECT_EQ(text, expected);

    t.FormatSettings.DecimalSeparator = ',';
    EXPECT_EQ(FHRSettingToText(t.Items[1], t.FormatSettings), "-2,000000000000;0,125000000000;0");

    // The text reads back into the same table.
    TFHRSettings back;
    back.FormatSettings.DecimalSeparator = ',';
    ASSERT_TRUE(FHRSettingsFromText(back, FHRSettingsToText(t)));
    for (int i = 0; i < kFHRItemCount; ++i) {
        EXPECT_EQ(back.Items[i].Value1, t.Items[i].Value1);
        EXPECT_EQ(back.Items[i].Value2, t.Items[i].Value2);
        EXPECT_EQ(back.Items[i].Flag, t.Items[i].Flag);
    }
}

TEST(FHRSettings, FlashImage) {
    TFHRSettings t;
    InitFHRSettings(t);
    t.Items[6] = {1.0, 2.0, 1.0L, true};  // item 7: the first of block 2
    t.Items[23] = {-4.5, 8.0, 1.0L, false};
    // Four 128-byte blocks, each led by its number 1 to 4, then six 17-byte items: Value1 and
    // Value2 as little-endian doubles and one flag byte. Item 7 therefore sits at 128 + 1 = 129,
    // its Value2 at 137 and its flag at 145.
    const std::string img = FHRSettingsToBytes(t);
    ASSERT_EQ(img.size(), 512u);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(img[128 * b], b + 1);
    EXPECT_EQ(LE64At(img, 129), 1.0);
    EXPECT_EQ(LE64At(img, 137), 2.0);
    EXPECT_EQ(img[145], 1);
    // Item 24 is the sixth of block 4.
    const size_t last = 3 * 128 + 1 + 5 * 17;
    EXPECT_EQ(LE64At(img, last), -4.5);
    EXPECT_EQ(LE64At(img, last + 8), 8.0);
    EXPECT_EQ(img[last + 16], 0);
    // Six items end at 1 + 6 * 17 = 103, so bytes 103 to 127 of every block must stay zero.
    for (int b = 0; b < 4; ++b)
        for (size_t i = 103; i < 128; ++i) EXPECT_EQ(img[128 * b + i], 0) << b << " " << i;
}

TEST(FHRSettings, FromThePlainCRecord) {
    QV_FHRSettings rec;
    std::memset(&rec, 0, sizeof rec);
    rec.Items[0].Value1 = 3.0;
    rec.Items[0].Value2 = 1.0;
    rec.Items[0].Flag = 5;
    rec.Items[1].Value1 = 2.0;
    rec.Items[1].Factor = 99.0L;  // not read: derived anew
    // Factors are derived from the values: 3 and 1 give 5,000,000, and 2 and 0 give the neutral 1,
    // whatever Factor held.
    const TFHRSettings t = FHRSettingsFromRecord(rec);
    EXPECT_TRUE(t.Items[0].Flag);
    EXPECT_EQ(t.Items[0].Factor, 5000000.0L);
    EXPECT_EQ(t.Items[1].Factor, 1.0L);
    EXPECT_EQ(t.FlaggedCount, 1);
}
