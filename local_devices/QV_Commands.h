// The card command interpreter: decodes one card command the way a card does (command byte,
// length, parameters), keeps the values it carries and raises one request that the simulated card
// takes and clears. It does nothing by itself; only the simulated card uses it.
//
// Threads: not synchronised. Its owner calls every operation under the owner's card lock.
#pragma once
#include <cstdint>
#include <string>

#include "core/QV_DllCommon.h"

// What an accepted command asks for. At most one per command; a one-byte command with bit 7 set
// raises HighBit as well.
enum class TCmdRequest : uint16_t {
    ChannelCount = 1u << 0,
    HighBit = 1u << 1,
    FRAM1 = 1u << 2,  // FRAM block 1 read
    FRAM2 = 1u << 3,  // FRAM block 2 read of one slice
    Gate = 1u << 4,
    Mode = 1u << 5,
    Unsupported = 1u << 6,  // accepted here, refused by the simulated card
    ReSync = 1u << 7,
    Scrambler = 1u << 8,
    ChannelSelection = 1u << 9,
    Version = 1u << 10,
    FRAMWrite = 1u << 11,
};

class TQV_CommandInterpreter {
public:
    // Gate times in ms by gate code 0..13.
    static constexpr int32_t kGateCodes = 14;
    static const int32_t CommandGateMs[kGateCodes];
    // The FRAM image addresses a write may name, and the data bytes of one write.
    static constexpr uint32_t kFRAMBase = 0x7E000;
    static constexpr uint32_t kFRAMLast = 0x7E200;
    static constexpr size_t kFRAMDataSize = 128;

    explicit TQV_CommandInterpreter(int32_t logIndex) : FLogID(logIndex) {}

    // True when the command is accepted (values kept, at most one request raised); false with
    // FErrorCode and FErrorText set when it is refused, which changes nothing else.
    bool CheckCommand(const std::string& cmd);
    // Returns the request and clears it.
    bool Take(TCmdRequest request);
    // The request without clearing it (tests, log lines).
    bool Pending(TCmdRequest request) const { return (FRequests & static_cast<uint16_t>(request)) != 0; }

    const int32_t FLogID;
    TQV_Result FErrorCode = QV_No_Err;  // of the last refused command; an accepted one leaves it
    std::string FErrorText;
    int32_t FChannelCount = 0;       // 1..24
    uint32_t FChannelSelection = 0;  // 24 bits
    uint8_t FMode = 0;               // 0..6
    uint8_t FGateIndex = 0;          // 0..13
    int32_t FGateMs = 0;
    uint8_t FScrambler = 0;  // 0..2
    uint8_t FFRAMSlice = 0;  // 1..4
    uint16_t FFRAMOffset = 0;  // 0..512
    std::string FFRAMData;     // 128 bytes

private:
    bool Refuse(const char* text, const std::string& cmd);
    bool CheckOneByte(const std::string& cmd);
    bool CheckMultiByte(const std::string& cmd);
    void Raise(TCmdRequest request) { FRequests |= static_cast<uint16_t>(request); }

    uint16_t FRequests = 0;
};
