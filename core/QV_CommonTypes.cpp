#include "core/QV_CommonTypes.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "platform/Clock.h"
#include "qv_library_types.h"

namespace {
constexpr const char* kDeviceTypes[] = {"QV_Serial",  "QV_HID",     "QV_CDC",       "QV_Remote",     "QV_BinFile",
                                        "QV_TxtFile", "QV_RawFile", "QV_CAN_Tarsk", "QV_TCP_Device", "QV_TCP_Archive",
                                        "QV_Simul",   "QV_FPGAUSB", "QV_FPGANet"};
constexpr const char* kPeerTypes[] = {"unknown", "Coldfire", "ESP"};
constexpr const char* kStartStates[] = {"unknown", "ColdStart", "WarmStart"};
constexpr const char* kFPGATypes[] = {"unknown", "Altera", "MicroSemi"};

template <size_t N>
std::string Lookup(const char* const (&table)[N], unsigned v) {
    return v < N ? std::string(table[v]) : std::to_string(v);
}
}  // namespace

std::string DeviceTypeToStr(TQV_DeviceType t) { return Lookup(kDeviceTypes, t); }
std::string PeerTypeToStr(TQV_PeerType t) { return Lookup(kPeerTypes, t); }
std::string DeviceStartStateToStr(TQV_DeviceStartState s) { return Lookup(kStartStates, s); }
std::string FPGATypeToStr(TQV_FPGAType t) { return Lookup(kFPGATypes, t); }

TQV_Event::TQV_Event(void*, bool, bool, const char*) {}

uint64_t GetTickMs() { return platform::TickMs(); }

uint64_t TickDiff(uint64_t a, uint64_t b) { return b >= a ? b - a : b + 0x100000000ull - a; }

uint64_t TicksSince(uint64_t start) { return TickDiff(start, GetTickMs()); }

// ---- calibration and FHR tables ----

static_assert(sizeof(double) == 8, "the flash image holds 8-byte doubles");

namespace {

// A value other than 0 as fixed-point text with 12 decimals; 0 as "0".
std::string FHRValueToText(double v, const TFormatSettings& fs) {
    if (v == 0.0) return "0";
    char buf[512];
    if (std::isfinite(v) && std::fabs(v) < 1e22)
        std::snprintf(buf, sizeof buf, "%.12f", v);
    else
        std::snprintf(buf, sizeof buf, "%.15E", v);  // beyond fixed-point precision
    std::string out = buf;
    for (char& c : out)
        if (c == '.') c = fs.DecimalSeparator;
    return out;
}

void PutLE64(std::string& out, size_t pos, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) out[pos + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

}  // namespace

void ClearCalibrationData(TCalibrationData& data) { data.fill(0.0); }

void InitFHRSetting(TFHRSetting& item) {
    item.Value1 = 0.0;
    item.Value2 = 0.0;
    item.Factor = 1.0L;
    item.Flag = false;
}

double StrToFloatFS(const std::string& text, const TFormatSettings& fs) {
    const std::string t = Trim(text);
    // Accepted: [sign] digits [separator digits] [E [sign] digits], at least one digit.
    std::string plain;
    size_t i = 0;
    bool digits = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) plain += t[i++];
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) plain += t[i++], digits = true;
    if (i < t.size() && t[i] == fs.DecimalSeparator) {
        plain += '.';
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) plain += t[i++], digits = true;
    }
    bool ok = digits;
    if (ok && i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
        plain += 'e';
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) plain += t[i++];
        bool expDigits = false;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) plain += t[i++], expDigits = true;
        ok = expDigits;
    }
    ok = ok && i == t.size();
    double value = 0.0;
    if (ok) {
        const char* b = plain.data() + (plain[0] == '+' ? 1 : 0);
        const auto r = std::from_chars(b, plain.data() + plain.size(), value);
        ok = r.ec == std::errc() && r.ptr == plain.data() + plain.size();
    }
    if (!ok) throw EConvertError("'" + text + "' is not a valid floating point value");
    return value;
}

