/*
 * Decodes a 16-bit measurement header word into mode, gate, reference, scale, scrambler and band
 * fields, and formats report status codes with their payloads into text lines. A TQVHeader decodes
 * its word on construction and in SetWord, and the Get...Text methods only read the fields that
 * decoding filled. BuildStatusLine starts each line with the code as four hex digits. It then
 * appends a payload rendering chosen by the code and by the report column: first generation,
 * second generation or simulated card. The helpers it uses read big-endian fields and hex digits
 * from the payload.
 */
#include "core/QV_Header.h"

#include <charconv>

#include "core/QV_DllCommon.h"
#include "core/QV_Exceptions.h"

const char* const GateNames[20] = {"1ms", "2ms", "5ms", "10ms", "20ms", "50ms", "100ms", "200ms", "500ms", "1s",
                                   "2s",  "5s",  "10s", "20s",  "50s",  "100s", "200s",  "500s",  "1000s", "2000s"};
const char* const ModeNames[7] = {"Phase",           "Phase Average", "Frequency", "Frequency Avg.", "Phase Difference",
                                  "Phase Avg Diff.", "Raw Data"};
const char* const ScramblerNames[4] = {"off", "Auto", "Trim", "used"};

std::string OnOffStr(bool on) { return on ? "ON" : "OFF"; }

TQVHeader::TQVHeader(uint16_t word) : FWord(word) { Decode(); }

// A leading "$" selects hexadecimal, otherwise the text is decimal. The whole rest must be digits
// of that base and at most 0xFFFF, else EConvertError is thrown. "$7015" and "28693" give the same
// word; "", "$", "$0x10", "12a" and "70000" all throw.
TQVHeader TQVHeader::CreateFromText(const std::string& text) {
    const bool hex = !text.empty() && text[0] == '$';
    const char* first = text.data() + (hex ? 1 : 0);
    const char* last = text.data() + text.size();
    uint32_t value = 0;
    const auto res = std::from_chars(first, last, value, hex ? 16 : 10);
    if (first == last || res.ec != std::errc() || res.ptr != last || value > 0xFFFF)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return TQVHeader(static_cast<uint16_t>(value));
}

void TQVHeader::SetWord(uint16_t word) {
    FWord = word;
    Decode();
}

void TQVHeader::Decode() {
    FModeValid = true;
    FGateValid = true;
    // Later steps only ever clear FGateValid, so 0xFFFF keeps the gate invalid. FModeValid is
    // recomputed from FMode below.
    if (FWord == 0xFFFF) {
        FModeValid = false;
        FGateValid = false;
    }
    // Read before the mask on the next line, which keeps only the low 15 bits in FWord; every
    // field below comes from the masked word.
    FDataLost = (FWord & hdrDataLost) != 0;
    FWord &= 0x7FFF;
    FMode = HeaderMode(FWord);
    FModeValid = FMode < 7;

    // Bits 8..11 give a gate code of 0..15, and the extension flag adds 13: code 5 with the flag
    // is index 18 ("1000s"). Code 0 with the flag, codes 14 and 15, and any index above 19 are
    // invalid, yet FGateIndex still holds the computed number, up to 28.
    const int32_t gateCode = (FWord >> 8) & 0x0F;
    const bool gateExt = (FWord & hdrGateExt) != 0;
    FGateIndex = gateCode;
    if ((gateCode == 0 && gateExt) || gateCode > 13) FGateValid = false;
    if (gateExt) FGateIndex += 13;
    if (FGateIndex > 19) FGateValid = false;

    // FGateValue follows the 1-2-5 series, matching GateNames in milliseconds: steps[index % 3]
    // times 10 to the power index / 3. Index 9 gives 1 * 10^3 = 1000 ("1s"); index 4 gives 2 * 10
    // = 20 ("20ms").
    static const int32_t steps[3] = {1, 2, 5};
    int32_t value = steps[FGateIndex % 3];
    for (int32_t i = 0; i < FGateIndex / 3; ++i) value *= 10;  // at most 2 * 10^9 for index 28
    FGateValue = value;

    FBits67 = (FWord >> 6) & 3;
    FReferenceMHz = (FWord & hdrRef5MHz) ? 5 : 10;
    FBit4On = (FWord & 0x0010) != 0;
    // Bits 4..5; bit 4 is also reported on its own as FBit4On.
    FScrambler = static_cast<uint8_t>((FWord >> 4) & 3);
    FBit3On = (FWord & 0x0008) != 0;
    FScale = (FWord & hdrHighScale) ? 1E+5 : 1E+3;
    FHighScale = (FWord & hdrHighScale) != 0;
    // Broadband replaces the narrowband reading of the bits: bits 6..7, reference and scale become
    // 0, 0 and 1.0, while FHighScale keeps the raw flag.
    if (FWord & hdrBroadband) {
        FBand = "BB";
        FBits67 = 0;
        FReferenceMHz = 0;
        FScale = 1.0;
    } else {
        FBand = "NB";
    }
}

