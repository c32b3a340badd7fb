// Small text and byte helpers of the report reader's units (not part of the library's API).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/QV_Utils.h"

namespace qv_report_text {

// Placeholder for the password bytes of a login command in log lines.
inline constexpr const char* kHiddenLoginBytes = "<hidden>";
// Start of the text of a command whose write failed while the device recorded no error.
inline constexpr const char* kWriteFailedText = "Command not sent, write failed: ";
// Start of the text of a serial command the card did not echo in time.
inline constexpr const char* kNoEchoText = "Command not echoed by the card, Command ignored: ";

inline bool IsLoginCommand(const std::string& cmd) {
    return cmd.size() >= 2 && static_cast<uint8_t>(cmd[0]) == 0x85 && static_cast<uint8_t>(cmd[1]) == 0x12;
}

inline bool IsSeparator(uint8_t b) { return b == 0xBD || b == 0xBF; }

inline std::string HexDigits(uint32_t v, int digits) {
    static const char* kHex = "0123456789ABCDEF";
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        s[static_cast<size_t>(i)] = kHex[v & 0xF];
        v >>= 4;
    }
    return s;
}

inline std::string Hex2(uint8_t b) { return HexDigits(b, 2); }

// A decimal integer with an optional sign that fits 32 bits; nothing else around it.
inline bool TryDecimal(const std::string& s, int32_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        if (v > 0x80000000LL) return false;
    }
    if (negative) v = -v;
    if (v > 0x7FFFFFFFLL) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// 1 to 8 hexadecimal digits (either case).
inline bool TryHex32(const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// The fields between separators: "a/b/" gives a, b and an empty last field; "" gives one empty field.
inline std::vector<std::string> SplitText(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

}  // namespace qv_report_text
