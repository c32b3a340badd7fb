// Shared by the fuzz targets of the report readers: card bytes of any content go into a device's
// receive ring in two writes (a reader thread may deliver a frame in parts) and are framed by the
// reader of the device kind and decoded by the source, as fetches do. Every fetch must end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QV_Exceptions.h"
#include "fuzz_support.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"
#include "unit/test_device.h"

namespace fuzz {

// One fetch as the export makes it: a malformed second-generation version answer ends its fetch
// with the library's conversion error, which the export logs and answers with 0. Any other
// exception is a finding.
inline void Fetch(TSourceItem* source, std::string& line, int64_t& ms) {
    try {
        source->GetReport(line, ms);
    } catch (const EConvertError&) {
    }
}

// prepare may set up the device (peer kind, demo data) before the source takes it; between the
// two writes, with recovered set, the device reports a recovery as a card's reader would.
template <typename Prepare>
void FetchFromRing(TQV_DeviceType kind, const std::string& bytes, size_t split, bool recovered, Prepare prepare) {
    InitLibraryOnce();
    static const int32_t id = NewSource();
    TSourceItem* source = GetSource(id);
    auto device = std::make_unique<TTestDevice>(source->LoggerID(), kind, id);
    prepare(*device);
    std::string ignored;
    device->OpenPort(ignored);
    TTestDevice* dev = device.get();
    // As the exports do: the source's own calls under its lock, which the close lets go of while
    // the device closes.
    TSourceAccess access(*source);
    source->SetActualDevice(std::move(device), true);

    split = split < bytes.size() ? split : bytes.size();
    std::string line;
    int64_t ms = 0;
    const size_t limit = 2 * bytes.size() + 16;
    dev->Feed(bytes.substr(0, split));
    for (size_t i = 0; i < limit / 2; ++i) Fetch(source, line, ms);
    if (recovered) dev->SetLastError(QV_No_Err_Recovered, "recovered");
    dev->Feed(bytes.substr(split));
    for (size_t i = 0; i < limit; ++i) {
        Fetch(source, line, ms);
        if (!source->HasDevice()) break;
    }
    source->CloseConnection();
}

}  // namespace fuzz
