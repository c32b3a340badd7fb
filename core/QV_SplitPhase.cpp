#include "core/QV_SplitPhase.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// A truncated double as Int64, held to the Int64 range.
int64_t TruncToInt64Saturated(double t) {
    if (std::isnan(t)) return 0;
    if (t >= kTwoPow63) return kInt64Max;
    if (t < -kTwoPow63) return kInt64Min;
    return static_cast<int64_t>(t);
}

// Decimal places that the exact integer rounding below handles: 10^19 still fits 64 bits, and a
// 53-bit fraction times it fits 128.
constexpr int kMaxExactDecimals = kMaxExactFixedDecimals;

constexpr uint64_t kPow10[kMaxExactDecimals + 1] = {1u,
                                                    10u,
                                                    100u,
                                                    1000u,
                                                    10000u,
                                                    100000u,
                                                    1000000u,
                                                    10000000u,
                                                    100000000u,
                                                    1000000000u,
                                                    10000000000u,
                                                    100000000000u,
                                                    1000000000000u,
                                                    10000000000000u,
                                                    100000000000000u,
                                                    1000000000000000u,
                                                    10000000000000000u,
                                                    100000000000000000u,
                                                    1000000000000000000u,
                                                    10000000000000000000u};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The 8 digits of v < 10^8: four digit pairs that do not wait for one another.
inline void WriteEightDigits(char* out, uint32_t v) {
    const uint32_t high = v / 10000;
    const uint32_t low = v % 10000;
    std::memcpy(out, kDigitPairs + 2 * (high / 100), 2);
    std::memcpy(out + 2, kDigitPairs + 2 * (high % 100), 2);
    std::memcpy(out + 4, kDigitPairs + 2 * (low / 100), 2);
    std::memcpy(out + 6, kDigitPairs + 2 * (low % 100), 2);
}

// The value of a finite double 0 <= v < 2^63 as whole part + fraction / 2^shift (fraction below
// 2^shift and below 2^53, both exact).
struct TBinaryParts {
    uint64_t Whole;
    uint64_t Fraction;
    int Shift;
};

TBinaryParts BinaryParts(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int exponent = -1074;  // subnormal
    if (biased != 0) {
        m |= uint64_t(1) << 52;
        exponent = biased - 1075;
    }
    if (exponent >= 0) return {m << exponent, 0, 0};
    const int shift = -exponent;
    if (shift >= 64) return {0, m, shift};
    return {m >> shift, m & ((uint64_t(1) << shift) - 1), shift};
}

// fraction / 2^shift in units of 10^-decimals, rounded to nearest, ties to even (the rounding
// of the fixed-point conversions of the C++ library), from exact integer arithmetic. The result
// is 10^decimals when the fraction rounds up to one. decimals <= kMaxExactDecimals.
uint64_t RoundBinaryFraction(uint64_t fraction, int shift, int decimals) {
    // Below 2^-65 a fraction is under half a unit of the 19th decimal: it rounds to zero.
    if (fraction == 0 || shift > 117) return 0;
    using u128 = unsigned __int128;
    const u128 scaled = static_cast<u128>(fraction) * kPow10[decimals];  // below 2^117
    uint64_t q = static_cast<uint64_t>(scaled >> shift);
    const u128 rest = scaled - (static_cast<u128>(q) << shift);
    const u128 half = static_cast<u128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    return q;
}

// The digits of a rounded fraction; true (and zeros) when it rounded up to one.
bool WriteRoundedFraction(uint64_t q, int decimals, char* digits) {
    if (q == kPow10[decimals]) {
        std::memset(digits, '0', static_cast<size_t>(decimals));
        return true;
    }
    WriteDigits(digits, q, decimals);
    return false;
}

// The library's fixed-point text with `decimals` digits: the general (and slower) way, for what
// the integer rounding does not cover.
bool RoundFractionDigitsByText(double absFraction, int decimals, char* digits) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, absFraction, std::chars_format::fixed, decimals);
    const size_t len = res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0;
    // "0.ddd" for a fraction below one after rounding; anything else rounded up to one.
    if (len == static_cast<size_t>(decimals) + (decimals > 0 ? 2 : 1) && buf[0] == '0') {
        if (decimals > 0) std::memcpy(digits, buf + 2, static_cast<size_t>(decimals));
        return false;
    }
    std::memset(digits, '0', static_cast<size_t>(decimals));
    return true;
}

}  // namespace

int64_t AddSaturated(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
    return sum;
}

bool Phase::TryFromDouble(double x, Phase& p) {
    p = Phase{};
    if (!(x >= -kTwoPow63 && x < kTwoPow63)) return false;  // NaN fails both comparisons
    const double t = std::trunc(x);
    p.Whole = static_cast<int64_t>(t);
    p.Fraction = x - t;  // exact: x and its truncation share the scale of x
    return true;
}

Phase Phase::FromDouble(double x) {
    Phase p;
    if (TryFromDouble(x, p)) return p;
    if (std::isnan(x)) return Phase{};
    p.Whole = x > 0 ? kInt64Max : kInt64Min;
    p.Fraction = 0.0;
    return p;
}

