// Card bytes of any content in a device's receive ring, framed by the reader of the device kind
// and decoded into report lines by the source, as a fetch does. The bytes arrive in two pieces
// (a reader thread may deliver a frame in parts). Every fetch must end.
// fuzz runs: 2000
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"
#include "unit/test_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    if (size < 2) return 0;
    static const TQV_DeviceType kinds[] = {QV_CDC, QV_Serial, QV_BinFile, QV_Remote, QV_HID};
    const TQV_DeviceType kind = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];
    const size_t split = size > 2 ? 2 + data[1] % (size - 2) : 2;
    static const int32_t id = fuzz::NewSource();
    TSourceItem* source = GetSource(id);
    // As the exports do: the source's own calls under its lock, which the close lets go of while
    // the device closes.
    TSourceAccess access(*source);
    source->SetWLTMode(data[0] >> 6);

    auto device = std::make_unique<TTestDevice>(source->LoggerID(), kind, id);
    std::string ignored;
    device->OpenPort(ignored);
    TTestDevice* dev = device.get();
    source->SetActualDevice(std::move(device), true);

    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    dev->Feed(bytes.substr(0, split - 2));
    std::string line;
    int64_t ms = 0;
    const size_t limit = 2 * size + 16;
    for (size_t i = 0; i < limit / 2; ++i) source->GetReport(line, ms);
    dev->Feed(bytes.substr(split - 2));
    for (size_t i = 0; i < limit; ++i) {
        source->GetReport(line, ms);
        if (!source->HasDevice()) break;
    }
    source->CloseConnection();
    return 0;
}
