// Date-time values as the library passes them around: a double counting days since
// 1899-12-30 00:00, its fraction the time of day (local time unless said otherwise).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct DateTimeParts {
    int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};

bool IsValidDate(int year, int month, int day);
// Builds a date-time; the caller checks the ranges (IsValidDate, 0..23, 0..59, 0..999).
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
DateTimeParts DecodeDateTime(double dt);

// Formats with the usual pattern letters: yyyy yy mm m dd d hh h nn n ss s zzz z;
// text in double or single quotes is copied; other characters stand as they are.
std::string FormatDateTime(const std::string& pattern, double dt);
// The same, the text cut to at most maxLength bytes (for patterns that come from outside).
std::string FormatDateTime(const std::string& pattern, double dt, size_t maxLength);

// The library's default date and time text: "yyyy-mm-dd hh:nn:ss".
std::string DateTimeToStr(double dt);

}  // namespace platform
