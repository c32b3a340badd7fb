/*
 * Helpers for text and byte conversions: two-digit hex encoding and decoding, decimal text with
 * thousands groups, IPv4 and port text checks, archive time strings, the path of the running
 * executable, and escaped report frames with a checksum. Most functions stand alone and keep no
 * state beyond the constant tables below. A few form chains: IPStrToBytes validates through
 * IsValidIPStr, IsValidByteStr, IsValidNumberBelow and TryStrToInt32 before it converts,
 * DemoBlockToText formats its values with FloatToGeneralStr, and both Make...Report functions hand
 * their payloads to FrameUsbReport.
 */
#include "core/QV_Utils.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "core/QV_Exceptions.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

// Indexed by a 4-bit code (0..15); the last two entries are 0.
const int32_t IntervalMsByCode[16] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 0, 0};

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Uppercase digits, high nibble first: 0x3C appends "3C".
void AppendHex(std::string& out, uint8_t b) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
}

// Accepts both letter cases; -1 marks a character that is not a hex digit, which makes HexToStr
// reject the whole text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

uint8_t ByteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Byte i is the high byte; the caller must make sure i + 1 is inside the string, since no bounds
// are checked.
uint16_t BEWordAt(const std::string& s, size_t i) {
    return static_cast<uint16_t>((ByteAt(s, i) << 8) | ByteAt(s, i + 1));
}

// Always four digits, e.g. 0x7001 gives "7001".
std::string WordToHex(uint16_t w) {
    std::string out;
    AppendHex(out, static_cast<uint8_t>(w >> 8));
    AppendHex(out, static_cast<uint8_t>(w));
    return out;
}

// A signed decimal integer in the 32-bit range: optional sign, then decimal digits only.
bool TryStrToInt32(const std::string& text, int32_t& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // An empty text or a lone sign fails. Spaces anywhere fail as well, because only digits may
    // follow the sign.
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // 2^31 is allowed only for the negative bound; stopping there keeps v far inside Int64 and
        // rejects long digit runs early. "-2147483648" passes, while "2147483648" fails the check
        // below.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// A negative value cast to uint32 becomes at least 2^31, so it fails every bound up to that: "-1"
// turns into 4294967295, which is not below 256.
bool IsValidNumberBelow(const std::string& text, uint32_t bound) {
    int32_t v = 0;
    return TryStrToInt32(text, v) && static_cast<uint32_t>(v) < bound;
}

// Inserts the separator before the last 3, 7, 11, ... characters while the text is longer than
// 3, 7, 11, ...; at most maxSeparators. A sign stays in front of the digit groups.
std::string GroupDigits(bool negative, std::string digits, char separator, int maxSeparators) {
    // Each inserted separator lengthens the text by one, so the next boundary lies 4 further from
    // the end. For "1234567": it is longer than 3, so insertion at 4 gives "1234,567"; now 8
    // characters, longer than 7, so insertion at 1 gives "1,234,567".
    size_t keep = 3;
    for (int n = 0; n < maxSeparators && digits.size() > keep; ++n, keep += 4)
        digits.insert(digits.size() - keep, 1, separator);
    return negative ? "-" + digits : digits;
}

// Splits a non-negative finite value into its significant digits (leading digit first, at most
// `precision`, rounded) and the decimal exponent of the leading digit.
template <typename Float>
void SignificantDigits(Float value, int precision, std::string& digits, int& exponent) {
    // "%e" yields "d.ddde+XX". For 1234.5 with precision 3, "1.23e+03" gives digits "123" and
    // exponent 3.
    char buf[64];
    if constexpr (std::is_same_v<Float, long double>)
        std::snprintf(buf, sizeof buf, "%.*Le", precision - 1, value);
    else
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);
    const std::string text(buf);
    const size_t e = text.find('e');
    digits.clear();
    for (size_t i = 0; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    exponent = std::atoi(text.c_str() + e + 1);
}

void AddThousands(std::string& integerPart, char separator) {
    // Insertions go from right to left, so they never shift a position still to come: "1234567"
    // becomes "1234,567" and then "1,234,567".
    for (size_t pos = integerPart.size(); pos > 3; pos -= 3) integerPart.insert(pos - 3, 1, separator);
}

// Also true for an empty text; used to drop the minus sign of a value that rounds to zero.
bool AllZero(const std::string& digits) { return digits.find_first_not_of("0.,") == std::string::npos; }

[[noreturn]] void ThrowArchiveTimeError(const std::string& text) {
    throw EConvertError("Invalid archiv data time string: " + text);
}

}  // namespace

