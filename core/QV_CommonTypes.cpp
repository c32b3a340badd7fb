/*
 * Implements the kind names, the tick helpers, the FHR table's text and flash-image conversions,
 * and the second-generation frame's parsing, rebuilding and log texts. FHR text parsing runs
 * FHRSettingsFromText, then FHRSettingFromText, then StrToFloatFS; the last throws, and only the
 * table level catches and records the message in Text. Frames enter through ExtractTransmitReport
 * and leave as wire bytes, payload or decoder report. The helpers that read the values area check
 * IsTransmitReportValid first, except Value(i), which bounds only the slot index.
 */
#include "core/QV_CommonTypes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "platform/Clock.h"

namespace {
constexpr const char* kDeviceTypes[] = {"QV_Serial",  "QV_HID",     "QV_CDC",       "QV_Remote",     "QV_BinFile",
                                        "QV_TxtFile", "QV_RawFile", "QV_CAN_Tarsk", "QV_TCP_Device", "QV_TCP_Archive",
                                        "QV_Simul",   "QV_FPGAUSB", "QV_FPGANet"};
constexpr const char* kPeerTypes[] = {"unknown", "Coldfire", "ESP"};
constexpr const char* kStartStates[] = {"unknown", "ColdStart", "WarmStart"};
constexpr const char* kFPGATypes[] = {"unknown", "Altera", "MicroSemi"};

template <size_t N>
std::string Lookup(const char* const (&table)[N], unsigned v) {
    // A value past the table yields its number as text, e.g. "13" for a device type without a
    // name.
    return v < N ? std::string(table[v]) : std::to_string(v);
}
}  // namespace

std::string DeviceTypeToStr(TQV_DeviceType t) { return Lookup(kDeviceTypes, t); }
std::string PeerTypeToStr(TQV_PeerType t) { return Lookup(kPeerTypes, t); }
std::string DeviceStartStateToStr(TQV_DeviceStartState s) { return Lookup(kStartStates, s); }
std::string FPGATypeToStr(TQV_FPGAType t) { return Lookup(kFPGATypes, t); }

// All four arguments are discarded; ev_ is default-constructed.
TQV_Event::TQV_Event(void*, bool, bool, const char*) {}

uint64_t GetTickMs() { return platform::TickMs(); }

// A b below a counts as one wrap of a 32-bit tick: a = 0xFFFFFF00, b = 0x10 gives 0x10 +
// 0x100000000 - 0xFFFFFF00 = 0x110.
uint64_t TickDiff(uint64_t a, uint64_t b) { return b >= a ? b - a : b + 0x100000000ull - a; }

uint64_t TicksSince(uint64_t start) { return TickDiff(start, GetTickMs()); }

// ---- calibration and FHR tables ----

static_assert(sizeof(double) == 8, "the flash image holds 8-byte doubles");

