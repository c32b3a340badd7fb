// A child process that loads the built library with dlopen and calls its exports through dlsym,
// as a host program (ctypes, JNA) does. QV_LIBRARY_PATH names the library.
#pragma once
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace childhost {

inline void* g_library = nullptr;

// Loads the library; false (with the reason on stderr) when it cannot be loaded.
inline bool Load() {
    g_library = dlopen(QV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!g_library) std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return g_library != nullptr;
}

// The export called name, typed as the header declares it; a missing export ends the child.
template <typename F>
F* Get(const char* name) {
    void* symbol = dlsym(g_library, name);
    if (!symbol) {
        std::fprintf(stderr, "missing export %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F*>(symbol);
}

}  // namespace childhost

#define QV(name) (childhost::Get<decltype(name)>(#name))
