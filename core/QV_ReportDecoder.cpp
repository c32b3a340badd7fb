/*
 * Turns the value bytes of a card report into the columns of a report line. CheckHeader or
 * ReadESPHeader first reads the header word into the shared TDecodeState and returns the value
 * bytes. A formatter for the value kind then appends fixed-width fields, each led by ';'.
 * First-generation values are 7-byte packed numbers scaled by 2^(E-35), and in averaged modes also
 * by the interval tables. Second-generation, simulator and FPGA values are little-endian 8-byte
 * doubles. The phase formatters keep per-channel state in TDecodeState, so reports must be decoded
 * in stream order.
 */
#include "core/QV_ReportDecoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/LogUnit.h"
#include "core/QV_Header.h"
#include "core/QV_SplitPhase.h"
#include "core/QV_Utils.h"

// Fraction digits for a packed value, indexed by its exponent E (1..16); entry 0 is never read,
// because ReadPacked turns E = 0 into 16. Frequencies use five digits more.
const int32_t PackedDigits[17] = {11, 11, 11, 11, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7, 7};
// Indexed by IntervalIndex(header) k, 0..20: an averaged value is scaled by 2^IntervalExpOffset[k]
// and divided by IntervalDivisor[k], for k = 3 by 2^4 and then by 10.
const int32_t IntervalExpOffset[21] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 8, 15, 15, 15, 15, 15, 15};
const int32_t IntervalDivisor[21] = {1,    2,     5,     10,  20,    50,    100,   200,   500,   1000, 2000,
                                     5000, 10000, 20000, 250, 25000, 25000, 25000, 31250, 31250, 31250};
// Fraction digits of a second-generation value, indexed by the 4-bit tag in bits 58..61 of its raw
// bytes.
const int32_t ESPDigits[16] = {11, 11, 11, 10, 10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7};
// Added to a channel's unwrap offset when its phase falls below the last one, indexed by the same
// tag; tag 15 adds nothing.
const int64_t ESPWrapMask[16] = {int64_t(1) << 18, int64_t(1) << 19, int64_t(1) << 20, int64_t(1) << 21,
                                 int64_t(1) << 22, int64_t(1) << 23, int64_t(1) << 24, int64_t(1) << 25,
                                 int64_t(1) << 26, int64_t(1) << 27, int64_t(1) << 28, int64_t(1) << 29,
                                 int64_t(1) << 30, 0x50000000,       int64_t(1) << 32, 0};
const char ReportPadding[28] = "                           ";

