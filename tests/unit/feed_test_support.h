// Byte builders for the second-generation frames, the simulator's blocks and the two feeds of a
// remote data server, written here independently of the library.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace feedtest {

inline std::string LE(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string BE(uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string LEDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return LE(bits, 8);
}

inline double LEDoubleAt(const std::string& s, size_t at) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// A second-generation frame with its checksum byte (all bytes sum to 0 modulo 256). count < 0:
// the number of 8-byte values in the area.
inline std::string EspFrame(uint8_t type, const std::string& area, uint16_t info = 0, uint32_t counter = 0,
                            uint32_t address = 0x00000100, int count = -1) {
    std::string f = "ZRA2";
    f += static_cast<char>(type);
    f += static_cast<char>(count >= 0 ? count : static_cast<int>(area.size() / 8));
    f += LE(info, 2) + LE(counter, 4) + LE(address & 0x00FFFFFFu, 4) + area;
    unsigned sum = 0;
    for (char c : f) sum += static_cast<uint8_t>(c);
    f[15] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    return f;
}

// A data frame with one value; the report made from it is type, $00, the value's 8 bytes.
inline std::string EspData(uint8_t type, uint16_t fpgaTime, double value = 1.0) {
    return EspFrame(type, LEDouble(value), fpgaTime);
}
inline std::string EspDataReport(uint8_t type, double value = 1.0) {
    return std::string{static_cast<char>(type), '\0'} + LEDouble(value);
}

inline std::string EspTimestamp(uint32_t counter100ms, uint16_t fpgaTime) {
    return EspFrame('r', "", fpgaTime, counter100ms);
}

// A message frame: the values area holds a length byte and the text, padded to whole values.
inline std::string EspMessage(uint16_t code, const std::string& text) {
    std::string area = static_cast<char>(text.size()) + text;
    area.resize((area.size() + 7) / 8 * 8, '\0');
    return EspFrame('p', area, code);
}

// Report 7016 (or 7015) with its 32-bit value.
inline std::string Timestamp(uint16_t code, uint32_t value) { return BE(code, 2) + BE(value, 4); }

inline std::string FPGAError(const std::string& text) { return std::string("\x7F\xF4", 2) + text; }

// Simulator blocks.
inline std::string DemoData(uint16_t header, const std::vector<double>& values) {
    std::string b("\xFB\xFB\xFB\xFB", 4);
    b += BE(header, 2);
    b += static_cast<char>(values.size());
    for (double v : values) b += LEDouble(v);
    return b;
}
inline std::string DemoStatus(uint16_t code, const std::string& data) {
    return std::string("\xFB\xFB\xFB\xFC", 4) + BE(code, 2) + static_cast<char>(data.size()) + data;
}

// A record of the report feed ($01, the length in decimal, $02, the line), and of the archive feed.
inline std::string FeedRecord(const std::string& line) {
    return "\x01" + std::to_string(line.size()) + "\x02" + line;
}
inline std::string ArchiveRecord(const std::string& report) { return static_cast<char>(report.size()) + report; }

}  // namespace feedtest
