// Helpers of the archive tests: items that tell themselves apart, records built and parsed here
// on their own (not by the library's loader), and the names in a folder.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "platform/DateTime.h"

namespace archivetest {

using logtest::ReadFile;

inline double At(int h, int mi, int s, int day = 6) { return platform::EncodeDateTime(2024, 5, day, h, mi, s, 0); }

// Item k: a length byte 4 and k as four bytes, so every item found can be told apart.
inline std::string Item(uint32_t k) {
    return std::string{'\x04', static_cast<char>(k >> 24), static_cast<char>(k >> 16), static_cast<char>(k >> 8),
                       static_cast<char>(k)};
}

inline void WriteText(const std::string& name, const std::string& text) {
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline std::string RecordBytes(double start, double end, const std::string& data) {
    std::string b(20, '\0');
    std::memcpy(&b[0], &start, 8);
    std::memcpy(&b[8], &end, 8);
    const int32_t n = static_cast<int32_t>(data.size());
    std::memcpy(&b[16], &n, 4);
    return b + data;
}

struct Rec {
    double start = 0, end = 0;
    std::vector<uint32_t> items;
};

// Records (or archive blocks) parsed here on their own: little-endian doubles and length, then
// items of this test.
inline std::vector<Rec> ParseRecords(const std::string& b, const std::string& file = "blocks") {
    std::vector<Rec> out;
    size_t p = 0;
    while (p + 20 <= b.size()) {
        Rec r;
        int32_t n = 0;
        std::memcpy(&r.start, &b[p], 8);
        std::memcpy(&r.end, &b[p + 8], 8);
        std::memcpy(&n, &b[p + 16], 4);
        p += 20;
        if (n < 0 || p + static_cast<size_t>(n) > b.size()) {
            ADD_FAILURE() << file << ": record runs past the end";
            return out;
        }
        for (size_t q = p; q < p + static_cast<size_t>(n);) {
            const size_t len = static_cast<uint8_t>(b[q]);
            if (len != 4 || q + 5 > p + static_cast<size_t>(n)) {
                ADD_FAILURE() << file << ": not an item of this test";
                return out;
            }
            r.items.push_back((static_cast<uint32_t>(static_cast<uint8_t>(b[q + 1])) << 24) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(b[q + 2])) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(b[q + 3])) << 8) |
                              static_cast<uint32_t>(static_cast<uint8_t>(b[q + 4])));
            q += 5;
        }
        p += static_cast<size_t>(n);
        out.push_back(std::move(r));
    }
    if (p != b.size()) ADD_FAILURE() << file << ": bytes after the last record";
    return out;
}

inline std::vector<Rec> Records(const std::string& file) { return ParseRecords(ReadFile(file), file); }

inline std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t k = first; k <= last; ++k) v.push_back(k);
    return v;
}

inline std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace archivetest
