// Damaged and random recordings never crash the library or hang a fetch: every replay ends.
#include <random>

#include "blackbox/qv_loader.h"

namespace {

// Builds 1 to 40 frames, each a payload of one of four shapes chosen by rng() % 4 and wrapped by
// EscapedFrame, so the stream keeps its frame boundaries while the payload bytes are random.
std::string ValidStream(std::mt19937& rng) {
    std::string bytes;
    std::uniform_int_distribution<int> byte(0, 255);
    const int frames = 1 + static_cast<int>(rng() % 40);
    for (int f = 0; f < frames; ++f) {
        std::string payload;
        switch (rng() % 4) {
            case 0:  // a measurement with packed values
                // The mask 0xF7 clears bit 3 of the first byte; the 0 to 24 groups of seven bytes
                // that follow add 0 to 168 bytes.
                payload = Bytes({byte(rng) & 0xF7, byte(rng)});
                for (int v = 0, n = static_cast<int>(rng() % 25); v < n * 7; ++v)
                    payload += static_cast<char>(byte(rng));
                break;
            case 1:  // a status report with a short payload
                // The first byte is 0x70 to 0x7F, since only the low nibble is random.
                payload = Bytes({0x70 | (byte(rng) & 0x0F), byte(rng)});
                for (int v = 0, n = static_cast<int>(rng() % 20); v < n; ++v) payload += static_cast<char>(byte(rng));
                break;
            case 2:  // a packed block prefix
                // The first byte falls in 0xF0 to 0xFF and the second stays below 0x80.
                payload = Bytes({0xF0 | (byte(rng) & 0x0F), byte(rng) & 0x7F, byte(rng)});
                for (int v = 0, n = static_cast<int>(rng() % 60); v < n; ++v) payload += static_cast<char>(byte(rng));
                break;
            default:  // anything
                // Two to 201 random bytes, so this payload is never empty.
                for (int v = 0, n = 2 + static_cast<int>(rng() % 200); v < n; ++v)
                    payload += static_cast<char>(byte(rng));
                break;
        }
        bytes += EscapedFrame(payload);
    }
    return bytes;
}

TEST(Robustness, DamagedAndRandomRecordingsReplayToTheirEnd) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    TempDir dir;
    // A fixed seed makes every round repeatable, and SCOPED_TRACE names the round of a failure.
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    size_t lines = 0;
    int opened = 0;
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE(round);
        std::string bytes;
        // Every third round is pure noise of 1 to 3000 bytes; the others are a framed stream with
        // up to five flips, drops or insertions.
        if (round % 3 == 0) {
            for (int i = 0, n = 1 + static_cast<int>(rng() % 3000); i < n; ++i) bytes += static_cast<char>(byte(rng));
        } else {
            bytes = ValidStream(rng);
            // Flip, drop and insert a few bytes.
            for (int k = 0, n = static_cast<int>(rng() % 6); k < n && !bytes.empty(); ++k) {
                // The loop condition stops on an empty string, so this modulo never divides by
                // zero after erasures.
                const size_t at = rng() % bytes.size();
                switch (rng() % 3) {
                    case 0:
                        bytes[at] = static_cast<char>(byte(rng));
                        break;
                    case 1:
                        bytes.erase(at, 1);
                        break;
                    default:
                        bytes.insert(at, 1, static_cast<char>(byte(rng)));
                        break;
                }
            }
        }
        // Any empty result is replaced by one byte, so no written file is empty.
        if (bytes.empty()) bytes = "x";
        const std::string file = dir.Write("r" + std::to_string(round) + ".bin", bytes);
        int32_t result = -1;
        const int32_t id = OpenNew(file, result);
        // A refused file is skipped, but the later check of 600 opened makes any refusal a
        // failure.
        if (result != 1) continue;  // a file can be refused, never crash
        // Odd rounds decode with a comma, even rounds with a point.
        QV(Multi_SetDecimalSeparator)(id, round % 2 ? ',' : '.');
        const Replay r = FetchUntilEnd(id, 200000);
        lines += r.lines.size();
        ++opened;
        // A last result of 1 means the fetch limit was reached before the replay reported its end.
        EXPECT_NE(r.lastResult, 1) << "the replay did not end";
        QV(Multi_CloseConnection)(id);
    }
    // The recordings were opened and most of their frames decoded.
    EXPECT_EQ(opened, 600);
    EXPECT_GT(lines, 1000u);
}

TEST(Robustness, RandomReportTextRecordingsReplayToTheirEnd) {
    ASSERT_TRUE(Lib().Loaded()) << Lib().Error();
    TempDir dir;
    std::mt19937 rng(1212);
    // The NUL and 0xFF are appended after construction because a NUL inside the literal would end
    // the string built from it.
    const std::string alphabet = std::string("0123456789ABCDEFabcdef;., -\r\n\r\n7") + '\0' + '\xFF';
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::string text;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 3000); i < n; ++i) text += alphabet[rng() % alphabet.size()];
        int32_t result = -1;
        const int32_t id = OpenNew(dir.Write("t" + std::to_string(round) + "_QV_ReportData.txt", text), result);
        ASSERT_EQ(result, 1);
        EXPECT_NE(FetchUntilEnd(id, 100000).lastResult, 1) << "the replay did not end";
        QV(Multi_CloseConnection)(id);
    }
}

}  // namespace