Phase NormalizePhase(int64_t whole, double fraction) {
    if (std::isnan(fraction)) fraction = 0.0;
    if (std::isinf(fraction)) return Phase{fraction > 0 ? kInt64Max : kInt64Min, 0.0};
    const double tf = std::trunc(fraction);
    const int64_t ti = TruncToInt64Saturated(tf);
    const double t = static_cast<double>(whole) + fraction;
    Phase p;
    if (t >= 0 && fraction < 0) {
        p.Whole = AddSaturated(AddSaturated(whole, ti), -1);
        p.Fraction = fraction - (tf - 1.0);
    } else if (t < 0 && fraction > 0) {
        p.Whole = AddSaturated(AddSaturated(whole, ti), 1);
        p.Fraction = fraction - (tf + 1.0);
    } else {
        p.Whole = AddSaturated(whole, ti);
        p.Fraction = fraction - tf;
    }
    return p;
}

bool RoundFractionDigits(double absFraction, int decimals, char* digits) {
    decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
    // Exact for every fraction in [0, 1) (sign bit clear); the text conversion answers the rest
    // (-0, NaN, one and more), which counts as rounding up.
    if (decimals <= kMaxExactDecimals && !std::signbit(absFraction) && absFraction < 1.0) {
        const TBinaryParts parts = BinaryParts(absFraction);
        return WriteRoundedFraction(RoundBinaryFraction(parts.Fraction, parts.Shift, decimals), decimals, digits);
    }
    return RoundFractionDigitsByText(absFraction, decimals, digits);
}

bool SplitFixedParts(double x, int decimals, TFixedParts& out) {
    out = TFixedParts{};
    out.Decimals = std::clamp(decimals, 0, kMaxExactDecimals);
    if (std::isnan(x)) return false;
    out.Negative = x < 0;
    const double mag = std::fabs(x);
    if (!(mag < kTwoPow63)) {
        out.Whole = static_cast<uint64_t>(kInt64Max);
        return false;
    }
    const TBinaryParts parts = BinaryParts(mag);
    out.Whole = parts.Whole;
    out.Fraction = RoundBinaryFraction(parts.Fraction, parts.Shift, out.Decimals);
    if (out.Fraction == kPow10[out.Decimals]) {
        out.Fraction = 0;
        out.Whole += 1;
    }
    return true;
}

bool SplitFixed(double x, int decimals, TFixedNumber& out) {
    out = TFixedNumber{};
    out.Decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
    std::memset(out.Digits, '0', sizeof out.Digits);
    if (out.Decimals <= kMaxExactDecimals) {
        TFixedParts parts;
        const bool ok = SplitFixedParts(x, out.Decimals, parts);
        out.Negative = parts.Negative;
        out.Whole = parts.Whole;
        WriteDigits(out.Digits, parts.Fraction, out.Decimals);
        return ok;
    }
    if (std::isnan(x)) return false;
    out.Negative = x < 0;
    const double mag = std::fabs(x);
    if (!(mag < kTwoPow63)) {
        out.Whole = static_cast<uint64_t>(kInt64Max);
        return false;
    }
    const double t = std::trunc(mag);
    out.Whole = static_cast<uint64_t>(t);
    if (RoundFractionDigitsByText(mag - t, out.Decimals, out.Digits)) out.Whole += 1;
    return true;
}

void WriteDigits(char* out, uint64_t v, int count) {
    while (count > 8) {
        count -= 8;
        WriteEightDigits(out + count, static_cast<uint32_t>(v % 100000000u));
        v /= 100000000u;
    }
    // The last (leading) at most eight digits in pairs, written in place.
    uint32_t rest = static_cast<uint32_t>(v);
    while (count >= 2) {
        count -= 2;
        std::memcpy(out + count, kDigitPairs + 2 * (rest % 100), 2);
        rest /= 100;
    }
    if (count == 1) out[0] = static_cast<char>('0' + rest);
}

int DecimalLength(uint64_t v) {
    // From the bit length (log10(2) ~ 1233 / 4096), corrected by one compare.
    const int guess = (std::bit_width(v | 1) * 1233) >> 12;
    return std::max(1, guess + 1 - (v < kPow10[guess] ? 1 : 0));
}

size_t WriteDecimal(char* out, uint64_t v) {
    const int count = DecimalLength(v);
    WriteDigits(out, v, count);
    return static_cast<size_t>(count);
}

void AppendFormatPhase(std::string& line, const Phase& p, int32_t decimals, char separator) {
    const int d = std::clamp<int32_t>(decimals, 1, 23);
    const Phase n = NormalizePhase(p.Whole, p.Fraction);
    int64_t w = n.Whole;
    const double f = n.Fraction;
    char digits[kMaxFixedDecimals];
    if (RoundFractionDigits(std::fabs(f), d, digits)) w = AddSaturated(w, f < 0 ? -1 : 1);

    char whole[24];
    const auto res = std::to_chars(whole, whole + sizeof whole, w);
    const size_t wholeLen = static_cast<size_t>(res.ptr - whole);
    const size_t field = static_cast<size_t>(25 - d);

    char text[64];
    size_t len = 0;
    if (wholeLen < field) {
        std::memset(text, ' ', field - wholeLen);
        len = field - wholeLen;
    }
    std::memcpy(text + len, whole, wholeLen);
    len += wholeLen;
    text[len++] = separator;
    std::memcpy(text + len, digits, static_cast<size_t>(d));
    len += static_cast<size_t>(d);
    // A value between -1 and 0 has the whole part 0: its sign goes in front of that 0.
    if (w == 0 && f < 0) text[23 - d] = '-';
    line.append(text, std::min<size_t>(len, 26));
}

std::string FormatPhase(const Phase& p, int32_t decimals, const TFormatSettings& fs) {
    std::string text;
    text.reserve(26);
    AppendFormatPhase(text, p, decimals, fs.DecimalSeparator);
    return text;
}