// An invalid gate gives an empty text, which also keeps the GateNames index within 0..19.
std::string TQVHeader::GetGateText() const { return FGateValid ? GateNames[FGateIndex] : std::string(); }

// Modes above 6 have no name and give an empty text.
std::string TQVHeader::GetModeText() const { return FMode <= 6 ? ModeNames[FMode] : std::string(); }

// The mask keeps the index within the four names.
std::string TQVHeader::GetScramblerText() const { return ScramblerNames[FScrambler & 3]; }

std::string TQVHeader::GetBandText() const { return FBand == "BB" ? "Broadband" : "Narrowband"; }

std::string TQVHeader::GetReferenceText() const {
    return std::to_string(static_cast<int32_t>(FReferenceMHz) * 1000000);
}

std::string TQVHeader::GetScaleText() const {
    // Exact comparison works because Decode assigns FScale only these two literals or 1.0. Any
    // other value uses the shortest round-trip form, so 1.0 prints as "1".
    if (FScale == 1E+3) return "1E+3";
    if (FScale == 1E+5) return "1E+5";
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, FScale);
    return std::string(buf, res.ptr);
}

// Returns 0, 1 or 2 when the gate value is 1, 2 or 5 times a power of ten: 1000 gives 0, 20 gives
// 1. 5 * v is tried only up to v = 1000, so 5000 is the largest 5-value. Anything above 20000,
// such as 50000, gives -1.
int32_t TQVHeader::GetGateDigit() const {
    for (int32_t v = 1; v <= 10000; v *= 10) {
        if (FGateValue == v) return 0;
        if (FGateValue == 2 * v) return 1;
        if (FGateValue == 5 * v && v <= 1000) return 2;
    }
    return -1;
}

// ---- status lines ----

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Reads past the payload as 0, so a short payload yields zero fields instead of an out-of-range
// access.
uint8_t ByteAt(std::string_view payload, size_t i) { return i < payload.size() ? static_cast<uint8_t>(payload[i]) : 0; }

// `count` payload bytes from `first` on, most significant first; missing bytes count as 0.
uint32_t BigEndianAt(std::string_view payload, size_t first, size_t count) {
    // Payload bytes 01 02 03 with count 4 give 0x01020300.
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) v = (v << 8) | ByteAt(payload, first + i);
    return v;
}

// v as at least `digits` uppercase hexadecimal digits.
void AppendHex(std::string& line, uint32_t v, int digits) {
    // Digits are collected least significant first in buf, and eight suffice for 32 bits. The zero
    // padding is written first, then the digits in reverse: 0x1A with 4 digits gives "001A", while
    // 0x12345 with 4 digits gives "12345".
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHexDigits[v & 0x0F];
        v >>= 4;
    } while (v != 0);
    for (int i = n; i < digits; ++i) line += '0';
    while (n > 0) line += buf[--n];
}

// Always exactly two digits, unlike AppendHex.
void AppendByteHex(std::string& line, uint8_t b) {
    line += kHexDigits[b >> 4];
    line += kHexDigits[b & 0x0F];
}

// "; $" + the bytes as at least `digits` hexadecimal digits, the usual field of the status lines.
void AppendField(std::string& line, const char* prefix, std::string_view payload, size_t first, size_t count,
                 int digits) {
    line += prefix;
    AppendHex(line, BigEndianAt(payload, first, count), digits);
}

void AppendDefault(std::string& line, std::string_view payload) {
    line += ": ";
    line += TrimmedText(payload);
}

