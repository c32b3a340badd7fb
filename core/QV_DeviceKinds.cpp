/*
 * Holds the table of per-kind rows and the lookup into it. Each row sits at the index of its
 * kind's enum value. A compile-time check stops the build if a row is out of place, so DeviceKind
 * can read a row by direct indexing. A kind past the table's end gets the QV_CAN_Tarsk row. That
 * row sets only savesRawData, so it has no reader, command processor or decoder.
 */
#include "core/QV_DeviceKinds.h"

namespace {

using R = TQV_ReportDevice;
using D = TReportDecoder;

// Designated initialisers must follow the field order of TDeviceKindInfo. Every field a row leaves
// out keeps its default of nullptr, false or TReportDecoder::None.
constexpr TDeviceKindInfo kKinds[] = {
    {.kind = QV_Serial,
     .reader = &R::SerialGetReport,
     .commands = &R::ProcessCommandSerial,
     .decoder = D::Binary,
     .savesRawData = true,
     .serial = true,
     .refusesExtendedCommands = true},
    {.kind = QV_HID,
     .reader = &R::USBGetReport,
     .espReader = &R::GetESPReport,
     .commands = &R::BaseProcessCommand,
     .ignoreFirstFormatError = true,
     .decoder = D::Binary,
     .savesRawData = true,
     .usb = true},
    {.kind = QV_CDC,
     .reader = &R::USBGetReport,
     .espReader = &R::GetESPReport,
     .commands = &R::BaseProcessCommand,
     .ignoreFirstFormatError = true,
     .decoder = D::Binary,
     .savesRawData = true,
     .usb = true,
     .showsAsSerialPort = true,
     .readsFlash = true},
    // The network card.
    {.kind = QV_Remote,
     .reader = &R::USBGetReport,
     .espReader = &R::GetESPReport,
     .commands = &R::BaseProcessCommand,
     .ignoreFirstFormatError = true,
     .decoder = D::Binary,
     .savesRawData = true,
     .readsFlash = true,
     .takesLogin = true,
     .forcedCloseOnToolContext = true,
     .writesWaitForPeer = true},
    {.kind = QV_BinFile,
     .reader = &R::FileGetBinReport,
     .commands = &R::FileProcessCommand,
     .decoder = D::Binary,
     .replays = true,
     .longCmd16WithoutFeatures = true},
    {.kind = QV_TxtFile,
     .reader = &R::FileGetTextReport,
     .commands = &R::FileProcessCommand,
     .decoder = D::Text,
     .replays = true,
     .longCmd16WithoutFeatures = true},
    {.kind = QV_RawFile, .unframedEndsAtOnce = true, .replays = true},
    {.kind = QV_CAN_Tarsk, .savesRawData = true},
    // The client of a remote data server, and of its archive.
    {.kind = QV_TCP_Device,
     .reader = &R::TCPGetReport,
     .commands = &R::BaseProcessCommand,
     .decoder = D::Feed,
     .sendsAppData = true},
    {.kind = QV_TCP_Archive,
     .reader = &R::TCPArchiveGetReport,
     .commands = &R::BaseProcessCommand,
     .decoder = D::Archive},
    {.kind = QV_Simul,
     .reader = &R::DemoGetReport,
     .commands = &R::DemoProcessCommand,
     .demoTakesCommands = true,
     .decoder = D::Demo,
     .calibrationWithoutFirmware = true},
    {.kind = QV_FPGAUSB, .decoder = D::FPGA},
    {.kind = QV_FPGANet, .decoder = D::FPGA},
};

// The static_assert below evaluates this at compile time. Row i must carry kind i, so a kind
// inserted into the enum without a row at the same place fails the build instead of shifting every
// later row.
constexpr bool RowsInKindOrder() {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
        if (static_cast<size_t>(kKinds[i].kind) != i) return false;
    return true;
}
static_assert(RowsInKindOrder(), "one row per kind, in the order of the kinds");

}  // namespace

const TDeviceKindInfo& DeviceKind(TQV_DeviceType kind) {
    const size_t i = static_cast<size_t>(kind);
    // An index past the last row falls back to the QV_CAN_Tarsk row, for example a kind appended
    // to the enum without a row.
    return i < sizeof kKinds / sizeof kKinds[0] ? kKinds[i] : kKinds[QV_CAN_Tarsk];
}