namespace {

constexpr size_t kPackedSize = 7;
constexpr size_t kDoubleSize = 8;
constexpr size_t kFPGASize = 16;
// Unwrap offsets of packed phases are kept modulo 2^62, so that adding one to a whole part stays
// within 64 bits.
constexpr uint64_t kMod62Mask = (uint64_t(1) << 62) - 1;
constexpr int kIntervalEntries = 21;

// Bytes past the end read as 0, so a header taken from a one- or two-byte report never reads out
// of range.
uint8_t ByteAt(std::string_view bytes, size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0; }

// p[7] is shifted in first, so p[0] ends up as the lowest byte; the caller must provide 8 readable
// bytes.
uint64_t LittleEndian64(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// Only whole values count, so trailing bytes that make no full value are ignored; the count is
// capped at kMaxReportChannels.
size_t ValueCount(std::string_view values, size_t size) {
    return std::min<size_t>(values.size() / size, static_cast<size_t>(kMaxReportChannels));
}

// Shortest text that reads back as the same double, for log lines.
std::string DoubleText(double v) {
    char buf[40];
    // to_chars without a format or precision gives the shortest text that reads back as the same
    // double.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// Fixed width, upper case and zero-padded; digits above the width are lost, so 0x1A with 4 digits
// gives "001A" and 0x12345 with 4 digits gives "2345".
std::string HexDigits(uint64_t v, int digits) {
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 4)
        text[static_cast<size_t>(i)] = "0123456789ABCDEF"[v & 0x0F];
    return text;
}

// One 7-byte packed value: exponent E (1..16), low nibble L and the 52-bit mantissa M.
struct TPackedValue {
    int E;
    int L;
    uint64_t M;
};

// Byte 0 of 0x3A gives E = 3 and L = 0xA; L becomes the top 4 bits of M, followed by the 48 bits
// of bytes 1..6.
TPackedValue ReadPacked(const char* p) {
    const uint8_t b0 = static_cast<uint8_t>(p[0]);
    TPackedValue v;
    v.E = b0 >> 4;
    if (v.E == 0) v.E = 16;
    v.L = b0 & 0x0F;
    v.M = static_cast<uint64_t>(v.L);
    for (int i = 1; i <= 6; ++i) v.M = (v.M << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// 2^n for the exponents of the packed values (E - 35 and E + IntervalExpOffset - 35 lie in
// -34..-4): a product with it is exact, as ldexp would be, without a library call.
constexpr int kMinScaleExponent = -40;
constexpr int kMaxScaleExponent = 0;

// Halves once per step up to zero; only the non-positive exponents of the table are built with it.
constexpr long double Pow2(int n) {
    long double v = 1.0L;
    for (; n < 0; ++n) v /= 2;
    return v;
}

// Built at compile time; Pow2L(n) is valid only for n in kMinScaleExponent..kMaxScaleExponent.
constexpr auto kPow2Table = [] {
    std::array<long double, kMaxScaleExponent - kMinScaleExponent + 1> t{};
    for (int n = kMinScaleExponent; n <= kMaxScaleExponent; ++n)
        t[static_cast<size_t>(n - kMinScaleExponent)] = Pow2(n);
    return t;
}();

long double Pow2L(int n) { return kPow2Table[static_cast<size_t>(n - kMinScaleExponent)]; }
// The same as a double, built from its exponent bits.
double Pow2D(int n) { return std::bit_cast<double>(static_cast<uint64_t>(1023 + n) << 52); }

// M x 2^(E - 35), with the interval scaling of the averaged modes; the power is exact and the
// quotient is rounded once from extended precision. Without the interval the product is exact
// in double (M has 52 bits).
double ScalePacked(uint64_t m, int e, bool interval, int k) {
    // For E = 3, the mantissa is multiplied by 2^-32.
    if (!interval) return static_cast<double>(m) * Pow2D(e - 35);
    // The power and the product are taken in long double, and only the division result is rounded
    // to double.
    long double v = static_cast<long double>(m) * Pow2L(e + IntervalExpOffset[k] - 35);
    v /= IntervalDivisor[k];
    return static_cast<double>(v);
}

// Gate codes 7..15 with hdrGateExt have no entry in the interval tables: such a word has no
// values that can be scaled, so they are left out of the line and the reason is logged.
bool IntervalTablesCover(const TDecodeState& s, int k, const char* routine) {
    // IntervalIndex can exceed the 21 table entries; a false result makes the caller append
    // nothing for the whole report.
    if (k < kIntervalEntries) return true;
    LogError(s.FLogID, s.FName + "." + routine + " no interval for header " + HeaderHex(s.FHeader) + ", values dropped");
    return false;
}

// Writes [-]whole, separator and the fraction digits; returns the length (at most 41).
size_t WriteNumber(char* out, const TFixedParts& n, char separator) {
    // The fraction gets exactly Decimals digits, so the separator is always written even when
    // Decimals is 0.
    size_t len = 0;
    if (n.Negative) out[len++] = '-';
    len += WriteDecimal(out + len, n.Whole);
    out[len++] = separator;
    WriteDigits(out + len, n.Fraction, n.Decimals);
    return len + static_cast<size_t>(n.Decimals);
}

size_t NumberLength(const TFixedParts& n) {
    return (n.Negative ? 1u : 0u) + static_cast<size_t>(DecimalLength(n.Whole)) + 1 + static_cast<size_t>(n.Decimals);
}

// ";" + the number cut to its first maxLen characters, padded on the left to `width` (not less
// than maxLen). The digits go straight into the line.
void AppendPaddedField(std::string& line, const TFixedParts& n, char separator, size_t maxLen, size_t width) {
    // Example: a 30-character number with maxLen 25 and width 26 keeps its first 25 characters, so
    // trailing fraction digits are lost, and it is placed after one blank; a 20-character number
    // gets 6 blanks in front of it.
    const size_t at = line.size();
    line.append(1 + width, ' ');
    char* out = line.data() + at;
    out[0] = ';';
    const size_t len = NumberLength(n);
    if (len <= maxLen) {
        WriteNumber(out + 1 + width - len, n, separator);
    } else {
        char text[48];
        WriteNumber(text, n, separator);
        std::memcpy(out + 1 + width - maxLen, text, maxLen);
    }
}

// ";" + sign and whole part fitted to 25 - d characters (padded with blanks, or losing leading
// digits with the sign kept), the separator and the d fraction digits: 27 characters in all.
void AppendIntegerField(std::string& line, const TFixedParts& n, char separator) {
    // Example: with 11 decimals the whole part has 14 columns, so 12345 gets 9 blanks in front. A
    // negative 16-digit whole part keeps the '-' and its last 13 digits. Every field is 27
    // characters long, the ';' included.
    const size_t decimals = static_cast<size_t>(n.Decimals);
    const size_t width = 25 - decimals;
    const size_t sign = n.Negative ? 1 : 0;
    const size_t digits = static_cast<size_t>(DecimalLength(n.Whole));
    const size_t at = line.size();
    line.append(2 + width + decimals, ' ');
    char* out = line.data() + at;
    out[0] = ';';
    if (digits + sign <= width) {
        char* p = out + 1 + width - digits - sign;
        if (n.Negative) *p++ = '-';
        WriteDigits(p, n.Whole, static_cast<int>(digits));
    } else {
        char* p = out + 1;
        if (n.Negative) *p++ = '-';
        const size_t keep = width > sign ? width - sign : 0;
        char whole[24];
        WriteDigits(whole, n.Whole, static_cast<int>(digits));
        std::memcpy(p, whole + (digits - keep), keep);
    }
    out[1 + width] = separator;
    WriteDigits(out + 2 + width, n.Fraction, n.Decimals);
}

}  // namespace

// ---- header word ----

std::string_view CheckHeader(TDecodeState& s, std::string_view report, bool eightByteValues, TQV_PeerType peer) {
    // ESP peers always carry 8-byte values, whatever the flag says.
    const size_t size = (eightByteValues || peer == ptESP) ? kDoubleSize : kPackedSize;
    const uint8_t b0 = ByteAt(report, 0);
    std::string_view payload;
    // A first byte of 0xF0 or more opens a packed block whose low nibble + 1 gives the sample
    // count; 0xF3 with a 56-byte payload gives 4 samples of 14 bytes. The payload is copied into
    // the state, so the returned view outlives the report.
    if (b0 >= 0xF0) {
        s.FPackedBlock = true;
        s.FSamplesLeft = (b0 & 0x0F) + 1;
        s.FHeader = (static_cast<uint32_t>(ByteAt(report, 1)) << 8) | ByteAt(report, 2);
        s.FPackedPayload.assign(report.size() > 3 ? report.substr(3) : std::string_view());
        s.FBytesPerSample = static_cast<int32_t>(s.FPackedPayload.size() / static_cast<size_t>(s.FSamplesLeft));
        payload = s.FPackedPayload;
    } else {
        s.FPackedBlock = false;
        s.FHeader = (static_cast<uint32_t>(b0) << 8) | ByteAt(report, 1);
        if (report.size() > 2) payload = report.substr(2);
    }
    // Status reports are returned unchecked, and FLastDataHeader keeps its last measurement value.
    s.FIsMeasurement = HeaderMode(s.FHeader) != mmStatus;
    if (!s.FIsMeasurement) return payload;

    // A lost-data bit means the last values no longer follow on, so the wrap and timestamp checks
    // start afresh.
    if (s.FHeader & hdrDataLost) {
        s.ResetDataTimestampChecks();
        LogLine(s.FLogID, s.FName + ".CheckHeader: Device reports lost data" + " -> reset data/timestamp checks");
    }
    // In a block, the channels are counted from one sample's bytes rather than from the whole
    // payload.
    const size_t values = (s.FPackedBlock ? static_cast<size_t>(s.FBytesPerSample) : payload.size()) / size;
    if (values > static_cast<size_t>(kMaxReportChannels)) {
        LogError(s.FLogID, s.FName + ".CheckHeader Measured data too long, " + std::to_string(values) +
                               " channels reported, truncated to " + std::to_string(kMaxReportChannels) + " channels");
        // A packed sample keeps its size; the value formats decode only its first 24 values.
        if (!s.FPackedBlock) payload = payload.substr(0, kMaxReportChannels * size);
    }
    // The top bit is masked off, so FLastDataHeader never carries the data-lost flag.
    s.FLastDataHeader = s.FHeader & 0x7FFF;
    return payload;
}

std::string_view ReadESPHeader(TDecodeState& s, std::string_view report) {
    s.FHeader = (static_cast<uint32_t>(ByteAt(report, 0)) << 8) | ByteAt(report, 1);
    s.FPackedBlock = false;
    // Second-generation header words below 0x7000 are measurements; the two bytes are read without
    // any packed-block form.
    s.FIsMeasurement = s.FHeader < 0x7000;
    if (s.FIsMeasurement) s.FLastDataHeader = s.FHeader;
    return report.size() > 2 ? report.substr(2) : std::string_view();
}

// ---- first-generation packed values ----

void FormatPackedPhase(TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, kPackedSize);
    const bool averaged = (s.FHeader & hdrAverage) != 0;
    const int k = IntervalIndex(s.FHeader);
    // Nothing is appended when there are no whole values, or when an averaged header has no
    // interval entry.
    if (n == 0 || (averaged && !IntervalTablesCover(s, k, "FormatPackedPhase"))) return;
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const TPackedValue v = ReadPacked(values.data() + i * kPackedSize);
        const double x = ScalePacked(v.M, v.E, averaged, k);

        // Count the whole phase cycles lost when the card's counter wrapped since the last value.
        const double p = s.FLastPackedValue[i];
        const int e = s.FLastExponent[i];
        uint64_t u = static_cast<uint64_t>(s.FUnwrapOffset[i]);
        // A channel whose last value is not above zero keeps its offset. Otherwise the exponent
        // change picks the step: with an equal exponent, a drop adds 2^(E+17), so E = 3, p = 500,
        // x = 100 adds 2^20. Any jump of two or more exponents resets the offset to 0.
        if (p > 0) {
            const uint64_t step16 = uint64_t(1) << (v.E + 16);
            const uint64_t step17 = uint64_t(1) << (v.E + 17);
            if (v.E == e + 1) {
                // One exponent higher: a drop adds 2^(E+16), and a value more than 2^(E+16) above
                // the last subtracts it again, written modulo 2^62 as adding 2^62 - step16.
                if (x < p) u = (u + step16) & kMod62Mask;
                if (x > static_cast<double>(step16) + p) u = (u + (uint64_t(1) << 62) - step16) & kMod62Mask;
            } else if (v.E == e) {
                if (x < p) u = (u + step17) & kMod62Mask;
            } else if (v.E == e - 1) {
                // One exponent lower: after a drop, bits 2..3 of the last low nibble and bit 3 of
                // the new one choose a step of 0, 2^(E+17) or 2^(E+18).
                if (x < p) {
                    const bool bit3 = (v.L & 0x08) != 0;
                    switch ((s.FLastLowNibble[i] >> 2) & 3) {
                        case 1:
                            if (!bit3) u = (u + step17) & kMod62Mask;
                            break;
                        case 2:
                            u = (u + step17) & kMod62Mask;
                            break;
                        case 3:
                            u = (u + (bit3 ? step17 : (uint64_t(1) << (v.E + 18)))) & kMod62Mask;
                            break;
                        default:
                            break;
                    }
                }
            } else {
                u = 0;
            }
        }
        // The state is stored before formatting, so the next report compares against this value
        // and exponent.
        s.FUnwrapOffset[i] = static_cast<int64_t>(u);
        s.FLastPackedValue[i] = x;
        s.FLastExponent[i] = v.E;
        s.FLastLowNibble[i] = v.L;

        TFixedParts number;
        SplitFixedParts(x, PackedDigits[v.E], number);
        number.Whole += u;  // below 2^62 + 2^34: no overflow
        AppendPaddedField(line, number, sep, 25, 26);
    }
}

void FormatPackedDifference(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, kPackedSize);
    const bool averaged = (s.FHeader & hdrAverage) != 0;
    const int k = IntervalIndex(s.FHeader);
    if (n == 0 || (averaged && !IntervalTablesCover(s, k, "FormatPackedDifference"))) return;
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const TPackedValue v = ReadPacked(values.data() + i * kPackedSize);
        // M is a 52-bit two's complement with its sign in bit 51; M = 2^52 - 5 gives a magnitude
        // of 5 and the negative flag.
        const bool negative = (v.M & (uint64_t(1) << 51)) != 0;
        const uint64_t magnitude = negative ? (uint64_t(1) << 52) - v.M : v.M;
        // The first of several averaged values is not scaled by the interval.
        const bool interval = averaged && (n == 1 || i > 0);
        TFixedParts number;
        SplitFixedParts(ScalePacked(magnitude, v.E, interval, k), PackedDigits[v.E], number);
        number.Negative = negative;
        AppendIntegerField(line, number, sep);
    }
}

