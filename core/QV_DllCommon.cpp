/*
 * Converts a TQV_Result to its name and to its export code through one table, where row i belongs
 * to the result whose value is i.
 */
#include "core/QV_DllCommon.h"

namespace {

struct ResultRow {
    const char* text;
    // The number an export reports for this result; most results give 0.
    int32_t exportCode;
};

// Rows must stay in enum order. QV_WriteError has value 11, so row 11 gives its export code 3. An
// enum value inserted without a row here shifts every later name and code.
constexpr ResultRow kResults[kQVResultCount] = {
    {"QV_No_Err", 1},
    {"QV_No_Err", 0},  // QV_No_Err_ASCII shares the text of QV_No_Err and is no export success
    {"QV_No_Err_Recovered", 14},
    {"QV_System_Err", 0},
    {"QV_Err_BadFormat", 0},
    {"QV_Err_BadFormatIgnore", 0},
    {"QV_Err_ReceiveBufferCleared", 0},
    {"QV_Err_ReceiveBufferOverflow", 8},
    {"QV_Err_DataTransferInterrupted", 0},
    {"QV_DLL_internalError", 0},
    {"QV_CmdIgnored", 11},
    {"QV_WriteError", 3},
    {"QV_DeviceNotConnected", 7},
    {"QV_DeviceNotFound", 0},
    {"QV_TooManyUser", 0},
    {"QV_HardwareFault", 9},
    {"QV_CAN_Err", 0},
    {"QV_Err_EndOfFile", 7},
    {"QV_FTDI_ConfigError", 0},
    {"QV_FTDI_LoadError", 0},
    {"QV_FTDI_ReadError", 0},
    {"QV_FTDI_VCPError", 0},
    {"QV_Err_ServerDown", 4},
    {"QV_RpcCallFailed", 0},
    {"QV_RpcCallDenied", 0},
    {"QV_RpcResponseBadFormat", 0},
    {"QV_ServerNotConnected", 0},
    {"QV_NetworkNotConnected", 0},
    {"QV_SocketError", 0},
    {"QV_Err_CreateServerFailed", 0},
    {"QV_Err_StartServerFailed", 0},
    {"QV_Err_StopServerFailed", 0},
    {"QV_Err_ConnectFailed", 0},
    {"QV_Err_RequestTimeout", 0},
    {"QV_Err_RequestDenied", 0},
    {"QV_Err_RequestFailed", 0},
    {"QV_Err_ReceiveServerFailed", 0},
    {"QV_Err_RepeatRequest", 0},
    {"QV_Err_PingFailed", 0},
    {"QV_Err_Reconnected", 13},
    {"QV_Err_Disconnected", 7},
    {"QV_Err_NoWatch", 0},
    {"QV_Err_WatchErrorMsg", 0},
};

}  // namespace

std::string ResultToStr(TQV_Result r) {
    const unsigned i = static_cast<unsigned>(r);
    // A value cast from outside the enum can reach 255 in its uint8_t. It gets a fixed fallback
    // text instead of a read past the table.
    return i < kQVResultCount ? kResults[i].text : "kein QV_Result";
}

int32_t ResultToExportCode(TQV_Result r) {
    const unsigned i = static_cast<unsigned>(r);
    // Out-of-range values give 0, the same code as most errors.
    return i < kQVResultCount ? kResults[i].exportCode : 0;
}
