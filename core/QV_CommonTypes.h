// Kind enumerations shared by devices and sources, the receive event and the tick clock.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Event.h"

enum TQV_DeviceType : uint8_t {
    QV_Serial = 0,
    QV_HID,
    QV_CDC,
    QV_Remote,
    QV_BinFile,
    QV_TxtFile,
    QV_RawFile,
    QV_CAN_Tarsk,
    QV_TCP_Device,
    QV_TCP_Archive,
    QV_Simul,
    QV_FPGAUSB,
    QV_FPGANet,
};

enum TQV_PeerType : uint8_t { ptUnknown = 0, ptColdfire, ptESP };
enum TQV_DeviceStartState : uint8_t { ds_unknown = 0, ds_ColdStart, ds_WarmStart };
enum TQV_FPGAType : uint8_t { ft_unknown = 0, ft_Altera, ft_MicroSemi };

std::string DeviceTypeToStr(TQV_DeviceType t);
std::string PeerTypeToStr(TQV_PeerType t);
std::string DeviceStartStateToStr(TQV_DeviceStartState s);
std::string FPGATypeToStr(TQV_FPGAType t);

// The receive event between the threads that receive card data and the thread that reads
// reports. Set by every successful ring write; every WaitFor clears it before returning.
class TQV_Event {
public:
    // The arguments of the run-time library's event are accepted and ignored.
    TQV_Event(void* securityAttributes = nullptr, bool manualReset = false, bool initialState = false,
              const char* name = nullptr);
    void SetEvent() { ev_.Set(); }
    void ResetEvent() { ev_.Reset(); }
    // 0 = signalled, 1 = timed out.
    int32_t WaitFor(uint32_t timeoutMs) { return ev_.Wait(timeoutMs) ? 0 : 1; }

private:
    platform::AutoEvent ev_;
};

// Monotonic milliseconds (from the replaceable clock) and elapsed times with the 32-bit wrap.
uint64_t GetTickMs();
uint64_t TickDiff(uint64_t a, uint64_t b);
uint64_t TicksSince(uint64_t start);