void FormatPackedFrequency(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, kPackedSize);
    const bool averaged = (s.FHeader & hdrAverage) != 0;
    const int k = IntervalIndex(s.FHeader);
    // The interval entry is needed even when the header is not averaged, because the divisor is
    // always applied.
    if (n == 0 || !IntervalTablesCover(s, k, "FormatPackedFrequency")) return;
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const TPackedValue v = ReadPacked(values.data() + i * kPackedSize);
        // The exponent offset applies only when averaged; the divisor is applied once, or twice
        // when averaged.
        long double x = static_cast<long double>(v.M) * Pow2L((averaged ? v.E + IntervalExpOffset[k] : v.E) - 35);
        x /= IntervalDivisor[k];
        if (averaged) x /= IntervalDivisor[k];
        TFixedParts number;
        SplitFixedParts(static_cast<double>(x), PackedDigits[v.E] + 5, number);
        AppendIntegerField(line, number, sep);
    }
}

// ---- second-generation values ----

void ReadESPPhase(TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, kDoubleSize);
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const char* bytes = values.data() + i * kDoubleSize;
        const auto channel = [i] { return std::to_string(i + 1); };
        const uint64_t raw = LittleEndian64(bytes);
        // The tag sits in the top four bits of the 11-bit exponent field.
        const int tag = static_cast<int>((raw >> 58) & 0x0F);
        // The tag takes exponent bits a value between 2^-63 and 2^64 does not need.
        uint64_t rebuilt = raw & ~(uint64_t(0x0F) << 58);
        // A value in that range has a biased exponent of 960..1087. With bit 62 set the exponent
        // is 1024..1087 and bits 58..61 were 0; with bit 62 clear it is 960..1023 and they were
        // all 1. So the clear bits are put back, or set to 1111.
        if ((raw & (uint64_t(1) << 62)) == 0) rebuilt |= uint64_t(0x0F) << 58;
        const double v = std::bit_cast<double>(rebuilt);
        // Only channel 0 is logged, keeping one line per report.
        if (i == 0)
            LogLine(s.FLogID, "ReadESPPhase[" + channel() + "] Expo=" + std::to_string(tag) +
                                  " Bytes=" + StrToHex(std::string(bytes, kDoubleSize)) + " Double=" + DoubleText(v));
        if (v < 0) LogError(s.FLogID, "ReadESPPhase[" + channel() + "] Double < 0 =" + DoubleText(v));

        const int64_t wrap = ESPWrapMask[tag];
        Phase phase;
        const bool valid = Phase::TryFromDouble(v, phase);
        if (valid) {
            // Any drop against the last valid phase counts as one wrap of the tag's size;
            // AddSaturated keeps the offset from overflowing.
            if (s.FLastESPPhase[i] > v) {
                if (i == 0)
                    LogLine(s.FLogID, "ReadESPPhase[" + channel() + "] Overflow" +
                                          " old=" + DoubleText(s.FLastESPPhase[i]) + " new=" + DoubleText(v) +
                                          " Mask=" + HexDigits(static_cast<uint64_t>(wrap), 10));
                s.FUnwrapOffset[i] = AddSaturated(s.FUnwrapOffset[i], wrap);
            }
            // A value without a split form is not remembered: it would fake a wrap on the next one.
            s.FLastESPPhase[i] = v;
        } else if (i == 0) {
            LogExceptionText(s.FLogID, "ReadESPPhase[" + channel() + "] invalid Phase", "EInvalidOp",
                             "Invalid floating point operation: " + DoubleText(v));
        }

        // Whole part plus the cycles counted so far; a negative value keeps its sign in front.
        const Phase total = NormalizePhase(AddSaturated(phase.Whole, s.FUnwrapOffset[i]), phase.Fraction);
        const bool negative = total.Whole < 0 || total.Fraction < 0;
        uint64_t magnitude =
            total.Whole < 0 ? uint64_t(0) - static_cast<uint64_t>(total.Whole) : static_cast<uint64_t>(total.Whole);
        char digits[kMaxFixedDecimals];
        const int d = ESPDigits[tag];
        // When rounding to d digits carries into the whole part, the magnitude grows by one.
        if (RoundFractionDigits(std::fabs(total.Fraction), d, digits)) ++magnitude;

        char whole[24];
        size_t wholeLen = 0;
        if (negative) whole[wholeLen++] = '-';
        wholeLen += WriteDecimal(whole + wholeLen, magnitude);
        // Whole part and fraction share 24 columns, so a long whole part cuts fraction digits.
        // Example: whole "123" with d = 11 gets 10 blanks, which makes 27 characters with "; " and
        // the separator.
        const size_t fracLen = std::min<size_t>(static_cast<size_t>(d), 24 - wholeLen);
        line += "; ";
        line.append(24 - wholeLen - fracLen, ' ');
        line.append(whole, wholeLen);
        line += sep;
        line.append(digits, fracLen);
    }
}

