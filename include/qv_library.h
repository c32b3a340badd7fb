/* Public C interface of libqv_library_64.so.20.0.0.
 *
 * Every export uses the plain C calling convention. Texts passed in are NUL-terminated 8-bit
 * strings; output buffers ("buf") must hold 1024 bytes. Texts returned by pointer point into a
 * static buffer of the library that stays valid until the next call filling the same buffer.
 * C boolean arguments are one byte: 0 is false, any other value true.
 *
 * What an export does with each pointer it is given is said at its declaration:
 *   in        the library reads a NUL-terminated text up to its NUL; NULL reads as empty.
 *   out       the library writes a text and its NUL, at most 1024 bytes in all: the buffer must
 *             hold 1024 writable bytes (a string literal is not writable). A longer text is cut
 *             to 1023 bytes; a fetched text (report, tools data, log line, reply) cut this way
 *             turns result 1 into 6.
 *   in-out    a text in and a text out through the same buffer of 1024 writable bytes.
 *   always    the call writes the buffer whatever its result (an empty text as buf[0] = 0).
 *   on failure  only a result other than 1 writes the buffer (the error text); a success leaves
 *             it as it was.
 * An output pointer that is NULL is never written.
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
 * the text was handled, false to leave it to the data server's own queue. A handled text whose
 * reply is left empty is answered "ERR: Unknown client: a.b.c.d:port". */
#define QV_APPDATA_REPLY_SIZE 1024
typedef QV_BOOL (*TQV_OnAppData)(void* userData, const char* text, char* reply);

/* Sources and connections. */
/* The new source's id (source 0 exists from loading; ids are never reused). */
QV_API int32_t CreateMultiSource(void);
QV_API void Multi_ConfigGlobalReceiveEvent(QV_EventHandle event, QV_BOOL resetWhenEmpty);
/* buf: in-out, on failure: the connection string in; the error text out (also "Source-ID <id>
 * not found" with 10). 1 opened, 0 failed. blockingIO: a fetch that finds no report waits once
 * for the device's data, up to its read time-out (200 ms; 1.2 s for a card that sends only WLT
 * reports), on the devices that honour it: USB, serial and network cards, TCP:, ARCHIVE:, and a
 * replay with WAIT_INTERVAL (until its next report is due). The simulated card never waits; a
 * second-generation serial card always does. Without it a fetch answers at once, unless it
 * writes a queued command to a network card (it waits for the card's answer), finds the
 * archive's writer far behind (it waits for the writer), or recovers or ends the link to a
 * network card or a remote data server (it waits for the peer's answers, within their
 * time-outs). An open waits until a close of the same source that runs has ended, and closes
 * what another open installed meanwhile before it opens its own. An open that fails (or that a
 * close cuts short) after its CONNECT or ARCHIVE may have reached the card or the remote server
 * returns only once that subscription's DISCONN is done, within its reply time-out (10 s against
 * a card that took the CONNECT but answers nothing). */
QV_API int32_t Multi_OpenConnection(int32_t id, char* buf, QV_BOOL blockingIO);
QV_API int32_t Multi_OpenConnectionEx(int32_t id, char* buf, QV_BOOL blockingIO, QV_BOOL contextTool);
QV_API int32_t Multi_OpenConnectionTool(int32_t id, char* buf, QV_BOOL blockingIO);
/* The source counts as closed at once (other threads' calls answer as for a closed source); the
 * call returns once the device's close, which may wait for a network card or a remote data
 * server (DISCONN, within its time-outs), has ended, and so has the DISCONN that a failed open
 * of the same source on another thread owes, or that a network card's failed reopen is still
 * sending (each up to its reply time-out, 10 s). */
QV_API void Multi_CloseConnection(int32_t id);
/* The source's report reader, an object of this library for in-process callers built with its
 * classes; NULL without a device. Nothing is written. */
QV_API void* Multi_GetActualDevice(int32_t id);

/* Reports, commands and tools data. */
/* buf: out, always: the next report line ("" when none is there yet, result 1), or the error
 * text with the result; 6 for a line cut to 1023 bytes. 7 with "Network device lost, connection
 * closed!": the library could not reopen a network card it recovers; the source is closed. */
QV_API int32_t Multi_GetReport(int32_t id, char* buf);
/* bytes: in-out, on failure. The command is the first length bytes (1..127, any values, NUL
 * included); on any result other than 1 (11 refused or bad length, 10, 0, ...) the error text
 * and its NUL are written over it, up to 1024 bytes: bytes must point to 1024 writable bytes
 * even for a one-byte command (writing into a string literal crashes the program). While a
 * fetch reopens a network card, the command waits for it and goes to the reopened card; 7 with
 * "Network device lost, connection closed!" when that reopen failed. */
