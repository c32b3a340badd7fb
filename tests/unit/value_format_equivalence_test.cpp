// The value formats against their former floating-point forms: the routines below format as the
// earlier implementations did (long-double scaling, every digit through std::to_chars), kept here
// as the reference. Random mantissas, exponents, modes, gate codes, separators and channel counts
// run through both and must give the same lines, byte for byte. The unwrapping of phase values is
// no part of the reference: the random lines start from channels without a previous value, so no
// unwrapping step applies and a channel's offset is only added; the unwrapping itself is checked
// on sequences whose lines and offsets were worked out from its rules by hand (golden cases).
//
// Runs: the normal test run takes a sample that keeps the suite fast; the full comparison of
// millions of values is asked for with the environment variable QV_EQUIVALENCE_RUNS (the count of
// the largest tables; the others scale with it), e.g. QV_EQUIVALENCE_RUNS=5000000 on a Release
// build.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/QV_Header.h"
#include "core/QV_ReportDecoder.h"
#include "core/QV_SplitPhase.h"
#include "decode_test_support.h"

namespace {

using dectest::Packed;
using dectest::TaggedDouble;

#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Optimised builds without the address or thread sanitizer run 200000 cases per large table; debug
// or sanitized builds drop to 30000 so the suite stays quick there.
constexpr long kDefaultRuns = 200000;
#else
constexpr long kDefaultRuns = 30000;
#endif

// Gives the run count for a table: the default, or the environment value when it parses as a
// positive number, divided by divisor. For example, QV_EQUIVALENCE_RUNS=5000000 with divisor 6
// gives 833333, and the default 30000 with divisor 20 gives 1500.
long Runs(long divisor = 1) {
    long runs = kDefaultRuns;
    if (const char* env = std::getenv("QV_EQUIVALENCE_RUNS")) {
        // strtol stops at the first non-digit, so "12x" reads as 12. Text with no leading number
        // reads as 0 and is ignored by the test below.
        const long v = std::strtol(env, nullptr, 10);
        if (v > 0) runs = v;
    }
    // The floor of one keeps every table running at least one case when the divisor exceeds the
    // run count.
    return std::max(1L, runs / divisor);
}

// ---- the former implementations ----
namespace reference {

// 2^63 as a double. Magnitudes at or above it cannot be truncated into an int64 and take the
// saturated path in SplitFixed.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Rounds a fraction to at most kMaxFixedDecimals digits by printing it with std::to_chars in fixed
// notation. It accepts only a text of the form "0.ddd" (or "0" for zero decimals) and copies those
// digits. Any other text yields all zeros and true, meaning the whole part must go up by one. That
// covers "1.000" from rounding, inputs of one or more, a leading '-' (even for -0.0), infinity,
// NaN or a failed conversion. Example: 0.9996 at 3 decimals prints "1.000", so the digits are
// "000" and the result is true.
bool RoundFractionDigits(double absFraction, int decimals, char* digits) {
    // The clamp bounds how many bytes are written to digits. The caller's buffer must hold
    // kMaxFixedDecimals characters.
    decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, absFraction, std::chars_format::fixed, decimals);
    // A conversion error leaves len at 0, which can never match the expected length, so errors
    // fall through to the carry path.
    const size_t len = res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0;
    // The expected length is one leading digit, a point and the decimals, or a single digit when
    // there are no decimals. Requiring buf[0] == '0' rejects "1", "-0.5" and "inf".
    if (len == static_cast<size_t>(decimals) + (decimals > 0 ? 2 : 1) && buf[0] == '0') {
        if (decimals > 0) std::memcpy(digits, buf + 2, static_cast<size_t>(decimals));
        return false;
    }
    // Only the first decimals bytes are set; the rest of the caller's buffer is left as it was.
    std::memset(digits, '0', static_cast<size_t>(decimals));
    return true;
}

// Splits x into sign, whole part and rounded decimal digits. It returns false for NaN (all zero,
// not negative) and for magnitudes of 2^63 or more, including infinity, which saturate Whole to
// the int64 maximum with zero digits. Example: -2.9996 at 3 decimals gives Negative, whole 2 and
// fraction 0.9996, which carries to Whole 3 with digits "000".
bool SplitFixed(double x, int decimals, TFixedNumber& out) {
    out = TFixedNumber{};
    out.Decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
    // Every byte of Digits is zeroed, not just Decimals of them, because the tests compare the
    // whole array through Describe.
    std::memset(out.Digits, '0', sizeof out.Digits);
    if (std::isnan(x)) return false;
    // x < 0 is false for -0.0, so negative zero prints without a sign.
    out.Negative = x < 0;
    const double mag = std::fabs(x);
    // Written as a negated less-than so that infinity, which is not below 2^63, lands here as
    // well.
    if (!(mag < kTwoPow63)) {
        out.Whole = static_cast<uint64_t>(kInt64Max);
        return false;
    }
    const double t = std::trunc(mag);
    out.Whole = static_cast<uint64_t>(t);
    // A carry from the fraction moves the whole part up by one. It cannot overflow because mag is
    // below 2^63.
    if (RoundFractionDigits(mag - t, out.Decimals, out.Digits)) out.Whole += 1;
    return true;
}

// Prints a phase as a 26-character field: the signed whole part right-aligned in 25 - d
// characters, then the separator and d digits. Example with d = 9, whole 3 and fraction 0.5:
// fifteen spaces, "3", ".", "500000000". d is clamped to 1..23, so the whole part always gets at
// least two places.
void AppendFormatPhase(std::string& line, const Phase& p, int32_t decimals, char separator) {
    const int d = std::clamp<int32_t>(decimals, 1, 23);
    const Phase n = NormalizePhase(p.Whole, p.Fraction);
    int64_t w = n.Whole;
    const double f = n.Fraction;
    char digits[kMaxFixedDecimals];
    // The fraction's magnitude is rounded. A carry steps the whole part one unit in the fraction's
    // direction through AddSaturated, so -2 with -0.9999999999 at 9 decimals becomes -3.
    if (RoundFractionDigits(std::fabs(f), d, digits)) w = AddSaturated(w, f < 0 ? -1 : 1);
    char whole[24];
    const auto res = std::to_chars(whole, whole + sizeof whole, w);
    const size_t wholeLen = static_cast<size_t>(res.ptr - whole);
    // The whole part's field shrinks as d grows, so the padded text stays 26 characters whenever
    // the whole part fits.
    const size_t field = static_cast<size_t>(25 - d);
    char text[64];
    size_t len = 0;
    // A whole part longer than the field gets no padding; the text then runs past 26 characters
    // and is cut below.
    if (wholeLen < field) {
        std::memset(text, ' ', field - wholeLen);
        len = field - wholeLen;
    }
    std::memcpy(text + len, whole, wholeLen);
    len += wholeLen;
    text[len++] = separator;
    std::memcpy(text + len, digits, static_cast<size_t>(d));
    len += static_cast<size_t>(d);
    // A zero whole part with a negative fraction has no '-' from to_chars. The sign goes in the
    // padding just before the "0", at 23 - d. Example with d = 9 and fraction -0.25: fourteen
    // spaces, "-0.250000000". A carry makes w nonzero, so this only applies when no carry
    // happened.
    if (w == 0 && f < 0) text[23 - d] = '-';
    // Cutting to 26 characters drops trailing fraction digits when the whole part overflows its
    // field. For example, a 20-character whole part at d = 9 keeps only 5 of the 9 digits.
    line.append(text, std::min<size_t>(len, 26));
}

// Holds one decoded 7-byte packed value, filled only by ReadPacked.
struct TPackedValue {
    int E;
    int L;
    uint64_t M;
};

// Reads one 7-byte packed value. The high nibble of byte 0 gives E, with 0 meaning 16. The low
// nibble gives L and also forms the top four bits of the 52-bit M, with bytes 1 to 6 following
// big-endian. Example: byte 0 = 0x7A gives E = 7, L = 0xA, and M starts with 0xA.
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

// Scales a packed mantissa to a value: m times 2^(e - 35), computed in long double and narrowed
// once at the end. An interval value also adds IntervalExpOffset[k] to the exponent and divides by
// IntervalDivisor[k]. Example from the sequences below: m = 0x38000000 and e = 7 give 3.5.
double ScalePacked(uint64_t m, int e, bool interval, int k) {
    long double v = std::ldexp(static_cast<long double>(m), (interval ? e + IntervalExpOffset[k] : e) - 35);
    if (interval) v /= IntervalDivisor[k];
    return static_cast<double>(v);
}

// Writes '-', the whole digits, the separator and Decimals digits into out and returns the length.
// The result is at most 45 characters, so the 64-byte buffers used by callers hold it.
size_t WriteNumber(char* out, const TFixedNumber& n, char separator) {
    size_t len = 0;
    if (n.Negative) out[len++] = '-';
    const auto res = std::to_chars(out + len, out + len + 20, n.Whole);
    len = static_cast<size_t>(res.ptr - out);
    out[len++] = separator;
    std::memcpy(out + len, n.Digits, static_cast<size_t>(n.Decimals));
    return len + static_cast<size_t>(n.Decimals);
}

// Appends ';', then the text cut to its first maxLen characters and left-padded to width. With
// maxLen 25 and width 26, every field keeps at least one space after the ';'. Example: a
// 29-character number is cut to its first 25 characters and gets one space.
void AppendPaddedField(std::string& line, const char* text, size_t len, size_t maxLen, size_t width) {
    len = std::min(len, maxLen);
    line += ';';
    if (len < width) line.append(width - len, ' ');
    line.append(text, len);
}

// Appends a field whose sign and whole digits fill 25 - Decimals characters, right-aligned,
// followed by the separator and the digits. A whole part that does not fit keeps only its
// rightmost digits after the sign. Example with 9 decimals: 12345678901234567890 keeps the last 16
// digits, "5678901234567890".
void AppendIntegerField(std::string& line, const TFixedNumber& n, char separator) {
    char whole[24];
    const size_t digits = static_cast<size_t>(std::to_chars(whole, whole + 20, n.Whole).ptr - whole);
    const size_t width = static_cast<size_t>(25 - n.Decimals);
    const size_t sign = n.Negative ? 1 : 0;
    line += ';';
    if (digits + sign <= width) {
        line.append(width - digits - sign, ' ');
        if (n.Negative) line += '-';
        line.append(whole, digits);
    } else {
        if (n.Negative) line += '-';
        // keep is the room left after the sign. The leading digits beyond it are dropped, not the
        // trailing ones.
        const size_t keep = width > sign ? width - sign : 0;
        line.append(whole + (digits - keep), keep);
    }
    line += separator;
    line.append(n.Digits, static_cast<size_t>(n.Decimals));
}

// Counts the whole values of the given byte size in values, capped at kMaxReportChannels. Trailing
// bytes too few for a value are not counted.
size_t ValueCount(std::string_view values, size_t size) {
    return std::min<size_t>(values.size() / size, static_cast<size_t>(kMaxReportChannels));
}

// A phase line of channels without a previous value: x, its digits and the channel's offset.
void FormatPackedPhase(const TDecodeState& s, std::string_view values, std::string& line) {
    // Seven bytes per packed value. Channel i's offset is FUnwrapOffset[i].
    const size_t n = ValueCount(values, 7);
    const bool averaged = (s.FHeader & hdrAverage) != 0;
    const int k = IntervalIndex(s.FHeader);
    // An empty line or an averaged report with interval index 21 or more appends no fields at all.
    if (n == 0 || (averaged && k >= 21)) return;
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const TPackedValue v = ReadPacked(values.data() + i * 7);
        TFixedNumber number;
        // The digit count comes from PackedDigits indexed by the exponent. The sequences below use
        // 9 for E = 7 and 7 for E = 16.
        reference::SplitFixed(ScalePacked(v.M, v.E, averaged, k), PackedDigits[v.E], number);
        // The offset is added to the whole part after the fraction has been rounded. Example: x =
        // 1.25 with offset 16777216 prints "16777217.250000000".
        number.Whole += static_cast<uint64_t>(s.FUnwrapOffset[i]);
        char text[64];
        AppendPaddedField(line, text, WriteNumber(text, number, sep), 25, 26);
    }
}

