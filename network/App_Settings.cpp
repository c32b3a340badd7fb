/*
 * Settings are held as a list of raw lines, and LoadFromFile or LoadFromText fills that list.
 * Reads look a key up through IndexOfName and Find; when the key is missing, Add appends it
 * without saving. Writes go through WriteString, which edits, appends or erases one line and then
 * calls Save when auto-saving is on. Save first stores "INI_Version" through that same path, with
 * FSaving blocking a nested save, and then replaces the file with Text(). Numbers are parsed with
 * std::from_chars after trimming and skipping one leading '+'.
 */
#include "network/App_Settings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "platform/Files.h"

namespace {

// A settings file is a few lines; anything this large is not one.
constexpr size_t kMaxSettingsFile = 16u << 20;

// Only 'A'..'Z' are folded, for example 65 becomes 97; bytes above 127 stay as they are, so case
// is ignored for ASCII letters only.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Compares the first n characters of a with the whole of b, so lengths must match first: "Key"
// never equals "Keys".
bool EqualIgnoringCase(const char* a, size_t n, const std::string& b) {
    if (n != b.size()) return false;
    for (size_t i = 0; i < n; ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Matches against the start of the whole line, not just its name, so an empty prefix matches every
// line.
bool StartsIgnoringCase(const std::string& line, const std::string& prefix) {
    return line.size() >= prefix.size() && EqualIgnoringCase(line.data(), prefix.size(), prefix);
}

// The text without the blanks (code 32 and below) at both ends, as the number conversions take it.
std::string NumberText(const std::string& s) { return Trim(s); }

}  // namespace

// The list is still empty here, so the lookup always misses: FAutoSave becomes false and the one
// default line is added.
TAppSettings::TAppSettings() { FAutoSave = ReadBool("AutoSaveSettings", false); }

// Lines split at each LF, and one CR before it is dropped; "a\r\n\nb" gives "a", "", "b". A
// trailing LF adds no empty line, and empty text gives no lines.
void TAppSettings::LoadFromText(const std::string& text) {
    FLines.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        FLines.emplace_back(text, start, stop - start);
        start = end + 1;
    }
}

// Loading "a\r\nb" and writing it back gives "a\nb\n".
std::string TAppSettings::Text() const {
    std::string text;
    for (const std::string& line : FLines) {
        text += line;
        text += '\n';
    }
    return text;
}

// FFileName is set first, so a later Save targets this name even after a failed load. Exclusive
// creation treats EEXIST as success, because the file then exists anyway. The read is capped at 16
// << 20 = 16777216 bytes.
bool TAppSettings::LoadFromFile(const std::string& name) {
    FFileName = name;
    FLines.clear();
    FHadLines = false;
    FLastError.clear();
    int err = 0;
    if (!platform::PathExists(name)) {
        platform::File f = platform::File::Open(name, platform::kFileWrite | platform::kFileExclusive, err, 0644);
        if (!f.IsOpen() && err != EEXIST) {
            FLastError = platform::ErrorText(err);
            return false;
        }
    }
    std::string text;
    if (!platform::ReadWholeFile(name, text, err, kMaxSettingsFile)) {
        FLastError = platform::ErrorText(err);
        return false;
    }
    LoadFromText(text);
    FHadLines = !FLines.empty();
    return true;
}

// WriteInteger can reach Save again through WriteString when auto-saving is on; FSaving makes that
// inner call return at once, so only this call writes. Without a file name, the version line is
// still updated in the list.
bool TAppSettings::Save() {
    if (FSaving) return true;
    FSaving = true;
    WriteInteger("INI_Version", FINIVersion);
    FSaving = false;
    if (FFileName.empty()) return true;
    int err = 0;
    if (!platform::ReplaceFileContent(FFileName, Text(), err)) {
        FLastError = platform::ErrorText(err);
        return false;
    }
    FLastError.clear();
    return true;
}

bool TAppSettings::SaveAs(const std::string& name) {
    FFileName = name;
    return Save();
}

// FAutoSave is set before the write, so switching on saves the file at once, while switching off
// leaves that change unsaved.
void TAppSettings::SetAutoSave(bool on) {
    FAutoSave = on;
    WriteBool("AutoSaveSettings", on);
}

// A line without '=' never matches. The name is not trimmed, so "Key =1" does not match "Key".
// With duplicate names, the first one wins.
int TAppSettings::IndexOfName(const std::string& key) const {
    for (size_t i = 0; i < FLines.size(); ++i) {
        const std::string& line = FLines[i];
        const size_t eq = line.find('=');
        if (eq != std::string::npos && EqualIgnoringCase(line.data(), eq, key)) return static_cast<int>(i);
    }
    return -1;
}

// The value is everything after the first '=', blanks included: "a=b=c" gives "b=c".
bool TAppSettings::Find(const std::string& key, std::string& value) const {
    const int i = IndexOfName(key);
    if (i < 0) return false;
    const std::string& line = FLines[static_cast<size_t>(i)];
    value = line.substr(line.find('=') + 1);
    return true;
}

// Appends even if the key exists, and never saves, even when auto-saving is on.
void TAppSettings::Add(const std::string& key, const std::string& value) { FLines.push_back(key + "=" + value); }

std::string TAppSettings::ReadString(const std::string& key, const std::string& defaultValue) {
    std::string value;
    if (Find(key, value)) return value;
    Add(key, defaultValue);
    return defaultValue;
}

namespace {

// A decimal integer of type T (optional sign, blanks around it); throws EConvertError otherwise.
template <typename T>
T IntegerValue(const std::string& value) {
    // " 42 " is trimmed to "42" and gives 42. "4x" stops before the end and throws, and so does a
    // value out of T's range. For uint32_t, "-1" throws.
    const std::string s = NumberText(value);
    T v = 0;
    const char* end = s.data() + s.size();
    const char* first = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(first, end, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != end)
        throw EConvertError("'" + value + "' is not a valid integer value");
    return v;
}

}  // namespace

// A stored value that is present but invalid throws instead of falling back to the default.
int32_t TAppSettings::ReadInteger(const std::string& key, int32_t defaultValue) {
    std::string value;
    if (Find(key, value)) return IntegerValue<int32_t>(value);
    Add(key, std::to_string(defaultValue));
    return defaultValue;
}

uint32_t TAppSettings::ReadCardinal(const std::string& key, uint32_t defaultValue) {
    std::string value;
    if (Find(key, value)) return IntegerValue<uint32_t>(value);
    Add(key, std::to_string(defaultValue));
    return defaultValue;
}

// "true" or "1" give false.
bool TAppSettings::ReadBool(const std::string& key, bool defaultValue) {
    std::string value;
    if (Find(key, value)) return value == "True";
    Add(key, BoolToStr(defaultValue));
    return defaultValue;
}

// A '.' at index 1 or later wins over a comma. With c = ',', "1,234.5" becomes "1,234,5". Each
// pass searches from the start again and stops at an occurrence at index 0. Returning early when
// found equals c keeps the loop from replacing a character with itself forever.
std::string TAppSettings::NormaliseDecimalSeparator(std::string s, char c) {
    char found = 0;
    const size_t dot = s.find('.'), comma = s.find(',');
    if (dot != std::string::npos && dot >= 1)
        found = '.';
    else if (comma != std::string::npos && comma >= 1)
        found = ',';
    if (found == 0 || found == c) return s;
    for (size_t p = s.find(found); p != std::string::npos && p >= 1; p = s.find(found)) s[p] = c;
    return s;
}

// NaN gives empty text, which WriteString takes as removing the line.
std::string TAppSettings::FloatText(double value) const {
    if (std::isnan(value)) return std::string();
    std::string s = FloatToGeneralStr(value);
    if (FDecimalSeparator != '.')
        for (char& ch : s)
            if (ch == '.') ch = FDecimalSeparator;
    return s;
}

// For a NaN default, Add stores "key=", which reads back as NaN through the empty-value case.
double TAppSettings::ReadFloat(const std::string& key, double defaultValue) {
    std::string value;
    if (!Find(key, value)) {
        Add(key, FloatText(defaultValue));
        return defaultValue;
    }
    if (value.empty()) return std::numeric_limits<double>::quiet_NaN();
    // With separator ',', "2.5" becomes "2,5" and then "2.5", giving 2.5. "1.234,5" becomes
    // "1,234,5" and then "1.234.5"; from_chars stops at the second '.', so it throws.
    std::string s = NumberText(NormaliseDecimalSeparator(value, FDecimalSeparator));
    // Converted with the file's separator: a '.' is no decimal point unless it is the separator.
    if (FDecimalSeparator != '.') {
        if (s.find('.') != std::string::npos) throw EConvertError("'" + value + "' is not a valid floating point value");
        for (char& ch : s)
            if (ch == FDecimalSeparator) ch = '.';
    }
    double v = 0;
    const char* end = s.data() + s.size();
    const char* first = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(first, end, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != end)
        throw EConvertError("'" + value + "' is not a valid floating point value");
    return v;
}

// Only the first character is kept: "ab" gives 'a'.
char TAppSettings::ReadCharacter(const std::string& key, char defaultValue) {
    std::string value;
    if (!Find(key, value)) {
        Add(key, std::string(1, defaultValue));
        return defaultValue;
    }
    return value.empty() ? defaultValue : value[0];
}

// A missing key written with an empty value equals the "old" empty text and returns early, so no
// empty line is added. Unchanged values return before any save.
void TAppSettings::WriteString(const std::string& key, const std::string& value) {
    const int i = IndexOfName(key);
    std::string* line = i < 0 ? nullptr : &FLines[static_cast<size_t>(i)];
    const size_t eq = line ? line->find('=') : 0;
    if ((line ? line->substr(eq + 1) : std::string()) == value) return;
    if (!line) {
        Add(key, value);
    } else if (value.empty()) {
        FLines.erase(FLines.begin() + i);
    } else {
        line->resize(eq + 1);
        *line += value;
    }
    if (FAutoSave) Save();
}

void TAppSettings::WriteInteger(const std::string& key, int32_t value) { WriteString(key, std::to_string(value)); }

void TAppSettings::WriteCardinal(const std::string& key, uint32_t value) { WriteString(key, std::to_string(value)); }

void TAppSettings::WriteBool(const std::string& key, bool value) { WriteString(key, BoolToStr(value)); }

void TAppSettings::WriteFloat(const std::string& key, double value) { WriteString(key, FloatText(value)); }

// Walks backwards so that each erase shifts only lines already visited; nothing is saved, even
// when auto-saving is on.
void TAppSettings::DeleteKeysStartingWith(const std::string& prefix) {
    for (size_t i = FLines.size(); i-- > 0;)
        if (StartsIgnoringCase(FLines[i], prefix)) FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(i));
}

bool TAppSettings::HasKeyStartingWith(const std::string& prefix) const {
    for (const std::string& line : FLines)
        if (StartsIgnoringCase(line, prefix)) return true;
    return false;
}

// A missing version line is added as "INI_Version=0".
void TAppSettings::ReadINIVersion() { FINIVersion = ReadInteger("INI_Version", 0); }

// The version only ever rises, and it reaches the file at the next Save.
void TAppSettings::RaiseINIVersion(int32_t version) {
    if (version > FINIVersion) FINIVersion = version;
}