QV_API int32_t Multi_SendCommand(int32_t id, char* bytes, int32_t length);
/* buf: out, always: the bytes of the device's tools data as one text; 6 when cut. */
QV_API int32_t Multi_GetToolsData(int32_t id, char* buf);
QV_API int32_t Multi_GetPendingCmdsCount(int32_t id);
QV_API int32_t Multi_SetCommandLimit(int32_t id, int32_t limit);
/* buf: out, on failure (not read). */
QV_API int32_t Multi_RemoteLogin(int32_t id, int32_t password, char* buf);

/* Source settings. */
QV_API int32_t Multi_SetDecimalSeparator(int32_t id, char separator);
QV_API int32_t Multi_SetWLT(int32_t id, int32_t mode);
QV_API int32_t Multi_SetSend7016(int32_t id, QV_BOOL send);
QV_API int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor);
QV_API int32_t Multi_GetCalibFactorFloatToInt(int32_t id);
/* path: in (a trailing "/" or backslash is dropped). The error text, or NULL on success. */
QV_API const char* Multi_SetOutputPath(int32_t id, const char* path);
/* The output folder, also when empty (never NULL). */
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

/* Card calibration data. data: in, the table as text. 10 also without a device; 12 when the
 * card does not take it. */
QV_API int32_t Multi_SetWLTCalibrationData(int32_t id, const char* data);
QV_API int32_t Multi_ReadFHRData(int32_t id);
QV_API int32_t Multi_SetFHRData(int32_t id, const char* data);

/* Logging. */
/* name: in (NULL: no name). The log's error text, or NULL. */
QV_API const char* Multi_Debug(int32_t id, QV_BOOL enable, const char* name);
/* The log file's name, or NULL when none is open. */
QV_API const char* Multi_DebugGetFilename(int32_t id);
QV_API int32_t Multi_DebugFlags(int32_t id, QV_BOOL reportLog, QV_BOOL lowLevelLog);
QV_API int32_t Multi_DebugDeleteNoError(int32_t id, QV_BOOL value);
QV_API int32_t Multi_DebugLogLimit(int32_t id, uint8_t limitType, uint32_t size);
/* text: in, one line of the default log (an empty text writes nothing). */
QV_API void Multi_DebugDefault(const char* text);

/* Data files. name: in (NULL: no name). */
QV_API int32_t Multi_StartSaveBinaryData(int32_t id, const char* name);
QV_API int32_t Multi_StopSaveBinaryData(int32_t id);
QV_API int32_t Multi_StartSaveReportData(int32_t id, const char* name);
QV_API int32_t Multi_StopSaveReportData(int32_t id);

/* The source's data server. */
/* *port: in, the wanted port (0: one the system chooses); out, the port listened on, written
 * only when the result is 1. NULL: any port, nothing written. */
QV_API int32_t Multi_StartTcpServer(int32_t id, uint16_t* port);
QV_API int32_t Multi_StopTcpServer(int32_t id);
/* The server's last error text, or NULL. */
QV_API const char* Multi_GetTcpServerError(int32_t id);
QV_API int32_t Multi_EnableArchive(int32_t id, QV_BOOL enable);
/* buf: in-out, on failure: the archive base folder in; the refusal text out (0), or
 * "Source-ID <id> not found" (10). */
QV_API int32_t Multi_SetupArchive(int32_t id, char* buf);
/* The callback and userData are kept until replaced (NULL: the data server's own queue), also
 * across a stop and start of the server. 4 before the source's first Multi_StartTcpServer: the
 * callback is then not kept. */
QV_API int32_t Multi_SetTcpAppDataCallback(int32_t id, TQV_OnAppData callback, void* userData);
/* text: in; NULL sends nothing. */
QV_API void Multi_TcpReportLog(int32_t id, const char* text, int32_t logType);
QV_API void Multi_TcpSaveLogData(int32_t id, const char* text, int32_t logType, int32_t code, int32_t subCode);
QV_API void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode);

/* A remote data server's log stream. */
/* buf: in-out, on failure: "a.b.c.d:port" in, the error text out. logType, timeFormat: in.
 * One change of the subscription (open or close) at a time: a change cuts the running one short
 * (also the wait for a DISCONN's answer), but a DISCONN the subscription that leaves still owes
 * (an open that failed or was cut after its CONNECT left, or a DISCONN cut before it left) is
 * sent first, within its own time-outs, before the next CONNECT. The library's unloading cuts a
 * running change short as a change does. */
QV_API int32_t Multi_OpenTcpLog(int32_t id, char* buf, const char* logType);
QV_API int32_t Multi_OpenTcpLogTime(int32_t id, char* buf, const char* logType, const char* timeFormat);
/* type 0..7; timeFormat NULL: no time prefix. Another type writes "Invalid LogType <type>" into
 * buf and returns 0. */