// Difference values are 52-bit two's complement: bit 51 is the sign and 2^52 - M is the magnitude.
// Example: M = 2^52 - 3 means -3 before scaling.
void FormatPackedDifference(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, 7);
    const bool averaged = (s.FHeader & hdrAverage) != 0;
    const int k = IntervalIndex(s.FHeader);
    if (n == 0 || (averaged && k >= 21)) return;
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const TPackedValue v = ReadPacked(values.data() + i * 7);
        const bool negative = (v.M & (uint64_t(1) << 51)) != 0;
        const uint64_t magnitude = negative ? (uint64_t(1) << 52) - v.M : v.M;
        // When averaged, interval scaling applies to every channel except the first of a
        // multi-channel line. A line with a single channel is scaled as an interval.
        const bool interval = averaged && (n == 1 || i > 0);
        TFixedNumber number;
        reference::SplitFixed(ScalePacked(magnitude, v.E, interval, k), PackedDigits[v.E], number);
        // The sign comes from bit 51, not from SplitFixed, which sees only the non-negative
        // magnitude.
        number.Negative = negative;
        AppendIntegerField(line, number, sep);
    }
}

void FormatPackedFrequency(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, 7);
    const bool averaged = (s.FHeader & hdrAverage) != 0;
    const int k = IntervalIndex(s.FHeader);
    // Unlike the other packed formats, this returns for index 21 or more even without averaging,
    // because the divisor is applied to every value.
    if (n == 0 || k >= 21) return;
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const TPackedValue v = ReadPacked(values.data() + i * 7);
        // Averaged values get the exponent offset and a second division by the same divisor. The
        // digit count is five more than the phase format's for the same exponent.
        long double x = std::ldexp(static_cast<long double>(v.M), (averaged ? v.E + IntervalExpOffset[k] : v.E) - 35);
        x /= IntervalDivisor[k];
        if (averaged) x /= IntervalDivisor[k];
        TFixedNumber number;
        reference::SplitFixed(static_cast<double>(x), PackedDigits[v.E] + 5, number);
        AppendIntegerField(line, number, sep);
    }
}