// --- feature bits and files -------------------------------------------------------------------

bool HasFeatureBits0And13(uint32_t features) { return (features & 0x2001u) == 0x2001u; }

bool HasFeatureBit2(uint32_t features) { return (features & 0x0004u) != 0; }

std::string GetExeName() {
    // The whole link is read: a path longer than a fixed buffer would otherwise come back cut.
    std::string buf(256, '\0');
    // readlink neither appends a NUL nor reports truncation, so a result filling the whole buffer
    // may be cut. The buffer then doubles from 256 up to the 65536 limit.
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        if (buf.size() >= 65536) return {};
        buf.resize(buf.size() * 2);
    }
    // Only an absolute path is returned; anything else gives an empty string.
    if (buf.empty() || buf[0] != '/') return {};
    return buf;
}

std::string GetExePath() {
    const std::string name = GetExeName();
    const size_t slash = name.rfind('/');
    // Keeps the trailing slash ("/opt/app/bin" gives "/opt/app/"); an empty name gives an empty
    // path.
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// --- byte strings and hex texts ---------------------------------------------------------------

std::string BytesToAnsiString(const std::string& bytes) { return bytes; }

std::string AnsiStringToBytes(const std::string& bytes) { return bytes; }

std::string ByteArrayToStr(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Digits are collected least significant first, then reversed; 16 slots hold any uint64 and zero
// gives "0". `digits` is a minimum width that never cuts: (0x1A, 4) gives "001A", (0x12345, 2)
// gives "12345".
std::string IntToHex(uint64_t value, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kHex[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    std::string text(digits > n ? static_cast<size_t>(digits - n) : 0, '0');
    while (n > 0) text += buf[--n];
    return text;
}

std::string StrToHex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) AppendHex(out, static_cast<uint8_t>(c));
    return out;
}

std::string ByteArrayToHex(const TBytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) AppendHex(out, b);
    return out;
}

// 1.0 has the bits 0x3FF0000000000000 and comes out as "000000000000F03F".
std::string DoubleToHex(double value) {
    // Memory order of the little-endian card and host: least significant byte first.
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    std::string out;
    for (int i = 0; i < 8; ++i) AppendHex(out, static_cast<uint8_t>(bits >> (8 * i)));
    return out;
}

std::string ReportToSpacedHex(const std::string& report) {
    // Header word, first value word, rest; shorter reports keep the grouping of the bytes present.
    std::string out = StrToHex(report.substr(0, 2));
    if (report.size() > 2) out += ' ' + StrToHex(report.substr(2, 2));
    if (report.size() >= 4) out += ' ' + StrToHex(report.substr(4));
    return out;
}