QV_API int32_t Multi_OpenTcpLogType(int32_t id, char* buf, int32_t type, const char* timeFormat);
QV_API void Multi_CloseTcpLog(int32_t id);
/* buf: out, always: the oldest line not yet taken ("" when none), or the subscription's error
 * text; 8 once after lines were dropped; 6 for a line longer than 1023 bytes (its first 1023). */
QV_API int32_t Multi_GetTcpLog(int32_t id, char* buf);
/* buf: in-out, always: the text in; the serving program's reply, or the error text, out. */
QV_API int32_t Multi_TcpAppData(int32_t id, char* buf);

/* The simulated card. */
QV_API void Multi_ConfigSimulator(QV_BOOL simulateFDI);
QV_API int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev);
/* The record is passed by value (qv_library_types.h). */
QV_API void Multi_SimulatorFHR(QV_FHRSettings settings);

/* Process-wide services. */
/* Local cards and serial ports: their names, joined by ",", into buf (out, always; or NULL):
 * serial ports when kinds has bit 0, USB cards when it has bit 1. Returns the error mask (bit 0:
 * the serial ports, bit 1: the USB cards could not all be enumerated); the reasons come from
 * Multi_GetEnumerateDevicesErrorMsg (NULL when there are none; a list cut to fit buf adds
 * "Buffer too small" there). */
QV_API int32_t Multi_EnumerateDevices(char* buf, uint8_t kinds);
QV_API const char* Multi_GetEnumerateDevicesErrorMsg(void);
/* "20.0.0 23-09-06" in the result buffer. */
QV_API const char* Multi_GetDLLVersion(void);
/* host, ips, error: out, 80 bytes each (a text cut to 79 bytes): the host name, its IPv4
 * addresses joined by "," and an error text. 1 found (6 when a text was cut); 0 failed, and
 * then none of the three is written. */
QV_API int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error);

/* ---- The default-source families: every one acts on source 0, the default source. ----
 *
 * Texts travel in three ways:
 * - char** (ZR_*, some QV_*): *s brings the caller's text in; the library sets *s to one of
 *   its two shared buffers, or to NULL. The text buffer (1024 bytes) receives error texts and
 *   name lists, the report buffer (1024 bytes) report and log lines. *s of ZR_OpenPort*,
 *   ZR_SendCommand and QV_OpenTcpLog becomes the text buffer, holding the error text, after a
 *   result other than 1 and is left untouched otherwise; the out pointer of
 *   QV_EnumerateDevices, ZR_GetReport, LE_ReadMonPha and QV_GetTcpLog becomes its buffer for a
 *   non-empty text and NULL for an empty one. A pointer into a shared buffer stays valid until
 *   the next call, from any thread, that fills the same buffer.
 * - char* results point into the numbered family's result buffer (as Multi_*), or are NULL.
 * - LV_* and Java_* use the caller's buffer of 1024 bytes, as the numbered calls do.
 * A NULL char**, *s or char* reads as an empty text, or as an output not to be written. */

QV_API int32_t QV_EnumerateDevices(char** list, int32_t kinds); /* kinds: low byte as Multi_EnumerateDevices */
QV_API const char* QV_GetEnumerateDevicesErrorMsg(void);
/* The version text "20.0.0 23-09-06" itself (a constant, never overwritten). */
QV_API const char* QV_GetDLLVersion(void);
/* Host name, its IPv4 addresses joined by "," and an error text, each into a buffer of 80 bytes
 * (out, always: also on failure; a longer text is cut to 79 bytes without a 6). 1 found (also
 * with no address), 0 failed. */
QV_API int32_t QV_GetHostAndIPs(char* host, char* ips, char* error);
QV_API int32_t QV_GetPendingCmdsCount(void);
QV_API int32_t QV_SetCommandLimit(int32_t limit);
QV_API int32_t QV_GetCFBufferAmount(void); /* the card's transmit buffer amount */
QV_API uint8_t QV_GetUserID(void);         /* 1..4, 255 none */
QV_API QV_BOOL QV_IsFileDevice(void);
/* path: in. Sets source 0's output folder, which is also the folder of the ZR_Log files from
 * now on; the error text, or NULL on success. */
QV_API const char* QV_SetOutputPath(const char* path);
QV_API const char* QV_Debug(QV_BOOL enable);
/* Starts source 0's data server (*port in: the wanted port, 0 any; out: its port, written only
 * when it runs; NULL: any port); 1 running. */