void FormatESPFrequency(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, kDoubleSize);
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t raw = LittleEndian64(values.data() + i * kDoubleSize);
        TFixedParts number;
        // The raw bits are divided as they are, without clearing the tag; the tag only picks the
        // digits.
        SplitFixedParts(std::bit_cast<double>(raw) / 1000.0, ESPDigits[(raw >> 58) & 0x0F], number);
        AppendPaddedField(line, number, sep, 25, 26);
    }
}

// ---- simulated card and FPGA values ----

void FormatDemoValues(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, kDoubleSize);
    const char sep = s.GetDecimalSeparator();
    // Frequency modes (2, 3) carry more decimals; the lost-data bit does not change the mode.
    const uint32_t word = s.FHeader & 0x7FFF;
    // Example: a header of 0xA123 becomes 0x2123 and gets 15 digits; maxLen equals the width, so a
    // cut number has no leading blank.
    const int d = (word >= 0x2000 && word <= 0x3FFF) ? 15 : 11;
    for (size_t i = 0; i < n; ++i) {
        TFixedParts number;
        SplitFixedParts(std::bit_cast<double>(LittleEndian64(values.data() + i * kDoubleSize)), d, number);
        AppendPaddedField(line, number, sep, 26, 26);
    }
}

std::string FormatFPGAData(std::string_view report, uint16_t word, const TFormatSettings& fs) {
    // After the 2-byte header come 16-byte records: an 8-byte integer whole part and an 8-byte
    // double fraction; a trailing partial record is ignored.
    const size_t count = report.size() > 2 ? (report.size() - 2) / kFPGASize : 0;
    std::string line;
    line.reserve(4 + 27 * count);
    AppendHeaderHex(line, word);
    for (size_t i = 0; i < count; ++i) {
        const char* p = report.data() + 2 + i * kFPGASize;
        const Phase value =
            NormalizePhase(static_cast<int64_t>(LittleEndian64(p)), std::bit_cast<double>(LittleEndian64(p + 8)));
        line += ';';
        AppendFormatPhase(line, value, 8, fs.DecimalSeparator);
    }
    return line;
}

