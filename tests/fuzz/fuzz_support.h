// Shared by the fuzz targets: the library's process-wide state, made once per fuzzer process,
// and sources whose files (logs, exception logs) go to the fuzzer's own folder.
#pragma once
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "qv_library.h"
#include "sources/LibraryMain.h"
#include "sources/MultiSource.h"

namespace fuzz {

// A folder of this fuzzer process under /tmp (left to the system's cleaning of /tmp).
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qv_fuzz_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

inline void InitLibraryOnce() {
    static const bool done = [] {
        QVLibraryInit();
        Multi_SetOutputPath(0, ScratchDir().c_str());
        return true;
    }();
    (void)done;
}

// A new source whose files go to the scratch folder.
inline int32_t NewSource() {
    const int32_t id = CreateSource();
    Multi_SetOutputPath(id, ScratchDir().c_str());
    return id;
}

}  // namespace fuzz
