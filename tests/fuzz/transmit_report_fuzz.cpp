// Second-generation frames from outside: any bytes go through the frame helpers, once as the
// readers take them (ExtractTransmitReport) and once as a record filled blindly from the bytes,
// with any value count up to 255. No helper may read past the 24 value slots, and the sizes,
// wire bytes and report bytes of a valid frame must agree with each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/QV_CommonTypes.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void Exercise(const TTransmitReport& f) {
    const bool valid = IsTransmitReportValid(f);
    const std::string wire = TransmitReportToBytes(f);
    const std::string report = TransmitReportToReport(f);
    const std::string payload = TransmitReportPayload(f);
    const std::string sum = CheckTransmitReportSum(f);
    const std::string text = TransmitReportText(f);
    Check(!text.empty() && !TransmitReportHeaderText(f).empty());
    (void)TransmitReportNextAddr(f);
    Check(TransmitReportUserID(f) >= 1 && TransmitReportUserID(f) <= 16);
    (void)TransmitReportChecksum(f);
    (void)TransmitReportGateMs(f);
    (void)TransmitReportMessageCode(f);
    const int types = IsTransmitReportData(f) + IsTransmitReportMessage(f) + IsTransmitReportTimestamp(f) +
                      IsTransmitReportStatus(f) + IsTransmitReportFlags(f) + IsTransmitReportTools(f);
    if (!valid) {
        Check(TransmitReportSize(f) == -1 && TransmitReportValuesSize(f) == -1);
        Check(wire.empty() && report.empty() && payload.empty() && !sum.empty() && types == 0);
        return;
    }
    Check(types <= 1);
    Check(TransmitReportSize(f) == 16 + TransmitReportValuesSize(f));
    Check(TransmitReportSize(f) <= TransmitReportMaxSize());
    Check(static_cast<int32_t>(wire.size()) == TransmitReportSize(f));
    Check(report.size() >= 2 && payload.size() <= static_cast<size_t>(TransmitReportValuesSize(f)));
    unsigned total = 0;
    for (const char c : wire) total += static_cast<uint8_t>(c);
    Check(sum.empty() == ((total & 0xFF) == 0));
    // The wire bytes read back as the same frame.
    TTransmitReport again;
    Check(ExtractTransmitReport(again, wire, false) && TransmitReportToBytes(again) == wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const bool headerOnly : {true, false}) {
        TTransmitReport f;
        const bool taken = ExtractTransmitReport(f, bytes, headerOnly);
        if (taken) {
            Check(IsTransmitReportMagic(bytes) && IsTransmitReportValid(f));
            if (!headerOnly) Check(bytes.compare(0, TransmitReportToBytes(f).size(), TransmitReportToBytes(f)) == 0);
        }
        Exercise(f);
    }

    TTransmitReport raw;
    const size_t header = size < 16 ? size : 16;
    uint8_t head[16] = {};
    std::memcpy(head, data, header);
    std::memcpy(raw.Magic, head, 4);
    raw.FrameType = head[4];
    raw.ValueCount = head[5];
    raw.Info = static_cast<uint16_t>(head[6] | head[7] << 8);
    std::memcpy(&raw.Counter, head + 8, 4);
    std::memcpy(&raw.AddressWord, head + 12, 4);
    if (size > 16) std::memcpy(raw.Values.data(), data + 16, std::min(size - 16, raw.Values.size()));
    Exercise(raw);

    (void)GetTransmitReportMagic(bytes);
    (void)IsTransmitReportDebug(bytes);
    if (size >= 4) {
        uint32_t counter;
        std::memcpy(&counter, data, 4);
        Check(MakeTimestampReport(counter).size() == 6);
    }
    return 0;
}
