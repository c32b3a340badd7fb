/*
 * Converts between calendar dates and the library's day-count doubles, and formats them as text.
 * EncodeDateTime and DecodeDateTime both work in whole days counted from 1970-01-01
 * (DaysFromCivil, CivilFromDays) and shift them by kEpochOffset, the count for 1899-12-30. The
 * time of day travels as milliseconds in the fraction. FormatDateTime decodes once, then walks the
 * pattern and turns each run of a pattern letter into zero-padded digits through Pad.
 */
#include "platform/DateTime.h"

#include <cmath>

namespace platform {
namespace {

constexpr int64_t kMsPerDay = 86400000;

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must lie in 1..12, since it indexes the table directly; IsValidDate checks the month
    // before calling. February 2024 gives 29.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 0001-01-01 to the given date (proleptic Gregorian).
constexpr int64_t DaysFromCivil(int y, int m, int d) {
    // Counting years from March puts the leap day at the end of a year, so January and February
    // count as months of the year before and the day-of-year formula needs no leap test.
    y -= m <= 2;
    // The era rounds down for negative years too, so yoe always stays in 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The day within the March-based year: March 1 gives 0, and for m = 1 the month index is 10,
    // giving 306 + d - 1.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;  // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    // This is the inverse of DaysFromCivil: the same shift to a March-based count, then the era,
    // the year of the era, the day of the year and the month are peeled off in turn.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 10 and 11 are January and February; that is why the year is
    // raised by one for them below.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// A constant, so that date-times made while other units are initialised are right too.
constexpr int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);  // 1899-12-30 relative to 1970-01-01

// Pads with leading zeros up to width but never cuts: Pad(out, 7, 2) appends 07, while a
// five-digit value with width 4 appends all five digits.
void Pad(std::string& out, int value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
    out += digits;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
    // Only years 1..9999 pass; 2023-02-29 fails and 2024-02-29 passes.
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    const int64_t days = DaysFromCivil(year, month, day) - kEpochOffset;
    const int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    // Before the epoch the fraction still counts forward within the day (as the date-time
    // convention has it), so the sign applies to the whole-day part only.
    if (days >= 0) return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
    // For 1899-12-29 12:00, days is -1 and the time is half a day, so the result is -1.5;
    // DecodeDateTime reads this back as day -1 with a fraction of 0.5.
    return static_cast<double>(days) - static_cast<double>(ms) / kMsPerDay;
}

DateTimeParts DecodeDateTime(double dt) {
    DateTimeParts p;
    // NaN or infinity yields the default parts, 1899-12-30 00:00:00.000.
    if (!std::isfinite(dt)) return p;
    double whole = std::trunc(dt);
    // fabs is needed because the fraction of a negative value also counts forward within the day,
    // as EncodeDateTime builds it.
    double frac = std::fabs(dt - whole);
    int64_t ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
    int64_t days = static_cast<int64_t>(whole);
    // Rounding can reach a full day: 0.9999999999 rounds to 86400000 ms, which becomes 1899-12-31
    // 00:00 instead.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += dt >= 0 ? 1 : -1;
    }
    CivilFromDays(days + kEpochOffset, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3600000);
    p.minute = static_cast<int>(ms / 60000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.millisecond = static_cast<int>(ms % 1000);
    return p;
}

std::string FormatDateTime(const std::string& pattern, double dt) {
    return FormatDateTime(pattern, dt, static_cast<size_t>(-1));
}

std::string FormatDateTime(const std::string& pattern, double dt, size_t maxLength) {
    const DateTimeParts p = DecodeDateTime(dt);
    std::string out;
    size_t i = 0;
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < pattern.size() && (pattern[i + n] | 0x20) == c) ++n;
        return n;
    };
    // Every piece adds at most as many bytes as the pattern text it stands for, plus two (a
    // single letter giving up to three digits), so the loop stops soon after the cap.
    while (i < pattern.size() && out.size() < maxLength) {
        const char c = pattern[i];
        // An unclosed quote copies the rest of the pattern; i then passes the end and the loop
        // stops. Two quotes in a row add nothing.
        if (c == '"' || c == '\'') {
            size_t end = pattern.find(c, i + 1);
            if (end == std::string::npos) end = pattern.size();
            out.append(pattern, i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        const char lc = static_cast<char>(c | 0x20);
        size_t n = 0;
        switch (lc) {
            case 'y':
                n = run('y');
                // y and yy give two digits; any longer run, yyy included, gives four.
                if (n <= 2)
                    Pad(out, p.year % 100, 2);
                else
                    Pad(out, p.year, 4);
                break;
            // m always means the month; minutes use n.
            case 'm':
                n = run('m');
                Pad(out, p.month, n >= 2 ? 2 : 1);
                break;
            case 'd':
                n = run('d');
                Pad(out, p.day, n >= 2 ? 2 : 1);
                break;
            case 'h':
                n = run('h');
                Pad(out, p.hour, n >= 2 ? 2 : 1);
                break;
            case 'n':
                n = run('n');
                Pad(out, p.minute, n >= 2 ? 2 : 1);
                break;
            case 's':
                n = run('s');
                Pad(out, p.second, n >= 2 ? 2 : 1);
                break;
            case 'z':
                n = run('z');
                Pad(out, p.millisecond, n >= 3 ? 3 : 1);
                break;
            default:
                out += c;
                n = 1;
                break;
        }
        i += n;
    }
    // The last piece may overrun the cap, so the text is cut here. With the default cap of
    // size_t(-1), nothing is ever cut.
    if (out.size() > maxLength) out.resize(maxLength);
    return out;
}

// For example, 0.25 gives 1899-12-30 06:00:00.
std::string DateTimeToStr(double dt) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", dt); }

}  // namespace platform