// Byte 0 is the least significant byte.
uint64_t LittleEndian64(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// Each 8-byte little-endian field is read as a double and divided by 1000. The digit count is
// taken from ESPDigits, indexed by raw bits 58 to 61, a value from 0 to 15.
void FormatESPFrequency(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, 8);
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t raw = LittleEndian64(values.data() + i * 8);
        TFixedNumber number;
        reference::SplitFixed(std::bit_cast<double>(raw) / 1000.0, ESPDigits[(raw >> 58) & 0x0F], number);
        char text[64];
        AppendPaddedField(line, text, WriteNumber(text, number, sep), 25, 26);
    }
}

void FormatDemoValues(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, 8);
    const char sep = s.GetDecimalSeparator();
    const uint32_t word = s.FHeader & 0x7FFF;
    // The low 15 bits of the report word choose the digit count: 15 when they lie in
    // 0x2000..0x3FFF, otherwise 11.
    const int d = (word >= 0x2000 && word <= 0x3FFF) ? 15 : 11;
    for (size_t i = 0; i < n; ++i) {
        TFixedNumber number;
        reference::SplitFixed(std::bit_cast<double>(LittleEndian64(values.data() + i * 8)), d, number);
        char text[64];
        // maxLen 26 with width 26 lets a 26-character number fill the field with no space after
        // the ';'.
        AppendPaddedField(line, text, WriteNumber(text, number, sep), 26, 26);
    }
}

// The value fields of a second-generation phase report of channels whose counters did not wrap
// (log lines left out).
void ReadESPPhase(const TDecodeState& s, std::string_view values, std::string& line) {
    const size_t n = ValueCount(values, 8);
    const char sep = s.GetDecimalSeparator();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t raw = LittleEndian64(values.data() + i * 8);
        // Bits 58 to 61, which sit inside the exponent field, carry a tag that selects the digit
        // count.
        const int tag = static_cast<int>((raw >> 58) & 0x0F);
        // The tag bits are rebuilt as the inverse of bit 62. That holds for every double whose
        // magnitude lies from 2^-63 up to but not including 2^65, so such values come back
        // exactly.
        uint64_t rebuilt = raw & ~(uint64_t(0x0F) << 58);
        if ((raw & (uint64_t(1) << 62)) == 0) rebuilt |= uint64_t(0x0F) << 58;
        const double v = std::bit_cast<double>(rebuilt);
        Phase phase;
        Phase::TryFromDouble(v, phase);  // a value without a split form counts as 0
        // The channel's offset joins the whole part before normalising, so the sign and carry
        // below apply to the sum.
        const Phase total = NormalizePhase(AddSaturated(phase.Whole, s.FUnwrapOffset[i]), phase.Fraction);
        const bool negative = total.Whole < 0 || total.Fraction < 0;
        // Negating through uint64_t keeps the magnitude of the int64 minimum correct.
        uint64_t magnitude =
            total.Whole < 0 ? uint64_t(0) - static_cast<uint64_t>(total.Whole) : static_cast<uint64_t>(total.Whole);
        char digits[kMaxFixedDecimals];
        const int d = ESPDigits[tag];
        if (RoundFractionDigits(std::fabs(total.Fraction), d, digits)) ++magnitude;
        char whole[24];
        size_t wholeLen = 0;
        if (negative) whole[wholeLen++] = '-';
        // The '-' is part of wholeLen, so the sign counts against the 24-character budget.
        wholeLen = static_cast<size_t>(std::to_chars(whole + wholeLen, whole + 24, magnitude).ptr - whole);
        // The fraction is cut from the right so that whole and fraction together use at most 24
        // characters. Example: a 16-digit whole part at 11 decimals keeps 8 digits.
        const size_t fracLen = std::min<size_t>(static_cast<size_t>(d), 24 - wholeLen);
        // Each field is "; " plus padding, whole part, separator and fraction, 27 characters in
        // all when the whole part fits.
        line += "; ";
        line.append(24 - wholeLen - fracLen, ' ');
        line.append(whole, wholeLen);
        line += sep;
        line.append(digits, fracLen);
    }
}

}  // namespace reference

