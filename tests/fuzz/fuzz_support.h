// Shared by the fuzz targets: the library's process-wide state, made once per fuzzer process.
#pragma once
#include <stdlib.h>

#include <string>

#include "sources/LibraryMain.h"

namespace fuzz {

inline void InitLibraryOnce() {
    static const bool done = [] {
        QVLibraryInit();
        return true;
    }();
    (void)done;
}

// A folder of this fuzzer process under /tmp (left to the system's cleaning of /tmp).
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qv_fuzz_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

}  // namespace fuzz
