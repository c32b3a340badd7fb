// Result type of every internal operation and its two conversions.
#pragma once
#include <cstdint>
#include <string>

// Enumerators run from 0 without gaps, and their values index the name and export-code table in
// QV_DllCommon.cpp. A new result therefore needs a row at the same place there and a matching
// kQVResultCount.
enum TQV_Result : uint8_t {
    QV_No_Err = 0,
    QV_No_Err_ASCII,
    QV_No_Err_Recovered,
    QV_System_Err,
    QV_Err_BadFormat,
    QV_Err_BadFormatIgnore,
    QV_Err_ReceiveBufferCleared,
    QV_Err_ReceiveBufferOverflow,
    QV_Err_DataTransferInterrupted,
    QV_DLL_internalError,
    QV_CmdIgnored,
    QV_WriteError,
    QV_DeviceNotConnected,
    QV_DeviceNotFound,
    QV_TooManyUser,
    QV_HardwareFault,
    QV_CAN_Err,
    QV_Err_EndOfFile,
    QV_FTDI_ConfigError,
    QV_FTDI_LoadError,
    QV_FTDI_ReadError,
    QV_FTDI_VCPError,
    QV_Err_ServerDown,
    QV_RpcCallFailed,
    QV_RpcCallDenied,
    QV_RpcResponseBadFormat,
    QV_ServerNotConnected,
    QV_NetworkNotConnected,
    QV_SocketError,
    QV_Err_CreateServerFailed,
    QV_Err_StartServerFailed,
    QV_Err_StopServerFailed,
    QV_Err_ConnectFailed,
    QV_Err_RequestTimeout,
    QV_Err_RequestDenied,
    QV_Err_RequestFailed,
    QV_Err_ReceiveServerFailed,
    QV_Err_RepeatRequest,
    QV_Err_PingFailed,
    QV_Err_Reconnected,
    QV_Err_Disconnected,
    QV_Err_NoWatch,
    QV_Err_WatchErrorMsg,
};

// Must equal the number of enumerators: 43, with QV_Err_WatchErrorMsg at 42. It sizes the table
// and bounds both conversions.
constexpr int kQVResultCount = 43;

// The library's version text, used in version lines and debug logs.
inline constexpr const char* kDllVersionText = "20.0.0 23-09-06";

// Both conversions give a fallback for values outside 0..42: a fixed text here, 0 for the export
// code.
std::string ResultToStr(TQV_Result r);
int32_t ResultToExportCode(TQV_Result r);
