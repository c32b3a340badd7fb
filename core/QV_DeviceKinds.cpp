#include "core/QV_DeviceKinds.h"

namespace {

using R = TQV_ReportDevice;

constexpr TDeviceKindInfo kKinds[] = {
    // kind, reader, ESP reader, commands, ignore first format error, decoder, raw data, replay, USB
    {QV_Serial, &R::SerialGetReport, nullptr, &R::ProcessCommandSerial, false, TReportDecoder::Binary, true, false,
     false},
    {QV_HID, &R::USBGetReport, &R::GetESPReport, &R::BaseProcessCommand, true, TReportDecoder::Binary, true, false,
     true},
    {QV_CDC, &R::USBGetReport, &R::GetESPReport, &R::BaseProcessCommand, true, TReportDecoder::Binary, true, false,
     true},
    {QV_Remote, &R::USBGetReport, &R::GetESPReport, &R::BaseProcessCommand, true, TReportDecoder::Binary, true, false,
     false},
    {QV_BinFile, &R::FileGetBinReport, nullptr, &R::FileProcessCommand, false, TReportDecoder::Binary, false, true,
     false},
    {QV_TxtFile, &R::FileGetTextReport, nullptr, &R::FileProcessCommand, false, TReportDecoder::Text, false, true,
     false},
    {QV_RawFile, nullptr, nullptr, nullptr, false, TReportDecoder::None, false, true, false},
    {QV_CAN_Tarsk, nullptr, nullptr, nullptr, false, TReportDecoder::None, true, false, false},
    {QV_TCP_Device, &R::TCPGetReport, nullptr, &R::BaseProcessCommand, false, TReportDecoder::Feed, false, false,
     false},
    {QV_TCP_Archive, &R::TCPArchiveGetReport, nullptr, &R::BaseProcessCommand, false, TReportDecoder::Binary, false,
     false, false},
    {QV_Simul, &R::DemoGetReport, nullptr, &R::DemoProcessCommand, false, TReportDecoder::Demo, false, false, false},
    {QV_FPGAUSB, nullptr, nullptr, nullptr, false, TReportDecoder::FPGA, false, false, false},
    {QV_FPGANet, nullptr, nullptr, nullptr, false, TReportDecoder::FPGA, false, false, false},
};

constexpr bool RowsInKindOrder() {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
        if (static_cast<size_t>(kKinds[i].kind) != i) return false;
    return true;
}
static_assert(RowsInKindOrder(), "one row per kind, in the order of the kinds");

}  // namespace

const TDeviceKindInfo& DeviceKind(TQV_DeviceType kind) {
    const size_t i = static_cast<size_t>(kind);
    return i < sizeof kKinds / sizeof kKinds[0] ? kKinds[i] : kKinds[QV_CAN_Tarsk];
}