// ---- random inputs ----

constexpr uint64_t kMantissaMask = (uint64_t(1) << 52) - 1;

// A 52-bit mantissa: uniform, small, with long runs of trailing zeros (which give exact ties
// between two decimal texts), or next to a power of two.
uint64_t RandomMantissa(std::mt19937_64& rng) {
    // Four of the six draws pick special shapes; the remaining two give a uniform 52-bit mantissa.
    switch (rng() % 6) {
        case 0:
            // A value of 1 to 52 random low bits.
            return rng() & ((uint64_t(1) << (rng() % 52 + 1)) - 1);
        case 1:
            // Clears 0 to 39 low bits to leave trailing zeros.
            return (rng() & kMantissaMask) & ~((uint64_t(1) << (rng() % 40)) - 1);
        case 2: {
            const uint64_t p = uint64_t(1) << (rng() % 52);
            const uint64_t delta = rng() % 5;
            // Subtracting at most p keeps p - delta from wrapping below zero.
            return ((rng() % 2) ? p + delta : p - std::min(p, delta)) & kMantissaMask;
        }
        case 3:
            // The thousand values nearest the all-ones mantissa.
            return kMantissaMask - rng() % 1000;
        default:
            return rng() & kMantissaMask;
    }
}

// A double in [0, 1): uniform bits over the whole exponent range (subnormals too), values just
// below one, exact binary ties, and the doubles next to a decimal rounding boundary.
double RandomFraction(std::mt19937_64& rng, int decimals) {
    // Every case returns a double in [0, 1).
    switch (rng() % 5) {
        case 0: {
            // Biased exponent 0 gives zero or subnormals; 1022 is the largest exponent below one.
            const uint64_t exponent = rng() % 1023;  // biased exponents 0..1022: below one
            return std::bit_cast<double>((exponent << 52) | (rng() & kMantissaMask));
        }
        case 1:
            // One ulp below 1.0, minus 0 to 63 more steps of 2^-53.
            return std::nextafter(1.0, 0.0) - std::ldexp(static_cast<double>(rng() % 64), -53);
        case 2: {
            const int bits = 1 + static_cast<int>(rng() % 60);
            // A random value of up to 52 bits scaled by 2^-bits. Beyond 52 bits the value only
            // gets smaller, down to 2^-60 steps.
            return std::ldexp(static_cast<double>(rng() & ((uint64_t(1) << std::min(bits, 52)) - 1)), -bits);
        }
        case 3: {
            // (n + 1/2) / 10^d and its neighbours.
            const int d = std::clamp(decimals, 0, 18);
            // d is clamped to 0..18 while the callers pass -1..25, so the scale stays exact enough
            // to sit next to a decimal midpoint.
            const double scale = std::pow(10.0, d);
            // n is uniform in [0, 10^d): 53 random bits scaled to [0, 1) and then multiplied.
            const double n = std::floor(std::ldexp(static_cast<double>(rng() >> 11), -53) * scale);
            double x = (n + 0.5) / scale;
            // The step starts anywhere in -2..2 and moves x that many ulps up or down before
            // counting back to zero.
            for (int step = static_cast<int>(rng() % 5) - 2; step != 0; step += step > 0 ? -1 : 1)
                x = std::nextafter(x, step > 0 ? 2.0 : -1.0);
            // Any nudge that leaves [0, 1) falls back to 0.5.
            return x >= 1.0 || x < 0 ? 0.5 : x;
        }
        default:
            return std::ldexp(static_cast<double>(rng() >> 11), -53);
    }
}

// Any double: every bit pattern (NaN, infinities, huge and tiny) or a value near the range the
// formats meet.
double RandomDouble(std::mt19937_64& rng) {
    // Each case is drawn equally often: raw bits, signed values from 2^-90 to 2^81, values up to
    // 2^63 plus one half, and values at 2^61 to 2^63 minus up to 4095.
    switch (rng() % 4) {
        case 0:
            return std::bit_cast<double>(rng());
        case 1: {
            const double x = std::ldexp(static_cast<double>(rng() & kMantissaMask), static_cast<int>(rng() % 120) - 90);
            return (rng() % 2) ? -x : x;
        }
        case 2: {
            // 53 random bits shifted up by 0 to 10 places, so the magnitude reaches up to 2^63.
            // Adding 0.5 gives exact halves only where the spacing allows.
            const double x = std::ldexp(static_cast<double>(rng() >> 11), 10 - static_cast<int>(rng() % 11)) + 0.5;
            return (rng() % 2) ? -x : x;
        }
        default: {
            // Lands on or just below 2^61, 2^62 or 2^63, around the saturation limit of
            // SplitFixed.
            const double x = std::ldexp(1.0, 63 - static_cast<int>(rng() % 3)) - static_cast<double>(rng() % 4096);
            return (rng() % 2) ? -x : x;
        }
    }
}

// Renders sign, whole part, decimals and all of Digits, including bytes past Decimals, so any
// difference in unused bytes also fails.
std::string Describe(const TFixedNumber& n) {
    return std::string(n.Negative ? "-" : "+") + std::to_string(n.Whole) + " d=" + std::to_string(n.Decimals) + " " +
           std::string(n.Digits, sizeof n.Digits);
}

