#include "network/QV_MicroClock.h"

#include "platform/Clock.h"

int64_t GetMicroSecs() { return platform::UnixMicros(); }

double MicroSecsToFloat(int64_t us) { return static_cast<double>(us); }

double MicroSecsToMsFloat(int64_t us) { return static_cast<double>(us) / 1000.0; }

int64_t MicroSecsToMs(int64_t us) {
    int64_t q = us / 1000, r = us % 1000;
    if (r < 0) {  // floor division, so that the rule reads the same on both sides of zero
        r += 1000;
        --q;
    }
    if (r > 500 || (r == 500 && (q & 1) != 0)) ++q;
    return q;
}

int64_t MicroSecsToInt64(int64_t us) { return us; }

double MicroSecsToSeconds(int64_t us) { return static_cast<double>(us) / 1000000.0; }
