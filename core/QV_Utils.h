// Stateless text, number, byte-order, time and address helpers. Byte strings are
// std::string whose chars are bytes; hex digits are uppercase.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TBytes = std::vector<uint8_t>;

// A name fixed at compile time that log texts begin with (kName + ".Open " + ...). It has no
// destructor: the library's unloading, and threads still stopping during it, run after exit()
// has destroyed the process's static objects, and they still log.
struct TFixedName {
    const char* text;
};
inline std::string operator+(TFixedName name, std::string_view tail) {
    std::string s(name.text);
    s.append(tail);
    return s;
}

// Gate code (4 bits) to milliseconds; codes 14 and 15 give 0.
extern const int32_t IntervalMsByCode[16];

bool HasFeatureBits0And13(uint32_t features);
bool HasFeatureBit2(uint32_t features);
// Full path of the host program's executable; empty when the link cannot be read.
std::string GetExeName();
// Its folder with the trailing "/".
std::string GetExePath();

std::string BytesToAnsiString(const std::string& bytes);
std::string AnsiStringToBytes(const std::string& bytes);
std::string ByteArrayToStr(const TBytes& bytes);
// Upper-case hex with at least `digits` digits; a larger value keeps all its digits.
std::string IntToHex(uint64_t value, int digits);
std::string StrToHex(const std::string& bytes);
std::string ByteArrayToHex(const TBytes& bytes);
std::string DoubleToHex(double value);
std::string ReportToSpacedHex(const std::string& report);
// Empty unless the text has an even, non-zero length of hex digits only.
std::string HexToStr(const std::string& hex);
std::string DemoBlockToText(const std::string& block);
std::string DemoStatusBlockToText(const std::string& block);

// Fixed-point text with ',' thousands separators and 2 decimals, rounded to 9 significant digits.
std::string FloatToGroupedStr(long double value);
// General float text of the library's number format: at most 15 significant digits, no trailing
// zeros, '.' as decimal point; exponent form ("1E-5", "1.5E20") below 1E-4 and from 1E15 on.
std::string FloatToGeneralStr(double value);
// At most two separators (1234.567.890), five for 64 bits; a minus sign stays outside the groups.
std::string IntToGroupedStr(int32_t value, char separator);
std::string Int64ToGroupedStr(int64_t value, char separator);
std::string PointerToStr(const void* object);
std::string ReplaceDecimalSeparator(const std::string& number, char separator);

std::string ReplaceLineBreaks(const std::string& text, char c);
// Removes the characters up to the blank (code 32 and below) at both ends.
std::string Trim(const std::string& text);
// ASCII letters in upper case, other bytes unchanged.
std::string UpperCase(std::string text);
// "True" or "False", as yes/no values stand in log texts.
const char* BoolToStr(bool value);
// Whether a text ending in the separator (or an empty text) gives an empty last piece.
enum class TSplitLast : uint8_t { DropEmpty, Keep };
// Appends the pieces between separators to the list (not cleared first). With DropEmpty an
// empty text adds nothing and a trailing separator no empty piece; with Keep the piece after the
// last separator always counts, so an empty text is one empty piece.
bool SplitToList(const std::string& text, const std::string& separator, std::vector<std::string>& list,
                 TSplitLast last = TSplitLast::DropEmpty);

double NowSec();
double NowMs();
double TruncToHour(int minute, double dt);
double TruncToMinute(int second, double dt);
std::string DateTimeToArchiveTimeStr(double dt);
// Throws EConvertError("Invalid archiv data time string: " + text) on bad input.
double ArchiveTimeStrToDateTime(const std::string& text);

uint32_t ByteSwap32(uint32_t v);
uint16_t ByteSwap16(uint16_t v);
std::string WordToBEBytes(uint16_t v);
std::string DWordToBEBytes(uint32_t v);
// Four bytes, first part first; empty unless IsValidIPStr accepts the text.
std::string IPStrToBytes(const std::string& ip);
std::string IPBytesToStr(const std::string& bytes);
bool IsValidByteStr(const std::string& text);
bool IsValidPortStr(const std::string& text);
bool IsValidIPStr(const std::string& text);

// The library's own escaped report frames, built exactly as a first-generation card sends them:
// escape count, length byte, payload, checksum, end byte $BF. Empty unless the length byte can
// state the payload (2..257 bytes) and the escape count fits its byte.
std::string FrameUsbReport(const std::string& payload);
// Report 7021 with the low 24 bits of the channel-selection value, most significant first.
std::string MakeChannelSelectionReport(uint32_t selection);
// Report 7F21 "Read error on USB. USB frames lost".
std::string MakeUsbFramesLostReport();