namespace {

// A value other than 0 as fixed-point text with 12 decimals; 0 as "0".
std::string FHRValueToText(double v, const TFormatSettings& fs) {
    // Zero is written as plain "0", not with twelve zero decimals.
    if (v == 0.0) return "0";
    char buf[512];
    // Below 1e22 the fixed form needs at most about 37 characters; infinities, NaN and larger
    // magnitudes use exponent form, whose point is replaced as well.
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
    // Bytes go out least significant first whatever the host order; out must already be at least
    // pos + 8 long.
    for (int i = 0; i < 8; ++i) out[pos + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

}  // namespace

void ClearCalibrationData(TCalibrationData& data) { data.fill(0.0); }

void InitFHRSetting(TFHRSetting& item) {
    item.Value1 = 0.0;
    item.Value2 = 0.0;
    // Factor 1 is the same neutral value CalcFHRFactor gives an unusable item.
    item.Factor = 1.0L;
    item.Flag = false;
}

double StrToFloatFS(const std::string& text, const TFormatSettings& fs) {
    const std::string t = Trim(text);
    // Accepted: [sign] digits [separator digits] [E [sign] digits], at least one digit.
    std::string plain;
    size_t i = 0;
    bool digits = false;
    // With ',' as separator, " -1,5E3 " becomes "-1.5e3" and yields -1500; "1e", "," and "1.5" are
    // rejected.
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
        // from_chars takes a leading '-' but not '+', so a '+' is skipped; plain is non-empty
        // because ok needs a digit.
        const char* b = plain.data() + (plain[0] == '+' ? 1 : 0);
        const auto r = std::from_chars(b, plain.data() + plain.size(), value);
        // A magnitude beyond double range makes from_chars report an error, which also throws
        // below.
        ok = r.ec == std::errc() && r.ptr == plain.data() + plain.size();
    }
    if (!ok) throw EConvertError("'" + text + "' is not a valid floating point value");
    return value;
}

bool FHRSettingFromText(TFHRSetting& item, const std::string& text, const TFormatSettings& fs) {
    // Initialising first makes a false return leave defaults; a throw on the second value leaves
    // Value1 already set.
    InitFHRSetting(item);
    std::vector<std::string> pieces;
    SplitToList(text, ";", pieces);
    // Pieces after the third are ignored.
    if (pieces.size() < 3) return false;
    item.Value1 = StrToFloatFS(ReplaceDecimalSeparator(pieces[0], fs.DecimalSeparator), fs);
    item.Value2 = StrToFloatFS(ReplaceDecimalSeparator(pieces[1], fs.DecimalSeparator), fs);
    // Any flag text other than "0", even an empty one, sets the flag.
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
    // Value1 3 and Value2 1 give diff 2 and Factor 10000000 / 2 = 5000000.
    item.Factor = 10000000.0L / static_cast<long double>(diff);
    return diff;
}

void InitFHRSettings(TFHRSettings& table) {
    for (TFHRSetting& item : table.Items) InitFHRSetting(item);
    // FlaggedCount and Text keep whatever they held.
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
        // Items contain ';' and are joined by '/', the same characters the parse splits on.
        if (i > 0) out += "/";
        out += FHRSettingToText(table.Items[i], table.FormatSettings);
    }
    return out;
}

bool FHRSettingsFromText(TFHRSettings& table, const std::string& text) {
    InitFHRSettings(table);
    table.Text.clear();
    // Empty text is a successful parse to the initialised table.
    if (text.empty()) return true;
    try {
        std::vector<std::string> pieces;
        SplitToList(text, "/", pieces);
        // Fewer than 24 pieces leave the remaining items initialised; pieces past the 24th are
        // ignored.
        for (size_t i = 0; i < table.Items.size() && i < pieces.size(); ++i) {
            if (!FHRSettingFromText(table.Items[i], pieces[i], table.FormatSettings)) {
                table.Text = "Format error";
                return false;
            }
        }
    } catch (const std::exception& e) {
        // Items before the failing one keep their parsed values.
        table.Text = e.what();
        return false;
    }
    return true;
}

std::string FHRSettingsToBytes(const TFHRSettings& table) {
    std::string out(kFHRImageSize, '\0');
    for (size_t block = 0; block < 4; ++block) {
        const size_t base = block * kFHRBlockSize;
        // The first byte holds block number 1..4; six 17-byte items fill bytes 1..102 and bytes
        // 103..127 stay zero.
        out[base] = static_cast<char>(block + 1);
        for (size_t k = 0; k < kFHRItemsPerBlock; ++k) {
            // block * 6 + k runs 0..23, so each of the 24 items is written once.
            const TFHRSetting& item = table.Items[block * kFHRItemsPerBlock + k];
            const size_t pos = base + 1 + kFHRItemBytes * k;
            PutLE64(out, pos, item.Value1);
            PutLE64(out, pos + 8, item.Value2);
            out[pos + 16] = item.Flag ? 1 : 0;
        }
    }
    return out;
}

// ---- second-generation card frame ----

