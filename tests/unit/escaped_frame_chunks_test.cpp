// The escaped-frame reader against a plain byte-by-byte model of the framing: streams of good,
// damaged and cut frames, with and without separators, delivered in random pieces into a ring
// whose read position lies just before the end of its storage, so that escapes, checksums, length
// bytes and separators fall on the wrap and on the end of what has arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/CircularBuffer.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "report_test_support.h"

using namespace reptest;

namespace {

using TOutcome = std::pair<TQV_Result, std::string>;

bool IsSep(uint8_t b) { return b == 0xBD || b == 0xBF; }

// The reader's calls on a whole stream, one byte at a time as the framing describes it. Only
// calls that give something (a report or an error) are listed.
std::vector<TOutcome> ModelReader(const std::string& s, bool ignoreNextFormatError) {
    std::vector<TOutcome> out;
    const size_t n = s.size();
    size_t p = 0;
    bool missingBF = false, ignoreNextBF = false;
    auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    for (;;) {
        if (ignoreNextBF) {
            if (p >= n) break;
            ignoreNextBF = false;
            if (IsSep(at(p))) ++p;
        }
        if (missingBF) {
            while (p < n && !IsSep(at(p))) ++p;
            if (p >= n) break;
            ++p;
            missingBF = false;
        }
        if (n - p < 2) break;
        const uint8_t l = at(p + 1);
        const size_t total = at(p) + 1u + (l <= 3 ? l + 256u : l);
        if (n - p < total) break;
        std::string stored;
        unsigned sum = l;
        int adjust = 0;
        size_t consumed = total;
        const char* error = nullptr;
        bool formatRule = false;
        for (size_t i = p + 2; i < p + total; ++i) {
            const uint8_t b = at(i);
            if (b == 0xBC) {
                adjust = -4;
                continue;
            }
            if (IsSep(b) || b == 0xBE) {
                consumed = i + 1 - p;
                error = b == 0xBE ? "GetReport: received illegal $BE" : "GetReport: unexpected end character received";
                formatRule = b != 0xBE;
                missingBF = b == 0xBE;
                break;
            }
            const auto v = static_cast<uint8_t>(b + adjust);
            stored += static_cast<char>(v);
            sum += v;
            adjust = 0;
        }
        if (!error) {
            const unsigned mask = (static_cast<uint8_t>(stored[0]) & 0x80) ? 0x7F : 0xFF;
            if (adjust != 0 || (sum & mask) != 0) {
                error = "GetReport: CheckSum error";
                formatRule = true;
                missingBF = true;
            }
        }
        p += consumed;
        if (error) {
            if (formatRule && ignoreNextFormatError)
                ignoreNextFormatError = false;
            else
                out.emplace_back(QV_Err_BadFormat, error);
            continue;
        }
        ignoreNextFormatError = false;
        stored.pop_back();  // the checksum byte
        if (p < n) {
            if (IsSep(at(p))) ++p;
        } else {
            ignoreNextBF = true;
        }
        out.emplace_back(QV_No_Err, stored);
    }
    return out;
}

// A payload byte: often one that must be escaped.
char PayloadByte(std::mt19937& rng) {
    const unsigned r = rng() % 8;
    return static_cast<char>(r < 3 ? 0xBC + rng() % 4 : rng() % 256);
}

// A stream of frames, most good, some damaged or cut, with one, none or two separators.
std::string RandomStream(std::mt19937& rng) {
    std::string s;
    const int frames = 1 + static_cast<int>(rng() % 12);
    for (int f = 0; f < frames; ++f) {
        size_t length = 1 + rng() % 24;
        if (rng() % 10 == 0) length = 250 + rng() % 12;  // L of 0 to 3 stands for 256 to 259
        std::string payload;
        for (size_t i = 0; i < length; ++i) payload += PayloadByte(rng);
        // No version answer: its handling drops repeated ones.
        if (payload.size() >= 2 && static_cast<uint8_t>(payload[0]) == 0x70 && payload[1] == 1) payload[0] = 0x71;
        std::string frame = EscapedFrame(payload, kNoEnd);
        switch (rng() % 10) {
            case 0:  // a byte changed
                frame[2 + rng() % (frame.size() - 2)] = static_cast<char>(rng() % 256);
                break;
            case 1:  // cut short
                frame.resize(2 + rng() % (frame.size() - 2));
                break;
            case 2:  // wrong escape count
                frame[0] = static_cast<char>(static_cast<uint8_t>(frame[0]) + (rng() % 2 ? 1 : -1));
                break;
            default:
                break;
        }
        s += frame;
        const unsigned sep = rng() % 8;
        if (sep < 6) s += static_cast<char>(sep % 2 ? 0xBD : 0xBF);
        if (sep == 6) s += "\xBF\xBF";
    }
    return s;
}

class TWrapDevice : public THookDevice {
public:
    using THookDevice::THookDevice;
    // Moves the ring's read position to where the next byte goes into storage byte pos.
    void PlaceReadPosition(uint32_t pos) {
        const std::string filler(pos, 'x');
        ASSERT_TRUE(ReceiveBuffer()->WriteAnsiStringAll(filler));
        ASSERT_TRUE(ReceiveBuffer()->Skip(pos));
    }
};

TEST(EscapedFrames, PiecesAndTheRingsWrapGiveWhatAWholeStreamGives) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 300; ++round) {
        const std::string stream = RandomStream(rng);
        const bool ignoreFirst = rng() % 2 == 0;
        const std::vector<TOutcome> expected = ModelReader(stream, ignoreFirst);

        TWrapDevice dev(0, QV_CDC);
        TQV_ReportDevice r(&dev);
        r.FIgnoreNextFormatError = ignoreFirst;
        dev.PlaceReadPosition(CircularBufferSize - static_cast<uint32_t>(rng() % 300));
        std::vector<TOutcome> got;
        size_t fed = 0;
        while (fed < stream.size()) {
            const size_t piece = std::min<size_t>(stream.size() - fed, 1 + rng() % 40);
            dev.Feed(stream.substr(fed, piece));
            fed += piece;
            // Read until a call neither gives anything nor moves on.
            for (int calls = 0; calls < 10000; ++calls) {
                const int32_t before = dev.GetBufferAmount();
                const bool missing = r.FMissingBF, late = r.FIgnoreNextBF;
                std::string data;
                const TQV_Result result = r.GetReport(data);
                if (result != QV_No_Err || !data.empty()) {
                    got.emplace_back(result, data);
                    continue;
                }
                if (dev.GetBufferAmount() == before && r.FMissingBF == missing && r.FIgnoreNextBF == late) break;
            }
        }
        ASSERT_EQ(got, expected) << "round " << round << ", stream " << StrToHex(stream);
    }
}

}  // namespace