TEST(ValueFormatEquivalence, FractionDigits) {
    // Arguments outside [0, 1) keep their former answers too (-0 and 1 count as rounding up).
    const double inf = std::numeric_limits<double>::infinity();
    // The fixed inputs are checked at every decimal count from -1 to 25, so the clamping at both
    // ends is covered.
    for (const double f : {0.0, -0.0, 1.0, -0.25, 1.5, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(), std::nextafter(1.0, 0.0), 0.5, 0.125}) {
        for (int d = -1; d <= 25; ++d) {
            // Both buffers are one byte longer than the largest clamped count and zeroed, so bytes
            // written past the count would show in the comparison.
            char got[kMaxFixedDecimals + 1] = {};
            char want[kMaxFixedDecimals + 1] = {};
            ASSERT_EQ(RoundFractionDigits(f, d, got), reference::RoundFractionDigits(f, d, want)) << f << " d=" << d;
            ASSERT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << f << " d=" << d;
        }
    }
    // A fixed seed makes failures repeat. Hexfloat output prints the exact failing double.
    std::mt19937_64 rng(0xF4AC7);
    const long runs = Runs();
    for (long run = 0; run < runs; ++run) {
        // The draw gives counts from -1 to 24.
        const int d = static_cast<int>(rng() % 26) - 1;  // -1 and 25 are clamped
        const double f = RandomFraction(rng, d);
        char got[kMaxFixedDecimals + 1] = {};
        char want[kMaxFixedDecimals + 1] = {};
        const bool carryGot = RoundFractionDigits(f, d, got);
        const bool carryWant = reference::RoundFractionDigits(f, d, want);
        ASSERT_EQ(carryGot, carryWant) << std::hexfloat << f << " d=" << d;
        ASSERT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << std::hexfloat << f << " d=" << d;
    }
}

// Compares WriteDecimal with std::to_chars on every digit-count boundary and random values.
TEST(ValueFormatEquivalence, WholeNumbers) {
    std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
    // For each power of ten from 1 to 10^18 it adds p - 1, p, p + 1 and 10p - 1, covering every
    // change in digit count up to 10^19 - 1.
    for (uint64_t p = 1; p <= std::numeric_limits<uint64_t>::max() / 10; p *= 10)
        for (uint64_t v : {p - 1, p, p + 1, p * 10 - 1}) values.push_back(v);
    std::mt19937_64 rng(0x1D161);
    // A random shift of 0 to 63 bits spreads the values over every length.
    for (long run = Runs(4); run > 0; --run) values.push_back(rng() >> (rng() % 64));
    for (const uint64_t v : values) {
        char got[24];
        char want[24];
        const size_t n = WriteDecimal(got, v);
        const size_t m = static_cast<size_t>(std::to_chars(want, want + sizeof want, v).ptr - want);
        ASSERT_EQ(std::string(got, n), std::string(want, m));
    }
}

// Compares SplitFixed's success flag and every field with the reference on any double and counts
// from -1 to 24.
TEST(ValueFormatEquivalence, FixedParts) {
    std::mt19937_64 rng(0x5B117);
    const long runs = Runs();
    for (long run = 0; run < runs; ++run) {
        const int d = static_cast<int>(rng() % 26) - 1;
        const double x = RandomDouble(rng);
        TFixedNumber got;
        TFixedNumber want;
        const bool okGot = SplitFixed(x, d, got);
        const bool okWant = reference::SplitFixed(x, d, want);
        ASSERT_EQ(okGot, okWant) << std::hexfloat << x << " d=" << d;
        ASSERT_EQ(Describe(got), Describe(want)) << std::hexfloat << x << " d=" << d;
    }
}

// Counts from -2 to 24 exercise AppendFormatPhase's clamp to 1..23 at the low end.
TEST(ValueFormatEquivalence, PhaseTexts) {
    std::mt19937_64 rng(0x9A5E);
    const long runs = Runs(4);
    for (long run = 0; run < runs; ++run) {
        const int d = static_cast<int>(rng() % 27) - 2;
        int64_t whole = static_cast<int64_t>(rng());
        // An arithmetic shift keeps negative whole parts negative while shrinking them.
        if (rng() % 2) whole >>= rng() % 64;
        // Two draws in three give a signed value in (-1, 1); the third gives any double, including
        // NaN and huge values.
        const double fraction = (rng() % 3) ? RandomFraction(rng, d) * ((rng() % 2) ? -1.0 : 1.0) : RandomDouble(rng);
        const char sep = (rng() % 2) ? '.' : ',';
        // Both strings start with "X" so that the test fails if a format overwrites the line
        // instead of appending to it.
        std::string got = "X";
        std::string want = "X";
        AppendFormatPhase(got, Phase{whole, fraction}, d, sep);
        reference::AppendFormatPhase(want, Phase{whole, fraction}, d, sep);
        ASSERT_EQ(got, want) << whole << " " << std::hexfloat << fraction << " d=" << d;
    }
}

// A report word of a packed measurement: mode 0-5, the averaged bit, any gate code (with and
// without the extension bit, so every interval index and some beyond the tables), other bits.
uint16_t RandomPackedWord(std::mt19937_64& rng, int mode) {
    // The mode goes into bits 12 and up, and a gate code of 0 to 15 into bits 8 to 11.
    uint16_t word = static_cast<uint16_t>(mode << 12);
    word |= static_cast<uint16_t>((rng() % 16) << 8);
    if (rng() % 3 == 0) word |= hdrGateExt;
    if (rng() % 4 == 0) word |= hdrDataLost;
    word |= static_cast<uint16_t>(rng() & 0x00F5);  // reference, broadband, high-scale bits
    return word;
}

// One channel sequence: the exponent mostly stays or moves by one, so the unwrapping works.
struct TChannel {
    // A new channel starts at exponent 7.
    int exponent = 7;
};

std::string RandomPackedValues(std::mt19937_64& rng, std::vector<TChannel>& channels, size_t count) {
    std::string values;
    for (size_t c = 0; c < count; ++c) {
        TChannel& ch = channels[c];
        // Five draws in eight keep the exponent. One each moves it up or down within 1..16, and
        // one jumps to any exponent.
        switch (rng() % 8) {
            case 0:
                ch.exponent = std::clamp(ch.exponent + 1, 1, 16);
                break;
            case 1:
                ch.exponent = std::clamp(ch.exponent - 1, 1, 16);
                break;
            case 2:
                ch.exponent = 1 + static_cast<int>(rng() % 16);
                break;
            default:
                break;
        }
        // Exponent 16 is written as 0, which ReadPacked turns back into 16.
        values += Packed(ch.exponent == 16 ? 0 : ch.exponent, RandomMantissa(rng));
    }
    return values;
}

