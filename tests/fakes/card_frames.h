// Frames as a first-generation card sends them, written independently of the library, for tests,
// fuzzers and benchmarks (self-contained: black-box tests use it without the library's code).
#pragma once
#include <cstdint>
#include <string>

namespace card_frames {

constexpr int kNoEnd = -1;  // a frame without its separator or end byte

namespace detail {

// Every byte in $BC..$BF goes as $BC and the byte plus 4; counts the $BC put in.
inline std::string Escape(const std::string& bytes, int& escapes) {
    std::string out;
    escapes = 0;
    for (char c : bytes) {
        const uint8_t b = static_cast<uint8_t>(c);
        if (b >= 0xBC && b <= 0xBF) {
            out += static_cast<char>(0xBC);
            out += static_cast<char>(b + 4);
            ++escapes;
        } else {
            out += c;
        }
    }
    return out;
}

// The length byte L (payload + 2) and the payload followed by the checksum byte C, for which
// L + payload + C is 0 modulo 256.
inline uint8_t Length(const std::string& payload) { return static_cast<uint8_t>((payload.size() + 2) & 0xFF); }
inline std::string WithChecksum(const std::string& payload) {
    unsigned sum = Length(payload);
    for (char c : payload) sum += static_cast<uint8_t>(c);
    return payload + static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
}

}  // namespace detail

// An escaped report frame (USB and network cards, binary recordings): E (the count of escape
// bytes), L, the payload and C escaped, then the separator ($BF or $BD; none with kNoEnd).
inline std::string EscapedFrame(const std::string& payload, int separator = 0xBF) {
    int escapes = 0;
    const std::string body = detail::Escape(detail::WithChecksum(payload), escapes);
    std::string frame;
    frame += static_cast<char>(escapes);
    frame += static_cast<char>(detail::Length(payload));
    frame += body;
    if (separator >= 0) frame += static_cast<char>(separator);
    return frame;
}

// A serial frame of a first-generation serial card: L, the payload and C escaped, then the end
// byte ($BF or $BD; none with kNoEnd).
inline std::string SerialFrame(const std::string& payload, int end = 0xBF) {
    int escapes = 0;
    std::string frame(1, static_cast<char>(detail::Length(payload)));
    frame += detail::Escape(detail::WithChecksum(payload), escapes);
    if (end >= 0) frame += static_cast<char>(end);
    return frame;
}

}  // namespace card_frames
