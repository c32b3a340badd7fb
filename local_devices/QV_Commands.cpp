/*
 * Decodes card commands for the interpreter. CheckCommand sends a one-byte command to CheckOneByte
 * and a longer one to CheckMultiByte; these check the parameters, store the values carried in the
 * public fields and set request bits in FRequests. Every refusal goes through Refuse before any
 * field is written, so a refused command changes only FErrorCode and FErrorText. The owner later
 * reads and clears each request with Take, so a request stays raised across commands until it is
 * taken.
 */
#include "local_devices/QV_Commands.h"

#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"

namespace {

// Callers keep i below s.size(): index 1 is read only in the multi-byte path, and higher indexes
// only after a length check.
inline uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

constexpr uint8_t kExtended = 0x85;
constexpr uint8_t kFRAMWriteCommand = 0x23;
// $85 $23, four address bytes, 128 data bytes.
constexpr size_t kFRAMWriteLength = 6 + TQV_CommandInterpreter::kFRAMDataSize;

}  // namespace

// Indexed by the low nibble of a 0x2X command, e.g. 0x23 gives index 3 and a gate of 10 ms.
const int32_t TQV_CommandInterpreter::CommandGateMs[kGateCodes] = {1,   2,    5,    10,   20,    50,   100,
                                                                    200, 500, 1000, 2000, 5000, 10000, 20000};

// Clears only the given bit, e.g. FRequests 0x0011 with Gate (0x10) returns true and leaves 0x0001
// (ChannelCount).
bool TQV_CommandInterpreter::Take(TCmdRequest request) {
    const bool was = Pending(request);
    FRequests &= static_cast<uint16_t>(~static_cast<uint16_t>(request));
    return was;
}

bool TQV_CommandInterpreter::Refuse(const char* text, const std::string& cmd) {
    FErrorCode = QV_CmdIgnored;
    // The whole command as hex; the password bytes of a login command stay hidden.
    FErrorText = text + CommandToLogHex(cmd);
    return false;
}

bool TQV_CommandInterpreter::CheckCommand(const std::string& cmd) {
    if (cmd.empty()) {
        FErrorCode = QV_CmdIgnored;
        FErrorText = "command missing";
        LogError(FLogID, "TQV_CommandInterpreter.CheckCommand: no command");
        return false;
    }
    return cmd.size() == 1 ? CheckOneByte(cmd) : CheckMultiByte(cmd);
}

bool TQV_CommandInterpreter::CheckOneByte(const std::string& cmd) {
    uint8_t c = Byte(cmd, 0);
    // 0x85 is exempt because it is the extended prefix; alone it falls into group 0 and is
    // refused. Any other byte has bit 7 stripped, e.g. 0xA3 decodes as gate code 3 and also raises
    // HighBit.
    const bool highBit = (c & 0x80) != 0 && c != kExtended;
    if (highBit) c &= 0x7F;
    const uint8_t low = c & 0x0F;
    TCmdRequest request{};
    // Cleared for commands accepted without a request (0x00, 0x05 and groups 1, 6, 7); HighBit is
    // still raised for them.
    bool flag = true;
    switch ((c >> 4) & 0x07) {
        case 0:
            switch (c) {
                case 0x00:
                case 0x05:
                    flag = false;
                    break;
                case 0x01:
                    request = TCmdRequest::Version;
                    break;
                case 0x02:
                    request = TCmdRequest::FRAM1;
                    break;
                case 0x0A:
                    request = TCmdRequest::Unsupported;
                    break;
                case 0x0F:
                    request = TCmdRequest::ReSync;
                    break;
                default:
                    return Refuse("Unknown command ", cmd);
            }
            break;
        case 1:
            flag = false;
            break;
        case 2:
            if (low >= kGateCodes) return Refuse("Unknown command ", cmd);
            FGateIndex = low;
            FGateMs = CommandGateMs[low];
            request = TCmdRequest::Gate;
            break;
        case 3:
            if (low > 0x0B) return Refuse("Unknown command ", cmd);
            // Low nibble 0 means all 24 channels, and 1..11 are kept as given; 12..23 come only
            // from the two-byte 0x3F form.
            FChannelCount = low == 0 ? 24 : low;
            request = TCmdRequest::ChannelCount;
            break;
        case 4:
            if (low > 6) return Refuse("Unknown command ", cmd);
            FMode = low;
            request = TCmdRequest::Mode;
            break;
        case 5:
            if (c == 0x50)
                FScrambler = 0;
            else if (c == 0x5E)
                FScrambler = 1;
            else if (c == 0x5F)
                FScrambler = 2;
            else
                return Refuse("Unsupported scrambler command ", cmd);
            request = TCmdRequest::Scrambler;
            break;
        default:  // groups 6 and 7
            flag = false;
            break;
    }
    if (flag) Raise(request);
    // Only a command the card takes is marked as one that restarts its data stream.
    if (highBit) Raise(TCmdRequest::HighBit);
    return true;
}

bool TQV_CommandInterpreter::CheckMultiByte(const std::string& cmd) {
    const uint8_t second = Byte(cmd, 1);
    switch (Byte(cmd, 0)) {
        case 0x03:
            if (second < 1 || second > 4) return Refuse("Unknown command ", cmd);
            FFRAMSlice = second;
            Raise(TCmdRequest::FRAM2);
            return true;
        case 0x10:
            if (cmd.size() != 4) return Refuse("Unknown command ", cmd);
            // Big-endian 24 bits, e.g. 10 01 00 FF gives 0x0100FF.
            FChannelSelection = (static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(Byte(cmd, 2)) << 8) |
                                Byte(cmd, 3);
            Raise(TCmdRequest::ChannelSelection);
            return true;
        case 0x3F:
            if (second < 12 || second > 23) return Refuse("Unknown command ", cmd);
            FChannelCount = second;
            Raise(TCmdRequest::ChannelCount);
            return true;
        case kExtended: {
            if (second != kFRAMWriteCommand) return Refuse("Unsupported command ", cmd);
            if (cmd.size() != kFRAMWriteLength) return Refuse("Unknown command ", cmd);
            const uint32_t address = (static_cast<uint32_t>(Byte(cmd, 2)) << 24) |
                                     (static_cast<uint32_t>(Byte(cmd, 3)) << 16) |
                                     (static_cast<uint32_t>(Byte(cmd, 4)) << 8) | Byte(cmd, 5);
            // Both ends are inclusive, so the offset runs 0..0x200, e.g. address 0x7E080 gives
            // offset 128.
            if (address < kFRAMBase || address > kFRAMLast) return Refuse("Unknown command ", cmd);
            FFRAMOffset = static_cast<uint16_t>(address - kFRAMBase);
            // The length check above makes this exactly the 128 data bytes after the address.
            FFRAMData = cmd.substr(6, kFRAMDataSize);
            Raise(TCmdRequest::FRAMWrite);
            return true;
        }
        default:
            return Refuse("Unknown command ", cmd);
    }
}
