// The default-source families of exports (QV_*, ZR_*, LV_*, Java_*, LE_ReadMonPha and the save
// calls without prefix): each acts on source 0 through the numbered family. This unit is loaded
// last and unloaded first; it owns the two shared text buffers of these families and the legacy
// ZRM record decoder.
//
// Shared buffers: every call works in a buffer of its own and only at its end copies its result
// into TextBuffer (texts, connection strings, command bytes, error texts) or ReportBuffer (report
// lines, remote log lines) under that buffer's lock, so no thread ever sends, opens or reads back
// another thread's text. A pointer handed out stays valid until the next call filling the same
// buffer (from any thread) overwrites it.
//
// Lock order: source 0's own lock, then the ZRM decoder's lock, then a shared buffer's lock (a
// leaf: nothing is called while it is held).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class TQV_BaseDevice;

// Loading (after the source table) and unloading (before it).
void InitDefaultSourceUnit();
void FinalizeDefaultSourceUnit();

// ---- the legacy ZRM record decoder ----
//
// A record is 24 or 48 characters, each the low seven bits of a received byte; the top bits of
// the last twelve bytes (the newest in bit 0) say where a record ends and which gate it had.

// The decoder's state, kept between calls.
struct TZRMState {
    std::string Accumulator;  // characters of the record being assembled
    uint16_t Shift = 0;       // top bits of the last twelve bytes; never reset
    std::string Record;       // the last complete record
};

// One byte of the stream: 1 with b set, 0 when no byte waits, -1 on a read error.
using TZRMReadChar = std::function<int32_t(uint8_t& b)>;

// True when the top bits of the last twelve bytes end a record.
bool ZRMEndPattern(uint16_t shift);
// Reads bytes until a record is complete or no byte waits. 1: record complete (record holds it)
// or no byte waits (record empty); 0: read error (record = "ProcessZRM: Error in ReadChar").
int32_t ProcessZRM(TZRMState& state, const TZRMReadChar& readChar, std::string& record);
// Appends the number groups (";" + "%11d,%5d"), last six characters first, and removes the
// consumed characters from the end of the record. One group unless the shift allows more.
void FormatZRMGroups(uint16_t shift, std::string& record, std::string& line);
// The line of a complete record: the gate label, then its groups (consumed from the record).
std::string BuildZRMLine(uint16_t shift, std::string& record);

// One byte of a device through its DeviceRead: true with count 1 (a byte) or 0 (none waits and
// the device holds no error); false on an error or without a device.
bool ReadOneByte(TQV_BaseDevice* device, uint8_t& b, int32_t& count);
// ReadOneByte as ProcessZRM reads: 1 a byte, 0 none waits, -1 error.
int32_t ReadChar(TQV_BaseDevice* device, uint8_t& b);
