// The one place where the library's process-wide state is created and freed: the log
// service first, then the source table with source 0 and the default logger; unloading
// runs the same steps in reverse.
#include "sources/LibraryMain.h"

#include "core/LogUnit.h"
#include "sources/MultiSource.h"

namespace {
bool g_loaded = false;
}

void QVLibraryInit() {
    if (g_loaded) return;
    InitLogUnit();
    InitMultiSource();
    g_loaded = true;
}

void QVLibraryFinalize() {
    if (!g_loaded) return;
    FinalizeMultiSource();
    LogLine(0, "LogUnit.finalization");
    FinalizeLogUnit();
    g_loaded = false;
}

// Nothing may leave loading or unloading: an exception here would end the host program. A
// library that failed to load answers every export with its neutral value.
__attribute__((constructor)) static void QVLibraryLoad() {
    try {
        QVLibraryInit();
    } catch (...) {
    }
}

__attribute__((destructor)) static void QVLibraryUnload() {
    try {
        QVLibraryFinalize();
    } catch (...) {
    }
}
