// Archive blocks of any content on the data connection of an "ARCHIVE:" device: the receiver's
// block reading, its pieces and the end of the span. The ring receives exactly the data of the
// complete blocks that start no later than the end, in order.
// fuzz runs: 3000
#include <cstring>

#include "receiver_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::InitLibraryOnce();
    static const int32_t log = CreateLogger();
    // The first byte picks the end of the span: none, or a time the blocks' start times cross.
    const double end = data[0] & 1 ? 0 : 45000.0 + (data[0] >> 1);
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string expected;
    for (size_t p = 0; p + 20 <= bytes.size();) {
        double blockStart = 0;
        std::memcpy(&blockStart, bytes.data() + p, 8);  // little-endian, as this machine
        int32_t n = 0;
        std::memcpy(&n, bytes.data() + p + 16, 4);
        p += 20;
        if (n <= 0) continue;
        if (bytes.size() - p < static_cast<size_t>(n)) break;  // an incomplete block
        if (end == 0 || !(end < blockStart)) expected += bytes.substr(p, static_cast<size_t>(n));
        p += static_cast<size_t>(n);
    }

    auto device = TQV_TcpDevice::CreateArchive(log, 1, nullptr, true, "127.0.0.1", 1, 45000.0, end);
    fuzz::ReceiveOnDataConnection(*device, bytes, true, end);
    TCircularBuffer& ring = *device->ReceiveBuffer();
    const std::string got = ring.ReadAnsiString(ring.GetCount());
    if (got != expected) __builtin_trap();
    return 0;
}