// ---- WLT and FRAM reports ----

namespace {

// Fixed-point text with `decimals` digits, the real decimal point turned into the separator,
// padded on the left to `width`, then ";".
void AppendStatusValue(std::string& line, double value, int decimals, size_t width, char separator) {
    // Example: 12.5 with 2 decimals and width 13 gives 8 blanks, "12" followed by the separator
    // and "50", then ';'. If to_chars fails, only the padding and ';' are written.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    const size_t len = res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0;
    for (size_t i = 0; i < len; ++i)
        if (buf[i] == '.') buf[i] = separator;
    if (len < width) line.append(width - len, ' ');
    line.append(buf, len);
    line += ';';
}

constexpr double kMaxWLTValue = 999999999.999;

// Example: a = 3000, b = 1000, c = 5 gives (1 + 5) × 100 = 600; results are capped at
// kMaxWLTValue.
double WLTValue(int32_t a, int32_t b, int32_t c) { return std::min(((a - b) / 2000.0 + c) * 100.0, kMaxWLTValue); }

std::string WLTSyncErrorLine(TDecodeState& s) {
    // The header becomes rcWLTSyncError, so the caller can tell this line from a value line.
    s.FHeader = rcWLTSyncError;
    return "7F90: Sync Error with WLT data";
}

}  // namespace