bool FHRSettingFromText(TFHRSetting& item, const std::string& text, const TFormatSettings& fs) {
    InitFHRSetting(item);
    std::vector<std::string> pieces;
    SplitToList(text, ";", pieces);
    if (pieces.size() < 3) return false;
    item.Value1 = StrToFloatFS(ReplaceDecimalSeparator(pieces[0], fs.DecimalSeparator), fs);
    item.Value2 = StrToFloatFS(ReplaceDecimalSeparator(pieces[1], fs.DecimalSeparator), fs);
    item.Flag = Trim(pieces[2]) != "0";
    return true;
}

std::string FHRSettingToText(const TFHRSetting& item, const TFormatSettings& fs) {
    return FHRValueToText(item.Value1, fs) + ";" + FHRValueToText(item.Value2, fs) + ";" + (item.Flag ? "1" : "0");
}

double CalcFHRFactor(TFHRSetting& item) {
    const double diff = item.Value1 - item.Value2;
    // Equal values would divide by zero: such an item keeps the neutral factor.
    if (item.Value1 == 0.0 || item.Value2 == 0.0 || diff == 0.0) {
        item.Factor = 1.0L;
        return 0.0;
    }
    item.Factor = 10000000.0L / static_cast<long double>(diff);
    return diff;
}

void InitFHRSettings(TFHRSettings& table) {
    for (TFHRSetting& item : table.Items) InitFHRSetting(item);
    table.Reserved = false;
}

void UpdateFHRSettings(TFHRSettings& table) {
    int32_t flagged = 0;
    for (TFHRSetting& item : table.Items) {
        CalcFHRFactor(item);
        if (item.Flag) ++flagged;
    }
    table.FlaggedCount = flagged;
}

std::string FHRSettingsToText(const TFHRSettings& table) {
    std::string out;
    for (size_t i = 0; i < table.Items.size(); ++i) {
        if (i > 0) out += "/";
        out += FHRSettingToText(table.Items[i], table.FormatSettings);
    }
    return out;
}

bool FHRSettingsFromText(TFHRSettings& table, const std::string& text) {
    InitFHRSettings(table);
    table.Text.clear();
    if (text.empty()) return true;
    try {
        std::vector<std::string> pieces;
        SplitToList(text, "/", pieces);
        for (size_t i = 0; i < table.Items.size() && i < pieces.size(); ++i) {
            if (!FHRSettingFromText(table.Items[i], pieces[i], table.FormatSettings)) {
                table.Text = "Format error";
                return false;
            }
        }
    } catch (const std::exception& e) {
        table.Text = e.what();
        return false;
    }
    return true;
}

std::string FHRSettingsToBytes(const TFHRSettings& table) {
    std::string out(kFHRImageSize, '\0');
    for (size_t block = 0; block < 4; ++block) {
        const size_t base = block * kFHRBlockSize;
        out[base] = static_cast<char>(block + 1);
        for (size_t k = 0; k < kFHRItemsPerBlock; ++k) {
            const TFHRSetting& item = table.Items[block * kFHRItemsPerBlock + k];
            const size_t pos = base + 1 + kFHRItemBytes * k;
            PutLE64(out, pos, item.Value1);
            PutLE64(out, pos + 8, item.Value2);
            out[pos + 16] = item.Flag ? 1 : 0;
        }
    }
    return out;
}

static_assert(sizeof(QV_FHRSettingItem) == 48 && offsetof(QV_FHRSettingItem, Value2) == 8 &&
                  offsetof(QV_FHRSettingItem, Factor) == 16 && offsetof(QV_FHRSettingItem, Flag) == 32 &&
                  sizeof(QV_FHRSettings) == 1152,
              "the C layout documented in qv_library_types.h");

TFHRSettings FHRSettingsFromRecord(const QV_FHRSettings& record) {
    TFHRSettings table;
    InitFHRSettings(table);
    for (int i = 0; i < kFHRItemCount; ++i) {
        table.Items[i].Value1 = record.Items[i].Value1;
        table.Items[i].Value2 = record.Items[i].Value2;
        table.Items[i].Flag = record.Items[i].Flag != 0;
    }
    UpdateFHRSettings(table);
    return table;
}