// Channels without a previous value: nothing is unwrapped, whatever offset they carry.
void ForgetPreviousValues(TDecodeState& s, std::mt19937_64& rng) {
    // Every channel, not just those on the line, is reset, so no value carries over from the
    // previous line.
    for (int c = 0; c < kMaxReportChannels; ++c) {
        s.FLastPackedValue[c] = 0;
        s.FLastESPPhase[c] = -std::numeric_limits<double>::infinity();
        switch (rng() % 4) {
            case 0:
                s.FUnwrapOffset[c] = 0;
                break;
            case 1:  // near the 2^62 wrap of the packed offsets
                // Offsets from 2^62 - 2^56 up to 2^62 - 2^17, close to the 2^62 wrap.
                s.FUnwrapOffset[c] = static_cast<int64_t>((uint64_t(1) << 62) - (uint64_t(1) << (rng() % 40 + 17)));
                break;
            default:
                // A shift of 2 to 63 keeps the offset below 2^62.
                s.FUnwrapOffset[c] = static_cast<int64_t>(rng() >> (rng() % 62 + 2));
                break;
        }
    }
}

// With no previous values nothing may be unwrapped, so the format under test must leave every
// channel's offset unchanged.
void ExpectOffsetsKept(const TDecodeState& got, const TDecodeState& before, const std::string& what) {
    for (int c = 0; c < kMaxReportChannels; ++c)
        ASSERT_EQ(got.FUnwrapOffset[c], before.FUnwrapOffset[c]) << what << " channel " << c + 1;
}

// Two uppercase hex digits per byte, used to print a failing input.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (char c : bytes) {
        text += digits[static_cast<uint8_t>(c) >> 4];
        text += digits[static_cast<uint8_t>(c) & 0x0F];
    }
    return text;
}

// Whole lines of the three packed formats, values counted per line (runs / average channels).
TEST(ValueFormatEquivalence, PackedLines) {
    std::mt19937_64 rng(0xDECAF);
    // A sixth of the run count, since each line holds several values.
    const long lines = Runs(6);
    TDecodeState got;
    // Two more channels than a line can hold, so count never indexes past the vector.
    std::vector<TChannel> channels(kMaxReportChannels + 2);
    for (long run = 0; run < lines; ++run) {
        ForgetPreviousValues(got, rng);
        const TDecodeState before = got;
        const int mode = static_cast<int>(rng() % 6);
        const char sep = (rng() % 2) ? '.' : ',';
        got.FFormatSettings.DecimalSeparator = sep;
        got.FHeader = RandomPackedWord(rng, mode);
        // One line in four draws up to kMaxReportChannels + 2 values, which exercises the cap in
        // ValueCount.
        const size_t count = (rng() % 4 == 0) ? 1 + rng() % (kMaxReportChannels + 2) : 1 + rng() % 3;
        std::string values = RandomPackedValues(rng, channels, count);
        // 0 to 6 extra bytes: never a whole 7-byte value, so they must be skipped.
        values.append(rng() % 7, '\x5A');  // bytes short of a value are ignored

        std::string lineGot = "0300";
        std::string lineWant = "0300";
        switch (mode) {
            case 0:
            case 1:
                // The reference runs first, so it reads the state before the format under test can
                // change it.
                reference::FormatPackedPhase(got, values, lineWant);
                FormatPackedPhase(got, values, lineGot);
                break;
            case 2:
            case 3:
                reference::FormatPackedFrequency(got, values, lineWant);
                FormatPackedFrequency(got, values, lineGot);
                break;
            default:
                reference::FormatPackedDifference(got, values, lineWant);
                FormatPackedDifference(got, values, lineGot);
                break;
        }
        const std::string what =
            "word " + Hex(std::string{static_cast<char>(got.FHeader >> 8), static_cast<char>(got.FHeader & 0xFF)}) +
            " values " + Hex(values);
        ASSERT_EQ(lineGot, lineWant) << what;
        ExpectOffsetsKept(got, before, what);
        // A phase channel remembers its value, exponent and low nibble for the next line.
        const bool averaged = (got.FHeader & hdrAverage) != 0;
        const int k = IntervalIndex(got.FHeader);
        // The stored state is checked only for the phase modes, and only when the line produced
        // fields.
        if (mode > 1 || (averaged && k >= 21)) continue;
        for (size_t i = 0; i < reference::ValueCount(values, 7); ++i) {
            const reference::TPackedValue v = reference::ReadPacked(values.data() + i * 7);
            const double x = reference::ScalePacked(v.M, v.E, averaged, k);
            // The stored value must match the reference scaling bit for bit. It is compared as
            // bits so that -0.0 and NaN are not treated as equal to other values.
            ASSERT_EQ(std::bit_cast<uint64_t>(got.FLastPackedValue[i]), std::bit_cast<uint64_t>(x)) << what;
            ASSERT_EQ(got.FLastExponent[i], v.E) << what;
            ASSERT_EQ(got.FLastLowNibble[i], v.L) << what;
        }
    }
}