void AppendVersion(std::string& line, TReportColumn column, std::string_view payload) {
    switch (column) {
        case TReportColumn::FirstGeneration: {
            // The card's text up to the user id digit that follows "User".
            const size_t user = payload.find("User");
            // If "User" is not found, the first four bytes are kept. If it is found at p, p + 5
            // bytes are kept: the four of "User" and one more. substr shortens both cases to the
            // payload's length.
            const size_t keep = user == std::string_view::npos ? 4 : user + 5;
            line += payload.substr(0, keep);
            line += " / ";
            break;
        }
        case TReportColumn::SecondGeneration:
            // Appended as received, without trimming, unlike the other two columns.
            line += payload;
            line += " / SW: ";
            break;
        case TReportColumn::SimulatedCard:
            line += TrimmedText(payload);
            line += " / ";
            break;
    }
    line += kDllVersionText;
}

// The whole line; the simulated card's form begins with "$".
void SetUserInUseLine(std::string& line, bool dollar, uint8_t userID) {
    // Four bytes hold the three digits of any uint8_t. The line is rebuilt from scratch, so the
    // hex code written earlier is dropped.
    char id[4];
    const auto res = std::to_chars(id, id + sizeof id, userID);
    line.clear();
    if (dollar) line += '$';
    line += "7FFA: UserID ";
    line.append(id, res.ptr);
    line += " already in use";
}

}  // namespace

std::string_view TrimmedText(std::string_view payload) {
    size_t first = 0;
    size_t last = payload.size();
    while (first < last && static_cast<uint8_t>(payload[first]) <= ' ') ++first;
    while (last > first && static_cast<uint8_t>(payload[last - 1]) <= ' ') --last;
    return payload.substr(first, last - first);
}

void AppendHeaderHex(std::string& line, uint32_t word) {
    // Always exactly four digits of the low 16 bits: 0x17015 gives "7015".
    const uint32_t w = word & 0xFFFF;
    line += kHexDigits[(w >> 12) & 0x0F];
    line += kHexDigits[(w >> 8) & 0x0F];
    line += kHexDigits[(w >> 4) & 0x0F];
    line += kHexDigits[w & 0x0F];
}

std::string HeaderHex(uint32_t word) {
    std::string text;
    AppendHeaderHex(text, word);
    return text;
}