// All or nothing: an empty or odd-length text, or any non-hex character, gives an empty result.
// "4a0F" gives the bytes 0x4A 0x0F.
std::string HexToStr(const std::string& hex) {
    if (hex.empty() || hex.size() % 2 != 0) return {};
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string DemoBlockToText(const std::string& block) {
    // Mark (4), header word (2), value count (1), then the little-endian doubles.
    if (block.size() < 7) return {};
    const size_t count = ByteAt(block, 6);
    // Two values need 7 + 16 = 23 bytes.
    if (block.size() < 7 + 8 * count) return {};
    std::string out = WordToHex(BEWordAt(block, 4));
    for (size_t v = 0; v < count; ++v) {
        uint64_t bits = 0;
        // Bytes are read from the last to the first, so the first byte of each value ends up least
        // significant.
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | ByteAt(block, 7 + 8 * v + static_cast<size_t>(i));
        out += "; " + FloatToGeneralStr(std::bit_cast<double>(bits));
    }
    return out;
}

// The code is the big-endian word at offset 4, and the payload starts after byte 6. For 0x7001 the
// payload is appended as raw text with no separator.
std::string DemoStatusBlockToText(const std::string& block) {
    if (block.size() < 7) return {};
    const uint16_t code = BEWordAt(block, 4);
    const std::string payload = block.substr(7);
    std::string out = WordToHex(code);
    if (code == 0x7001) {
        out += payload;
    } else if (code == 0x7015 && payload.size() >= 4) {
        // Big-endian: the bytes 00 00 01 00 give "; 256".
        const uint32_t v = (static_cast<uint32_t>(ByteAt(payload, 0)) << 24) | (ByteAt(payload, 1) << 16) |
                           (ByteAt(payload, 2) << 8) | ByteAt(payload, 3);
        out += "; " + std::to_string(v);
    } else if (code == 0x7020 && payload.size() >= 2) {
        out += "; " + WordToHex(BEWordAt(payload, 0));
    } else {
        // Also a 7015 or 7020 too short for its value: the bytes that are there.
        out += "; " + StrToHex(payload);
    }
    return out;
}

// --- numbers as text --------------------------------------------------------------------------

std::string FloatToGroupedStr(long double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    constexpr int kPrecision = 9;
    const long double magnitude = std::fabs(value);
    std::string digits;
    int exponent = 0;
    SignificantDigits(magnitude, kPrecision, digits, exponent);
    std::string integerPart, fraction;
    // This holds while the exponent of the 9-digit rounding is at most 6. 1234567.891 uses "%.2Lf"
    // and gives "1,234,567.89". 9999999.999 rounds to 1.00000000e+07, so it takes the other
    // branch.
    if (exponent + 1 + 2 <= kPrecision) {
        // Two decimals stay within the precision: one rounding to the hundredth.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2Lf", magnitude);
        const std::string text(buf);
        const size_t dot = text.find('.');
        integerPart = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    } else {
        // More integer digits than the precision leaves room for: the digits beyond it are zeros.
        const size_t intDigits = static_cast<size_t>(exponent) + 1;
        // For 123456789012 the digits are "123456789" and the exponent is 11. Twelve integer
        // digits become "123456789000", the fraction "00", and the result "123,456,789,000.00".
        integerPart = digits.substr(0, std::min(intDigits, digits.size()));
        if (integerPart.size() < intDigits) integerPart.append(intDigits - integerPart.size(), '0');
        fraction = intDigits < digits.size() ? digits.substr(intDigits) : std::string();
        fraction.resize(2, '0');
    }
    // -0.001 and -0.0 both give "0.00", not "-0.00".
    const bool negative = value < 0 && !(AllZero(integerPart) && AllZero(fraction));
    AddThousands(integerPart, ',');
    return (negative ? "-" : "") + integerPart + "." + fraction;
}

std::string FloatToGeneralStr(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    if (value == 0) return "0";
    constexpr int kPrecision = 15;
    std::string digits;
    int exponent = 0;
    SignificantDigits(std::fabs(value), kPrecision, digits, exponent);
    // A nonzero value's first digit from "%e" is never 0, so at least one digit remains.
    digits.erase(digits.find_last_not_of('0') + 1);
    std::string out = value < 0 ? "-" : "";
    // 0.00001234 gives "1.234E-5" and 1e15 gives "1E15".
    if (exponent < -4 || exponent >= kPrecision) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "E" + std::to_string(exponent);
    } else if (exponent < 0) {
        // 0.00123 (exponent -3) gives "0." + "00" + "123".
        out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        const size_t intDigits = static_cast<size_t>(exponent) + 1;
        // 1200 has the digits "12" and exponent 3, so two zeros are padded: "1200".
        if (digits.size() <= intDigits) {
            out += digits + std::string(intDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
        }
    }
    return out;
}

std::string IntToGroupedStr(int32_t value, char separator) {
    // Widened first, so -2147483648 negates without overflow.
    const int64_t v = value;
    return GroupDigits(v < 0, std::to_string(v < 0 ? -v : v), separator, 2);
}

std::string Int64ToGroupedStr(int64_t value, char separator) {
    // Unsigned negation also handles the lowest Int64, whose magnitude has no positive Int64.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return GroupDigits(value < 0, std::to_string(magnitude), separator, 5);
}

std::string PointerToStr(const void* object) { return std::to_string(reinterpret_cast<uintptr_t>(object)); }

std::string ReplaceDecimalSeparator(const std::string& number, char separator) {
    // A separator in the first place is not taken for one (".5" stays as it is).
    char current = 0;
    // A '.' wins over a ','. Every later occurrence of the chosen character is replaced: "3.14"
    // with ',' gives "3,14".
    if (number.find('.', 1) != std::string::npos)
        current = '.';
    else if (number.find(',', 1) != std::string::npos)
        current = ',';
    if (current == 0 || current == separator) return number;
    std::string out = number;
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] == current) out[i] = separator;
    return out;
}

