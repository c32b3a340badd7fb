/*
 * Turns the front of a received byte string into a host-order header, checks it, and cuts the
 * payload out of a complete block. ParseCDCHeader reads the eight words. CheckCDCBlock adds the
 * test that the whole block has arrived, and CopyCDCPayload and ExtractCDCPayload run that test
 * before slicing, so their substr stays inside the block. The remaining functions derive values
 * from an already parsed header, or format the header, a command or a text.
 */
#include "core/QV_CDCBlockData.h"

#include <cstdio>

#include "core/QV_Utils.h"

namespace {

// Most significant byte first: bytes 12 34 56 78 become 0x12345678; the caller guarantees four
// readable bytes.
uint32_t BigEndianWord(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Length of the whole block (header and body), in 64 bits so a huge BlockSize cannot wrap.
uint64_t BlockLength(const TCDCHeader& h) { return static_cast<uint64_t>(CDCHeaderSize) + h.BlockSize; }

}  // namespace

int32_t ParseCDCHeader(const uint8_t* bytes, size_t length, TCDCHeader& header) {
    // Clearing first means a null or short input leaves every field 0 rather than stale values.
    header = TCDCHeader();
    if (bytes == nullptr || length < CDCHeaderSize) return 1;
    uint32_t* words[] = {&header.Magic,   &header.BlockSize, &header.ByteCount,   &header.Address,
                         &header.Flags,   &header.UserWord,  &header.ReadAddress, &header.Reserved};
    for (int i = 0; i < 8; ++i) *words[i] = BigEndianWord(bytes + 4 * i);
    // An invalid header still has all eight fields filled, so a caller can log it after a -1.
    return IsValidCDCHeader(header) ? 0 : -1;
}

int32_t ParseCDCHeader(const std::string& bytes, TCDCHeader& header) {
    return ParseCDCHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), header);
}

bool IsValidCDCHeader(const TCDCHeader& h) {
    if (h.Magic != CDCMagic) return false;
    // Both sides are widened to 64 bits: ByteCount 0xFFFFFFF0 plus offset 0x20 would wrap to 0x10
    // in 32 bits and pass.
    return static_cast<uint64_t>(h.BlockSize) >= static_cast<uint64_t>(h.ByteCount) + GetCDCOffset(h);
}

int32_t CheckCDCBlock(const std::string& bytes) {
    TCDCHeader h;
    const int32_t r = ParseCDCHeader(bytes, h);
    if (r != 0) return r;
    // An incomplete block gives 1, the same code as a short header, so a caller waits for more
    // bytes in both cases.
    return bytes.size() < BlockLength(h) ? 1 : 0;
}

std::string CopyCDCPayload(const std::string& bytes) {
    TCDCHeader h;
    // Past this check the string holds a whole valid block, so offset + ByteCount lies inside it
    // and the second parse only fills h.
    if (CheckCDCBlock(bytes) != 0) return std::string();
    ParseCDCHeader(bytes, h);
    return bytes.substr(CDCHeaderSize + GetCDCOffset(h), h.ByteCount);
}

std::string ExtractCDCPayload(std::string& bytes) {
    TCDCHeader h;
    if (CheckCDCBlock(bytes) != 0) return std::string();
    ParseCDCHeader(bytes, h);
    std::string payload = bytes.substr(CDCHeaderSize + GetCDCOffset(h), h.ByteCount);
    // Header and whole body go, including body bytes after the payload, so the next block starts
    // at the front.
    bytes.erase(0, static_cast<size_t>(BlockLength(h)));
    return payload;
}

bool GetCDCChannelSelection(const TCDCHeader& h, uint32_t& value) {
    if ((h.Flags & cdfChannelSelection) == 0) return false;
    value = h.Flags >> 8;
    return true;
}

uint8_t GetCDCUserID(const TCDCHeader& h) {
    const uint32_t shift = IsCDCWideUserWord(h) ? 19 : 17;
    // Two bits give 0..3, reported as 1..4: narrow user word 0x00040000 shifted by 17 gives 2,
    // user 3.
    return static_cast<uint8_t>(((h.UserWord >> shift) & 0x03) + 1);
}

uint32_t GetCDCCounterMask(const TCDCHeader& h) { return IsCDCWideUserWord(h) ? 0x7FFFFu : 0x1FFFFu; }

uint32_t GetCDCUserBufferAmount(const TCDCHeader& h) {
    const uint32_t m = GetCDCCounterMask(h);
    const uint32_t counter = h.UserWord & m;
    const uint32_t read = h.ReadAddress & m;
    // The difference runs modulo the mask; unsigned arithmetic keeps it non-negative.
    const uint64_t diff = (static_cast<uint64_t>(counter) + m - read) % m;
    // With mask 0x1FFFF, counter 10 and read 4 give (10 + 0x1FFFF - 4) % 0x1FFFF = 6, returned as
    // 7; equal positions give 1.
    return static_cast<uint32_t>(diff + 1);
}

bool IsCDCDeviceRestarted(const TCDCHeader& h) {
    // Unsigned subtraction wraps; only the low 16 bits count: stream 0x10040, offset 0x20,
    // ByteCount 0x20 give 0x10000, so restarted.
    const uint32_t v = GetCDCStreamAddress(h) - GetCDCOffset(h) - h.ByteCount;
    return (v & 0xFFFFu) == 0;
}

std::string CDCHeaderToHex(const TCDCHeader& h) {
    const uint32_t words[] = {h.Magic, h.BlockSize, h.ByteCount, h.Address, h.Flags, h.UserWord, h.ReadAddress,
                              h.Reserved};
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) s += ", ";
        s += IntToHex(words[i], 8);
    }
    return s;
}

std::string CDCHeaderToStr(const TCDCHeader& h) {
    std::string s = "CDC ByteCount=" + std::to_string(h.ByteCount) + ", Offset=" + std::to_string(GetCDCOffset(h)) +
                    ", Flags=" + IntToHex(h.Flags >> 8, 6) + "." + IntToHex(h.Flags & 0xFF, 2);
    if (IsCDCToolsData(h)) s += " ToolsData";
    return s;
}

bool IsToolsDataCommand(const std::string& command) {
    // The cast keeps a signed char from comparing as negative against 0x85.
    if (command.size() < 2 || static_cast<uint8_t>(command[0]) != 0x85) return false;
    const uint8_t c = static_cast<uint8_t>(command[1]);
    return (c >= 0x38 && c <= 0x3E) || (c >= 0x40 && c <= 0x42) || c == 0x44;
}

std::string CDCStuffText(const std::string& text) {
    std::string s;
    // The input size is only a starting capacity; each 0 or 1 byte adds one more output byte.
    s.reserve(text.size());
    for (char c : text) {
        if (c == 0)
            s += "\x01\x01";
        else if (c == 1)
            s += "\x01\x02";
        else
            s += c;
    }
    return s;
}