std::string FormatWLTValues(TDecodeState& s, std::string_view payload, const char* processName) {
    const char sep = s.GetDecimalSeparator();
    // A mode stored in the state wins; without one, payloads shorter than 7 bytes are read as mode
    // 1.
    const int32_t mode = s.FWLTMode != 0 ? s.FWLTMode : (payload.size() < 7 ? 1 : 2);
    std::string line;
    if (mode == 1) {
        // Mode 1 accepts only 6 bytes: a is 12 bits from byte 0 and the low nibble of byte 1, bb
        // comes from byte 2 and the high nibble of byte 1, and c is a 24-bit little-endian value.
        if (payload.size() != 6) return line;
        const auto b = [&](size_t i) { return static_cast<int32_t>(ByteAt(payload, i)); };
        const int32_t a = b(0) + (b(1) & 0x0F) * 256;
        const int32_t bb = b(2) * 16 + b(1) / 16;
        const int32_t c = b(3) + b(4) * 256 + b(5) * 65536;
        line = "7900; ";
        AppendStatusValue(line, WLTValue(a, bb, c), 2, 13, sep);
        return line;
    }

    if (payload.size() < 7) return line;
    // A length that is no multiple of 7 is only logged, with an empty line, until the state marks
    // a sync error as seen; after that it yields the sync error line.
    if (payload.size() % 7 != 0) {
        if (s.FWLTSyncErrorSeen) return WLTSyncErrorLine(s);
        LogLine(s.FLogID, s.FName + "." + processName +
                              " ignore first 7900 SyncError (Length): " + StrToHex(std::string(payload)));
        return line;
    }
    const size_t records = payload.size() / 7;
    std::string values;  // the records last first
    // A valid record has bit 7 set in byte 0, bit 7 set in byte 1 on every record but the last,
    // and bit 7 clear in bytes 2 and 3. The first bad record ends the loop, and the records before
    // it are kept.
    for (size_t r = 0; r < records; ++r) {
        const auto b = [&](size_t i) { return static_cast<int32_t>(ByteAt(payload, r * 7 + i)); };
        const bool last = r + 1 == records;
        const bool linked = (b(1) & 0x80) != 0;  // every record but the last points to a next one
        const bool valid = (b(0) & 0x80) != 0 && linked == !last && (b(2) & 0x80) == 0 && (b(3) & 0x80) == 0;
        if (!valid) {
            if (s.FWLTSyncErrorSeen) return WLTSyncErrorLine(s);
            LogLine(s.FLogID,
                    s.FName + "." + processName + " ignore first 7900 SyncError " + StrToHex(std::string(payload)));
            break;
        }
        const int32_t a = (b(0) & 0x7F) + (b(1) & 0x7F) * 128;
        const int32_t bb = (b(2) & 0x7F) + (b(3) & 0x7F) * 128;
        const int32_t c = b(4) + b(5) * 256 + b(6) * 65536;
        std::string text;
        AppendStatusValue(text, a * bb != 0 ? WLTValue(a, bb, c) : -9.99, 2, 13, sep);
        // Each record is inserted at the front, so the last record comes first; a zero a or bb
        // writes -9.99.
        values.insert(0, text);
    }
    // An empty result (no valid record) appends no prefix and gives an empty line.
    if (values.empty()) return line;
    line = "7900;";
    line += values;
    return line;
}

