// The settings file: reads that add their default, writes only on a change, the float rules,
// keys without case, LF written and LF or CR LF read.
#include <gtest/gtest.h>

#include <cmath>

#include "core/QV_Exceptions.h"
#include "log_test_support.h"
#include "network/App_Settings.h"

namespace {

using logtest::ReadFile;
using logtest::TempDir;

// Writes the bytes unchanged in binary mode, so a test can put CR LF endings and odd lines into a
// file before loading it; a failed open ends only this helper, not the calling test.
void WriteText(const std::string& name, const std::string& text) {
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A fresh object already holds AutoSaveSettings, which reads as False. The expected text shows
// INI_Version=0 added after it on save, and the saved name becomes the object's file name.
TEST(AppSettings, ANewObjectSavedAtOnceWritesItsTwoLines) {
    TempDir dir;
    TAppSettings s;
    EXPECT_FALSE(s.AutoSave());
    ASSERT_TRUE(s.SaveAs(dir.File("a.ini")));
    EXPECT_EQ(ReadFile(dir.File("a.ini")), "AutoSaveSettings=False\nINI_Version=0\n");
    EXPECT_EQ(s.FileName(), dir.File("a.ini"));
}

// Each read of a missing key appends key=default in the order of the reads, while reads of present
// keys add nothing. The saved file is therefore the five loaded lines plus six appended ones,
// ending with INI_Version.
TEST(AppSettings, ReadsAddTheirDefaultsAndTheFileListsThem) {
    TempDir dir;
    const std::string name = dir.File("b.ini");
    WriteText(name, "Name=x\r\nCount=7\n\nflag=True\nno separator line\n");
    TAppSettings s;
    ASSERT_TRUE(s.LoadFromFile(name));
    EXPECT_TRUE(s.HadLines());
    // The five lines are Name, Count, the empty line, flag and the line without '='.
    EXPECT_EQ(s.Lines().size(), 5u) << "CR LF and LF lines; the empty line kept";
    EXPECT_EQ(s.ReadString("name", "d"), "x") << "keys ignore case";
    EXPECT_EQ(s.ReadInteger("COUNT", 0), 7);
    EXPECT_EQ(s.ReadCardinal("count", 0), 7u);
    EXPECT_TRUE(s.ReadBool("Flag", false));
    EXPECT_EQ(s.ReadInteger("DataListCount", 0), 0);
    EXPECT_EQ(s.ReadString("no separator line", "d"), "d") << "a line without '=' names nothing";
    EXPECT_EQ(s.ReadCharacter("Sep", ','), ',');
    // The value "x" is present, so its first character is returned instead of the default.
    EXPECT_EQ(s.ReadCharacter("Name", ','), 'x');
    EXPECT_FALSE(s.ReadBool("Other", false));
    EXPECT_TRUE(s.ReadBool("Other2", true));
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(ReadFile(name),
              "Name=x\nCount=7\n\nflag=True\nno separator line\nDataListCount=0\nno separator line=d\nSep=,\n"
              "Other=False\nOther2=True\nINI_Version=0\n");
}

// "12x" and 2147483648, one past the signed 32-bit maximum, must throw. Spaces around -5 are
// accepted, and a negative cardinal throws.
TEST(AppSettings, ValuesThatAreNoNumbersAndBooleansOfOtherCase) {
    TAppSettings s;
    s.LoadFromText("i=12x\nj= -5 \nk=2147483648\nb=true\nc=\nu=-1\n");
    EXPECT_THROW(s.ReadInteger("i", 0), EConvertError);
    EXPECT_EQ(s.ReadInteger("j", 0), -5);
    EXPECT_THROW(s.ReadInteger("k", 0), EConvertError);
    EXPECT_THROW(s.ReadCardinal("u", 0), EConvertError);
    EXPECT_FALSE(s.ReadBool("b", true)) << "only \"True\" is true";
    EXPECT_EQ(s.ReadCharacter("c", 'z'), 'z') << "an empty value gives the default";
}

// Either '.' or ',' in the text reads as the decimal point, whichever separator is set, and spaces
// around the number are allowed.
TEST(AppSettings, FloatsAndTheDecimalSeparator) {
    const struct {
        const char* text;
        char separator;
        double value;
    } cases[] = {
        {"1,5", '.', 1.5}, {"1.5", ',', 1.5}, {"-2,25", '.', -2.25}, {"1E3", '.', 1000}, {" 0.5 ", '.', 0.5},
    };
    for (const auto& c : cases) {
        TAppSettings s;
        s.SetDecimalSeparator(c.separator);
        s.LoadFromText(std::string("f=") + c.text);
        EXPECT_DOUBLE_EQ(s.ReadFloat("f", 0), c.value) << c.text << " with " << c.separator;
    }
    TAppSettings s;
    s.LoadFromText("empty=\nbad=1.2.3x\n");
    // An empty value reads as NaN, not as the default 7.
    EXPECT_TRUE(std::isnan(s.ReadFloat("empty", 7)));
    EXPECT_THROW(s.ReadFloat("bad", 0), EConvertError);
    EXPECT_DOUBLE_EQ(s.ReadFloat("missing", 2.5), 2.5);
    EXPECT_TRUE(std::isnan(s.ReadFloat("missingNaN", NAN)));
    s.SetDecimalSeparator(',');
    s.WriteFloat("w", 0.125);
    EXPECT_EQ(s.ReadString("w", ""), "0,125");
    EXPECT_EQ(s.Lines()[2], "missing=2.5");
    EXPECT_EQ(s.Lines()[3], "missingNaN=") << "a NaN default is added as an empty value";

    // '.' is looked for before ','. Every occurrence of the found character becomes the separator,
    // unless it sits at position 0, which leaves the text as it is.
    EXPECT_EQ(TAppSettings::NormaliseDecimalSeparator("1.000.5", ','), "1,000,5");
    EXPECT_EQ(TAppSettings::NormaliseDecimalSeparator(".5", ','), ".5") << "a separator at the first character stays";
    EXPECT_EQ(TAppSettings::NormaliseDecimalSeparator(",5", '.'), ",5");
    EXPECT_EQ(TAppSettings::NormaliseDecimalSeparator("1,5.5", ','), "1,5,5") << "'.' is found first";
}

// Loading a missing file creates it empty. With AutoSave on, each write that changes a value saves
// at once, while an equal value under a differently cased key neither changes nor saves, which the
// overwritten file shows.
TEST(AppSettings, WritesChangeOnlyWhatDiffersAndAutoSave) {
    TempDir dir;
    const std::string name = dir.File("c.ini");
    TAppSettings s;
    ASSERT_TRUE(s.LoadFromFile(name));
    EXPECT_FALSE(s.HadLines());
    EXPECT_EQ(ReadFile(name), "") << "a missing file is created empty";
    EXPECT_TRUE(s.Lines().empty());
    s.SetAutoSave(true);
    EXPECT_EQ(ReadFile(name), "AutoSaveSettings=True\nINI_Version=0\n");
    s.WriteString("Key", "v");
    EXPECT_EQ(ReadFile(name), "AutoSaveSettings=True\nINI_Version=0\nKey=v\n");
    WriteText(name, "changed elsewhere\n");
    s.WriteString("KEY", "v");
    EXPECT_EQ(ReadFile(name), "changed elsewhere\n") << "the same value: no change, no save";
    // NaN removes the key's line, so the next read appends Key=3 at the end.
    s.WriteFloat("Key", NAN);
    EXPECT_EQ(ReadFile(name), "AutoSaveSettings=True\nINI_Version=0\n") << "NaN removes the line";
    EXPECT_DOUBLE_EQ(s.ReadFloat("Key", 3), 3);
    EXPECT_EQ(s.Lines().back(), "Key=3");
    s.WriteInteger("n", 5);
    s.WriteBool("b", true);
    // 4000000000 is above the signed 32-bit range, so this checks that cardinals are written
    // unsigned.
    s.WriteCardinal("c", 4000000000u);
    EXPECT_EQ(ReadFile(name), "AutoSaveSettings=True\nINI_Version=0\nKey=3\nn=5\nb=True\nc=4000000000\n");
}

// Prefix matching ignores case, so both CurrentFile lines go and two lines remain. RaiseINIVersion
// only raises: 2 leaves 3, while 4 sets 4, which Save stores in the INI_Version line.
TEST(AppSettings, PrefixesAndVersion) {
    TAppSettings s;
    s.LoadFromText("CurrentFile1=a\ncurrentfile2=b\nOther=c\nINI_Version=3\n");
    EXPECT_TRUE(s.HasKeyStartingWith("CurrentFile"));
    s.DeleteKeysStartingWith("CurrentFile");
    EXPECT_FALSE(s.HasKeyStartingWith("currentFILE"));
    EXPECT_EQ(s.Lines().size(), 2u);
    s.ReadINIVersion();
    EXPECT_EQ(s.INIVersion(), 3);
    s.RaiseINIVersion(2);
    EXPECT_EQ(s.INIVersion(), 3);
    s.RaiseINIVersion(4);
    s.Save();
    EXPECT_EQ(s.ReadInteger("INI_Version", 0), 4);
}

}  // namespace