// --- texts and lists --------------------------------------------------------------------------

std::string ReplaceLineBreaks(const std::string& text, char c) {
    // CR and LF are each replaced, so "\r\n" becomes two characters.
    std::string out = text;
    for (char& ch : out)
        if (ch == '\r' || ch == '\n') ch = c;
    return out;
}

// Appends to `list` without clearing it and always returns true. An empty separator yields the
// whole text as one item. "a;b;" split at ";" gives "a" and "b", plus an empty last item only with
// Keep; an empty text gives one empty item with Keep and none otherwise.
bool SplitToList(const std::string& text, const std::string& separator, std::vector<std::string>& list,
                 TSplitLast last) {
    size_t start = 0;
    if (!separator.empty()) {
        for (size_t pos; (pos = text.find(separator, start)) != std::string::npos; start = pos + separator.size())
            list.push_back(text.substr(start, pos - start));
    }
    if (start < text.size() || last == TSplitLast::Keep) list.push_back(text.substr(start));
    return true;
}

// --- time -------------------------------------------------------------------------------------

double NowSec() {
    // Decoding and re-encoding with 0 milliseconds drops the part below the second.
    const platform::DateTimeParts p = platform::DecodeDateTime(platform::Now());
    return platform::EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, 0);
}

double NowMs() { return platform::Now(); }

// Keeps the date and hour, sets the minute to `minute` and the second to 0.
double TruncToHour(int minute, double dt) {
    const platform::DateTimeParts p = platform::DecodeDateTime(dt);
    return platform::EncodeDateTime(p.year, p.month, p.day, p.hour, minute, 0, 0);
}

// Keeps everything down to the minute and sets the second to `second`.
double TruncToMinute(int second, double dt) {
    const platform::DateTimeParts p = platform::DecodeDateTime(dt);
    return platform::EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, second, 0);
}

// Gives the 15-character layout that ArchiveTimeStrToDateTime parses back.
std::string DateTimeToArchiveTimeStr(double dt) { return platform::FormatDateTime("yyyymmdd_hhnnss", dt); }

double ArchiveTimeStrToDateTime(const std::string& text) {
    // The text arrives from the network too: exactly eight digits, "_", six digits.
    if (text.size() != 15 || text[8] != '_') ThrowArchiveTimeError(text);
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9')) ThrowArchiveTimeError(text);
    // std::stoi cannot throw here, since every position except the '_' was checked as a digit.
    auto num = [&text](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
    const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
    const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
    // IsValidDate checks the day against the month, so day 31 in a 30-day month throws. Time
    // fields are only range-checked from above, because digits cannot be negative.
    if (!platform::IsValidDate(year, month, day) || hour > 23 || minute > 59 || second > 59)
        ThrowArchiveTimeError(text);
    return platform::EncodeDateTime(year, month, day, hour, minute, second, 0);
}

// --- byte order and IPv4 ----------------------------------------------------------------------

uint32_t ByteSwap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24); }

uint16_t ByteSwap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// High byte first: 0x7021 gives the bytes 0x70 0x21.
std::string WordToBEBytes(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string DWordToBEBytes(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
            static_cast<char>(v & 0xFF)};
}

std::string IPStrToBytes(const std::string& ip) {
    // Only a valid address is converted, so a bad text from outside never throws.
    if (!IsValidIPStr(ip)) return {};
    std::string out;
    int value = 0;
    // Only digits and dots matter here; the surrounding whitespace that IsValidIPStr allows is
    // skipped.
    for (const char c : ip) {
        if (c >= '0' && c <= '9') {
            value = std::min(value * 10 + (c - '0'), 1000);  // leading zeros only; parts are below 256
        } else if (c == '.') {
            out += static_cast<char>(value);
            value = 0;
        }
    }
    // The fourth part has no dot after it, so it is appended after the loop.
    out += static_cast<char>(value);
    return out;
}