namespace {

uint32_t LE16(const std::string& b, size_t p) {
    // No bounds check: callers first make sure p + 1 (p + 3 for LE32) lies inside b.
    return static_cast<uint32_t>(static_cast<uint8_t>(b[p])) | static_cast<uint32_t>(static_cast<uint8_t>(b[p + 1])) << 8;
}

uint32_t LE32(const std::string& b, size_t p) { return LE16(b, p) | LE16(b, p + 2) << 16; }

uint64_t SlotLE64(const TTransmitReport& frame, int32_t i) {
    uint64_t v = 0;
    // Byte 8i ends up least significant, matching the wire's little-endian order.
    for (int k = 7; k >= 0; --k) v = v << 8 | frame.Values[static_cast<size_t>(8 * i + k)];
    return v;
}

void PutLE(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The values area as sent: 8 x ValueCount bytes of a valid frame.
std::string ValuesArea(const TTransmitReport& frame) {
    // Its callers check validity first, so 8 x ValueCount is at most 192 and stays inside Values.
    return std::string(reinterpret_cast<const char*>(frame.Values.data()), 8u * frame.ValueCount);
}

bool IsDataType(uint8_t type) { return type < kFrameMessage; }

}  // namespace

double TTransmitReport::Value(int32_t i) const {
    // Slots are bounded by the array, not by ValueCount: a slot past the count reads as whatever
    // bytes it holds.
    if (i < 0 || i >= kTransmitReportMaxValues) return 0.0;
    const uint64_t bits = SlotLE64(*this, i);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

bool IsTransmitReportValid(const TTransmitReport& frame) {
    return std::memcmp(frame.Magic, TransmitReportMagic, 4) == 0 && frame.ValueCount <= kTransmitReportMaxValues;
}

int32_t TransmitReportHeaderSize() { return kTransmitReportHeaderSize; }
int32_t TransmitReportMaxSize() { return kTransmitReportMaxSize; }

int32_t TransmitReportValuesSize(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) ? 8 * frame.ValueCount : -1;
}

int32_t TransmitReportSize(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) ? kTransmitReportHeaderSize + 8 * frame.ValueCount : -1;
}

uint32_t TransmitReportBufferAddr(const TTransmitReport& frame) { return frame.AddressWord & 0xFFFFFu; }

uint32_t TransmitReportNextAddr(const TTransmitReport& frame) {
    // The 16-byte header is 4 words and each value 2 words: address 0x100 with 3 values gives
    // 0x10A.
    return TransmitReportBufferAddr(frame) + 2u * frame.ValueCount + 4u;
}

uint8_t TransmitReportUserID(const TTransmitReport& frame) {
    return static_cast<uint8_t>(((frame.AddressWord >> 20) & 0x0F) + 1);
}

uint8_t TransmitReportChecksum(const TTransmitReport& frame) { return static_cast<uint8_t>(frame.AddressWord >> 24); }

int32_t TransmitReportGateMs(const TTransmitReport& frame) {
    // The low four bits index IntervalMsByCode, so the index is 0..15.
    return IsTransmitReportData(frame) ? IntervalMsByCode[frame.FrameType & 0x0F] : -1;
}

uint16_t TransmitReportMessageCode(const TTransmitReport& frame) {
    return IsTransmitReportMessage(frame) ? frame.Info : 0;
}

std::string GetTransmitReportMagic(const std::string& bytes) { return bytes.substr(0, 4); }

bool IsTransmitReportMagic(const std::string& bytes) { return bytes.compare(0, 4, TransmitReportMagic) == 0; }

