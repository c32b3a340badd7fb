// Split-precision numbers and the fixed-point texts built from them.
//
// Phase values of the cards grow without bound (accumulated periods) while their fraction must
// keep full Double precision, so a value is kept as a 64-bit whole part plus a Double fraction.
// The fixed-point helpers below write such values (and plain Doubles) into report lines without
// heap allocations. Their digits are the exact decimal value rounded to nearest, ties to even,
// as the C++ library's fixed-point conversion gives them; up to 19 decimals they come from
// 64/128-bit integer arithmetic on the binary value, beyond that from that conversion itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/QV_CommonTypes.h"

struct Phase {
    int64_t Whole = 0;
    double Fraction = 0.0;

    static Phase Init() { return Phase{}; }
    // The whole part of x truncated toward zero and the rest with the sign of x. A value that is
    // not a number, infinite or beyond the Int64 range has no split form: false, p becomes 0.
    static bool TryFromDouble(double x, Phase& p);
    // As TryFromDouble, but a bad value is clamped: NaN gives 0, anything beyond the Int64 range
    // (infinities too) the nearest Int64 bound with fraction 0.
    static Phase FromDouble(double x);

    double ToDouble() const { return static_cast<double>(Whole) + Fraction; }
};

// Moves the whole units of the fraction into the whole part and gives the fraction the sign of
// the value. A NaN fraction counts as 0; an infinite one, and a whole part that would leave the
// Int64 range, end at the nearest Int64 bound.
Phase NormalizePhase(int64_t whole, double fraction);

// Text of at most 26 characters: the whole part right-aligned in 25 - decimals characters, the
// decimal separator and `decimals` digits (1..23; other counts are clamped). A fraction that
// rounds up to one carries into the whole part.
std::string FormatPhase(const Phase& p, int32_t decimals, const TFormatSettings& fs);
// The same text appended to `line`.
void AppendFormatPhase(std::string& line, const Phase& p, int32_t decimals, char separator);

// ---- fixed-point parts of values ----

constexpr int kMaxFixedDecimals = 24;

// A value cut into sign, whole magnitude and rounded fraction digits.
struct TFixedNumber {
    bool Negative = false;
    uint64_t Whole = 0;  // magnitude
    int Decimals = 0;
    char Digits[kMaxFixedDecimals] = {};
};

// Writes the `decimals` digits of |fraction| < 1 rounded to that many decimals; true when it
// rounds up to one (the digits are then all '0' and the caller carries).
bool RoundFractionDigits(double absFraction, int decimals, char* digits);

// Splits x with `decimals` digits (0..24); a fraction rounding up to one carries into Whole.
// NaN gives 0 and false; an infinite value or a magnitude of 2^63 or more gives the largest
// Int64 with zero fraction and false.
bool SplitFixed(double x, int decimals, TFixedNumber& out);

// The same parts with the fraction as a whole number of units of 10^-Decimals (below
// 10^Decimals), for writers that put the digits straight where they belong.
constexpr int kMaxExactFixedDecimals = 19;
struct TFixedParts {
    bool Negative = false;
    uint64_t Whole = 0;     // magnitude
    uint64_t Fraction = 0;  // below 10^Decimals
    int Decimals = 0;
};
// As SplitFixed, for 0..19 decimals (others are clamped to that range).
bool SplitFixedParts(double x, int decimals, TFixedParts& out);

// Decimal digits of v into out (room for 20); returns their count.
size_t WriteDecimal(char* out, uint64_t v);
// The count of decimal digits of v (1 for 0).
int DecimalLength(uint64_t v);
// v (below 10^count) as exactly `count` digits (0..20) with leading zeros.
void WriteDigits(char* out, uint64_t v, int count);

// Saturating Int64 addition: the wrapped sum of unbounded counters never becomes undefined.
int64_t AddSaturated(int64_t a, int64_t b);
