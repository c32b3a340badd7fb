// The legacy ZRM record stream from a card: any bytes, cut into calls at any points (a call ends
// where no byte waits). Records come out with 24 or 48 characters of seven bits each, the
// decoder keeps a bounded partial record, and every line is a gate label with its number groups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/QV_ZR50A_Routinen.h"

namespace {

bool IsLabel(const std::string& label) {
    for (const char* l : {"F001", "F002", "F005", "F010", "F020", "F050", "F100", "F250"})
        if (label == l) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TZRMState state;
    size_t at = 0;
    size_t callEnd = 0;
    // A byte of 0xFF in the stream ends the call there (and is no stream byte); the read error comes
    // once, at the very end.
    auto read = [&](uint8_t& b) -> int32_t {
        if (at >= size) return -1;
        if (at == callEnd) {
            ++at;
            return 0;
        }
        b = data[at++];
        return 1;
    };
    while (at < size) {
        callEnd = at;
        while (callEnd < size && data[callEnd] != 0xFF) ++callEnd;
        for (;;) {
            const int32_t result = ProcessZRM(state, read, state.Record);
            if (result == 0) {
                if (state.Record != "ProcessZRM: Error in ReadChar") __builtin_trap();
                break;
            }
            if (result != 1) __builtin_trap();
            if (state.Accumulator.size() > 49) __builtin_trap();
            if (state.Shift > 0xFFF) __builtin_trap();
            if (state.Record.empty()) break;
            if (state.Record.size() != 24 && state.Record.size() != 48) __builtin_trap();
            if (!ZRMEndPattern(state.Shift)) __builtin_trap();
            for (char c : state.Record)
                if (static_cast<uint8_t>(c) > 0x7F) __builtin_trap();
            const size_t length = state.Record.size();
            const std::string line = BuildZRMLine(state.Shift, state.Record);
            if (!IsLabel(line.substr(0, 4))) __builtin_trap();
            const size_t groups = (line.size() - 4) / 18;
            if ((line.size() - 4) % 18 != 0) __builtin_trap();
            if (groups != ((state.Shift & 0xFC0) != 0 ? 1 : length / 6)) __builtin_trap();
            if (state.Record.size() != length - 6 * groups) __builtin_trap();
        }
    }
    return 0;
}
