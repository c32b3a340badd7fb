// The wire of the library's TCP data service, shared by the data server and the receiving side:
// the authentication line of a data connection, the management request line, the subscriber
// modes and log types, and the archive block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/TcpClient.h"

// The first line on every data connection (followed by CR LF, never with a time prefix); the
// receiving side takes a connection only after a line that begins with it.
inline constexpr char kTcpDataAuthLine[] = "QV-DATASERVER-AUTH";
static_assert(sizeof kTcpDataAuthLine - 1 == 18, "the authentication line has 18 characters");

// Longest management request line taken (without its LF); a longer one ends the connection.
inline constexpr size_t kTcpMaxRequestLine = 64 * 1024;
// Longest time prefix written before a line (the pattern comes from the subscriber).
inline constexpr size_t kTcpMaxTimePrefix = 256;

// Subscriber modes.
inline constexpr uint8_t kModeAllReports = 7;
inline constexpr uint8_t kModeLogBase = 16;  // + log type 0..7
inline constexpr uint8_t kModeArchive = 255;

// Log type n's name, "PHASELOG" .. "USERLOG2"; empty outside 0..7.
std::string LogTypeName(int32_t logType);
// The log type named by a "MODE=" word of a CONNECT request, -1 for none.
int32_t LogTypeOfModeWord(const std::string& word);
// A subscriber mode's name as it appears in log lines ("all Reports", "PHASELOG", ..., or two
// uppercase hex digits).
std::string ModeName(uint8_t mode);

// One parsed management request: CMD (7 characters) + " " + address + ":" + port [+ " " + remainder].
struct TTcpRequest {
    std::string Cmd;
    std::string Address;                  // as written in the request
    platform::Ipv4Address AddressBytes{};  // the address validated, as four bytes
    std::string PortText;
    uint16_t Port = 0;
    std::string Remainder;
};

// Parses a request line. false: reply holds the error reply. log receives the steps'
// log lines ("TCP-Server.DoRequest: req=" ...); it may be empty.
bool ParseTcpRequest(const std::string& line, TTcpRequest& request, std::string& reply,
                     const std::function<void(const std::string&)>& log);

// The time prefix of a subscriber's line: now formatted with the subscriber's pattern by the
// library's own formatter (never printf or strftime on the peer's text), cut to
// kTcpMaxTimePrefix bytes, followed by one blank.
std::string FormatTimePrefix(const std::string& pattern, double now);

// One record of the measuring-data archive as it travels on a data connection: 8 bytes start
// time, 8 bytes end time (date-time doubles, little-endian), 4 bytes data length (signed,
// little-endian), then the data.
struct TStoreDataRecord {
    double StartTime = 0.0;
    double EndTime = 0.0;
    std::string Data;
};
inline constexpr size_t kArchiveBlockHeader = 20;
std::string ArchiveBlockHeader(const TStoreDataRecord& record);
std::string ArchiveBlockHeader(double start, double end, int32_t length);
// Reads the start, end and data length of a block's (or an archive record's) 20-byte header.
void ParseArchiveBlockHeader(const char* header, double& start, double& end, int32_t& length);
