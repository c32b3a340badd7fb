// Targets of the links in the serial by-path folder, as a machine may hold them: a relative
// target becomes a clean absolute path (no empty, "." or ".." steps), the same path again when it
// is resolved once more; an absolute target stays as written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte splits the rest into the folder's name below "/" and the target.
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = rest.empty() ? 0 : data[0] % (rest.size() + 1);
    const std::string folder = "/" + rest.substr(0, split);
    const std::string target = rest.substr(split);
    const std::string path = platform::LinkTargetPath(folder, target);
    if (!target.empty() && target[0] == '/') {
        if (path != target) __builtin_trap();
        return 0;
    }
    if (path.empty() || path[0] != '/') __builtin_trap();
    if (path != "/") {
        if (path.back() == '/') __builtin_trap();
        if (path.find("//") != std::string::npos) __builtin_trap();
        const std::string steps = path + "/";
        if (steps.find("/./") != std::string::npos || steps.find("/../") != std::string::npos) __builtin_trap();
    }
    if (platform::LinkTargetPath(path, ".") != path) __builtin_trap();
    return 0;
}
