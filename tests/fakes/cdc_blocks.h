// Blocks as a first-generation card sends them over USB CDC, for tests, fuzzers and benchmarks:
// the 32-byte header (big-endian words) and a body with the payload at its offset, cut into
// 64-byte bulk packets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/QV_CDCBlockData.h"
#include "core/QV_Utils.h"

namespace cdc_blocks {

inline std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}

inline std::string Header(const TCDCHeader& h) {
    return BE32(h.Magic) + BE32(h.BlockSize) + BE32(h.ByteCount) + BE32(h.Address) + BE32(h.Flags) +
           BE32(h.UserWord) + BE32(h.ReadAddress) + BE32(h.Reserved);
}

// User word of card user 1..4 (narrow form) with a write counter.
inline uint32_t UserWord(uint8_t user, uint32_t counter = 0) {
    return (static_cast<uint32_t>(user - 1) << 17) | (counter & 0x1FFFF);
}

struct BlockSpec {
    uint8_t user = 1;            // 0: the block names no user (user word and read address 0)
    uint32_t flags = 0;          // cdf* bits, channel selection in bits 8-31
    uint32_t address = 0;        // payload address (offset = address and (blockSize - 1))
    uint32_t blockSize = 480;    // body bytes; 32 + 480 = 8 packets of 64
    uint32_t readAddress = 0x100;  // the card's read position (ignored when user is 0)
    uint32_t counter = 0x100;      // the user's write counter (a user word of 0 names no user)
};

inline std::string Block(const std::string& payload, const BlockSpec& spec) {
    TCDCHeader h;
    h.Magic = CDCMagic;
    h.BlockSize = spec.blockSize;
    h.ByteCount = static_cast<uint32_t>(payload.size());
    h.Address = spec.address;
    h.Flags = spec.flags;
    if (spec.user != 0) {
        h.UserWord = UserWord(spec.user, spec.counter);
        h.ReadAddress = spec.readAddress;
    }
    std::string body(spec.blockSize, '\0');
    const uint32_t offset = GetCDCOffset(h);
    body.replace(offset, payload.size(), payload);
    return Header(h) + body;
}

// Payload at the given address in a body of blockSize bytes, for user 1.
inline std::string Block(const std::string& payload, uint32_t address, uint32_t blockSize) {
    BlockSpec spec;
    spec.address = address;
    spec.blockSize = blockSize;
    return Block(payload, spec);
}

// The bytes as 64-byte bulk packets (the last one shorter when the length is no multiple).
inline std::vector<std::string> Packets(const std::string& bytes, size_t size = 64) {
    std::vector<std::string> packets;
    for (size_t i = 0; i < bytes.size(); i += size) packets.push_back(bytes.substr(i, size));
    return packets;
}

// An escaped report frame as a first-generation card sends it (the library builds its own
// reports the same way).
inline std::string Frame(const std::string& payload) { return FrameUsbReport(payload); }

// Report 7015 (seconds counter) with a value.
inline std::string SecondsReport(uint32_t seconds) { return Frame(std::string("\x70\x15", 2) + BE32(seconds)); }

}  // namespace cdc_blocks
