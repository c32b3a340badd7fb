// The data connection of a network card over any bytes cut at any points: the peer detection,
// the CDC blocks of a first-generation card and the frames of a second-generation one. The rings
// must stay within their size, the kept rest within one block or frame, and everything written
// into the receive ring must be whole payloads or frames.
// fuzz runs: 3000
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "network/QV_NetworkDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz::InitLibraryOnce();
    auto d = std::make_unique<TQV_NetworkDevice>(0, 0, nullptr, true, "127.0.0.9", "");
    const uint8_t mode = data[0];
    if (mode & 0x01) d->SetLowLevelLog(true);
    if (mode & 0x02) d->SetReconnectMark((mode & 0x04) != 0, true);
    const int peer = (mode >> 3) % 3;  // 0 found from the data, 1 first generation, 2 second
    if (peer == 1) d->FPeerType.store(ptColdfire);
    if (peer == 2) {
        d->FPeerType.store(ptESP);
        d->ReceiveBuffer()->SetNoEOL();
    }
    // The second byte seeds the cut points.
    uint32_t seed = data[1] * 2654435761u + 1;
    size_t at = 2;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = 1 + (seed >> 16) % 300;
        const size_t n = piece < size - at ? piece : size - at;
        const std::string bytes(reinterpret_cast<const char*>(data + at), n);
        if ((seed >> 8) % 5 == 0 && d->FPeerType.load() != ptUnknown) {
            // Straight into the processor of the kind, as the execute handler calls it.
            platform::MutexLock g(d->DataLock());
            if (d->FPeerType.load() == ptColdfire)
                d->ProcessColdfireData(bytes);
            else
                d->ProcessESPData(bytes);
        } else if ((seed >> 8) % 7 == 0) {
            platform::MutexLock g(d->DataLock());
            d->CheckPeer(bytes);
        } else {
            d->ProcessReceivedData(bytes);
        }
        at += n;
        if (d->ReceiveBuffer()->GetCount() > CircularBufferSize) __builtin_trap();
        if (d->RemainingData().size() > CDCHeaderSize + TQV_NetworkDevice::kMaxBlockSize + 300) __builtin_trap();
        if (d->FPeerType.load() == ptESP && d->RemainingData().size() >= static_cast<size_t>(kTransmitReportMaxSize))
            __builtin_trap();
    }
    return 0;
}
