// Input reports as a HID card sends them, for tests: 128 bytes each (the report id is not on the
// wire), going as two 64-byte interrupt transfers. Self-contained (black-box tests use it without
// the library's code).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/cdc_blocks.h"

namespace hid_reports {

// One report: length byte L (payload + 8 unless given), payload (at most 118 bytes), zero
// padding, then the card's write and read pointers (most significant byte first).
inline std::string HidReport(const std::string& payload, uint32_t readPointer, uint32_t writePointer = 0x1000,
                             int length = -1) {
    std::string r(128, '\0');
    r[0] = static_cast<char>(length >= 0 ? length : static_cast<int>(payload.size()) + 8);
    r.replace(1, payload.size() < 118 ? payload.size() : 118, payload.substr(0, 118));
    r.replace(119, 4, cdc_blocks::BE32(writePointer));
    r.replace(123, 4, cdc_blocks::BE32(readPointer));
    return r;
}

// A payload of more than 118 bytes over two reports: the first holds the length byte and the
// first 126 payload bytes, the second the rest and the pointers.
inline std::vector<std::string> HidSpanningReports(const std::string& payload, uint32_t readPointer) {
    std::string first(128, '\0');
    first[0] = static_cast<char>(payload.size() + 8);
    first.replace(1, 126, payload.substr(0, 126));
    std::string second(128, '\0');
    const std::string rest = payload.substr(126);
    second.replace(0, rest.size(), rest);
    second.replace(119, 4, cdc_blocks::BE32(0x2000));
    second.replace(123, 4, cdc_blocks::BE32(readPointer));
    return {first, second};
}

}  // namespace hid_reports
