// The one place where the library's process-wide state is created and freed: the log
// service first, then the USB device unit (the list of CDC threads), then the source table with
// source 0 and the default logger, last the default-source families (which take source 0);
// unloading runs the same steps in reverse.
#include "sources/LibraryMain.h"

#include "core/LogUnit.h"
#include "local_devices/QV_UsbThread.h"
#include "network/QV_NetworkDevice.h"
#include "sources/MultiSource.h"
#include "sources/QV_ZR50A_Routinen.h"

namespace {
bool g_loaded = false;
}

void QVLibraryInit() {
    if (g_loaded) return;
    InitLogUnit();
    InitUsbDeviceUnit();
    InitMultiSource();
    InitDefaultSourceUnit();
    g_loaded = true;
}

void QVLibraryFinalize() {
    if (!g_loaded) return;
    // Stops report saving of source 0 with its line, before any source goes.
    FinalizeDefaultSourceUnit();
    FinalizeMultiSource();
    // Every network card is gone: its list of pending disconnects goes.
    FinalizeNetworkDeviceUnit();
    // Every device is closed by now: the USB thread list and then the libusb context go.
    FinalizeUsbDeviceUnit();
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
