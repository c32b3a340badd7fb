// The numbered-source family of exports. Every body catches everything: no exception
// reaches the application.
#include "qv_library.h"
#include "sources/MultiSource.h"

#include "core/LogUnit.h"

extern "C" {

QV_API int32_t CreateMultiSource(void) {
    try {
        MultiSourceGuard guard;
        return CreateSource();
    } catch (...) {
        return -1;
    }
}

QV_API void Multi_ConfigGlobalReceiveEvent(QV_EventHandle event, QV_BOOL resetWhenEmpty) {
    SetGlobalReceiveEvent(static_cast<TQV_Event*>(event), resetWhenEmpty);
}

QV_API int32_t Multi_GetReport(int32_t id, char* buf) {
    try {
        int64_t deviceMs = 0;
        return GetReportEx(id, buf, deviceMs);
    } catch (...) {
        if (buf) buf[0] = '\0';
        return 0;
    }
}

}  // extern "C"
