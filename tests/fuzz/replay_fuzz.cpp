// Recorded files of any content, replayed through the exports as an application does: binary and
// report-text recordings, with and without blocking I/O and looping. Every fetch must end (the
// fuzzer's time limit per input turns a fetch that does not into a finding) and no fetch may
// write past the caller's buffer.
// fuzz runs: 600
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "qv_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitLibraryOnce();
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const bool blocking = options & 1;
    const bool loop = options & 2;
    const bool text = options & 4;
    const std::string file = fuzz::ScratchDir() + (text ? "/fuzz_QV_ReportData.txt" : "/fuzz.bin");
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                                   static_cast<std::streamsize>(size - 1));
    static const int32_t id = CreateMultiSource();
    char buf[1024 + 16];
    std::memset(buf, 0x5A, sizeof buf);
    const std::string connection = file + (loop ? " LOOP_FOR_EVER" : "");
    std::memcpy(buf, connection.c_str(), connection.size() + 1);
    if (Multi_OpenConnection(id, buf, blocking ? 1 : 0) == 1) {
        // Looping replays never end by themselves: a bound of fetches, enough for every frame.
        const size_t limit = 3 * size + 16;
        for (size_t i = 0; i < limit; ++i) {
            const int32_t r = Multi_GetReport(id, buf);
            for (size_t k = 1024; k < sizeof buf; ++k)
                if (buf[k] != 0x5A) __builtin_trap();
            if (r != 1 && r != 6) break;
        }
        char cmd[1024] = "\x01";  // an in-out buffer: a refusal text comes back in it
        Multi_SendCommand(id, cmd, 1);
    }
    Multi_CloseConnection(id);
    return 0;
}
