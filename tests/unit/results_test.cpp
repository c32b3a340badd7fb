/*
 * Checks the tables that turn result, device, peer, start-state and FPGA values into text and, for
 * results, into exported integers. Each table is walked in enum order, so a value added, removed
 * or moved without its row fails a check, and values just past each table show the fallback.
 */
#include <gtest/gtest.h>

#include "core/QV_CommonTypes.h"
#include "core/QV_DllCommon.h"

namespace {

// One expected row: a result value, its text and the integer it exports as.
struct ResultCase {
    TQV_Result value;
    const char* text;
    int32_t exportCode;
};

TEST(Results, EveryValueHasItsTextAndExportInteger) {
    // Rows must follow the enum order, because the loop below checks each value against its index.
    // QV_No_Err and QV_No_Err_ASCII share a text, so the text alone does not tell them apart.
    const ResultCase cases[] = {
        {QV_No_Err, "QV_No_Err", 1},
        {QV_No_Err_ASCII, "QV_No_Err", 0},
        {QV_No_Err_Recovered, "QV_No_Err_Recovered", 14},
        {QV_System_Err, "QV_System_Err", 0},
        {QV_Err_BadFormat, "QV_Err_BadFormat", 0},
        {QV_Err_BadFormatIgnore, "QV_Err_BadFormatIgnore", 0},
        {QV_Err_ReceiveBufferCleared, "QV_Err_ReceiveBufferCleared", 0},
        {QV_Err_ReceiveBufferOverflow, "QV_Err_ReceiveBufferOverflow", 8},
        {QV_Err_DataTransferInterrupted, "QV_Err_DataTransferInterrupted", 0},
        {QV_DLL_internalError, "QV_DLL_internalError", 0},
        {QV_CmdIgnored, "QV_CmdIgnored", 11},
        {QV_WriteError, "QV_WriteError", 3},
        {QV_DeviceNotConnected, "QV_DeviceNotConnected", 7},
        {QV_DeviceNotFound, "QV_DeviceNotFound", 0},
        {QV_TooManyUser, "QV_TooManyUser", 0},
        {QV_HardwareFault, "QV_HardwareFault", 9},
        {QV_CAN_Err, "QV_CAN_Err", 0},
        {QV_Err_EndOfFile, "QV_Err_EndOfFile", 7},
        {QV_FTDI_ConfigError, "QV_FTDI_ConfigError", 0},
        {QV_FTDI_LoadError, "QV_FTDI_LoadError", 0},
        {QV_FTDI_ReadError, "QV_FTDI_ReadError", 0},
        {QV_FTDI_VCPError, "QV_FTDI_VCPError", 0},
        {QV_Err_ServerDown, "QV_Err_ServerDown", 4},
        {QV_RpcCallFailed, "QV_RpcCallFailed", 0},
        {QV_RpcCallDenied, "QV_RpcCallDenied", 0},
        {QV_RpcResponseBadFormat, "QV_RpcResponseBadFormat", 0},
        {QV_ServerNotConnected, "QV_ServerNotConnected", 0},
        {QV_NetworkNotConnected, "QV_NetworkNotConnected", 0},
        {QV_SocketError, "QV_SocketError", 0},
        {QV_Err_CreateServerFailed, "QV_Err_CreateServerFailed", 0},
        {QV_Err_StartServerFailed, "QV_Err_StartServerFailed", 0},
        {QV_Err_StopServerFailed, "QV_Err_StopServerFailed", 0},
        {QV_Err_ConnectFailed, "QV_Err_ConnectFailed", 0},
        {QV_Err_RequestTimeout, "QV_Err_RequestTimeout", 0},
        {QV_Err_RequestDenied, "QV_Err_RequestDenied", 0},
        {QV_Err_RequestFailed, "QV_Err_RequestFailed", 0},
        {QV_Err_ReceiveServerFailed, "QV_Err_ReceiveServerFailed", 0},
        {QV_Err_RepeatRequest, "QV_Err_RepeatRequest", 0},
        {QV_Err_PingFailed, "QV_Err_PingFailed", 0},
        {QV_Err_Reconnected, "QV_Err_Reconnected", 13},
        {QV_Err_Disconnected, "QV_Err_Disconnected", 7},
        {QV_Err_NoWatch, "QV_Err_NoWatch", 0},
        {QV_Err_WatchErrorMsg, "QV_Err_WatchErrorMsg", 0},
    };
    // Stops before the loop when a value has no row, so later rows are not checked against the
    // wrong indices.
    ASSERT_EQ(std::size(cases), static_cast<size_t>(kQVResultCount));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(static_cast<size_t>(cases[i].value), i);
        EXPECT_EQ(ResultToStr(cases[i].value), cases[i].text);
        EXPECT_EQ(ResultToExportCode(cases[i].value), cases[i].exportCode);
    }
    // The table has 43 rows (0 to 42), so 43 is the first value outside it. 255 checks a value far
    // beyond the end.
    EXPECT_EQ(ResultToStr(static_cast<TQV_Result>(43)), "kein QV_Result");
    EXPECT_EQ(ResultToStr(static_cast<TQV_Result>(255)), "kein QV_Result");
    // A result outside the table exports as 0, the same integer many listed results export as.
    EXPECT_EQ(ResultToExportCode(static_cast<TQV_Result>(200)), 0);
}

TEST(KindTexts, NamesAndNumbersOutsideTheTables) {
    const char* devices[] = {"QV_Serial",  "QV_HID",        "QV_CDC",         "QV_Remote", "QV_BinFile",
                             "QV_TxtFile", "QV_RawFile",    "QV_CAN_Tarsk",   "QV_TCP_Device",
                             "QV_TCP_Archive", "QV_Simul",  "QV_FPGAUSB",     "QV_FPGANet"};
    // The 13 names cover values 0 to 12 in order.
    for (unsigned i = 0; i < std::size(devices); ++i)
        EXPECT_EQ(DeviceTypeToStr(static_cast<TQV_DeviceType>(i)), devices[i]);
    // 13 is the first value past the names; it comes back as its decimal text.
    EXPECT_EQ(DeviceTypeToStr(static_cast<TQV_DeviceType>(13)), "13");

    struct Row {
        unsigned v;
        const char* peer;
        const char* start;
        const char* fpga;
    };
    // Values 0 to 2 are in all three tables; 7 is outside every one and comes back as "7".
    const Row rows[] = {{0, "unknown", "unknown", "unknown"},
                        {1, "Coldfire", "ColdStart", "Altera"},
                        {2, "ESP", "WarmStart", "MicroSemi"},
                        {7, "7", "7", "7"}};
    for (const Row& r : rows) {
        // The peer, start-state and FPGA tables share their range, so one row checks all three.
        EXPECT_EQ(PeerTypeToStr(static_cast<TQV_PeerType>(r.v)), r.peer);
        EXPECT_EQ(DeviceStartStateToStr(static_cast<TQV_DeviceStartState>(r.v)), r.start);
        EXPECT_EQ(FPGATypeToStr(static_cast<TQV_FPGAType>(r.v)), r.fpga);
    }
}

}  // namespace
