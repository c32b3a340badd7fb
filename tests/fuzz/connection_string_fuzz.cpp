// Connection strings of any content: split into user id, options, name and parameter, then
// matched against the transports. Only the recognition runs, never the opening: a fuzzed name
// must not reach a network or a device.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "sources/MultiSource.h"
#include "sources/QV_DeviceFactory.h"
#include "sources/QV_Source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    static const int32_t id = fuzz::NewSource();
    TSourceItem* source = GetSource(id);
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint8_t user = 0;
    std::string name, parameter;
    if (source->SplitConnectionString(text, user, name, parameter) != QV_No_Err) return 0;
    if (user != 255 && (user < 1 || user > 4)) __builtin_trap();
    TOpenRequest request;
    request.name = name;
    request.parameter = parameter;
    request.hostPrefix = source->HostPrefix();
    for (const TTransport& t : Transports()) (void)t.recognises(request);
    return 0;
}
