// Records of a remote data server's two feeds of any content through their readers and decoders:
// report lines with bad starts and lengths, empty and header-less lines, archive records in parts
// and the decoder reports that switch an archive's decoder between them.
// fuzz runs: 2000
#include "reader_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    fuzz::FetchFromRing(data[0] & 1 ? QV_TCP_Archive : QV_TCP_Device, bytes, data[1], false, [](TTestDevice&) {});
    return 0;
}
