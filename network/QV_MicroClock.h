// The wall clock in microseconds and its conversions; the writers of the data server's
// subscribers time their writes with it. Pure functions, safe on any thread.
#pragma once
#include <cstdint>

// Microseconds since 1970-01-01 00:00:00 UTC (the system's time of day, through the clock seam).
int64_t GetMicroSecs();
double MicroSecsToFloat(int64_t us);
double MicroSecsToMsFloat(int64_t us);
// us / 1000 rounded to the nearest whole number, halves to the even one.
int64_t MicroSecsToMs(int64_t us);
int64_t MicroSecsToInt64(int64_t us);
double MicroSecsToSeconds(int64_t us);
