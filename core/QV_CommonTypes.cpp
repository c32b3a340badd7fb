#include "core/QV_CommonTypes.h"

#include "platform/Clock.h"

namespace {
constexpr const char* kDeviceTypes[] = {"QV_Serial",     "QV_HID",         "QV_CDC",      "QV_Remote", "QV_BinFile",
                                        "QV_TxtFile",    "QV_RawFile",     "QV_CAN_Tarsk", "QV_TCP_Device",
                                        "QV_TCP_Archive", "QV_Simul",      "QV_FPGAUSB",  "QV_FPGANet"};
constexpr const char* kPeerTypes[] = {"unknown", "Coldfire", "ESP"};
constexpr const char* kStartStates[] = {"unknown", "ColdStart", "WarmStart"};
constexpr const char* kFPGATypes[] = {"unknown", "Altera", "MicroSemi"};

template <size_t N>
std::string Lookup(const char* const (&table)[N], unsigned v) {
    return v < N ? std::string(table[v]) : std::to_string(v);
}
}  // namespace

std::string DeviceTypeToStr(TQV_DeviceType t) { return Lookup(kDeviceTypes, t); }
std::string PeerTypeToStr(TQV_PeerType t) { return Lookup(kPeerTypes, t); }
std::string DeviceStartStateToStr(TQV_DeviceStartState s) { return Lookup(kStartStates, s); }
std::string FPGATypeToStr(TQV_FPGAType t) { return Lookup(kFPGATypes, t); }

TQV_Event::TQV_Event(void*, bool, bool, const char*) {}

uint64_t GetTickMs() { return platform::TickMs(); }

uint64_t TickDiff(uint64_t a, uint64_t b) { return b >= a ? b - a : b + 0x100000000ull - a; }

uint64_t TicksSince(uint64_t start) { return TickDiff(start, GetTickMs()); }