QV_API QV_BOOL QV_StartTcpServer(uint16_t* port);
/* Unlike Multi_StopTcpServer: 1 when a data server exists and stopping it FAILED, 0 when it
 * stopped or none exists. */
QV_API uint8_t QV_StopTcpServer(void);
QV_API const char* QV_GetTcpServerError(void);
QV_API void QV_TcpReportLog(const char* text, int32_t logType);
/* *addr: "a.b.c.d:port" in (read, never written); on failure *addr = the text buffer with the
 * error text. */
QV_API int32_t QV_OpenTcpLog(char** addr, const char* logType);
/* *line = the report buffer with the line (as Multi_GetTcpLog), or NULL for an empty one. */
QV_API int32_t QV_GetTcpLog(char** line);
QV_API void QV_CloseTcpLog(void);

/* The legacy family. The caller's texts (*s, *p) are only read, at most 1023 bytes of them
 * (ZR_SendCommand: 2048); the library points the caller's pointer at its own buffers.
 * *s of ZR_OpenPort* is the connection string. */
QV_API int32_t ZR_OpenPort(char** s);
QV_API int32_t ZR_OpenPortBlockingIO(char** s);
QV_API void ZR_ClosePort(void);
/* The first character of *p (when not empty) sets the decimal separator ('.' or ','); WLT mode 1.
 * *p = the report buffer with the line, or NULL for an empty one. */
QV_API int32_t ZR_GetReport(char** p);
/* One line of the legacy record stream (gate label and number pairs): *p = a buffer of its own
 * (256 bytes), or NULL when no record is complete; the first character of *p sets the decimal
 * separator. */
QV_API int32_t ZR_GetZRM(char** p);
/* The command text, up to its NUL: a byte 0x01 escapes the next one (0x01 n gives n - 1; a final
 * 0x01 gives 0xFF); on a serial card 0xBC..0xBF are sent as 0xBC and the byte + 4. *s is read,
 * never written into; on failure *s = the text buffer with the error text. */
QV_API int32_t ZR_SendCommand(char** s);
QV_API void ZR_Debug(QV_BOOL enable);
QV_API void ZR_DebugFlags(QV_BOOL reportLog, QV_BOOL lowLevelLog);
QV_API int32_t ZR_DebugLogLimit(uint8_t limitType, uint32_t size);
/* -1 closes the default log file; any other n opens "ZR_DLL_LOG_" + the first hex digit of n
 * (as unsigned 32 bits) + ".txt" in the output folder set by QV_SetOutputPath (else the
 * program's folder). */
QV_API void ZR_Log(int32_t n);

/* Buffer-based families: the caller's buffers of 1024 bytes, as the numbered calls they stand
 * for (in brackets) use them. */
QV_API int32_t LV_EnumerateDevices(char* buf, int32_t kinds); /* (Multi_EnumerateDevices) out, always, or NULL */
QV_API int32_t LV_OpenPort(char* buf);                        /* (Multi_OpenConnection) in-out, on failure */
/* buf: in-out, always: buf[0] (when not NUL) sets the decimal separator; WLT mode 1; the report
 * comes back in buf (Multi_GetReport). */
QV_API int32_t LV_GetReport(char* buf);
/* cmd: in-out, on failure (Multi_SendCommand): the command is the text up to its NUL (at most
 * 1024 bytes are read; it cannot contain a zero byte); 1024 writable bytes for the error text. */
QV_API int32_t LV_SendCommand(char* cmd);
QV_API int32_t LV_OpenTcpLog(char* buf, const char* logType); /* (Multi_OpenTcpLog) in-out, on failure */
QV_API int32_t LV_GetTcpLog(char* buf);                       /* (Multi_GetTcpLog) out, always */

/* Plain C functions for a foreign-function binding (JNA, Panama, ...): they take no JNI
 * environment or class argument and are not JNI native methods. */
QV_API int32_t Java_OpenPort(char* buf, QV_BOOL blockingIO, QV_BOOL contextTool); /* (Multi_OpenConnectionEx) */
/* bytes: in-out, on failure (Multi_SendCommand): length bytes of any value, zero included; 1024
 * writable bytes for the error text. */
QV_API int32_t Java_SendCommand(char* bytes, uint8_t length);
QV_API int32_t Java_GetToolsData(char* buf); /* (Multi_GetToolsData) out, always */

/* As ZR_GetReport with WLT mode 2 (*p read, then pointed at the report buffer or NULL). */
QV_API int32_t LE_ReadMonPha(char** p);

/* Saving of source 0 with an empty name. */
QV_API QV_BOOL StartSaveBinaryData(void);
QV_API QV_BOOL StopSaveBinaryData(void);
QV_API int32_t StartSaveReportData(void);
QV_API QV_BOOL StopSaveReportData(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_LIBRARY_H */
