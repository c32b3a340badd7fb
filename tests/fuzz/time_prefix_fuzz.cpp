// The time-prefix pattern a subscriber sends: formatted by the library's own formatter at any
// time of day, never longer than the cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/QV_TcpProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The clock is ours, not the peer's: any millisecond of a day between 1900 and 2100.
    const uint32_t ms = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                        static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    const double now = 1.0 + static_cast<double>(ms % 73000) + static_cast<double>(ms % 86400000) / 86400000.0;
    const std::string pattern(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::string prefix = FormatTimePrefix(pattern, now);
    if (prefix.size() > kTcpMaxTimePrefix + 1 || prefix.empty() || prefix.back() != ' ') __builtin_trap();
    return 0;
}