std::string IPBytesToStr(const std::string& bytes) {
    // Anything but exactly four bytes gives an empty string.
    if (bytes.size() != 4) return {};
    return std::to_string(ByteAt(bytes, 0)) + "." + std::to_string(ByteAt(bytes, 1)) + "." +
           std::to_string(ByteAt(bytes, 2)) + "." + std::to_string(ByteAt(bytes, 3));
}

bool IsValidByteStr(const std::string& text) { return IsValidNumberBelow(text, 256); }

bool IsValidPortStr(const std::string& text) { return IsValidNumberBelow(text, 65536); }

bool IsValidIPStr(const std::string& text) {
    // Characters up to the space are trimmed at both ends, while inner whitespace fails. Signs
    // fail too, as they are neither digit nor dot. Leading zeros pass: "010" counts as 10.
    size_t first = 0, last = text.size();
    while (first < last && static_cast<uint8_t>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<uint8_t>(text[last - 1]) <= ' ') --last;
    int dots = 0;
    std::string part;
    for (size_t i = first; i < last; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            part += c;
        } else if (c == '.') {
            if (part.empty() || !IsValidByteStr(part)) return false;
            ++dots;
            part.clear();
        } else {
            return false;
        }
    }
    // Exactly three dots and four non-empty parts, each below 256.
    return dots == 3 && !part.empty() && IsValidByteStr(part);
}

// --- the library's own escaped report frames --------------------------------------------------

std::string FrameUsbReport(const std::string& payload) {
    // The length byte counts payload + 2 and its values 0..3 stand for 256..259, so only payloads
    // of 2..257 bytes (a report code at least) can be stated.
    if (payload.size() < 2 || payload.size() > 257) return {};
    // A 3-byte payload gives 5; a 257-byte payload gives 259 & 0xFF = 3.
    const uint8_t length = static_cast<uint8_t>((payload.size() + 2) & 0xFF);
    uint8_t sum = length;
    for (const char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    // Makes the length byte, payload and checksum add up to 0 mod 256, computed before escaping.
    // With length 5 and payload 70 21 00 the sum is 0x96, so the checksum is 0x6A.
    const uint8_t checksum = static_cast<uint8_t>(0x100 - sum);

    // The reader takes the length byte as it is and unescapes only payload and checksum, so the
    // length byte is never escaped here.
    std::string escaped;
    escaped.reserve(payload.size() * 2 + 2);
    size_t escapes = 0;
    auto put = [&](uint8_t b) {
        // 0xBC..0xBF become 0xBC followed by the byte plus 4, so 0xBF turns into BC C3 and appears
        // unescaped only as the end mark.
        if (b >= 0xBC && b <= 0xBF) {
            escaped += static_cast<char>(0xBC);
            escaped += static_cast<char>(b + 4);
            ++escapes;
        } else {
            escaped += static_cast<char>(b);
        }
    };
    for (const char c : payload) put(static_cast<uint8_t>(c));
    put(checksum);
    if (escapes > 255) return {};  // more escapes than the escape-count byte can state

    std::string frame;
    frame.reserve(escaped.size() + 3);
    // Layout: escape count, length byte, escaped payload and checksum, then 0xBF.
    frame += static_cast<char>(escapes);
    frame += static_cast<char>(length);
    frame += escaped;
    frame += static_cast<char>(0xBF);
    return frame;
}

// Only the low 24 bits are sent, big-endian: 0x010203 gives the payload 70 21 01 02 03.
std::string MakeChannelSelectionReport(uint32_t selection) {
    std::string payload = "\x70\x21";
    payload += static_cast<char>((selection >> 16) & 0xFF);
    payload += static_cast<char>((selection >> 8) & 0xFF);
    payload += static_cast<char>(selection & 0xFF);
    return FrameUsbReport(payload);
}

std::string MakeUsbFramesLostReport() {
    // Report code 7F 21 followed by the message text without a terminator.
    return FrameUsbReport(std::string("\x7F\x21") + "Read error on USB. USB frames lost");
}

// Every byte up to 0x20 is trimmed at both ends; bytes from 0x80 stay, due to the unsigned cast.
std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    return text.substr(b, e - b);
}

// ASCII letters only; all other bytes are unchanged.
std::string UpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

const char* BoolToStr(bool value) { return value ? "True" : "False"; }
