/* Public C interface of libqv_library_64.so.20.0.0.
 *
 * Every export uses the plain C calling convention. Texts passed in are NUL-terminated 8-bit
 * strings; output buffers ("buf") must hold 1024 bytes. Texts returned by pointer point into a
 * static buffer of the library that stays valid until the next call filling the same buffer.
 * C boolean arguments are one byte: 0 is false, any other value true.
 *
 * Result integers: 1 success, 0 failure, 3 write error, 4 server down, 6 text cut to fit the
 * buffer, 7 not connected / end of file / disconnected / raw-data saving failed, 8 receive
 * buffer overflow, 9 hardware fault, 10 unknown source id, 11 bad command length or command
 * ignored, 12 not supported, 13 reconnected, 14 success after recovery.
 *
 * Each export is declared on one line beginning with QV_API (a test compares this header
 * with the library's exported symbols).
 */
#ifndef QV_LIBRARY_H
#define QV_LIBRARY_H

#include <stdint.h>

#ifdef __cplusplus
#define QV_BOOL bool
extern "C" {
#else
#include <stdbool.h>
#define QV_BOOL bool
#endif

#define QV_API __attribute__((visibility("default")))

/* The receive event an application may hand to sources created afterwards
 * (Multi_ConfigGlobalReceiveEvent): an opaque pointer to an event object of this library
 * (pass NULL to go back to one event per device). */
typedef void* QV_EventHandle;

/* Sources and reports. */
QV_API int32_t CreateMultiSource(void);
QV_API void Multi_ConfigGlobalReceiveEvent(QV_EventHandle event, QV_BOOL resetWhenEmpty);
QV_API int32_t Multi_GetReport(int32_t id, char* buf);

#ifdef __cplusplus
}
#endif

#endif /* QV_LIBRARY_H */
