/*
 * Checks a card command before it is queued and fills reason when it is refused. An empty command
 * is refused as unknown. A first byte other than 0x85 goes to the plain rules, which depend on the
 * command byte, the feature bits and the device kind. A 0x85 command is refused at once for kinds
 * that refuse extended commands. Otherwise its byte 1 fixes its allowed lengths and parameters,
 * and then any firmware minimum it needs is checked.
 */
#include "sources/QV_CommandRules.h"

#include "core/QV_DeviceKinds.h"
#include "core/QV_Utils.h"

namespace {

constexpr const char* kUnknown = "Ignore unknown command";
constexpr const char* kInvalid = "Ignore invalid command";
constexpr const char* kSerial = "Serial connection: Command not supported";

// Reads bytes 2 to 5 as one big-endian number, so bytes 00 01 00 00 give 0x00010000. Each caller
// first checks that the command has at least six bytes.
uint32_t Address(const std::string& c) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(c[2])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[4])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(c[5]));
}

// True when the address lies in any of the three ranges, both ends included.
bool InFlashRanges(uint32_t a) {
    return a <= 0x7FFFF || (a >= 0x20000000 && a <= 0x2000FFFF) || (a >= 0x30000000 && a <= 0x3007FFFF);
}

bool In(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Plain command byte (bit 7 ignored). Returns true when accepted.
bool CheckPlain(const std::string& c, uint32_t features, TQV_DeviceType kind, std::string& reason) {
    // Bit 7 is masked off, so 0x83 follows the same rule as 0x03. A first byte of 0x85 never
    // reaches this function, so a value of 5 here comes only from 0x05.
    const int v = static_cast<uint8_t>(c[0]) & 0x7F;
    const size_t n = c.size();
    const bool bits0and13 = HasFeatureBits0And13(features);
    const bool bit2 = HasFeatureBit2(features);
    // Used when the command byte itself is allowed: a wrong length makes the command invalid, not
    // unknown.
    auto exactly = [&](size_t len) {
        if (n == len) return true;
        reason = kInvalid;
        return false;
    };
    // These bytes need no feature bit and are accepted only alone: 0x20 passes, while 0x20 0x00 is
    // invalid.
    if (v == 0 || v == 1 || v == 2 || v == 5 || v == 10 || v == 15 || In(v, 32, 45) || In(v, 48, 59) || In(v, 64, 69) ||
        In(v, 80, 95))
        return exactly(1);
    if (v == 3) {
        if (n == 2 && In(static_cast<uint8_t>(c[1]), 1, 4)) return true;
        reason = kInvalid;
        return false;
    }
    // Without the feature test, these bytes are unknown whatever their length.
    if (v == 8 || v == 9 || In(v, 11, 14) || In(v, 21, 31) || v == 71) {
        if (!bits0and13) {
            reason = kUnknown;
            return false;
        }
        return exactly(1);
    }
    // Four bytes with feature bit 2, or with no features at all on a kind that allows the long
    // form. Otherwise one byte when bits 0 and 13 are present.
    if (v == 16) {
        if (bit2 || (features == 0 && DeviceKind(kind).longCmd16WithoutFeatures)) return exactly(4);
        if (bits0and13) return exactly(1);
        reason = kUnknown;
        return false;
    }
    // Either feature test is enough for these bytes.
    if (In(v, 17, 20)) {
        if (!bit2 && !bits0and13) {
            reason = kUnknown;
            return false;
        }
        return exactly(1);
    }
    if (v == 63) {
        if (n == 2 && In(static_cast<uint8_t>(c[1]), 12, 23)) return true;
        reason = kInvalid;
        return false;
    }
    // Any byte not named above is unknown, for example 46 or 60.
    reason = kUnknown;
    return false;
}

// Extended command ($85, byte 1 names it). minFirmware is set when the command needs one.
bool CheckExtended(const std::string& c, int& minFirmware) {
    const size_t n = c.size();
    // A lone 0x85 is refused here, and the caller reports it as invalid.
    if (n < 2) return false;
    const int cmd = static_cast<uint8_t>(c[1]);
    auto len = [&](size_t lo, size_t hi) { return n >= lo && n <= hi; };
    // Bytes not listed fall to the default case, so an unknown extended command is reported as
    // invalid, not unknown.
    switch (cmd) {
        case 0x10:
        case 0x11:
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B:
        case 0x30:
        case 0x32:
        case 0x38:
        case 0x50:
        case 0x60:
            return n == 2;
        case 0x12:
            return n == 10;
        case 0x20:
            return len(7, 127) && InFlashRanges(Address(c));
        case 0x21:
            minFirmware = 19;
            return n == 14;
        case 0x22:
            minFirmware = 19;
            return len(3, 127);
        // A three-byte command fails the length test before its address is read. An address of
        // 0x7FF passes; 0x800 fails unless it is exactly 0x7E000.
        case 0x23: {
            minFirmware = 62;
            if (!len(7, 127)) return false;
            const uint32_t a = Address(c);
            return a < 0x800 || a == 0x7E000;
        }
        case 0x39:
            return n == 6;
        case 0x3A:
        case 0x3B:
        case 0x3C:
        case 0x3D:
            return n == 10;
        case 0x3E:
            return len(10, 127);
        case 0x40:
            // Byte 6 may be at most 128, and the address must lie in one of the ranges.
            return n == 7 && static_cast<uint8_t>(c[6]) <= 128 && InFlashRanges(Address(c));
        case 0x41:
            minFirmware = 19;
            return n == 2;
        case 0x42:
            minFirmware = 45;
            return n == 3 && c[2] == 1;
        case 0x43:
            minFirmware = 62;
            return n == 7 && static_cast<uint8_t>(c[6]) == 0x80 && Address(c) <= 0x7FF;
        case 0x44:
            minFirmware = 73;
            return n == 3;
        case 0x48:
            return n == 11 && In(static_cast<uint8_t>(c[2]), 1, 10);
        case 0x49:
            return n == 3 && In(static_cast<uint8_t>(c[2]), 1, 10);
        case 0x72:
            return n == 3;
        case 0x73: {
            if (n != 6) return false;
            const uint32_t a = Address(c);
            return a >= 0x30000000 && a <= 0x3007FFFF;
        }
        case 0x80:
            return n == 3;
        default:
            return false;
    }
}

}  // namespace

bool CheckCommandRules(const std::string& command, uint32_t hardFeature, int32_t firmwareVersion,
                       TQV_DeviceType deviceKind, std::string& reason) {
    // Cleared first, so an accepted command leaves reason empty.
    reason.clear();
    if (command.empty()) {
        reason = kUnknown;
        return false;
    }
    if (static_cast<uint8_t>(command[0]) != 0x85) return CheckPlain(command, hardFeature, deviceKind, reason);
    // This refusal comes before the length check, so even an ill-formed extended command on such a
    // kind gets the serial text.
    if (DeviceKind(deviceKind).refusesExtendedCommands) {
        reason = kSerial;
        return false;
    }
    int minFirmware = 0;
    if (!CheckExtended(command, minFirmware)) {
        reason = kInvalid;
        return false;
    }
    // A firmware version of 0 counts as unknown and passes. Example: command 0x44 needs 73, so
    // firmware 62 gets "Command not supported, Firmware < 73".
    if (minFirmware != 0 && firmwareVersion != 0 && firmwareVersion < minFirmware) {
        reason = "Command not supported, Firmware < " + std::to_string(minFirmware);
        return false;
    }
    return true;
}
