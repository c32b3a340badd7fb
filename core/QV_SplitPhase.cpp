#include "core/QV_SplitPhase.h"

#include <algorithm>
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

bool SplitFixed(double x, int decimals, TFixedNumber& out) {
    out = TFixedNumber{};
    out.Decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
    std::memset(out.Digits, '0', sizeof out.Digits);
    if (std::isnan(x)) return false;
    out.Negative = x < 0;
    const double mag = std::fabs(x);
    if (!(mag < kTwoPow63)) {
        out.Whole = static_cast<uint64_t>(kInt64Max);
        return false;
    }
    const double t = std::trunc(mag);
    out.Whole = static_cast<uint64_t>(t);
    if (RoundFractionDigits(mag - t, out.Decimals, out.Digits)) out.Whole += 1;
    return true;
}

size_t WriteDecimal(char* out, uint64_t v) {
    const auto res = std::to_chars(out, out + 20, v);
    return static_cast<size_t>(res.ptr - out);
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