// The double formats of second-generation and simulated cards on any bit pattern.
TEST(ValueFormatEquivalence, DoubleLines) {
    std::mt19937_64 rng(0xE5B);
    const long lines = Runs(6);
    TDecodeState got;
    got.FLogID = -1;  // the log lines of the second-generation phase are not compared
    for (long run = 0; run < lines; ++run) {
        ForgetPreviousValues(got, rng);
        const TDecodeState before = got;
        const char sep = (rng() % 2) ? '.' : ',';
        got.FFormatSettings.DecimalSeparator = sep;
        // Any report word, which changes the digit count of the demo format.
        const uint16_t word = static_cast<uint16_t>(rng() & 0xFFFF);
        got.FHeader = word;
        const size_t count = 1 + rng() % 4;
        std::string values;
        for (size_t c = 0; c < count; ++c) {
            // Each value is one of three kinds: raw 64 bits, an ordinary double, or a tagged
            // double whose magnitude is the mantissa times 2^-52 to 2^17.
            switch (rng() % 3) {
                case 0:
                    values += dectest::LittleEndian(rng());
                    break;
                case 1:
                    values += dectest::DoubleBytes(RandomDouble(rng));
                    break;
                default:
                    values += TaggedDouble(
                        std::ldexp(static_cast<double>(rng() & kMantissaMask), static_cast<int>(rng() % 70) - 52),
                        static_cast<int>(rng() % 16));
                    break;
            }
        }
        std::string lineGot = "XXXX";
        std::string lineWant = "XXXX";
        switch (rng() % 3) {
            case 0:
                FormatESPFrequency(got, values, lineGot);
                reference::FormatESPFrequency(got, values, lineWant);
                break;
            case 1:
                FormatDemoValues(got, values, lineGot);
                reference::FormatDemoValues(got, values, lineWant);
                break;
            default:
                // For the phase format the reference runs first so it sees the offsets before the
                // format under test runs.
                reference::ReadESPPhase(got, values, lineWant);
                ReadESPPhase(got, values, lineGot);
                break;
        }
        // Lines start with "XXXX" so that appending, not overwriting, is what gets checked.
        ASSERT_EQ(lineGot, lineWant) << "values " << Hex(values);
        ExpectOffsetsKept(got, before, "values " + Hex(values));
    }
}

// ---- the unwrapping, on sequences worked out from its rules ----
// Every step is one report holding one value per channel, then the fields it gives and the
// channels' offsets after it. The lines and offsets were computed by hand (exact arithmetic) from
// the rules, not by the library.

template <typename Value>
struct TUnwrapStep {
    // The values of one report, one per channel in channel order.
    std::vector<Value> values;
    // The text one report appends, starting with the first field's ';'.
    std::string fields;
    // The offsets expected after the report. Only the channels listed are checked.
    std::vector<int64_t> offsets;
};

template <typename Value>
struct TUnwrapSequence {
    // Shown through SCOPED_TRACE when a step fails.
    const char* name;
    // The report word stored in FHeader for every step.
    uint16_t word;
    char separator;
    std::vector<TUnwrapStep<Value>> steps;
};

// Runs each sequence from a state without previous values: encode gives a value's bytes, format
// is the format under test.
template <typename Value, typename Encode, typename Format>
void ExpectSequences(const std::vector<TUnwrapSequence<Value>>& sequences, Encode encode, Format format) {
    // The state is default-constructed for each sequence and kept across its steps, so each step
    // unwraps against the one before.
    for (const TUnwrapSequence<Value>& seq : sequences) {
        SCOPED_TRACE(seq.name);
        TDecodeState state;
        // A log ID of -1 keeps log lines out of the second-generation phase output, as in
        // DoubleLines.
        state.FLogID = -1;
        state.FHeader = seq.word;
        state.FFormatSettings.DecimalSeparator = seq.separator;
        for (size_t n = 0; n < seq.steps.size(); ++n) {
            const TUnwrapStep<Value>& step = seq.steps[n];
            std::string values;
            for (const Value& v : step.values) values += encode(v);
            std::string line;
            format(state, values, line);
            // EXPECT rather than ASSERT, so every mismatching step of a sequence is reported.
            EXPECT_EQ(line, step.fields) << "report " << n + 1;
            for (size_t c = 0; c < step.offsets.size(); ++c)
                EXPECT_EQ(state.FUnwrapOffset[c], step.offsets[c]) << "report " << n + 1 << " channel " << c + 1;
        }
    }
}

using TPackedInput = std::pair<int, uint64_t>;  // exponent (16 written as 0), mantissa
using TESPInput = std::pair<double, int>;       // value, tag

// Worked example for the first sequence: 0x38000000 is 3.5 · 2^28 and 2^(7 - 35) is 2^-28, so x =
// 3.5. The next value, 1.25, is smaller at the same exponent, so one turn of 2^24 = 16777216 is
// added.
TEST(ValueFormatUnwrapping, PackedPhaseSequences) {
    // x = M * 2^(E - 35); E = 7: 9 decimals, E = 8: 9, E = 9: 9, E = 16: 7.
    const std::vector<TUnwrapSequence<TPackedInput>> sequences = {
        {"same exponent: a smaller value is one more turn of 2^(E+17)",
         0x0000,
         '.',
         {
             {{{7, 0x38000000}}, ";               3.500000000", {0}},         // x = 3.5
             {{{7, 0x14000000}}, ";        16777217.250000000", {16777216}},  // x = 1.25
             {{{7, 0x20000000}}, ";        16777218.000000000", {16777216}},  // x = 2.0
         }},
        {"exponent up by one with a smaller value: 2^(E+16)",
         0x0000,
         '.',
         {
             {{{7, 0x38000000}}, ";               3.500000000", {0}},        // x = 3.5
             {{{8, 0xA000000}}, ";        16777217.250000000", {16777216}},  // x = 1.25
         }},
        {"a step up beyond 2^(E+16) takes that back, modulo 2^62; the printed sum is cut to 25 characters",
         0x0000,
         '.',
         {
             {{{7, 0x10000000}}, ";               1.000000000", {0}},                         // x = 1.0
             {{{8, 0x8000014000000}}, "; 4611686018427387906.50000", {4611686018410610688}},  // x = 2^24 + 2.5
             {{{8, 0x18000000}}, ";        16777219.000000000", {16777216}},                  // x = 3.0
         }},
        {"exponent down by one, last low nibble 01xx, new bit 3 clear: 2^(E+17)",
         0x0000,
         '.',
         {
             {{{8, 0x7000000000000}}, ";        14680064.000000000", {0}},    // x = 7 * 2^21
             {{{7, 0x18000000}}, ";        16777217.500000000", {16777216}},  // x = 1.5
         }},
        {"exponent down by one, last low nibble 01xx, new bit 3 set: nothing",
         0x0000,
         '.',
         {
             {{{8, 0x7000000000000}}, ";        14680064.000000000", {0}},  // x = 7 * 2^21
             {{{7, 0x8000008000000}}, ";         8388608.500000000", {0}},  // x = 2^23 + 0.5
         }},
        {"exponent down by one, last low nibble 11xx, new bit 3 clear: 2^(E+18)",
         0x0000,
         '.',
         {
             {{{8, 0xC000000000000}}, ";        25165824.000000000", {0}},    // x = 3 * 2^23
             {{{7, 0x18000000}}, ";        33554433.500000000", {33554432}},  // x = 1.5
         }},
        {"exponent down by one, last low nibble 00xx: nothing",
         0x0000,
         '.',
         {
             {{{8, 0x1000000000000}}, ";         2097152.000000000", {0}},  // x = 2^21
             {{{7, 0x18000000}}, ";               1.500000000", {0}},       // x = 1.5
         }},
        {"an exponent jump of two loses the offset",
         0x0000,
         '.',
         {
             {{{7, 0x38000000}}, ";               3.500000000", {0}},         // x = 3.5
             {{{7, 0x14000000}}, ";        16777217.250000000", {16777216}},  // x = 1.25
             {{{9, 0x14000000}}, ";               5.000000000", {0}},         // x = 5.0
         }},
        {"byte 0 = $0x: E = 16, 7 decimals, turns of 2^33",
         0x0000,
         '.',
         {
             {{{16, 0x1C0000}}, ";                 3.5000000", {0}},          // x = 3.5
             {{{16, 0x80000}}, ";        8589934593.0000000", {8589934592}},  // x = 1.0
         }},
        {"averaged, gate code 2: x = M * 2^(E + 3 - 35) / 5",
         0x1200,
         '.',
         {
             {{{7, 0x2000000}}, ";               0.200000000", {0}},         // x = 0.2
             {{{7, 0x1000000}}, ";        16777216.100000000", {16777216}},  // x = 0.1
         }},
        {"channels unwrap on their own; ',' as separator",
         0x0000,
         ',',
         {
             {{{7, 0x38000000}, {7, 0x10000000}}, ";               3,500000000;               1,000000000", {0, 0}},
             {{{7, 0x40000000}, {7, 0x8000000}},
              ";               4,000000000;        16777216,500000000",
              {0, 16777216}},
         }},
    };
    // Each input is encoded with Packed, taking the exponent as written (0 for 16) and the
    // mantissa.
    ExpectSequences(
        sequences, [](const TPackedInput& v) { return Packed(v.first, v.second); },
        [](TDecodeState& s, std::string_view v, std::string& l) { FormatPackedPhase(s, v, l); });
}

