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

#include "qv_library_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A C boolean: one byte, 0 is false, any other value true. Results are 0 or 1. */
typedef uint8_t QV_BOOL;

#define QV_API __attribute__((visibility("default")))

/* The receive event handed to sources created afterwards (Multi_ConfigGlobalReceiveEvent).
 * It is an opaque pointer to an event object of this library's own event class, shared by
 * in-process callers built with that class; the library sets it whenever a card's data arrive
 * and never frees it. C callers pass NULL, which gives every device an event of its own. */
typedef void* QV_EventHandle;

/* The application-data handler (Multi_SetTcpAppDataCallback): called on a data-server
 * connection thread with the user data given at registration, the received text and a reply
 * buffer of QV_APPDATA_REPLY_SIZE bytes to fill with a NUL-terminated reply. Return true when
 * the text was handled, false to leave it to the data server's own queue. */
#define QV_APPDATA_REPLY_SIZE 1024
typedef QV_BOOL (*TQV_OnAppData)(void* userData, const char* text, char* reply);

/* Sources and connections. */
QV_API int32_t CreateMultiSource(void);
QV_API void Multi_ConfigGlobalReceiveEvent(QV_EventHandle event, QV_BOOL resetWhenEmpty);
QV_API int32_t Multi_OpenConnection(int32_t id, char* buf, QV_BOOL blockingIO);
QV_API int32_t Multi_OpenConnectionEx(int32_t id, char* buf, QV_BOOL blockingIO, QV_BOOL contextTool);
QV_API int32_t Multi_OpenConnectionTool(int32_t id, char* buf, QV_BOOL blockingIO);
QV_API void Multi_CloseConnection(int32_t id);
QV_API void* Multi_GetActualDevice(int32_t id);

/* Reports, commands and tools data. */
QV_API int32_t Multi_GetReport(int32_t id, char* buf);
QV_API int32_t Multi_SendCommand(int32_t id, char* bytes, int32_t length);
QV_API int32_t Multi_GetToolsData(int32_t id, char* buf);
QV_API int32_t Multi_GetPendingCmdsCount(int32_t id);
QV_API int32_t Multi_SetCommandLimit(int32_t id, int32_t limit);
QV_API int32_t Multi_RemoteLogin(int32_t id, int32_t password, char* buf);

/* Source settings. */
QV_API int32_t Multi_SetDecimalSeparator(int32_t id, char separator);
QV_API int32_t Multi_SetWLT(int32_t id, int32_t mode);
QV_API int32_t Multi_SetSend7016(int32_t id, QV_BOOL send);
QV_API int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor);
QV_API int32_t Multi_GetCalibFactorFloatToInt(int32_t id);
QV_API const char* Multi_SetOutputPath(int32_t id, const char* path);
QV_API const char* Multi_GetOutputPath(int32_t id);

/* Device queries (the value in brackets answers for a bad id or no device). */
QV_API int32_t Multi_GetBufferAmount(int32_t id);          /* (0) */
QV_API int32_t Multi_GetTransmitBufferAmount(int32_t id);  /* (0) */
QV_API int32_t Multi_GetUserID(int32_t id);                /* (255) */
QV_API QV_BOOL Multi_IsFileDevice(int32_t id);             /* (false) */
QV_API QV_BOOL Multi_IsSerialDevice(int32_t id);           /* (false) */
QV_API int32_t Multi_GetHardFeature(int32_t id);           /* (0) */
QV_API QV_BOOL Multi_HasFRam(int32_t id);                  /* (false) */
QV_API int32_t Multi_GetFirmwareVersion(int32_t id);       /* (-1) */
QV_API int32_t Multi_GetSerialNumber(int32_t id);          /* (-1) */
QV_API int32_t Multi_GetDeviceStartState(int32_t id);      /* (0) */

/* Card calibration data. */
QV_API int32_t Multi_SetWLTCalibrationData(int32_t id, const char* data);
QV_API int32_t Multi_ReadFHRData(int32_t id);
QV_API int32_t Multi_SetFHRData(int32_t id, const char* data);

/* Logging. */
QV_API const char* Multi_Debug(int32_t id, QV_BOOL enable, const char* name);
QV_API const char* Multi_DebugGetFilename(int32_t id);
QV_API int32_t Multi_DebugFlags(int32_t id, QV_BOOL reportLog, QV_BOOL lowLevelLog);
QV_API int32_t Multi_DebugDeleteNoError(int32_t id, QV_BOOL value);
QV_API int32_t Multi_DebugLogLimit(int32_t id, uint8_t limitType, uint32_t size);
QV_API void Multi_DebugDefault(const char* text);

/* Data files. */
QV_API int32_t Multi_StartSaveBinaryData(int32_t id, const char* name);
QV_API int32_t Multi_StopSaveBinaryData(int32_t id);
QV_API int32_t Multi_StartSaveReportData(int32_t id, const char* name);
QV_API int32_t Multi_StopSaveReportData(int32_t id);

/* The source's data server. */
QV_API int32_t Multi_StartTcpServer(int32_t id, uint16_t* port);
QV_API int32_t Multi_StopTcpServer(int32_t id);
QV_API const char* Multi_GetTcpServerError(int32_t id);
QV_API int32_t Multi_EnableArchive(int32_t id, QV_BOOL enable);
QV_API int32_t Multi_SetupArchive(int32_t id, char* buf);
QV_API int32_t Multi_SetTcpAppDataCallback(int32_t id, TQV_OnAppData callback, void* userData);
QV_API void Multi_TcpReportLog(int32_t id, const char* text, int32_t logType);
QV_API void Multi_TcpSaveLogData(int32_t id, const char* text, int32_t logType, int32_t code, int32_t subCode);
QV_API void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode);

/* A remote data server's log stream. */
QV_API int32_t Multi_OpenTcpLog(int32_t id, char* buf, const char* logType);
QV_API int32_t Multi_OpenTcpLogTime(int32_t id, char* buf, const char* logType, const char* timeFormat);
QV_API int32_t Multi_OpenTcpLogType(int32_t id, char* buf, int32_t type, const char* timeFormat);
QV_API void Multi_CloseTcpLog(int32_t id);
QV_API int32_t Multi_GetTcpLog(int32_t id, char* buf);
QV_API int32_t Multi_TcpAppData(int32_t id, char* buf);

/* The simulated card. */
QV_API void Multi_ConfigSimulator(QV_BOOL simulateFDI);
QV_API int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev);
QV_API void Multi_SimulatorFHR(QV_FHRSettings settings);

/* Process-wide services. */
/* Local cards and serial ports: their names, joined by ",", into buf (1024 bytes, or NULL):
 * serial ports when kinds has bit 0, USB cards when it has bit 1. Returns the error mask (bit 0:
 * the serial ports, bit 1: the USB cards could not all be enumerated); the reasons come from
 * Multi_GetEnumerateDevicesErrorMsg (NULL when there are none). */
QV_API int32_t Multi_EnumerateDevices(char* buf, uint8_t kinds);
QV_API const char* Multi_GetEnumerateDevicesErrorMsg(void);
QV_API const char* Multi_GetDLLVersion(void);
QV_API int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error);

#ifdef __cplusplus
}
#endif

#endif /* QV_LIBRARY_H */
