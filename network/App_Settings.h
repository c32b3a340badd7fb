// A text settings file of "key=value" lines. Every typed read returns the stored value or, when
// the key is missing, adds the key with the default and returns the default, so a file read once
// lists every key the program knows. Writes change a line only when the value differs and save
// the file at once when auto-saving is on. Keys ignore case; lines are written with LF and read
// with LF or CR LF. The measuring-data archive keeps its state file with it.
//
// Not thread-safe: one owner uses it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TAppSettings {
public:
    // An empty list; auto-saving is read from "AutoSaveSettings" (added as "False").
    TAppSettings();

    // Loads name (created empty when missing), replacing the list. False with LastError() when
    // the file cannot be created or read; the list is then empty.
    bool LoadFromFile(const std::string& name);
    // Replaces the list with the lines of text (LF or CR LF).
    void LoadFromText(const std::string& text);
    // The lines, each followed by LF.
    std::string Text() const;
    // Writes "INI_Version" and, when a file name is set, the list to it (replaced in one step).
    // False with LastError() when writing failed.
    bool Save();
    bool SaveAs(const std::string& name);
    void SetAutoSave(bool on);

    std::string ReadString(const std::string& key, const std::string& defaultValue);
    // A value that is no decimal integer in range throws EConvertError.
    int32_t ReadInteger(const std::string& key, int32_t defaultValue);
    uint32_t ReadCardinal(const std::string& key, uint32_t defaultValue);
    // True exactly when the value is "True" (case-sensitive).
    bool ReadBool(const std::string& key, bool defaultValue);
    // An empty value gives NaN; a value that is no number throws EConvertError.
    double ReadFloat(const std::string& key, double defaultValue);
    char ReadCharacter(const std::string& key, char defaultValue);

    // Sets the value when it differs (an empty value removes the line), then saves when
    // auto-saving is on.
    void WriteString(const std::string& key, const std::string& value);
    void WriteInteger(const std::string& key, int32_t value);
    void WriteCardinal(const std::string& key, uint32_t value);
    void WriteBool(const std::string& key, bool value);
    // NaN removes the line.
    void WriteFloat(const std::string& key, double value);

    void DeleteKeysStartingWith(const std::string& prefix);
    bool HasKeyStartingWith(const std::string& prefix) const;
    void ReadINIVersion();
    void RaiseINIVersion(int32_t version);

    // The decimal separator of float texts ('.' unless set).
    void SetDecimalSeparator(char c) { FDecimalSeparator = c; }
    char DecimalSeparator() const { return FDecimalSeparator; }
    // Normalises the decimal separator of a float text to c: the first of "." or "," found at
    // the second character or later is taken as the text's separator, and every occurrence of it
    // from there on is replaced by c (an occurrence at the first character stops it).
    static std::string NormaliseDecimalSeparator(std::string s, char c);

    const std::vector<std::string>& Lines() const { return FLines; }
    int Count() const { return static_cast<int>(FLines.size()); }
    bool AutoSave() const { return FAutoSave; }
    const std::string& FileName() const { return FFileName; }
    bool HadLines() const { return FHadLines; }
    int32_t INIVersion() const { return FINIVersion; }
    const std::string& LastError() const { return FLastError; }

private:
    // Index of the first line whose name (the text before its first "=") equals key, ignoring
    // case; -1 when none.
    int IndexOfName(const std::string& key) const;
    // The stored value; false when the key is missing.
    bool Find(const std::string& key, std::string& value) const;
    void Add(const std::string& key, const std::string& value);
    std::string FloatText(double value) const;

    std::vector<std::string> FLines;
    bool FAutoSave = false;
    std::string FFileName;
    bool FHadLines = false;
    int32_t FINIVersion = 0;
    char FDecimalSeparator = '.';
    bool FSaving = false;  // Save writes "INI_Version", which must not save again
    std::string FLastError;
};