// Returns false, and leaves line untouched, when the code has no line for this column: rcTenths,
// rcWLTData and rcFRAMBlock1 outside the simulated card, and rcFRAMBlock2 always. A true return
// may still deliver an empty line: rcChannelSelection outside the simulated card, or a repeated
// timestamp on a first-generation card.
bool BuildStatusLine(TReportColumn column, uint16_t code, std::string_view payload, uint8_t userID, std::string& line) {
    const bool first = column == TReportColumn::FirstGeneration;
    const bool demo = column == TReportColumn::SimulatedCard;
    std::string built;
    // Leaves room for three characters per payload byte, as in rcBytes7ADC's " XX".
    built.reserve(64 + payload.size() * 3);
    AppendHeaderHex(built, code);

    switch (code) {
        case rcEmpty:
            built += ';';
            break;
        case rcVersion:
            AppendVersion(built, column, payload);
            break;
        case rcWord7002:
        case rcWord7D1A:
            // The pattern most codes follow: first-generation cards get decoded fields,
            // second-generation cards the trimmed payload text, and the simulated card only the
            // code itself.
            if (first)
                AppendField(built, "; $", payload, 0, 2, 4);
            else if (!demo)
                AppendDefault(built, payload);
            break;
        case rcBlockDone:
            if (first)
                built += "; Block done";
            else if (!demo)
                AppendDefault(built, payload);
            break;
        case rcWords7004:
            if (first) {
                AppendField(built, "; $", payload, 0, 2, 4);
                AppendField(built, ", $", payload, 2, 2, 4);
            } else if (!demo) {
                AppendDefault(built, payload);
            }
            break;
        case rcValue7005:
            if (!demo) AppendField(built, "; $", payload, 0, 3, 6);
            break;
        case rcSeconds:
            built += demo ? ";" : "; ";
            // The four payload bytes form a big-endian count printed in decimal: 00 00 01 2C
            // appends "; 300", or ";300" for the simulated card.
            built += std::to_string(BigEndianAt(payload, 0, 4));
            break;
        case rcTenths:
            if (!demo) return false;
            break;
        case rcHeaderChanged:
            AppendField(built, "; $", payload, 0, 2, 4);
            break;
        case rcChannelSelection:
            if (!demo) built.clear();
            break;
        case rcBufferCleared:
            built += "; Buffer cleared";
            break;
        case rcHex7040:
            if (!demo) {
                built += "; ";
                // Every payload byte becomes two hex digits, with no separators.
                for (char c : payload) AppendByteHex(built, static_cast<uint8_t>(c));
            }
            break;
        case rcValues7055:
            if (first) {
                AppendField(built, "; $", payload, 0, 1, 2);
                // One byte, then seven 2-byte words at offsets 1, 3, ..., 13: fifteen bytes in
                // all, with missing ones shown as 0.
                for (size_t i = 0; i < 7; ++i) AppendField(built, "; $", payload, 1 + 2 * i, 2, 4);
            } else if (!demo) {
                AppendDefault(built, payload);
            }
            break;
        case rcRepeatedSeconds:
        case rcRepeatedTenths:
            if (first)
                built.clear();
            else if (!demo)
                AppendDefault(built, payload);
            break;
        case rcWLTData:
        case rcFRAMBlock1:
            if (!demo) return false;
            break;
        case rcFRAMBlock2:
            return false;
        case rcFields79A0:
            if (first) {
                AppendField(built, "; $", payload, 0, 1, 2);
                AppendField(built, "; $", payload, 1, 2, 4);
                // The 4-byte fields at offsets 3 and 7 print at least four digits and up to eight.
                AppendField(built, "; $", payload, 3, 4, 4);
                AppendField(built, "; $", payload, 7, 4, 4);
            } else if (!demo) {
                AppendDefault(built, payload);
            }
            break;
        case rcBytes7ADC:
            if (first) {
                for (char c : payload) {
                    built += ' ';
                    AppendByteHex(built, static_cast<uint8_t>(c));
                }
            } else if (!demo) {
                AppendDefault(built, payload);
            }
            break;
        case rcBytes7ADD:
            if (first) {
                AppendField(built, " ", payload, 0, 4, 8);
                for (size_t i = 0; i < 6; ++i) AppendField(built, " ", payload, 4 + 2 * i, 2, 4);
            } else if (!demo) {
                AppendDefault(built, payload);
            }
            break;
        case rcFields7E1A:
            if (first) {
                // The fields start at offsets 0, 2, 3, 5, 7 and 9, so byte 1 is not shown.
                AppendField(built, "; $", payload, 0, 1, 2);
                AppendField(built, "=$", payload, 2, 1, 2);
                AppendField(built, ": $", payload, 3, 2, 4);
                AppendField(built, "; $", payload, 5, 2, 4);
                AppendField(built, "; $", payload, 7, 2, 4);
                AppendField(built, "; $", payload, 9, 2, 4);
            } else if (!demo) {
                AppendDefault(built, payload);
            }
            break;
        case rcFields7E1B:
            if (first) {
                // The fields start at offsets 0, 1, 3, 5 and 8, so byte 7 is not shown.
                AppendField(built, "; $", payload, 0, 1, 2);
                AppendField(built, "; $", payload, 1, 2, 4);
                AppendField(built, "; $", payload, 3, 2, 4);
                AppendField(built, "; $", payload, 5, 2, 4);
                AppendField(built, "; $", payload, 8, 2, 4);
            } else if (!demo) {
                AppendDefault(built, payload);
            }
            break;
        case rcOverflowCleared:
            built += "; Buffer cleared after buffer overflow";
            break;
        case rcReSync:
        case rcRefClockOk:
        case rcRefClockError:
            if (!demo) AppendDefault(built, payload);
            break;
        case rcWLTSyncError:
            if (demo)
                AppendDefault(built, payload);
            else
                built += ": Sync Error with WLT data";
            break;
        case rcUnsupportedMode:
            if (demo)
                AppendDefault(built, payload);
            else
                built = "7FF0; unsupported mode";
            break;
        case rcUserInUse:
            // A userID of 255 falls back to the payload text; any other id gives the fixed in-use
            // line.
            if (userID == 255)
                AppendDefault(built, payload);
            else
                SetUserInUseLine(built, demo, userID);
            break;
        default:  // rcFDI, rcUsbFramesLost, rcDataCheck, rcAppData and every code without a line of its own
            AppendDefault(built, payload);
            break;
    }
    // line is assigned only here, so every false return above leaves the caller's line as it was.
    line = std::move(built);
    return true;
}
