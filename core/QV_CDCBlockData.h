// The block header of first-generation cards. A card's data stream comes in blocks: a header of
// eight 32-bit words, each sent most significant byte first, followed by a body of BlockSize
// bytes that holds ByteCount payload bytes at offset (Address and (BlockSize - 1)). The USB CDC
// thread and the network card's data connection take every block apart with these routines.
//
// Everything here is a pure function of its arguments: safe on any thread, no lock, no log.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t CDCMagic = 0xBFBFBFBFu;
constexpr uint32_t CDCHeaderSize = 32;

// Flag bits of the header's Flags word (bits 8-31 carry the channel-selection value).
constexpr uint32_t cdfBufferCleared = 0x01;
constexpr uint32_t cdfToolsData = 0x02;
constexpr uint32_t cdfChannelSelection = 0x04;
constexpr uint32_t cdfRepeatAddress = 0x08;
constexpr uint32_t cdfMultiUSB = 0x20;

// The header in host byte order.
struct TCDCHeader {
    uint32_t Magic = 0;
    uint32_t BlockSize = 0;
    uint32_t ByteCount = 0;
    uint32_t Address = 0;
    uint32_t Flags = 0;
    uint32_t UserWord = 0;
    uint32_t ReadAddress = 0;
    uint32_t Reserved = 0;
};

// Clears header; 1 with fewer than 32 bytes, else 0 when the parsed header is valid, -1 if not.
int32_t ParseCDCHeader(const std::string& bytes, TCDCHeader& header);
// The same on a raw buffer of length bytes.
int32_t ParseCDCHeader(const uint8_t* bytes, size_t length, TCDCHeader& header);
// Magic right and BlockSize >= ByteCount + payload offset (computed without overflow).
bool IsValidCDCHeader(const TCDCHeader& header);
// ParseCDCHeader's result when not 0; 1 while the block is incomplete; 0 for a complete block.
int32_t CheckCDCBlock(const std::string& bytes);
// The payload of a complete valid block at the front of bytes, which loses that block; otherwise
// an empty payload and bytes unchanged.
std::string ExtractCDCPayload(std::string& bytes);
// The same payload without removing the block.
std::string CopyCDCPayload(const std::string& bytes);

inline uint32_t GetCDCBlockSize(const TCDCHeader& h) { return h.BlockSize; }
inline uint32_t GetCDCByteCount(const TCDCHeader& h) { return h.ByteCount; }
inline uint32_t GetCDCFlags(const TCDCHeader& h) { return h.Flags; }
inline uint32_t GetCDCReadAddress(const TCDCHeader& h) { return h.ReadAddress; }
inline uint32_t GetCDCUserWord(const TCDCHeader& h) { return h.UserWord; }
inline uint32_t GetCDCReserved(const TCDCHeader& h) { return h.Reserved; }
// Payload offset in the body: (BlockSize - 1) and Address.
inline uint32_t GetCDCOffset(const TCDCHeader& h) { return (h.BlockSize - 1u) & h.Address; }

inline bool IsCDCBufferCleared(const TCDCHeader& h) { return (h.Flags & cdfBufferCleared) != 0; }
inline bool IsCDCToolsData(const TCDCHeader& h) { return (h.Flags & cdfToolsData) != 0; }
inline bool HasCDCRepeatAddress(const TCDCHeader& h) { return (h.Flags & cdfRepeatAddress) != 0; }
inline bool IsCDCMultiUSB(const TCDCHeader& h) { return (h.Flags & cdfMultiUSB) != 0; }
// Flag bit 2; when set, value gets the Flags word shifted right by 8.
bool GetCDCChannelSelection(const TCDCHeader& h, uint32_t& value);

// A user word above $6FFFFFFF carries the user id in bits 19-20 and a 19-bit counter.
inline bool IsCDCWideUserWord(const TCDCHeader& h) { return h.UserWord > 0x6FFFFFFFu; }
// Card user 1..4 from the user word.
uint8_t GetCDCUserID(const TCDCHeader& h);
// $7FFFF for the wide user word, else $1FFFF.
uint32_t GetCDCCounterMask(const TCDCHeader& h);
// Bytes the card still holds for this user: ((counter - read position) mod mask) + 1 with the
// counter mask as modulus.
uint32_t GetCDCUserBufferAmount(const TCDCHeader& h);
// ReadAddress and $300FFFFF.
inline uint32_t GetCDCStreamAddress(const TCDCHeader& h) { return h.ReadAddress & 0x300FFFFFu; }
// The low 16 bits of (stream address - offset - ByteCount) are 0: after lost data the block
// starts the card's stream anew rather than continuing it.
bool IsCDCDeviceRestarted(const TCDCHeader& h);

// The eight words as 8 uppercase hex digits each, joined by ", ".
std::string CDCHeaderToHex(const TCDCHeader& h);
// "CDC ByteCount=.., Offset=.., Flags=XXXXXX.XX" and " ToolsData" when that flag is set.
std::string CDCHeaderToStr(const TCDCHeader& h);

// A command whose answer arrives as tools data: $85 followed by $38..$3E, $40..$42 or $44.
bool IsToolsDataCommand(const std::string& command);

// Byte stuffing of texts: 0 becomes $01 $01, 1 becomes $01 $02, other bytes stay.
std::string CDCStuffText(const std::string& text);
