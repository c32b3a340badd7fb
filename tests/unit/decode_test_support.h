// Helpers of the decoder tests: a decode state whose logger writes into a temporary file, and
// builders of the card's value encodings.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/LogUnit.h"
#include "core/QV_DecodeState.h"

namespace dectest {

// A decode state named like a source, logging into a file of its own under /tmp.
class LoggedState {
public:
    LoggedState() {
        char pattern[] = "/tmp/qv_dec_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        dir_ = made ? made : "";
        state.FLogID = CreateLogger();
        state.FName = "TSourceItem[7]";
        LogOpen(state.FLogID, dir_ + "/decode.log");
    }
    ~LoggedState() {
        LogOpen(state.FLogID, "");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    LoggedState(const LoggedState&) = delete;
    LoggedState& operator=(const LoggedState&) = delete;

    std::string Log() const {
        std::ifstream in(LogGetFileName(state.FLogID), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    TDecodeState state;

private:
    std::string dir_;
};

inline std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

inline std::string Word(uint16_t w) { return Bytes({w >> 8, w & 0xFF}); }

// One 7-byte packed value: exponent nibble (0 = 16), 52-bit mantissa.
inline std::string Packed(int exponent, uint64_t mantissa) {
    std::string s(7, '\0');
    s[0] = static_cast<char>(((exponent & 0x0F) << 4) | ((mantissa >> 48) & 0x0F));
    for (int i = 1; i <= 6; ++i) s[static_cast<size_t>(i)] = static_cast<char>((mantissa >> (8 * (6 - i))) & 0xFF);
    return s;
}

inline std::string LittleEndian(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string DoubleBytes(double v) { return LittleEndian(std::bit_cast<uint64_t>(v)); }

// A second-generation phase value: v (2^-63 <= v < 2^64) with its exponent bits 58-61 replaced
// by the tag.
inline std::string TaggedDouble(double v, int tag) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    return LittleEndian((bits & ~(uint64_t(0x0F) << 58)) | (uint64_t(tag & 0x0F) << 58));
}

// The fields of a line after its four header digits, split at ';'.
inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = line.find(';');
    while (pos != std::string::npos) {
        const size_t next = line.find(';', pos + 1);
        fields.push_back(line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next;
    }
    return fields;
}

}  // namespace dectest
