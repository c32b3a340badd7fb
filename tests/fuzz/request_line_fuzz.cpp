// A management request line from a remote peer: the parser, the CONNECT remainder split and the
// formatting of the time-prefix pattern it carries must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/QV_TcpProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    TTcpRequest r;
    std::string reply;
    size_t logged = 0;
    const bool ok = ParseTcpRequest(line, r, reply, [&](const std::string& s) { logged += s.size(); });
    if (!ok) {
        if (reply.empty()) __builtin_trap();
        return 0;
    }
    if (r.Cmd.size() != 7 || !reply.empty() || r.Address.empty()) __builtin_trap();
    const std::string key = " UTC-Time=";
    const size_t k = r.Remainder.find(key);
    if (k != std::string::npos) {
        const std::string prefix = FormatTimePrefix(r.Remainder.substr(k + key.size()), 45000.5);
        if (prefix.size() > kTcpMaxTimePrefix + 1) __builtin_trap();
        (void)LogTypeOfModeWord(r.Remainder.substr(0, k));
    } else {
        (void)LogTypeOfModeWord(r.Remainder);
    }
    return 0;
}