std::string FormatFRAMValues(const TDecodeState& s, std::string_view payload, const char* processName) {
    const char sep = s.GetDecimalSeparator();
    // The source refuses divisors below one; should one get here anyway, the default stands in.
    const int32_t divisor = s.FCalibFactorFloatToInt > 0 ? s.FCalibFactorFloatToInt : kDefaultCalibFactorFloatToInt;
    // An all-0xFF payload (erased memory) gives 0 for every value; an empty payload gives just
    // "7901;".
    const bool erased =
        std::all_of(payload.begin(), payload.end(), [](char c) { return static_cast<uint8_t>(c) == 0xFF; });
    const size_t count = payload.size() / 4;
    std::string line = "7901;";
    line.reserve(5 + 15 * std::min<size_t>(count, kMaxReportChannels));
    for (size_t i = 0; i < count; ++i) {
        int32_t raw = 0;
        if (!erased) {
            uint32_t u = 0;
            // Each value is a big-endian signed 32-bit number; 12345 with a divisor of 1000 is
            // written as 12.345.
            for (size_t j = 0; j < 4; ++j) u = (u << 8) | ByteAt(payload, i * 4 + j);
            raw = static_cast<int32_t>(u);
        }
        const double value = static_cast<double>(raw) / divisor;
        // Values past kMaxReportChannels are only logged and never reach the line.
        if (i < static_cast<size_t>(kMaxReportChannels)) {
            AppendStatusValue(line, value, 3, 14, sep);
        } else {
            std::string text;
            AppendStatusValue(text, value, 3, 14, sep);
            LogLine(s.FLogID,
                    s.FName + "." + processName + " 7901: ignore channel " + std::to_string(i + 1) + " =" + text);
        }
    }
    return line;
}
