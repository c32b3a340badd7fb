#!/bin/sh
# The library's defined dynamic symbols are exactly the 107 exported functions of the library's
# interface (the fixed list below: 65 of the numbered family, 42 of the default-source families)
# and exactly the functions the public header declares (each on one line starting with QV_API).
set -eu
lib=$1
header=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sort > "$tmp/fixed" <<'NAMES'
CreateMultiSource
Multi_ConfigGlobalReceiveEvent
Multi_OpenConnection
Multi_OpenConnectionEx
Multi_OpenConnectionTool
Multi_CloseConnection
Multi_GetActualDevice
Multi_GetReport
Multi_SendCommand
Multi_GetToolsData
Multi_GetPendingCmdsCount
Multi_SetCommandLimit
Multi_RemoteLogin
Multi_SetDecimalSeparator
Multi_SetWLT
Multi_SetSend7016
Multi_SetCalibFactorFloatToInt
Multi_GetCalibFactorFloatToInt
Multi_SetOutputPath
Multi_GetOutputPath
Multi_GetBufferAmount
Multi_GetTransmitBufferAmount
Multi_GetUserID
Multi_IsFileDevice
Multi_IsSerialDevice
Multi_GetHardFeature
Multi_HasFRam
Multi_GetFirmwareVersion
Multi_GetSerialNumber
Multi_GetDeviceStartState
Multi_SetWLTCalibrationData
Multi_ReadFHRData
Multi_SetFHRData
Multi_Debug
Multi_DebugGetFilename
Multi_DebugFlags
Multi_DebugDeleteNoError
Multi_DebugLogLimit
Multi_DebugDefault
Multi_StartSaveBinaryData
Multi_StopSaveBinaryData
Multi_StartSaveReportData
Multi_StopSaveReportData
Multi_StartTcpServer
Multi_StopTcpServer
Multi_GetTcpServerError
Multi_EnableArchive
Multi_SetupArchive
Multi_SetTcpAppDataCallback
Multi_TcpReportLog
Multi_TcpSaveLogData
Multi_TcpClearLogData
Multi_OpenTcpLog
Multi_OpenTcpLogTime
Multi_OpenTcpLogType
Multi_CloseTcpLog
Multi_GetTcpLog
Multi_TcpAppData
Multi_ConfigSimulator
Multi_ConfigSimulatorChannel
Multi_SimulatorFHR
Multi_EnumerateDevices
Multi_GetEnumerateDevicesErrorMsg
Multi_GetDLLVersion
Multi_GetHostAndIPs
QV_EnumerateDevices
QV_GetEnumerateDevicesErrorMsg
QV_GetDLLVersion
QV_GetHostAndIPs
QV_GetPendingCmdsCount
QV_SetCommandLimit
QV_GetCFBufferAmount
QV_GetUserID
QV_IsFileDevice
QV_SetOutputPath
QV_Debug
QV_StartTcpServer
QV_StopTcpServer
QV_GetTcpServerError
QV_TcpReportLog
QV_OpenTcpLog
QV_GetTcpLog
QV_CloseTcpLog
ZR_OpenPort
ZR_OpenPortBlockingIO
ZR_ClosePort
ZR_GetReport
ZR_GetZRM
ZR_SendCommand
ZR_Debug
ZR_DebugFlags
ZR_DebugLogLimit
ZR_Log
LV_EnumerateDevices
LV_OpenPort
LV_GetReport
LV_SendCommand
LV_OpenTcpLog
LV_GetTcpLog
Java_OpenPort
Java_SendCommand
Java_GetToolsData
LE_ReadMonPha
StartSaveBinaryData
StopSaveBinaryData
StartSaveReportData
StopSaveReportData
NAMES

nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort > "$tmp/exported"
sed -n 's/^QV_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort > "$tmp/declared"

status=0
if [ "$(wc -l < "$tmp/fixed")" -ne 107 ] || [ -n "$(uniq -d "$tmp/fixed")" ]; then
  echo "the fixed list does not hold 107 different names"
  status=1
fi
if ! cmp -s "$tmp/exported" "$tmp/fixed"; then
  echo "exported functions and the interface's 107 differ (< exported, > interface):"
  diff "$tmp/exported" "$tmp/fixed" || true
  status=1
fi
if ! cmp -s "$tmp/exported" "$tmp/declared"; then
  echo "exported and declared functions differ (< exported, > declared):"
  diff "$tmp/exported" "$tmp/declared" || true
  status=1
fi
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" { print $3 }')
if [ -n "$others" ]; then
  echo "unexpected non-function exports: $others"
  status=1
fi
[ "$status" -eq 0 ] || exit 1
echo "exports match the interface and the header: $(wc -l < "$tmp/exported") functions"