bool IsTransmitReportData(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) && IsDataType(frame.FrameType);
}
bool IsTransmitReportMessage(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) && frame.FrameType == kFrameMessage;
}
bool IsTransmitReportTimestamp(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) && frame.FrameType == kFrameTimestamp;
}
bool IsTransmitReportStatus(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) && frame.FrameType == kFrameStatus;
}
bool IsTransmitReportBufferCleared(const TTransmitReport& frame) {
    return IsTransmitReportStatus(frame) && frame.Info == kFrameInfoBufferCleared;
}
bool IsTransmitReportHeader(const TTransmitReport& frame) {
    return IsTransmitReportStatus(frame) && frame.Info != kFrameInfoBufferCleared;
}
bool IsTransmitReportFlags(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) && frame.FrameType == kFrameFlags;
}
bool IsTransmitReportTools(const TTransmitReport& frame) {
    return IsTransmitReportValid(frame) && (frame.FrameType == kFrameTools || frame.FrameType == kFrameToolsNoLength);
}
bool IsTransmitReportDebug(const std::string& bytes) {
    // Only the type byte is examined; the magic is not checked.
    return bytes.size() > 4 && static_cast<uint8_t>(bytes[4]) == kFrameDebug;
}

bool ExtractTransmitReport(TTransmitReport& frame, const std::string& bytes, bool headerOnly) {
    frame = TTransmitReport();
    // Both checks come before any field is read, so the LE16 and LE32 reads below stay inside
    // bytes.
    if (bytes.size() < static_cast<size_t>(kTransmitReportHeaderSize) || !IsTransmitReportMagic(bytes)) return false;
    const uint8_t count = static_cast<uint8_t>(bytes[5]);
    // The count is checked before the size is computed, which caps the required size at 208.
    if (count > kTransmitReportMaxValues) return false;
    const size_t size = static_cast<size_t>(kTransmitReportHeaderSize) + 8u * count;
    if (!headerOnly && bytes.size() < size) return false;
    std::memcpy(frame.Magic, bytes.data(), 4);
    frame.FrameType = static_cast<uint8_t>(bytes[4]);
    frame.ValueCount = count;
    frame.Info = static_cast<uint16_t>(LE16(bytes, 6));
    frame.Counter = LE32(bytes, 8);
    frame.AddressWord = LE32(bytes, 12);
    // With headerOnly, Values stays zero while ValueCount still holds the announced count.
    if (!headerOnly) std::memcpy(frame.Values.data(), bytes.data() + kTransmitReportHeaderSize, 8u * count);
    return true;
}

std::string TransmitReportToBytes(const TTransmitReport& frame) {
    if (!IsTransmitReportValid(frame)) return std::string();
    // Written field by field little-endian, this reproduces the bytes of a frame that
    // ExtractTransmitReport read in full.
    std::string out(frame.Magic, 4);
    out += static_cast<char>(frame.FrameType);
    out += static_cast<char>(frame.ValueCount);
    PutLE(out, frame.Info, 2);
    PutLE(out, frame.Counter, 4);
    PutLE(out, frame.AddressWord, 4);
    return out + ValuesArea(frame);
}

std::string TransmitReportPayload(const TTransmitReport& frame) {
    if (!IsTransmitReportValid(frame) || IsDataType(frame.FrameType)) return std::string();
    const std::string area = ValuesArea(frame);
    if (frame.FrameType == kFrameToolsNoLength) return area;
    // A frame without values has no length byte: its payload is empty.
    if (area.empty()) return std::string();
    const size_t length = static_cast<uint8_t>(area[0]);
    // A 16-byte area whose first byte is 5 gives bytes 1..5; a length byte of 200 is cut to the 15
    // bytes present.
    return area.substr(1, std::min(length, area.size() - 1));
}

std::string MakeTimestampReport(uint32_t counter100ms) {
    return std::string("\x70\x16", 2) + DWordToBEBytes(counter100ms);
}

