// Blocks as a first-generation card sends them over USB CDC, for tests, fuzzers and benchmarks:
// the 32-byte header (big-endian words) and a body with the payload at its offset, cut into
// 64-byte bulk packets. Self-contained (black-box tests use it without the library's code).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "card_frames.h"

namespace cdc_blocks {

inline std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}

constexpr uint32_t kMagic = 0xBFBFBFBFu;
// Flag bits of the header.
constexpr uint32_t kBufferCleared = 0x01, kToolsData = 0x02, kChannelSelection = 0x04, kRepeatAddress = 0x08,
                   kMultiUSB = 0x20;

// The eight header words in order.
struct Words {
    uint32_t magic = kMagic, blockSize = 0, byteCount = 0, address = 0, flags = 0, userWord = 0, readAddress = 0,
             reserved = 0;
};

inline std::string Header(const Words& w) {
    return BE32(w.magic) + BE32(w.blockSize) + BE32(w.byteCount) + BE32(w.address) + BE32(w.flags) +
           BE32(w.userWord) + BE32(w.readAddress) + BE32(w.reserved);
}

// User word of card user 1..4 (narrow form) with a write counter.
inline uint32_t UserWord(uint8_t user, uint32_t counter = 0) {
    return (static_cast<uint32_t>(user - 1) << 17) | (counter & 0x1FFFF);
}

struct BlockSpec {
    uint8_t user = 1;            // 0: the block names no user (user word and read address 0)
    uint32_t flags = 0;          // k* flag bits, channel selection in bits 8-31
    uint32_t address = 0;        // payload address (offset = address and (blockSize - 1))
    uint32_t blockSize = 480;    // body bytes; 32 + 480 = 8 packets of 64
    uint32_t readAddress = 0x100;  // the card's read position (ignored when user is 0)
    uint32_t counter = 0x100;      // the user's write counter (a user word of 0 names no user)
};

inline std::string Block(const std::string& payload, const BlockSpec& spec) {
    Words h;
    h.blockSize = spec.blockSize;
    h.byteCount = static_cast<uint32_t>(payload.size());
    h.address = spec.address;
    h.flags = spec.flags;
    if (spec.user != 0) {
        h.userWord = UserWord(spec.user, spec.counter);
        h.readAddress = spec.readAddress;
    }
    std::string body(spec.blockSize, '\0');
    const uint32_t offset = (spec.blockSize - 1u) & spec.address;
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

// Report 7015 (seconds counter) with a value.
inline std::string SecondsReport(uint32_t seconds) {
    return card_frames::EscapedFrame(std::string("\x70\x15", 2) + BE32(seconds));
}

// The n-th block of a network card's stream of time stamps (64-byte blocks, one report each, the
// read and payload addresses moving on with n): consecutive n continue the stream.
inline std::string StreamedSeconds(uint32_t n) {
    BlockSpec spec;
    spec.blockSize = 64;
    spec.readAddress = 0x100 + 16 * n;
    spec.address = 16 * n;
    return Block(SecondsReport(n), spec);
}

}  // namespace cdc_blocks
