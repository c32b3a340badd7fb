// Simulator blocks of any content through the simulator-block reader and the demo decoder:
// wrong marks and the search for the next one, blocks in parts, FRAM answers.
// fuzz runs: 2000
#include "reader_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    fuzz::FetchFromRing(QV_Simul, bytes, data[1], (data[0] & 2) != 0, [](TTestDevice& d) { d.FDemoData = true; });
    return 0;
}