std::string TransmitReportToReport(const TTransmitReport& frame) {
    if (!IsTransmitReportValid(frame)) return std::string();
    // Data frame: its type byte, a zero byte, then the raw values area.
    if (IsDataType(frame.FrameType)) return std::string{static_cast<char>(frame.FrameType), '\0'} + ValuesArea(frame);
    switch (frame.FrameType) {
        case kFrameMessage:
            return WordToBEBytes(frame.Info) + TransmitReportPayload(frame);
        case kFrameTimestamp: {
            // With values the report keeps the frame's length: the counter, then the values area
            // after its first four bytes.
            std::string report = MakeTimestampReport(frame.Counter);
            // For two values that is 6 + 16 - 4 = 18 bytes.
            if (frame.ValueCount > 0) report += ValuesArea(frame).substr(4);
            return report;
        }
        case kFrameStatus:
            if (frame.Info == kFrameInfoBufferCleared) return std::string("\x70\x22", 2);
            // Info goes low byte first here.
            return std::string("\x70\x20", 2) + static_cast<char>(frame.Info & 0xFF) + static_cast<char>(frame.Info >> 8);
        case kFrameFlags: {
            std::string report("\x71\x00", 2);
            for (int32_t i = 0; i < frame.ValueCount; ++i)
                report += " " + IntToHex(static_cast<uint32_t>(SlotLE64(frame, i)), 8);
            return report;
        }
        default:
            // Tools, debug and types without a meaning of their own: the frame after its magic as hex.
            return std::string("\x7F\x20", 2) + StrToHex(TransmitReportToBytes(frame).substr(4));
    }
}

std::string CheckTransmitReportSum(const TTransmitReport& frame) {
    if (!IsTransmitReportValid(frame)) return "Invalid frame: " + TransmitReportHeaderText(frame);
    unsigned sum = 0;
    // The checksum byte inside AddressWord is among the summed bytes, so a consistent frame totals
    // 0.
    for (const char c : TransmitReportToBytes(frame)) sum += static_cast<uint8_t>(c);
    sum &= 0xFF;
    if (sum == 0) return std::string();
    return "CheckSum: " + IntToHex(TransmitReportChecksum(frame), 2) + " Sum: " + IntToHex(sum, 2);
}

std::string TransmitReportHeaderText(const TTransmitReport& frame) {
    // Safe on invalid frames too: only header fields are read, never Values.
    const uint8_t type = frame.FrameType;
    std::string text = "Magic: " + std::string(frame.Magic, 4) + " Type: 0x" + IntToHex(type, 2) +
                       " ValueCount: " + std::to_string(frame.ValueCount);
    if (type == kFrameMessage)
        text += " Message: 0x" + IntToHex(frame.Info, 4);
    else if (type == kFrameStatus && frame.Info != kFrameInfoBufferCleared)
        text += " Header: 0x" + IntToHex(frame.Info, 4);
    else
        text += " FPGAtime: " + std::to_string(frame.Info);
    if (IsDataType(type) || type == kFrameTimestamp)
        text += " 100msCounter: " + std::to_string(frame.Counter);
    else
        text += " Flags: 0x" + IntToHex(frame.Counter, 8);
    text += " CheckSum: 0x" + IntToHex(TransmitReportChecksum(frame), 2) + " UserID: 0x" +
            IntToHex(TransmitReportUserID(frame) - 1u, 1) + " BufferPtr: 0x" +
            IntToHex(TransmitReportBufferAddr(frame), 5);
    return text;
}

std::string TransmitReportText(const TTransmitReport& frame) {
    std::string text = TransmitReportHeaderText(frame);
    // Stopping here keeps ValuesArea from ever seeing a count above 24.
    if (!IsTransmitReportValid(frame)) return text + " Invalid frame";
    text += " Values: ";
    // For flag and debug frames each slot is a 64-bit number printed in 16 hex digits.
    const bool words = frame.FrameType == kFrameFlags || frame.FrameType == kFrameDebug;
    const std::string area = ValuesArea(frame);
    for (int32_t i = 0; i < frame.ValueCount; ++i) {
        if (i > 0) text += "; ";
        // A double as its bytes in memory order, which are the bytes as received.
        text += "0x" + (words ? IntToHex(SlotLE64(frame, i), 16) : StrToHex(area.substr(8u * i, 8)));
    }
    return text;
}