// Each input is a value with its tag, encoded by TaggedDouble. The tag sets the digit count and
// the wrap size.
TEST(ValueFormatUnwrapping, SecondGenerationPhaseSequences) {
    const std::vector<TUnwrapSequence<TESPInput>> sequences = {
        {"tag 7: 9 decimals, a smaller value adds 2^25, a larger one nothing",
         0x0000,
         '.',
         {
             {{{100.5, 7}}, ";             100.500000000", {0}},
             {{{50.25, 7}}, ";        33554482.250000000", {33554432}},
             {{{60.0, 7}}, ";        33554492.000000000", {33554432}},
         }},
        {"tag 13 wraps with $50000000",
         0x0000,
         '.',
         {
             {{{1000.0, 13}}, ";              1000.0000000", {0}},
             {{{999.5, 13}}, ";        1342178279.5000000", {1342177280}},
         }},
        {"tag 15 never wraps",
         0x0000,
         '.',
         {
             {{{10.0, 15}}, ";                10.0000000", {0}},
             {{{5.0, 15}}, ";                 5.0000000", {0}},
         }},
        {"tag 0: 11 decimals, cut from the right to 24 digits; a wrap adds 2^18",
         0x0000,
         '.',
         {
             {{{1125899906842624.5, 0}}, "; 1125899906842624.50000000", {0}},
             {{{1.0, 0}}, ";        262145.00000000000", {262144}},
         }},
        {"channels wrap on their own; ',' as separator",
         0x0000,
         ',',
         {
             {{{5.5, 9}, {7.25, 9}}, ";               5,500000000;               7,250000000", {0, 0}},
             {{{6.0, 9}, {7.0, 9}}, ";               6,000000000;       134217735,000000000", {0, 134217728}},
         }},
    };
    // ReadESPPhase keeps the unwrapping state in the shared TDecodeState from one step to the
    // next.
    ExpectSequences(
        sequences, [](const TESPInput& v) { return TaggedDouble(v.first, v.second); },
        [](TDecodeState& s, std::string_view v, std::string& l) { ReadESPPhase(s, v, l); });
}

// FPGA lines: whole part and fraction on the wire, through FormatPhase with 8 decimals.
TEST(ValueFormatEquivalence, FPGALines) {
    // Each report starts with the bytes 01 00, matching the word 0x0100 passed to FormatFPGAData
    // and the "0100" at the start of the expected line.
    std::mt19937_64 rng(0xF96A);
    // A twentieth of the run count, since each case builds a whole report.
    const long runs = Runs(20);
    for (long run = 0; run < runs; ++run) {
        const char sep = (rng() % 2) ? '.' : ',';
        TFormatSettings fs;
        fs.DecimalSeparator = sep;
        std::string report("\x01\x00", 2);
        std::string want = "0100";
        const size_t count = 1 + rng() % 3;
        for (size_t c = 0; c < count; ++c) {
            int64_t whole = static_cast<int64_t>(rng());
            if (rng() % 2) whole >>= rng() % 64;
            const double fraction =
                (rng() % 2) ? RandomFraction(rng, 8) * ((rng() % 2) ? -1.0 : 1.0) : RandomDouble(rng);
            // Each channel is an 8-byte little-endian whole part followed by the 8 bytes of the
            // fraction double.
            report += dectest::LittleEndian(static_cast<uint64_t>(whole)) + dectest::DoubleBytes(fraction);
            want += ';';
            // The expected field is the reference phase text at 8 decimals, after NormalizePhase
            // has been applied to the wire pair.
            reference::AppendFormatPhase(want, NormalizePhase(whole, fraction), 8, sep);
        }
        // FormatFPGAData must return the whole line, prefix included, exactly as built from the
        // reference.
        ASSERT_EQ(FormatFPGAData(report, 0x0100, fs), want) << Hex(report);
    }
}

}  // namespace
