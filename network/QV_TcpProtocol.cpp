/*
 * Holds the wire details of the TCP data server: the names of log types and subscriber modes, the
 * parsing of a request line (seven-character command, blank, address:port, optional data), the
 * time prefix set before lines, and the archive block header. ParseTcpRequest fills its
 * TTcpRequest step by step and keeps an error reply in place until every part is valid.
 * ArchiveBlockHeader and ParseArchiveBlockHeader are each other's inverse.
 */
#include "network/QV_TcpProtocol.h"

#include <cstring>

#include "core/QV_Utils.h"
#include "platform/DateTime.h"

namespace {

const char* const kLogTypeNames[8] = {"PHASELOG",   "FREQLOG",   "PHASEDIFFLOG", "WLTLOG", "WLTDIFFLOG",
                                      "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};

// Lowest byte first: for example 0x0102 becomes the bytes 02 01 followed by six zero bytes.
void PutLE64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads n bytes, lowest byte first, starting from the last byte and shifting each earlier one in
// below it.
uint64_t GetLE(const char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

}  // namespace

std::string LogTypeName(int32_t logType) {
    return logType >= 0 && logType < 8 ? kLogTypeNames[logType] : std::string();
}

// Only the whole word matches, "MODE=" followed by a log type name; the result is that name's
// index, or -1 for any other word.
int32_t LogTypeOfModeWord(const std::string& word) {
    for (int32_t i = 0; i < 8; ++i)
        if (word == std::string("MODE=") + kLogTypeNames[i]) return i;
    return -1;
}

std::string ModeName(uint8_t mode) {
    switch (mode) {
        case 0:
            return "PHASE";
        case 2:
            return "FREQ";
        case 4:
            return "PHASEDIFF";
        case kModeAllReports:
            return "all Reports";
        default:
            break;
    }
    // Log modes are kModeLogBase plus a log type index from 0 to 7; any other mode prints as two
    // hex digits.
    if (mode >= kModeLogBase && mode < kModeLogBase + 8) return kLogTypeNames[mode - kModeLogBase];
    return IntToHex(mode, 2);
}

bool ParseTcpRequest(const std::string& line, TTcpRequest& request, std::string& reply,
                     const std::function<void(const std::string&)>& log) {
    auto note = [&](const std::string& text) {
        if (log) log(text);
    };
    request = TTcpRequest();
    reply = "ERR unknown request: " + line;
    // The blank must be at index 7, so the command is exactly seven characters.
    if (line.find(' ') != 7) return false;
    request.Cmd = line.substr(0, 7);
    const std::string rest = line.substr(8);
    note("TCP-Server.DoRequest: req=" + request.Cmd);
    reply = "ERR bad format (IP:Port): " + rest;

    const size_t colon = rest.find(':');
    // The address before the colon has at least seven characters, as in 1.2.3.4.
    if (colon == std::string::npos || colon < 7) return false;  // at position 8 or later
    request.Address = rest.substr(0, colon);
    note("TCP-Server.DoRequest: ip=" + request.Address);
    if (!IsValidIPStr(request.Address)) return false;
    const std::string bytes = IPStrToBytes(request.Address);
    if (bytes.size() != 4) return false;
    std::memcpy(request.AddressBytes.data(), bytes.data(), 4);

    const std::string afterColon = rest.substr(colon + 1);
    const size_t blank = afterColon.find(' ');
    const bool split = blank != std::string::npos && blank >= 1;  // a blank at position 2 or later
    request.PortText = split ? afterColon.substr(0, blank) : afterColon;
    note("TCP-Server.DoRequest: port=" + request.PortText);
    if (!IsValidPortStr(request.PortText)) return false;
    request.Port = static_cast<uint16_t>(std::stol(request.PortText));  // validated: 0..65535

    if (split) {
        request.Remainder = afterColon.substr(blank + 1);
        note("TCP-Server.DoRequest: data=" + request.Remainder);
    }
    // An empty reply marks success, together with true.
    reply.clear();
    return true;
}

// One blank after the formatted time separates it from the line.
std::string FormatTimePrefix(const std::string& pattern, double now) {
    return platform::FormatDateTime(pattern, now, kTcpMaxTimePrefix) + " ";
}

// Start and end go out as the raw bits of each double, eight bytes each, lowest first, then the
// length as four bytes: 20 bytes in all.
std::string ArchiveBlockHeader(double start, double end, int32_t length) {
    std::string h;
    h.reserve(kArchiveBlockHeader);
    uint64_t bits = 0;
    std::memcpy(&bits, &start, 8);
    PutLE64(h, bits);
    std::memcpy(&bits, &end, 8);
    PutLE64(h, bits);
    const uint32_t n = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i) h += static_cast<char>((n >> (8 * i)) & 0xFF);
    return h;
}

std::string ArchiveBlockHeader(const TStoreDataRecord& record) {
    return ArchiveBlockHeader(record.StartTime, record.EndTime, static_cast<int32_t>(record.Data.size()));
}

// Needs 20 readable bytes; a length above 2^31-1 comes back negative.
void ParseArchiveBlockHeader(const char* header, double& start, double& end, int32_t& length) {
    const uint64_t s = GetLE(header, 8), e = GetLE(header + 8, 8);
    std::memcpy(&start, &s, 8);
    std::memcpy(&end, &e, 8);
    length = static_cast<int32_t>(static_cast<uint32_t>(GetLE(header + 16, 4)));
}
