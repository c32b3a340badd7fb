// The output of "ip address" or "/sbin/ifconfig" as a program on the machine prints it: any bytes.
// Every address taken is a non-empty run without blanks or "/", found on an "inet " line, and
// never 127.0.0.1.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/QV_HostAddresses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    TAddressList list;
    ParseAddressLines(output, list);
    size_t inetLines = 0;
    for (size_t p = output.find("inet "); p != std::string::npos; p = output.find("inet ", p + 1)) ++inetLines;
    if (list.size() > inetLines) __builtin_trap();
    for (const std::string& a : list) {
        if (a.empty() || a == "127.0.0.1") __builtin_trap();
        if (a[0] < '0' || a[0] > '9') __builtin_trap();
        if (a.find_first_of(" /\n") != std::string::npos) __builtin_trap();
        if (output.find(a) == std::string::npos) __builtin_trap();
    }
    return 0;
}
