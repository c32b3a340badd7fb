// Second-generation frames of any content through the second-generation reader and decoder:
// headers that are no frames, value counts above 24, frames in parts, grid and continuity
// errors, version answers, and a recovery reported between two writes.
// fuzz runs: 2000
#include "reader_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    fuzz::FetchFromRing(data[0] & 1 ? QV_Remote : QV_CDC, bytes, data[1], (data[0] & 2) != 0,
                        [](TTestDevice& d) { d.FPeerType = ptESP; });
    return 0;
}
