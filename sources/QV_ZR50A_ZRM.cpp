// The legacy ZRM record decoder: records found by the top bits of the bytes, turned into a gate
// label and pairs of numbers built from 7-bit groups.
#include <cstdio>

#include "core/QV_BaseDevice.h"
#include "sources/QV_ZR50A_Routinen.h"

namespace {

// No record is longer: characters beyond it only tell that the record is too long, so the
// accumulator keeps one more and drops the rest (the record is dropped at its end either way).
constexpr size_t kLongestRecord = 48;

// The gate label of patterns whose gate field is valid ((shift & $38) = $20); the others are
// "F020". Gate code 4 completes the series 1, 2, 5, 10, 20, 50, 100, 250.
const char* const kGateLabels[8] = {"F001", "F002", "F005", "F010", "F020", "F050", "F100", "F250"};

}  // namespace

bool ZRMEndPattern(uint16_t shift) {
    return (shift & 0xFF8) == 0x020 || shift == 0x02F || (shift & 0xE38) == 0x820 || shift == 0xBEF;
}

int32_t ProcessZRM(TZRMState& state, const TZRMReadChar& readChar, std::string& record) {
    for (;;) {
        uint8_t b = 0;
        const int32_t read = readChar(b);
        if (read < 0) {
            record = "ProcessZRM: Error in ReadChar";
            return 0;
        }
        if (read == 0) {
            record.clear();
            return 1;
        }
        record.clear();
        if (state.Accumulator.size() <= kLongestRecord) state.Accumulator += static_cast<char>(b & 0x7F);
        state.Shift = static_cast<uint16_t>(((state.Shift << 1) + (b >= 0x80 ? 1 : 0)) & 0xFFF);
        if (!ZRMEndPattern(state.Shift)) continue;
        if (state.Accumulator.size() == 24 || state.Accumulator.size() == 48) {
            record.swap(state.Accumulator);
            state.Accumulator.clear();
            return 1;
        }
        state.Accumulator.clear();  // a record of another length is dropped
    }
}

void FormatZRMGroups(uint16_t shift, std::string& record, std::string& line) {
    while (record.size() >= 6) {
        const size_t at = record.size() - 6;
        auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(record[at + i - 1])); };
        const uint32_t a = (c(6) << 23) + (c(5) << 16) + (c(4) << 9) + c(3) * 4 + (c(2) >> 5);
        const uint32_t bValue = (c(2) & 0x1F) * 128 + c(1);
        record.erase(at);
        char text[32];
        const int n = std::snprintf(text, sizeof text, ";%11u,%5u", a, bValue);
        line.append(text, static_cast<size_t>(n));
        if ((shift & 0xFC0) != 0) break;
    }
}

std::string BuildZRMLine(uint16_t shift, std::string& record) {
    std::string line = (shift & 0x38) == 0x20 ? kGateLabels[shift & 7] : "F020";
    FormatZRMGroups(shift, record, line);
    return line;
}

bool ReadOneByte(TQV_BaseDevice* device, uint8_t& b, int32_t& count) {
    count = 0;
    if (!device) return false;
    const std::string got = device->DeviceRead(1);
    if (!got.empty()) {
        b = static_cast<uint8_t>(got[0]);
        count = 1;
        return true;
    }
    return device->GetLastErrorCode() == QV_No_Err;
}

int32_t ReadChar(TQV_BaseDevice* device, uint8_t& b) {
    int32_t count = 0;
    if (!ReadOneByte(device, b, count)) return -1;
    return count == 1 ? 1 : 0;
}
